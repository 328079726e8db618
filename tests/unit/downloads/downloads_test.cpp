// Downloads: the file name rule, the collision names, the destination and the handler's log
// lines and notices on the mock runtime.
#include "downloads/downloads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using downloads::filename_from_url;
using downloads::name_with_seconds;

TEST(FilenameFromUrl, LastSegmentDecodedByteByByte) {
  struct Case {
    std::string url;
    std::string name;
  };
  const std::string base = "https://exam.example/files/";
  const std::vector<Case> cases = {
      {base + "report%20final.pdf", "report final.pdf"},
      {base + "report.pdf?name=other.txt#frag", "report.pdf"},
      {base + "a+b.txt", "a+b.txt"},
      {base + "a%2Bb.txt", "a+b.txt"},
      {base + "a%2bb.txt", "a+b.txt"},
      {base + "100%25", "100%"},
      {base + "100%", "100%"},
      {base + "%zz.txt", "%zz.txt"},
      {base + "x%4", "x%4"},
      {base + "%4", "%4"},
      {base + "%", "%"},
      {base + "%%41", "%A"},
      {base + "%C3%A9t%C3%A9.pdf", "été.pdf"},
      {base + "%c3%A9.pdf", "é.pdf"},
      {base + "%FF.pdf", "\xEF\xBF\xBD.pdf"},
      {base + "%C3.pdf", "\xEF\xBF\xBD.pdf"},
      {base + "..%2F..%2Fsecret.txt", "secret.txt"},
      {base + "..%2f..%2fsecret.txt", "secret.txt"},
      {base + "a%2Fb%2F", "fichier"},
      {base + "x%2F..", "fichier"},
      {base + "x%2F.", "fichier"},
      {base + "%2E%2E", "fichier"},
      {base + "%2E", "fichier"},
      {base + "...", "fichier"},
      {base + "%2E%2E%2E", "fichier"},
      {base + ".bash_profile", "bash_profile"},
      {base + "%2Ebashrc", "bashrc"},
      {base + "..%2E.profile", "profile"},
      {base + "x%2F.ssh", "ssh"},
      {base + "..%2F.config", "config"},
      {base + ".a.b.", "a.b."},
      {base + ".%20x", " x"},
      {base + "a..b.txt", "a..b.txt"},
      {base + "a%00b.txt", "ab.txt"},
      {base + "%00", "fichier"},
      {base + "%00%2F%00", "fichier"},
      {base + "a%5Cb.txt", "a\\b.txt"},
      {base + "%3Cb%3Ex.txt", "<b>x.txt"},
      {base, "fichier"},
      {base + "dir//", "fichier"},
      {"https://exam.example/", "fichier"},
      {"https://exam.example", "fichier"},
      {"https://exam.example/only", "only"},
      {"data:text/plain;base64,aGVsbG8=", "fichier"},
      {"blob:https://exam.example/7d1c2a3b-0000-4000-8000-000000000000", "fichier"},
      {"not a url", "fichier"},
      {"", "fichier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(filename_from_url(c.url), c.name);
  }
}

TEST(CollisionName, SecondsBeforeTheLastDot) {
  struct Case {
    std::string name;
    unsigned count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"report.pdf", 0, "report-1700000000.pdf"},
      {"archive.tar.gz", 0, "archive.tar-1700000000.gz"},
      {"README", 0, "README-1700000000"},
      {".bashrc", 0, "-1700000000.bashrc"},
      {"trailing.", 0, "trailing-1700000000."},
      {"fichier", 0, "fichier-1700000000"},
      {"report.pdf", 1, "report-1700000000-1.pdf"},
      {"README", 12, "README-1700000000-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_with_seconds(c.name, 1700000000, c.count), c.expected);
  }
  EXPECT_EQ(name_with_seconds("a.b", 0), "a-0.b");
}

// A scratch Downloads folder.
class DownloadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-downloads-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "kept"; }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  std::optional<std::string> place(const std::string& name) const {
    return downloads::destination_in(dir_.string(), name, 1700000000);
  }
  fs::path dir_;
};

