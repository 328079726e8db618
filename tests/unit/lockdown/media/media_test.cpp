// Camera and microphone grants: the allowed hosts, the decisions and their log lines, and the
// web-view step on the mock runtime and on a stand-in platform implementation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "lockdown/media/macos.h"
#include "lockdown/media/media.h"
#include "net/url.h"
#include "platform/webview_media.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

using lockdown::media::CAPTURE_CAMERA;
using lockdown::media::CAPTURE_CAMERA_AND_MICROPHONE;
using lockdown::media::CAPTURE_MICROPHONE;
using lockdown::media::DECISION_DENY;
using lockdown::media::DECISION_GRANT;
namespace wm = platform::webview_media;

// The exam platform's host in this build (localhost in the test command's builds).
std::string exam_host() { return net::parse_url(settings::EXAM_PLATFORM_ORIGIN)->host; }

TEST(MediaHosts, TheHostsFollowTheSettings) {
  // The other three are the default settings' hosts.
  const std::vector<std::string> settled = {exam_host(), "proctor.corvane.example",
                                            "corvane-publisher.example",
                                            "app.corvane-publisher.example"};
  std::vector<std::string> with_dev = settled;
  with_dev.insert(with_dev.begin(), "localhost");
  EXPECT_EQ(lockdown::media::allowed_media_hosts("http://localhost:3000"), with_dev);
  // Without a development server (a production build's default): no host, no empty one.
  EXPECT_EQ(lockdown::media::allowed_media_hosts(""), settled);
  EXPECT_EQ(lockdown::media::ALLOWED_MEDIA_HOSTS,
            lockdown::media::allowed_media_hosts(settings::DEV_SERVER_ORIGIN));
}

// Only whole hosts match, and the comparison ignores ASCII case only. Subdomains, a trailing dot,
// surrounding spaces, a port, an embedded NUL, an IP literal and look-alike characters all fail.
TEST(MediaHosts, WholeHostMatchesWithAsciiCaseOnly) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"proctor.corvane.example", true},
      {"PROCTOR.Corvane.EXAMPLE", true},
      {"corvane-publisher.example", true},
      {"app.corvane-publisher.example", true},
      {"", false},
      {"localhost.", false},
      {"sub.localhost", false},
      {"www.corvane-publisher.example", false},
      {"corvane-publisher.example.evil", false},
      {"xlocalhost", false},
      {"localhos", false},
      {" localhost", false},
      {"localhost ", false},
      {"localhost:18456", false},
      {std::string("localhost\0", 10), false},
      {"127.0.0.1", false},
      {exam_host(), true},
      {"sub." + exam_host(), false},
      {"LOCALHOſT", false},  // U+017F folds to "s" in Unicode, not in ASCII
      {"proctor_corvane.example", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows hosts that hold NUL, spaces or non-ASCII characters in a readable form
    // in the trace.
    SCOPED_TRACE(testing::PrintToString(c.host));
    EXPECT_EQ(lockdown::media::host_allowed(c.host), c.allowed);
  }
}

// The first flag is the microphone and the second the camera; with neither set there is no capture
// type.
TEST(MediaDecision, CaptureTypeComesFromTheDeviceFlags) {
  EXPECT_EQ(lockdown::media::capture_type(false, true), CAPTURE_CAMERA);
  EXPECT_EQ(lockdown::media::capture_type(true, false), CAPTURE_MICROPHONE);
  EXPECT_EQ(lockdown::media::capture_type(true, true), CAPTURE_CAMERA_AND_MICROPHONE);
  EXPECT_EQ(lockdown::media::capture_type(false, false), std::nullopt);
}

