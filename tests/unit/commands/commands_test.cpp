// The command handler on the mock runtime: dispatch, payload handling, results and error texts.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lockdown/protection/protection.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

using shell::Json;
using shell::Payload;

const std::filesystem::path kFakeRoot =
    (std::filesystem::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();
// A pid no process can have (above every system's pid limit, below 2^31).
constexpr char kListing[] =
    "   88 /usr/libexec/logd\n900000042 /Applications/zoom.us.app/Contents/MacOS/zoom.us\n";

struct Settled {
  bool ok = false;
  std::string text;  // the result's JSON text or the error
};

class CommandsTest : public ::testing::Test {
 protected:
  // The scanner's commands run on the fake ps and kill, on a listing of one forbidden app.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vx-commands-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VX_FAKE_PS_LISTING", (dir_ / "listing").c_str(), 1);
    setenv("VX_FAKE_KILL_LOG", (dir_ / "kill.log").c_str(), 1);
    setenv("VX_FAKE_CODESIGN_TABLE", (dir_ / "codesign.table").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    sys::tool_root.set(kFakeRoot.string());
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(entry.path());
    std::ofstream(dir_ / "listing") << kListing;
    backend_ = std::make_shared<shell::mock::MockBackend>();
    auto built = shell::Builder(backend_).commands(commands::invoke_handler).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->start(nullptr);
    handle_ = app_->handle();
    for (const char* label : {"main", "other"}) {
      shell::WindowConfig config;
      config.label = label;
      config.url = "https://exam.example/";
      ASSERT_TRUE(handle_.create_window(config));
    }
  }

  // The commands' workers end with the test that started them.
  void TearDown() override {
    EXPECT_TRUE(commands::testing::stop_workers(kAnswerLimit));
    EXPECT_TRUE(tasks_.wait_ended(kAnswerLimit)) << "a worker outlived its test";
  }

  // Sharing type of window `label` as the platform layer holds it.
  int sharing(const std::string& label) {
    auto window = handle_.get_window(label);
    auto native = window->native_handle();
    return platform::sharing_type(*native->view.window);
  }

  // Calls the handler directly, as the shell does after its gate, with a responder as the page's
  // calls get one; then waits for the answer of a handled call. answered_at_return_ says whether
  // it came before the handler returned.
  std::pair<bool, std::optional<Settled>> invoke(const std::string& command, Payload payload) {
    auto out = start(command, std::move(payload));
    if (handled_) backend_->pump_until([&] { return out->has_value(); }, kAnswerLimit);
    return {handled_, *out};
  }

  // Starts the call; the answer lands in the returned slot (UI thread).
  std::shared_ptr<std::optional<Settled>> start(const std::string& command, Payload payload) {
    auto out = std::make_shared<std::optional<Settled>>();
    shell::Invoke call{command,
                       std::move(payload),
                       {"main", "main", "https://exam.example/"},
                       backend_->responder([out](bool ok, std::string text) {
                         *out = Settled{ok, std::move(text)};
                       })};
    responders_.push_back(call.responder);  // an unhandled call stays unsettled
    handled_ = commands::invoke_handler(handle_, call);
    answered_at_return_ = out->has_value();
    return out;
  }

  // From here on the fake ps waits while the file `held_ps()` names exists, then lists as the
  // fake-tool root's ps does; the root's other tools stay. Each run first adds a line to
  // ps.started (ps_runs()).
  std::filesystem::path held_ps() {
    namespace fs = std::filesystem;
    const fs::path root = dir_ / "held-root";
    const fs::path hold = dir_ / "ps.hold";
    for (const char* tool :
         {"bin/kill", "usr/bin/codesign", "usr/sbin/ioreg", "proc/sys/kernel/pid_max"}) {
      fs::create_directories((root / tool).parent_path());
      fs::create_symlink(kFakeRoot / tool, root / tool);
    }
    std::ofstream(root / "bin" / "ps")
        << "#!/bin/sh\necho run >>'" << (dir_ / "ps.started").string() << "'\ni=0\nwhile [ -e '"
        << hold.string() << "' ] && [ $i -lt 3000 ]; do\n"
        << "  sleep 0.01; i=$((i + 1))\ndone\nexec '" << (kFakeRoot / "bin" / "ps").string()
        << "' \"$@\"\n";
    fs::permissions(root / "bin" / "ps", fs::perms::owner_all);
    std::ofstream(hold) << "";
    sys::tool_root.set(root.string());
    return hold;
  }

  static size_t ps_runs() {
    return testsupport::count_of(testsupport::read_file(dir_ / "ps.started"), "run\n");
  }

  void close_main() {
    backend_->window_event("main", shell::WindowEvent{shell::WindowEventKind::Destroyed});
    ASSERT_FALSE(handle_.get_window("main"));
  }

  static constexpr std::chrono::seconds kAnswerLimit{20};
  runtime::testing::TaskWatch tasks_;
  std::shared_ptr<shell::mock::MockBackend> backend_;
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::vector<shell::Responder> responders_;
  bool handled_ = false;
  bool answered_at_return_ = false;
  static inline std::filesystem::path dir_;
};

TEST_F(CommandsTest, NamesOutsideTheEightAreNotHandled) {
  const std::vector<std::string> names = {"foo",
                                          "Focus_window",
                                          "focus_window ",
                                          " focus_window",
                                          "focus-window",
                                          "FOCUS_WINDOW",
                                          std::string("focus_window\0", 13),
                                          "",
                                          "attestation_contex",
                                          "set_capture_allowed_"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto [handled, settled] = invoke(name, Json::object());
    EXPECT_FALSE(handled);
    EXPECT_FALSE(settled) << "an unknown name must leave the responder untouched";
  }
  EXPECT_EQ(backend_->call("main", "foo").error(), "Command foo not found");
  EXPECT_EQ(backend_->call("main", "focus_window2").error(), "Command focus_window2 not found");
}

// Every one of the eight settles its call; argument-less ones never read the payload.
TEST_F(CommandsTest, EachCommandSettlesWithItsResultOrText) {
  const std::vector<uint8_t> bytes{'x'};
  struct Case {
    std::string command;
    Payload payload;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"focus_window", bytes, true, "null"},
      {"focus_window", Json(42), true, "null"},
      {"list_forbidden_apps", bytes, true, R"([{"pid":900000042,"name":"zoom"}])"},
      {"close_forbidden_apps", Json::object({{"req", 1}}), true,
       R"({"killed":["zoom"],"remaining":[]})"},
      {"set_capture_allowed", Json::object({{"allowed", true}}), true, "null"},
      {"set_capture_allowed", bytes, false,
       "invalid args `allowed` for command `set_capture_allowed`: command set_capture_allowed "
       "expected a value for key allowed but the IPC call used a bytes payload"},
      {"enter_exam_mode", Json::object({{"req", nullptr}}), false,
       "invalid args `req` for command `enter_exam_mode`: invalid type: null, expected struct "
       "EnterExamRequest"},
      {"exit_exam_mode", Json::object({{"req", Json::object()}}), false,
       "invalid args `req` for command `exit_exam_mode`: missing field `session_id`"},
      {"arm_native_heartbeat", Json::object({{"req", Json::array()}}), false,
       "invalid args `req` for command `arm_native_heartbeat`: invalid length 0, expected struct "
       "ArmHeartbeatRequest with 2 elements"},
      {"arm_native_heartbeat", Json::object(), false,
       "invalid args `req` for command `arm_native_heartbeat`: command arm_native_heartbeat "
       "missing required key req"},
  };
  // The scanner's commands answer from their workers, after the handler has returned.
  const std::set<std::string> on_workers = {"list_forbidden_apps", "close_forbidden_apps",
                                            "attestation_context"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [handled, settled] = invoke(c.command, c.payload);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(settled);
    EXPECT_EQ(answered_at_return_, !on_workers.contains(c.command));
    EXPECT_EQ(settled->ok, c.ok);
    EXPECT_EQ(settled->text, c.text);
  }
}