TEST_F(DownloadsFolder, NeverAnExistingEntry) {
  EXPECT_EQ(place("report.pdf"), at("report.pdf"));

  touch("report.pdf");
  EXPECT_EQ(place("report.pdf"), at("report-1700000000.pdf"));
  touch("report-1700000000.pdf");
  EXPECT_EQ(place("report.pdf"), at("report-1700000000-1.pdf"));
  touch("report-1700000000-1.pdf");
  EXPECT_EQ(place("report.pdf"), at("report-1700000000-2.pdf"));

  fs::create_directory(dir_ / "folder.pdf");
  EXPECT_EQ(place("folder.pdf"), at("folder-1700000000.pdf"));

  touch("target");
  fs::create_symlink(dir_ / "target", dir_ / "link.txt");
  EXPECT_EQ(place("link.txt"), at("link-1700000000.txt"));
  // A link to nothing is an entry too: the web view would delete it.
  fs::create_symlink(dir_ / "nothing", dir_ / "dangling.txt");
  EXPECT_EQ(place("dangling.txt"), at("dangling-1700000000.txt"));

  touch("fichier");
  EXPECT_EQ(place("fichier"), at("fichier-1700000000"));
  EXPECT_EQ(place(".bashrc"), at(".bashrc"));
}

TEST_F(DownloadsFolder, FailedExistenceTestCountsAsNoEntry) {
  touch("report.pdf");
  std::vector<std::string> asked;
  auto failing = [&](const std::string& path) {
    asked.push_back(path);
    return false;
  };
  EXPECT_EQ(downloads::destination_in(dir_.string(), "report.pdf", 5, failing), at("report.pdf"));
  EXPECT_EQ(asked, std::vector<std::string>{at("report.pdf")});
}

TEST_F(DownloadsFolder, NoneWhenEveryNameIsTaken) {
  std::set<std::string> asked;
  auto everything = [&](const std::string& path) {
    asked.insert(path);
    return true;
  };
  EXPECT_EQ(downloads::destination_in(dir_.string(), "a.txt", 7, everything), std::nullopt);
  EXPECT_EQ(asked.size(), 1002u);  // the name, the seconds, then 1 to 1000
  EXPECT_TRUE(asked.contains(at("a-7-1000.txt")));
  auto last_free = [&](const std::string& path) { return path != at("a-7-1000.txt"); };
  EXPECT_EQ(downloads::destination_in(dir_.string(), "a.txt", 7, last_free), at("a-7-1000.txt"));
}

// The handler on a mock window: where the file goes, the log lines and the notices.
class HandlerTest : public DownloadsFolder {
 protected:
  void SetUp() override {
    DownloadsFolder::SetUp();
    backend_ = std::make_shared<shell::mock::MockBackend>();
    auto built = shell::Builder(backend_).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->start(nullptr);
    shell::WindowConfig config;
    config.label = "main";
    config.url = "https://exam.example/";
    auto window = app_->handle().create_window(config);
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
  }
  void TearDown() override {
    window_ = shell::Window();
    app_.reset();
    backend_.reset();
    DownloadsFolder::TearDown();
  }

  struct Outcome {
    bool answer;
    std::string log;
    std::vector<std::string> scripts;
  };
  Outcome run(shell::DownloadEvent event) {
    size_t before = backend_->window("main")->evaluated().size();
    testsupport::StderrCapture capture;
    bool answer = downloads::handle(window_, event);
    auto scripts = backend_->window("main")->evaluated();
    scripts.erase(scripts.begin(), scripts.begin() + static_cast<long>(before));
    return {answer, capture.text(), scripts};
  }

  std::shared_ptr<shell::mock::MockBackend> backend_;
  std::optional<shell::App> app_;
  shell::Window window_;
};

TEST_F(HandlerTest, RequestedDownloadGoesToTheFolderUnderTheUrlsName) {
  shell::DownloadRequested request{"https://exam.example/files/report%20final.pdf",
                                   "/proposed/server-name.pdf", dir_.string()};
  auto out = run(&request);
  EXPECT_TRUE(out.answer);
  EXPECT_EQ(request.destination, at("report final.pdf"));
  EXPECT_EQ(out.log, "[downloads] démarré : report final.pdf\n");
  ASSERT_EQ(out.scripts.size(), 1u);
  EXPECT_EQ(out.scripts[0], downloads::toast_script("⬇ Téléchargement de report final.pdf démarré…",
                                                    "#0b1020", 15000));
}

TEST_F(HandlerTest, CollisionChangesTheFileNotTheNamesShown) {
  touch("report.pdf");
  shell::DownloadRequested request{"https://exam.example/report.pdf", "/proposed/x", dir_.string()};
  auto out = run(&request);
  auto secs = downloads::seconds_since_epoch();
  // The seconds of the moment: the handler's or, across a second boundary, the one before.
  EXPECT_TRUE(request.destination == at(name_with_seconds("report.pdf", secs)) ||
              request.destination == at(name_with_seconds("report.pdf", secs - 1)))
      << request.destination;
  EXPECT_EQ(out.log, "[downloads] démarré : report.pdf\n");
  ASSERT_EQ(out.scripts.size(), 1u);
  EXPECT_NE(out.scripts[0].find("\"⬇ Téléchargement de report.pdf démarré…\""), std::string::npos);
  EXPECT_EQ(testsupport::read_file(dir_ / "report.pdf"), "kept");
}