TEST(MediaDecision, DecisionsAndTheirLines) {
  struct Case {
    std::string host;
    int64_t type;
    int64_t decision;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"localhost", 0, DECISION_GRANT, "[media] auto-grant Camera pour localhost"},
      {"localhost", 1, DECISION_GRANT, "[media] auto-grant Microphone pour localhost"},
      {"localhost", 2, DECISION_GRANT, "[media] auto-grant Camera+Microphone pour localhost"},
      {"LOCALHOST", 2, DECISION_GRANT, "[media] auto-grant Camera+Microphone pour LOCALHOST"},
      {"app.corvane-publisher.example", 0, DECISION_GRANT,
       "[media] auto-grant Camera pour app.corvane-publisher.example"},
      {"sub.localhost", 0, DECISION_DENY,
       "[media] DENY Camera pour origine non autorisée: \"sub.localhost\""},
      {"localhost.", 1, DECISION_DENY,
       "[media] DENY Microphone pour origine non autorisée: \"localhost.\""},
      {"", 2, DECISION_DENY, "[media] DENY Camera+Microphone pour origine non autorisée: \"\""},
      {"a\"b\\c", 0, DECISION_DENY,
       "[media] DENY Camera pour origine non autorisée: \"a\\\"b\\\\c\""},
      {"x\ny\x1b", 1, DECISION_DENY,
       "[media] DENY Microphone pour origine non autorisée: \"x\\ny\\u{1b}\""},
      // An unknown type is denied whatever the host, which is then not shown.
      {"localhost", 3, DECISION_DENY, "[media] WKMediaCaptureType inconnu: 3"},
      {"localhost", -1, DECISION_DENY, "[media] WKMediaCaptureType inconnu: -1"},
      {"", std::numeric_limits<int64_t>::min(), DECISION_DENY,
       "[media] WKMediaCaptureType inconnu: -9223372036854775808"},
      {"evil.example", std::numeric_limits<int64_t>::max(), DECISION_DENY,
       "[media] WKMediaCaptureType inconnu: 9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto verdict = lockdown::media::decide_capture(c.host, c.type);
    EXPECT_EQ(verdict.decision, c.decision);
    EXPECT_EQ(verdict.log_line, c.line);
  }
}

// Each call logs its line and answers the handler once with the decision. With a null handler the
// line is still written, so four calls give four lines but three answers.
TEST(MediaDecision, GrantAnswersOnceAndLogsEvenWithoutAHandler) {
  std::vector<int64_t> answers;
  std::function<void(int64_t)> handler = [&](int64_t d) { answers.push_back(d); };
  testsupport::StderrCapture err;
  lockdown::media::macos::grant_media_capture("localhost", 2, &handler);
  lockdown::media::macos::grant_media_capture("evil.example", 0, &handler);
  lockdown::media::macos::grant_media_capture("localhost", 7, &handler);
  lockdown::media::macos::grant_media_capture("localhost", 1, nullptr);
  EXPECT_EQ(answers, (std::vector<int64_t>{DECISION_GRANT, DECISION_DENY, DECISION_DENY}));
  EXPECT_EQ(err.text(),
            "[media] auto-grant Camera+Microphone pour localhost\n"
            "[media] DENY Camera pour origine non autorisée: \"evil.example\"\n"
            "[media] WKMediaCaptureType inconnu: 7\n"
            "[media] auto-grant Microphone pour localhost\n");
}

// A stand-in for the web-view backend: records what the step asks of it.
class WebViewStep : public ::testing::Test {
 protected:
  // Installs two hooks that record the views they get and return features_ok and decider_ok. The
  // decider hook keeps the function it is given so the tests can call it; TearDown installs an
  // empty set.
  void SetUp() override {
    wm::install({[this](platform::WebView* view) {
                   enabled.push_back(view);
                   return features_ok;
                 },
                 [this](platform::WebView* view, wm::Decider d) {
                   decider_views.push_back(view);
                   decider = std::move(d);
                   return decider_ok;
                 }});
  }
  void TearDown() override { wm::install({}); }

  bool features_ok = true;
  bool decider_ok = true;
  std::vector<platform::WebView*> enabled;
  std::vector<platform::WebView*> decider_views;
  wm::Decider decider;
  int stand_in = 0;
  // A distinct non-null pointer; the hooks here only store and compare it.
  platform::WebView* view = reinterpret_cast<platform::WebView*>(&stand_in);
};