TEST_F(CommandsTest, FocusWindowRunsOnTheCallingThreadBeforeTheHandlerReturns) {
  backend_->clear_operations();
  auto [handled, settled] = invoke("focus_window", Json::object());
  ASSERT_TRUE(handled && settled);
  EXPECT_TRUE(answered_at_return_);
  EXPECT_EQ(backend_->operations(), std::vector<std::string>{"main: set_focus()"});
  EXPECT_TRUE(backend_->window("main")->state().focused);
}

TEST_F(CommandsTest, FocusWindowReportsAFailedFocusRequest) {
  backend_->fail("set_focus", "the window cannot take the focus");
  EXPECT_EQ(backend_->call("main", "focus_window").error(),
            "runtime error: the window cannot take the focus");
}

TEST_F(CommandsTest, SetCaptureAllowedSwitchesTheSharingTypeOfMain) {
  ASSERT_EQ(backend_->call("main", "set_capture_allowed", Json{{"allowed", false}}).value(),
            Json());
  EXPECT_EQ(sharing("main"), platform::SHARING_NONE);
  ASSERT_EQ(backend_->call("main", "set_capture_allowed", Json{{"allowed", true}}).value(), Json());
  EXPECT_EQ(sharing("main"), platform::SHARING_READ_ONLY);
  EXPECT_EQ(backend_->call("main", "set_capture_allowed", Json{{"allowed", false}}).value(),
            Json());
  EXPECT_EQ(sharing("main"), platform::SHARING_NONE);

  // A refused argument leaves the window as it was.
  EXPECT_EQ(backend_->call("main", "set_capture_allowed", Json{{"allowed", 1}}).error(),
            "invalid args `allowed` for command `set_capture_allowed`: invalid type: integer "
            "`1`, expected a boolean");
  EXPECT_EQ(sharing("main"), platform::SHARING_NONE);
  EXPECT_EQ(sharing("other"), platform::SHARING_READ_ONLY) << "only main is touched";
}