TEST_F(HandlerTest, FinishedDownloadLogsAndNotifies) {
  struct Case {
    bool success;
    std::string log;
    std::string message, background;
    uint32_t duration;
  };
  const std::vector<Case> cases = {
      {true, "[downloads] terminé (success=true) : été.pdf\n",
       "✓ été.pdf téléchargé — disponible dans votre dossier Téléchargements", "#14532d", 10000},
      {false, "[downloads] terminé (success=false) : été.pdf\n",
       "✗ Le téléchargement a échoué. Réessayez.", "#7f1d1d", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.success);
    // The reported path is not used: the name comes from the URL again.
    shell::DownloadFinished finished{"https://exam.example/%C3%A9t%C3%A9.pdf", at("other-name.pdf"),
                                     c.success};
    auto out = run(&finished);
    EXPECT_TRUE(out.answer);
    EXPECT_EQ(out.log, c.log);
    ASSERT_EQ(out.scripts.size(), 1u);
    EXPECT_EQ(out.scripts[0], downloads::toast_script(c.message, c.background, c.duration));
  }
}

// The shell's proposed destination stands without a home folder (the download goes on) and when
// no name is free (refused); the log line and the notice come all the same.
TEST_F(HandlerTest, TheProposedDestinationStandsWhenNoneCanBeChosen) {
  const uint64_t now = downloads::seconds_since_epoch();
  touch("r.txt");
  for (uint64_t secs = now; secs < now + 10; ++secs)
    for (unsigned n = 0; n <= 1000; ++n) touch(name_with_seconds("r.txt", secs, n));
  struct Case {
    const char* what;
    std::optional<std::string> folder;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"no home folder", std::nullopt, true},
      {"every name taken", dir_.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::DownloadRequested request{"https://exam.example/r.txt", "/proposed/r.txt", c.folder};
    auto out = run(&request);
    EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(request.destination, "/proposed/r.txt");
    EXPECT_EQ(out.log, "[downloads] démarré : r.txt\n");
    EXPECT_EQ(out.scripts.size(), 1u);
  }
}

// A file name comes from the page's URL: one carrying a line break or a control character stays
// on its own log line.
TEST_F(HandlerTest, FileNamesCannotForgeLogLines) {
  shell::DownloadRequested request{"https://exam.example/a%0A[downloads]%20termin%C3%A9%1B.pdf",
                                   "/proposed/x", dir_.string()};
  auto requested = run(&request);
  EXPECT_EQ(requested.log, "[downloads] démarré : a\\n[downloads] terminé\\u{1b}.pdf\n");
  shell::DownloadFinished finished{request.url, request.destination, true};
  auto ended = run(&finished);
  EXPECT_EQ(ended.log, "[downloads] terminé (success=true) : a\\n[downloads] terminé\\u{1b}.pdf\n");
}

TEST_F(HandlerTest, AFailedNoticeEvaluationChangesNothing) {
  backend_->fail("eval", "no page");
  shell::DownloadRequested request{"https://exam.example/a.txt", "/proposed/a.txt", dir_.string()};
  auto out = run(&request);
  EXPECT_TRUE(out.answer);
  EXPECT_EQ(request.destination, at("a.txt"));
  EXPECT_EQ(out.log, "[downloads] démarré : a.txt\n");
}

TEST(ToastScript, MessageAndBackgroundGoInAsStringLiterals) {
  std::string script = downloads::toast_script(
      "a\"b\\c</script>\n<b>x __VX_DURATION__ __VX_BACKGROUND__", "#0b1020", 15000);
  EXPECT_NE(script.find(R"("a\"b\\c</script>\n<b>x __VX_DURATION__ __VX_BACKGROUND__")"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(var background = "#0b1020";)"), std::string::npos);
  EXPECT_NE(script.find("var duration = 15000;"), std::string::npos);
  EXPECT_EQ(script.find("__VX_MESSAGE__"), std::string::npos);
  EXPECT_NE(script.find("toast.textContent = message;"), std::string::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);

  // Text that is not UTF-8 has no JSON form: an ellipsis stands for it.
  EXPECT_NE(downloads::toast_script("bad \xFF", "#000000", 1).find("var message = \"…\";"),
            std::string::npos);
  EXPECT_NE(downloads::toast_script("x", "#000000", 4294967295u).find("= 4294967295;"),
            std::string::npos);
}

}  // namespace