// prepare_webview first enables the features on the view, then hands it a decider. Setup logs
// nothing; every call of the decider then goes through the same decision and writes its line.
TEST_F(WebViewStep, FeaturesOnThenEveryRequestDecidedSilently) {
  testsupport::StderrCapture err;
  lockdown::media::macos::prepare_webview(view);
  EXPECT_EQ(enabled, std::vector<platform::WebView*>{view});
  EXPECT_EQ(decider_views, std::vector<platform::WebView*>{view});
  ASSERT_TRUE(decider);
  EXPECT_EQ(err.text(), "");

  EXPECT_EQ(decider({"localhost", true, true}), wm::Decision::Grant);
  EXPECT_EQ(decider({"proctor.corvane.example", false, true}), wm::Decision::Grant);
  EXPECT_EQ(decider({"127.0.0.1", true, false}), wm::Decision::Deny);
  EXPECT_EQ(decider({"", false, true}), wm::Decision::Deny);
  // A request for neither device is no camera or microphone request: denied without a line.
  EXPECT_EQ(decider({"localhost", false, false}), wm::Decision::Deny);
  EXPECT_EQ(err.text(),
            "[media] auto-grant Camera+Microphone pour localhost\n"
            "[media] auto-grant Camera pour proctor.corvane.example\n"
            "[media] DENY Microphone pour origine non autorisée: \"127.0.0.1\"\n"
            "[media] DENY Camera pour origine non autorisée: \"\"\n");
}

// When the decider is refused, the features stay enabled and one line is logged. A null view, or a
// view whose features are refused, gets no decider and logs the not-found line.
TEST_F(WebViewStep, MissingPiecesAreLoggedOnce) {
  {
    SCOPED_TRACE("no decider: the features stay on");
    decider_ok = false;
    testsupport::StderrCapture err;
    lockdown::media::macos::prepare_webview(view);
    EXPECT_EQ(enabled.size(), 1u);
    EXPECT_EQ(err.text(), "[media] UIDelegate absent — getUserMedia restera refusé\n");
  }
  for (bool features : {true, false}) {
    SCOPED_TRACE(features ? "no web view" : "not a web view");
    features_ok = features;
    enabled.clear();
    decider_views.clear();
    testsupport::StderrCapture err;
    lockdown::media::macos::prepare_webview(features ? nullptr : view);
    EXPECT_TRUE(decider_views.empty());
    EXPECT_EQ(err.text(), "[media] WKWebView introuvable\n");
  }
}

// Window "main" on the mock runtime, whose web view is absent.
struct MockClient {
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app;
  shell::Window window;

  MockClient() {
    shell::Builder builder(backend);
    // The setup callback passes on the shell's error if window creation fails; otherwise it keeps
    // the window for the tests.
    builder.setup([this](shell::AppHandle& a) -> shell::Status {
      auto w = a.create_window({.label = "main", .url = "https://localhost/"});
      if (!w) return std::unexpected(w.error());
      window = *w;
      return {};
    });
    app.emplace(std::move(*builder.build()));
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
  }
};

// On the UI thread, enable runs the step before returning, so the line is already written. From a
// worker it returns success at once, and the line appears only after pump runs the posted job.
TEST(MediaEnable, RunsTheStepAtOnceOnTheUiThreadAndPostsItFromElsewhere) {
  MockClient client;
  {
    testsupport::StderrCapture err;
    EXPECT_TRUE(lockdown::media::macos::enable(client.window));
    EXPECT_EQ(err.text(), "[media] WKWebView introuvable\n");
  }
  testsupport::StderrCapture err;
  shell::Status from_worker;
  std::thread([&] { from_worker = lockdown::media::macos::enable(client.window); }).join();
  EXPECT_TRUE(from_worker);
  EXPECT_EQ(err.text(), "");
  client.backend->pump();
  EXPECT_EQ(err.text(), "[media] WKWebView introuvable\n");
}

// Once the window is closed, enable returns the shell's own error unchanged and writes nothing.
TEST(MediaEnable, AWindowThatIsGoneIsTheShellsError) {
  MockClient client;
  ASSERT_TRUE(client.window.close());
  testsupport::StderrCapture err;
  auto result = lockdown::media::macos::enable(client.window);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "with_webview: window not found");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