TEST_F(CommandsTest, SetCaptureAllowedPassesTheSharingErrorOn) {
  backend_->window("main")->native_handle_error("no native handle yet");
  EXPECT_EQ(backend_->call("main", "set_capture_allowed", Json{{"allowed", true}}).error(),
            "no native handle yet");
}

TEST_F(CommandsTest, WithoutWindowMain) {
  close_main();
  EXPECT_EQ(commands::focus_window(handle_).error(), "no_main_window");
  EXPECT_EQ(commands::set_capture_allowed(handle_, true).error(), "no_main_window");
  struct Case {
    std::string command;
    Payload payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"focus_window", Json::object(), "no_main_window"},
      {"set_capture_allowed", Json{{"allowed", false}}, "no_main_window"},
      // The argument is read first.
      {"set_capture_allowed", Json::object(),
       "invalid args `allowed` for command `set_capture_allowed`: command set_capture_allowed "
       "missing required key allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [handled, settled] = invoke(c.command, c.payload);
    ASSERT_TRUE(handled && settled);
    EXPECT_FALSE(settled->ok);
    EXPECT_EQ(settled->text, c.text);
  }
}

// The scanner answers through the command table: its JSON in the scanner's key order, its error
// texts as they are, with or without window "main".
TEST_F(CommandsTest, ScannerCommandsAnswerFromTheScanner) {
  EXPECT_EQ(backend_->call("main", "list_forbidden_apps").value(),
            Json::parse(R"([{"pid":900000042,"name":"zoom"}])"));
  auto [handled, settled] = invoke("list_forbidden_apps", Json::object());
  ASSERT_TRUE(handled && settled && settled->ok);
  EXPECT_EQ(settled->text, R"([{"pid":900000042,"name":"zoom"}])");

  close_main();
  std::ofstream(dir_ / "kill.log.fail") << "900000042\n";
  std::tie(handled, settled) = invoke("close_forbidden_apps", Json::object());
  ASSERT_TRUE(handled && settled && settled->ok);
  EXPECT_EQ(settled->text, R"({"killed":[],"remaining":["zoom"]})");
  EXPECT_EQ(testsupport::read_file(dir_ / "kill.log"), "-9 900000042\n");

  std::ofstream(dir_ / "listing.fail") << "";
  for (const char* command : {"list_forbidden_apps", "close_forbidden_apps"}) {
    SCOPED_TRACE(command);
    std::tie(handled, settled) = invoke(command, Json::object());
    ASSERT_TRUE(handled && settled);
    EXPECT_FALSE(settled->ok);
    EXPECT_EQ(settled->text, "ps exit Some(1)");
  }
  EXPECT_EQ(testsupport::read_file(dir_ / "kill.log"), "-9 900000042\n");
}

// While ps hangs, the scanner's calls wait on their workers: a window command answers at once, and
// each listing then answers its own call, and the attestation its own.
TEST_F(CommandsTest, WhileTheScannersToolHangsOtherCallsAnswer) {
  const auto hold = held_ps();
  auto first = start("list_forbidden_apps", Json::object());
  ASSERT_TRUE(handled_);
  EXPECT_FALSE(answered_at_return_);
  auto attest = start("attestation_context", Json::object());
  auto second = start("list_forbidden_apps", std::vector<uint8_t>{'x'});

  auto [handled, focused] = invoke("focus_window", Json::object());
  ASSERT_TRUE(handled && focused);
  EXPECT_TRUE(answered_at_return_);
  EXPECT_EQ(focused->text, "null");
  EXPECT_TRUE(backend_->window("main")->state().focused);
  backend_->pump();
  EXPECT_FALSE(first->has_value() || second->has_value()) << "ps is still held";

  std::filesystem::remove(hold);
  ASSERT_TRUE(backend_->pump_until(
      [&] { return first->has_value() && second->has_value() && attest->has_value(); },
      kAnswerLimit));
  for (const auto& listing : {first, second}) {
    EXPECT_TRUE((*listing)->ok);
    EXPECT_EQ((*listing)->text, R"([{"pid":900000042,"name":"zoom"}])");
  }
  auto digest = lockdown::protection::binary_digest();
  EXPECT_EQ((*attest)->ok, digest.has_value());
  EXPECT_EQ((*attest)->text,
            digest ? R"({"device_id":"5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40","binary_hash":")" +
                         *digest + R"("})"
                   : digest.error());
}

// A closing called during another one's run waits for the next run: it lists after the first
// one's kill and signals nothing, where two overlapping ones would both kill the pid they listed.
TEST_F(CommandsTest, ConcurrentClosingsRunOneAfterTheOther) {
  const auto hold = held_ps();
  auto first = start("close_forbidden_apps", Json::object());
  ASSERT_TRUE(testsupport::wait_until([] { return ps_runs() == 1; }, kAnswerLimit));
  auto second = start("close_forbidden_apps", Json::object());
  std::filesystem::remove(hold);
  ASSERT_TRUE(backend_->pump_until([&] { return first->has_value() && second->has_value(); },
                                   kAnswerLimit));
  EXPECT_EQ((*first)->text, R"({"killed":["zoom"],"remaining":[]})");
  EXPECT_EQ((*second)->text, R"({"killed":[],"remaining":[]})");
  EXPECT_EQ(testsupport::read_file(dir_ / "kill.log"), "-9 900000042\n");
}

TEST(AttestationContext, CompactJsonWithDeviceIdFirst) {
  EXPECT_EQ(commands::to_json({"C02XK1ABJGH5", "ab12"}),
            R"({"device_id":"C02XK1ABJGH5","binary_hash":"ab12"})");
  EXPECT_EQ(commands::to_json({"a\"b", ""}), R"({"device_id":"a\"b","binary_hash":""})");
}

TEST(AttestationContext, CarriesTheDigestOrItsError) {
  // Nothing in this binary prepares the digest before this test.
  auto before = commands::attestation_context("dev-1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), lockdown::protection::binary_digest().error());

  lockdown::protection::prepare_binary_digest();
  auto after = commands::attestation_context("dev-1");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->device_id, "dev-1");
  EXPECT_EQ(after->binary_hash, lockdown::protection::sha256_file("/proc/self/exe").value());
  EXPECT_EQ(after->binary_hash.size(), 64u);
}

// A suite of its own, so that it runs after CarriesTheDigestOrItsError, which needs the digest
// unprepared.
class AttestationCommand : public CommandsTest {};

TEST_F(AttestationCommand, AnswersTheDeviceThenTheDigest) {
  lockdown::protection::prepare_binary_digest();
  const std::string digest = lockdown::protection::binary_digest().value();
  auto [handled, answered] = invoke("attestation_context", std::vector<uint8_t>{'x'});
  ASSERT_TRUE(handled && answered);
  EXPECT_TRUE(answered->ok);
  EXPECT_EQ(
      answered->text,
      R"({"device_id":"5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40","binary_hash":")" + digest + R"("})");

  // Without a registry value each call draws a new identity.
  sys::tool_root.set("/nonexistent-tool-root");
  auto first = invoke("attestation_context", Json::object()).second;
  auto second = invoke("attestation_context", Json::object()).second;
  sys::tool_root.set(kFakeRoot.string());
  ASSERT_TRUE(first && second && first->ok && second->ok);
  auto id = [](const std::string& text) {
    return Json::parse(text)["device_id"].get<std::string>();
  };
  EXPECT_EQ(id(first->text).size(), 36u);
  EXPECT_NE(id(first->text), id(second->text));
}

}  // namespace
