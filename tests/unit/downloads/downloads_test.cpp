// Downloads: the file name rule, the collision names, the downloads folder, the staging folder
// and the move into place, and the handler's log lines and notices on the mock runtime.
#include "downloads/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
      // Control characters, C0, DEL and C1, each become "_".
      {base + "ctl%0Aline%0D%09%1B%5B31m.txt", "ctl_line___[31m.txt"},
      {base + "a%01b%1Fc%7Fd.txt", "a_b_c_d.txt"},
      {base + "a%C2%80b%C2%9Fc.txt", "a_b_c.txt"},
      {base + "a%C2%A0b.txt", "a b.txt"},  // a no-break space is shown: it stays
      // Format characters: bidirectional overrides, embeddings, isolates and marks, zero-width
      // characters, the soft hyphen, tags.
      {base + "invoice%E2%80%AEfdp.exe", "invoice_fdp.exe"},
      {base + "%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD.txt", "____.txt"},
      {base + "%E2%81%A6a%E2%81%A7b%E2%81%A8c%E2%81%A9.txt", "_a_b_c_.txt"},
      {base + "r%E2%80%8El%E2%80%8Fa%D8%9C.txt", "r_l_a_.txt"},
      {base + "z%E2%80%8Bw%E2%80%8Cj%E2%80%8D%E2%81%A0%EF%BB%BF.txt", "z_w_j___.txt"},
      {base + "soft%C2%ADhyphen.txt", "soft_hyphen.txt"},
      {base + "tag%F3%A0%80%81.txt", "tag_.txt"},
      {base + "%E2%80%AE%E2%80%8B%0A", "___"},  // nothing else: one "_" each
      {base + ".%E2%80%AEbashrc", "_bashrc"},   // leading dots go first
      {base + "%E2%80%AE.bashrc", "_.bashrc"},
      {base + "%E2%80%94d%C3%A9j%C3%A0.pdf", "—déjà.pdf"},
      // Line and paragraph separators, and the default-ignorable characters that are no format
      // characters: Hangul fillers, the combining grapheme joiner, variation selectors, Khmer
      // and Mongolian invisibles, an unassigned one.
      {base + "first-part%E2%80%A8second-part.exe%E2%80%A9third.pdf",
       "first-part_second-part.exe_third.pdf"},
      {base + "%E3%85%A4%E1%85%9F%E1%85%A0%EF%BE%A0%CD%8Fa%EF%B8%8F%F3%A0%84%80.txt",
       "_____a__.txt"},
      {base + "%E1%9E%B4%E1%A0%8B%E2%81%A5%EF%BF%B9.txt", "____.txt"},
      {base + "a%E3%80%80b%E2%A0%80c.txt", "a\u3000b\u2800c.txt"},  // wide blanks are shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(filename_from_url(c.url), c.name);
  }
}

std::string times(std::string_view text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A name longer than downloads::NAME_BYTES (217) is cut at the end of a character, before its
// extension when that is short; its longest collision name and the web view's partial file then
// fit in the file system's 255 bytes.
TEST(FilenameFromUrl, LongNamesAreCutToFit) {
  struct Case {
    std::string segment;
    std::string name;
  };
  const std::vector<Case> cases = {
      {times("a", 300) + ".pdf", times("a", 213) + ".pdf"},
      {times("a", 300), times("a", 217)},
      {times("a", 217), times("a", 217)},  // what fits stays
      {times("a", 213) + ".pdf", times("a", 213) + ".pdf"},
      {times("a", 218), times("a", 217)},
      {times("a", 214) + ".pdf", times("a", 213) + ".pdf"},
      // Two, three and four bytes a character: what would split one goes whole.
      {times("%C3%A9", 150) + ".txt", times("é", 106) + ".txt"},
      {times("%C3%A9", 150), times("é", 108)},
      {times("%E4%B8%AD", 100) + ".docx", times("中", 70) + ".docx"},
      {times("%E4%B8%AD", 100), times("中", 72)},
      {times("%F0%9F%98%80", 70) + ".zip", times("😀", 53) + ".zip"},
      {times("%F0%9F%98%80", 70) + ".a", times("😀", 53) + ".a"},
      {times("%F0%9F%98%80", 70), times("😀", 54)},
      {times("%E4%B8%AD", 100) + ".%C3%A9t%C3%A9", times("中", 70) + ".été"},
      // An extension of up to 32 bytes is kept; a longer one is cut as the rest of the name.
      {times("a", 300) + "." + times("b", 31), times("a", 185) + "." + times("b", 31)},
      {times("a", 300) + "." + times("b", 32), times("a", 217)},
      {"a." + times("b", 300), "a." + times("b", 215)},
      {"a." + times("%C3%A9", 300), "a." + times("é", 107)},
      {times("a", 300) + ".", times("a", 216) + "."},
      // A combining sequence cut after its letter loses its accent, not the extension.
      {"x" + times("e%CC%81", 100) + ".pdf", "x" + times("e\u0301", 70) + "e.pdf"},
      // Hidden characters become "_" before the cut: 300 of them take 300 bytes, not 900.
      {times("%E2%80%8B", 300) + ".txt", times("_", 213) + ".txt"},
      {".." + times("a", 300) + ".pdf", times("a", 213) + ".pdf"},  // leading dots go first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment.substr(0, 40) + "…, " + std::to_string(c.segment.size()) + " bytes");
    const std::string name = filename_from_url("https://exam.example/files/" + c.segment);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), downloads::NAME_BYTES);
    const std::string longest =
        downloads::candidate_name(name, UINT64_MAX, downloads::CANDIDATE_NAMES - 1);
    EXPECT_LE(longest.size() + std::string_view(".wkdownload~").size(), 255u) << longest;
  }
  EXPECT_EQ(downloads::NAME_BYTES, 217u);
  // The longest name, its longest collision name and the partial file's suffix: 255 bytes.
  EXPECT_EQ(downloads::candidate_name(times("a", 213) + ".pdf", UINT64_MAX, 1001),
            times("a", 213) + "-18446744073709551615-1000.pdf");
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
      {times("é", 106) + ".txt", 0, times("é", 106) + "-1700000000.txt"},
      {times("中", 72), 1000, times("中", 72) + "-1700000000-1000"},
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

// Every spelling of the home folder, and a folder that is the home folder through a link, falls
// back to "Downloads" in it; so do values the user directories do not allow (relative, empty).
TEST_F(DownloadsFolder, NeverTheHomeFolderItself) {
  const std::string home = at("home");
  fs::create_directories(dir_ / "home" / "Downloads");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "home", dir_ / "link-to-home");
  fs::create_directory_symlink(".", dir_ / "home" / "self");
  fs::create_directory_symlink("..", dir_ / "home" / "Downloads" / "up");
  const std::string fallback = home + "/Downloads";
  struct Case {
    std::optional<std::string> user_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {home, fallback},
      {home + "/", fallback},
      {home + "/.", fallback},
      {home + "//", fallback},
      {home + "/./", fallback},
      {home + "/Downloads/..", fallback},
      {home + "/self", fallback},
      {home + "/Downloads/up/", fallback},
      {at("link-to-home"), fallback},
      {at("link-to-home") + "/", fallback},
      {"/." + home, fallback},
      {"Downloads", fallback},
      {"home", fallback},
      {"./", fallback},
      {"$HOME/Downloads", fallback},
      {"", fallback},
      {home + "/Downloads", home + "/Downloads"},
      {at("elsewhere"), at("elsewhere")},
      {at("elsewhere") + "/", at("elsewhere") + "/"},
      {at("missing"), at("missing")},  // never created: the download fails there
      {home + "/Music", home + "/Music"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_dir.value_or("(unset)"));
    EXPECT_EQ(downloads::downloads_folder(c.user_dir, home), c.expected);
  }
  // The home folder as written with a trailing separator, or reached through a link.
  EXPECT_EQ(downloads::downloads_folder(home, home + "/"), home + "/Downloads");
  EXPECT_EQ(downloads::downloads_folder(home, at("link-to-home")),
            at("link-to-home") + "/Downloads");
}

TEST_F(DownloadsFolder, NoneWithoutAnAbsoluteHomeOrWhenDownloadsIsTheHome) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directories(dir_ / "home");
  fs::create_directory_symlink(".", dir_ / "home" / "Downloads");
  struct Case {
    const char* what;
    std::optional<std::string> user_dir, home;
  };
  const std::vector<Case> cases = {
      {"no home", at("elsewhere"), std::nullopt},
      {"empty home", at("elsewhere"), ""},
      {"relative home", at("elsewhere"), "home"},
      {"Downloads links to the home folder", std::nullopt, at("home")},
      {"... and the user directory is the home folder", at("home") + "/", at("home")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(downloads::downloads_folder(c.user_dir, c.home), std::nullopt);
  }
}

TEST_F(DownloadsFolder, StagingFoldersArePrivateAndFresh) {
  auto first = downloads::make_staging_folder(dir_.string());
  auto second = downloads::make_staging_folder(dir_.string());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const auto& staging : {*first, *second}) {
    SCOPED_TRACE(staging);
    struct stat info;
    ASSERT_EQ(::lstat(staging.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(fs::path(staging).parent_path(), dir_);
    std::string staged = (fs::path(staging) / downloads::STAGED_NAME).string();
    EXPECT_EQ(downloads::staging_folder_of(staged), staging);
  }
  EXPECT_FALSE(downloads::make_staging_folder(at("missing")));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // What the web view leaves there goes with it; a link in it is removed, not followed.
  touch("outside.txt");
  fs::path staging = *first;
  std::ofstream(staging / "download.wkdownload") << "partial";
  fs::create_symlink(dir_ / "outside.txt", staging / "download");
  downloads::remove_staging_folder(*first);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(testsupport::read_file(dir_ / "outside.txt"), "kept");
}

TEST(StagingFolderOf, OnlyTheStagedNameInAStagingFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> staging;
  };
  const std::vector<Case> cases = {
      {"/d/.vx-download-a1B2c3/download", "/d/.vx-download-a1B2c3"},
      {"/.vx-download-a1B2c3/download", "/.vx-download-a1B2c3"},
      {"/d/.vx-download-a1B2c3/report.pdf", std::nullopt},
      {"/d/.vx-download-a1B2c3/download/", std::nullopt},
      {"/d/.vx-download-a1B2c/download", std::nullopt},
      {"/d/.vx-download-a1B2c3d/download", std::nullopt},
      {"/d/vx-download-a1B2c3/download", std::nullopt},
      {"/d/download", std::nullopt},
      {"download", std::nullopt},
      {".vx-download-a1B2c3/download", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(downloads::staging_folder_of(c.path), c.staging);
  }
}

// Both ways of moving a finished file: an entry in the way is never replaced nor written through.
TEST_F(DownloadsFolder, MovesNeverReplaceNorFollowAnEntry) {
  struct Mover {
    const char* what;
    int (*move)(const std::string&, const std::string&);
  };
  const std::vector<Mover> movers = {{"rename", downloads::move_without_replacing},
                                     {"link", downloads::link_then_unlink}};
  for (const auto& mover : movers) {
    SCOPED_TRACE(mover.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    touch("target");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    fs::create_symlink(dir_ / "nothing", dir_ / "dangling");
    touch("file");
    std::ofstream(dir_ / "new") << "downloaded";
    for (const char* in_the_way : {"file", "folder", "link", "dangling"}) {
      SCOPED_TRACE(in_the_way);
      EXPECT_EQ(mover.move(at("new"), at(in_the_way)), EEXIST);
      EXPECT_EQ(testsupport::read_file(dir_ / "new"), "downloaded");
    }
    EXPECT_EQ(testsupport::read_file(dir_ / "file"), "kept");
    EXPECT_EQ(testsupport::read_file(dir_ / "target"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_FALSE(fs::exists(dir_ / "nothing"));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));

    EXPECT_EQ(mover.move(at("new"), at("free")), 0);
    EXPECT_EQ(testsupport::read_file(dir_ / "free"), "downloaded");
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_EQ(mover.move(at("new"), at("other")), ENOENT);
  }
}

// The collision rule at the move: the first candidate name free at that moment, links and all
// other entries left as they are; the file stays where it was when every name is taken.
TEST_F(DownloadsFolder, PlacedUnderTheFirstNameFreeAtTheMove) {
  fs::create_directory(dir_ / "staging");
  const std::string staged = (dir_ / "staging" / "download").string();
  auto stage = [&] { std::ofstream(staged) << "downloaded"; };
  stage();
  EXPECT_EQ(downloads::place_in(staged, dir_.string(), "r.txt", 7), at("r.txt"));
  stage();
  fs::create_symlink(dir_ / "outside", dir_ / "r-7.txt");
  EXPECT_EQ(downloads::place_in(staged, dir_.string(), "r.txt", 7), at("r-7-1.txt"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "r-7.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(testsupport::read_file(dir_ / "r.txt"), "downloaded");
  EXPECT_EQ(testsupport::read_file(dir_ / "r-7-1.txt"), "downloaded");

  stage();
  for (unsigned n = 2; n <= 1000; ++n) touch(name_with_seconds("r.txt", 7, n));
  auto full = downloads::place_in(staged, dir_.string(), "r.txt", 7);
  EXPECT_FALSE(full);
  EXPECT_EQ(testsupport::read_file(staged), "downloaded");
  EXPECT_EQ(testsupport::read_file(dir_ / name_with_seconds("r.txt", 7, 1000)), "kept");
  // Another error than a taken name ends the search.
  EXPECT_FALSE(downloads::place_in(staged, at("missing"), "r.txt", 7));
  EXPECT_FALSE(downloads::place_in(at("gone"), dir_.string(), "new.txt", 7));
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
}

// A cut name, its collision names and the web view's partial files beside them are names the
// file system takes.
TEST_F(DownloadsFolder, ACutNameAndItsCollisionNamesFitTheFileSystem) {
  fs::create_directory(dir_ / "staging");
  const std::string staged = (dir_ / "staging" / "download").string();
  for (const std::string& segment :
       {times("%C3%A9", 150) + ".txt", times("%F0%9F%98%80", 70), "a." + times("b", 300)}) {
    const std::string name = filename_from_url("https://exam.example/" + segment);
    SCOPED_TRACE(name);
    for (unsigned index : {0u, 1u, downloads::CANDIDATE_NAMES - 1}) {
      const std::string candidate = downloads::candidate_name(name, UINT64_MAX, index);
      std::ofstream partial(dir_ / (candidate + ".wkdownload~"));
      EXPECT_TRUE(partial) << candidate;
    }
    for (int time = 0; time < 2; ++time) {
      std::ofstream(staged) << "downloaded";
      auto placed = downloads::place_in(staged, dir_.string(), name, 1700000000);
      ASSERT_TRUE(placed) << placed.error();
      EXPECT_EQ(*placed, at(downloads::candidate_name(name, 1700000000, time)));
    }
  }
}

// The handler on a mock window: where the file goes, the log lines and the notices. The home
// folder is one of its own, beside the downloads folder.
class HandlerTest : public DownloadsFolder {
 protected:
  void SetUp() override {
    DownloadsFolder::SetUp();
    char tmpl[] = "/tmp/vx-home-XXXXXX";
    home_ = mkdtemp(tmpl);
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
    downloads::fixed_second.reset();
    window_ = shell::Window();
    app_.reset();
    backend_.reset();
    fs::remove_all(home_);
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
  // A request for `url` with the scratch folder as the user directory for downloads.
  shell::DownloadRequested request(const std::string& url) const {
    return {url, "", dir_.string(), home_.string()};
  }
  // What the web view does with a placed download: the file at the destination, with the
  // partial file's backup beside it.
  static void write_as_the_web_view(const std::string& destination, const std::string& body) {
    std::ofstream(destination) << body;
    std::ofstream(destination + ".wkdownload~") << "";
  }
  // The request, the web view's writing and the end; the outcome of the end.
  Outcome download(const std::string& url, const std::string& body = "downloaded") {
    auto asked = request(url);
    EXPECT_TRUE(run(&asked).answer);
    write_as_the_web_view(asked.destination, body);
    shell::DownloadFinished finished{url, asked.destination, true};
    return run(&finished);
  }
  std::vector<std::string> listing(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path home_;
  std::shared_ptr<shell::mock::MockBackend> backend_;
  std::optional<shell::App> app_;
  shell::Window window_;
};

TEST_F(HandlerTest, RequestedDownloadGoesToTheFolderUnderTheUrlsName) {
  auto asked = request("https://exam.example/files/report%20final.pdf");
  auto out = run(&asked);
  EXPECT_TRUE(out.answer);
  // The web view writes in a private folder of its own, which holds nothing yet.
  auto staging = downloads::staging_folder_of(asked.destination);
  ASSERT_TRUE(staging) << asked.destination;
  EXPECT_EQ(fs::path(*staging).parent_path(), dir_);
  EXPECT_TRUE(fs::is_empty(*staging));
  EXPECT_EQ(out.log, "[downloads] démarré : report final.pdf\n");
  ASSERT_EQ(out.scripts.size(), 1u);
  EXPECT_EQ(out.scripts[0], downloads::toast_script("⬇ Téléchargement de report final.pdf démarré…",
                                                    "#0b1020", 15000));

  write_as_the_web_view(asked.destination, "spaces");
  shell::DownloadFinished finished{asked.url, asked.destination, true};
  auto ended = run(&finished);
  EXPECT_EQ(ended.log, "[downloads] terminé (success=true) : report final.pdf\n");
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"report final.pdf"});
  EXPECT_EQ(testsupport::read_file(dir_ / "report final.pdf"), "spaces");
}

TEST_F(HandlerTest, CollisionChangesTheFileNotTheNamesShown) {
  touch("report.pdf");
  auto lo = downloads::seconds_since_epoch();
  auto out = download("https://exam.example/report.pdf");
  auto hi = downloads::seconds_since_epoch();
  std::vector<std::string> names = listing(dir_);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names[1], "report.pdf");
  // The seconds of the move, before the extension.
  bool found = false;
  for (auto secs = lo; secs <= hi; ++secs)
    found = found || names[0] == name_with_seconds("report.pdf", secs);
  EXPECT_TRUE(found) << names[0];
  EXPECT_EQ(out.log, "[downloads] terminé (success=true) : report.pdf\n");
  ASSERT_EQ(out.scripts.size(), 1u);
  EXPECT_NE(out.scripts[0].find("\"✓ report.pdf téléchargé"), std::string::npos);
  EXPECT_EQ(testsupport::read_file(dir_ / "report.pdf"), "kept");
}

// An entry that appears at the name while the file downloads, a link among them, is left alone:
// the name is chosen again at the move.
TEST_F(HandlerTest, AnEntryPlantedDuringTheDownloadIsNeitherReplacedNorFollowed) {
  auto asked = request("https://exam.example/r.txt");
  ASSERT_TRUE(run(&asked).answer);
  fs::create_symlink(dir_ / "outside.txt", dir_ / "r.txt");
  write_as_the_web_view(asked.destination, "downloaded");
  shell::DownloadFinished finished{asked.url, asked.destination, true};
  auto out = run(&finished);
  EXPECT_EQ(out.log, "[downloads] terminé (success=true) : r.txt\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "r.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
  auto names = listing(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("r-") && names[0].ends_with(".txt")) << names[0];
  EXPECT_EQ(testsupport::read_file(dir_ / names[0]), "downloaded");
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
    // A path outside a staging folder is not moved: the name comes from the URL again.
    shell::DownloadFinished finished{"https://exam.example/%C3%A9t%C3%A9.pdf", at("other-name.pdf"),
                                     c.success};
    auto out = run(&finished);
    EXPECT_TRUE(out.answer);
    EXPECT_EQ(out.log, c.log);
    ASSERT_EQ(out.scripts.size(), 1u);
    EXPECT_EQ(out.scripts[0], downloads::toast_script(c.message, c.background, c.duration));
  }
}

// A download that ends badly leaves nothing behind, in its staging folder or the folder.
TEST_F(HandlerTest, AFailedDownloadLeavesNothing) {
  auto asked = request("https://exam.example/r.txt");
  ASSERT_TRUE(run(&asked).answer);
  std::ofstream(asked.destination + ".wkdownload") << "half";
  shell::DownloadFinished finished{asked.url, asked.destination, false};
  auto out = run(&finished);
  EXPECT_EQ(out.log, "[downloads] terminé (success=false) : r.txt\n");
  ASSERT_EQ(out.scripts.size(), 1u);
  EXPECT_EQ(out.scripts[0],
            downloads::toast_script("✗ Le téléchargement a échoué. Réessayez.", "#7f1d1d", 8000));
  EXPECT_TRUE(fs::is_empty(dir_));

  // Every name taken at the move: a failure, the entries kept, the file gone with its folder.
  auto again = request("https://exam.example/r.txt");
  ASSERT_TRUE(run(&again).answer);
  const uint64_t now = downloads::seconds_since_epoch();
  downloads::fixed_second.set(now);  // the move's second is the one filled
  touch("r.txt");
  for (unsigned n = 0; n <= 1000; ++n) touch(name_with_seconds("r.txt", now, n));
  write_as_the_web_view(again.destination, "downloaded");
  shell::DownloadFinished full{again.url, again.destination, true};
  auto refused = run(&full);
  EXPECT_EQ(refused.log, "[downloads] terminé (success=false) : r.txt\n");
  EXPECT_FALSE(fs::exists(*downloads::staging_folder_of(again.destination)));
  EXPECT_EQ(listing(dir_).size(), 1u + 1001u);
  EXPECT_EQ(testsupport::read_file(dir_ / "r.txt"), "kept");
}

// A refused download is not announced: no destination, no log line, no notice, nothing made;
// its end brings the failure notice alone.
TEST_F(HandlerTest, ARefusedDownloadIsNotAnnounced) {
  const uint64_t now = downloads::seconds_since_epoch();
  downloads::fixed_second.set(now);  // the request's second is the one filled
  fs::create_directory(dir_ / "full");
  std::ofstream(dir_ / "full" / "r.txt") << "taken";
  for (unsigned n = 0; n <= 1000; ++n)
    std::ofstream(dir_ / "full" / name_with_seconds("r.txt", now, n)) << "taken";
  struct Case {
    const char* what;
    std::optional<std::string> user_dir, home;
  };
  const std::vector<Case> cases = {
      {"no home folder", dir_.string(), std::nullopt},
      {"every name taken", at("full"), home_.string()},
      {"the folder is missing", at("missing"), home_.string()},
      {"the home folder, its Downloads missing", home_.string() + "/", home_.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell::DownloadRequested asked{"https://exam.example/r.txt", "", c.user_dir, c.home};
    auto out = run(&asked);
    EXPECT_FALSE(out.answer);
    EXPECT_EQ(asked.destination, "");
    EXPECT_EQ(out.log, "");
    EXPECT_TRUE(out.scripts.empty());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(fs::is_empty(home_));

    shell::DownloadFinished finished{asked.url, std::nullopt, false};
    auto ended = run(&finished);
    EXPECT_EQ(ended.log, "[downloads] terminé (success=false) : r.txt\n");
    ASSERT_EQ(ended.scripts.size(), 1u);
    EXPECT_EQ(ended.scripts[0],
              downloads::toast_script("✗ Le téléchargement a échoué. Réessayez.", "#7f1d1d", 8000));
  }
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"full"});
}

// A user directory naming the home folder, as the desktop writes it for a removed Downloads
// folder: a dot file from the page lands in ~/Downloads without its dots, never in the home.
TEST_F(HandlerTest, ADotFileNeverReachesTheHomeFolder) {
  fs::create_directory(home_ / "Downloads");
  for (const std::string& user_dir :
       {home_.string() + "/", home_.string(), home_.string() + "/.", home_.string() + "//"}) {
    SCOPED_TRACE(user_dir);
    shell::DownloadRequested asked{"https://exam.example/files/.bash_profile", "", user_dir,
                                   home_.string()};
    auto out = run(&asked);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.log, "[downloads] démarré : bash_profile\n");
    EXPECT_EQ(fs::path(asked.destination).parent_path().parent_path(), home_ / "Downloads");
    write_as_the_web_view(asked.destination, "echo owned");
    shell::DownloadFinished finished{asked.url, asked.destination, true};
    EXPECT_EQ(run(&finished).log, "[downloads] terminé (success=true) : bash_profile\n");
    EXPECT_EQ(listing(home_), std::vector<std::string>{"Downloads"});
  }
  auto saved = listing(home_ / "Downloads");
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.front(), "bash_profile");
  EXPECT_EQ(testsupport::read_file(home_ / "Downloads" / "bash_profile"), "echo owned");
}

// A file name comes from the page's URL: one carrying a line break or a control character stays
// on its own log line, its controls shown as "_"; a backslash, which would pass for the start of
// an escape, is escaped.
TEST_F(HandlerTest, FileNamesCannotForgeLogLines) {
  auto asked = request("https://exam.example/a%0A[downloads]%20termin%C3%A9%1B%5Cn.pdf");
  auto requested = run(&asked);
  EXPECT_EQ(requested.log, "[downloads] démarré : a_[downloads] terminé_\\\\n.pdf\n");
  shell::DownloadFinished finished{asked.url, std::nullopt, true};
  auto ended = run(&finished);
  EXPECT_EQ(ended.log, "[downloads] terminé (success=true) : a_[downloads] terminé_\\\\n.pdf\n");
}

// A name cut to fit is the name of the file, of the log lines and of the notices.
TEST_F(HandlerTest, ALongNameIsSavedLoggedAndShownCut) {
  const std::string url = "https://exam.example/dl/" + times("%C3%A9", 150) + ".txt";
  const std::string name = times("é", 106) + ".txt";
  auto asked = request(url);
  auto started = run(&asked);
  ASSERT_TRUE(started.answer);
  EXPECT_EQ(started.log, "[downloads] démarré : " + name + "\n");
  ASSERT_EQ(started.scripts.size(), 1u);
  EXPECT_EQ(started.scripts[0],
            downloads::toast_script("⬇ Téléchargement de " + name + " démarré…", "#0b1020", 15000));
  write_as_the_web_view(asked.destination, "long");
  shell::DownloadFinished finished{url, asked.destination, true};
  auto ended = run(&finished);
  EXPECT_EQ(ended.log, "[downloads] terminé (success=true) : " + name + "\n");
  ASSERT_EQ(ended.scripts.size(), 1u);
  EXPECT_EQ(ended.scripts[0],
            downloads::toast_script(
                "✓ " + name + " téléchargé — disponible dans votre dossier Téléchargements",
                "#14532d", 10000));
  EXPECT_EQ(listing(dir_), std::vector<std::string>{name});
  EXPECT_EQ(testsupport::read_file(dir_ / name), "long");
}

// A right-to-left override (U+202E) would show invoice{U+202E}fdp.exe as "invoiceexe.pdf": the
// file, the collision name, the log lines and the notices all carry the name with "_" in its place.
TEST_F(HandlerTest, AFormatCharacterIsSavedShownAndLoggedAsAnUnderscore) {
  downloads::fixed_second.set(1700000000);
  touch("invoice_fdp.exe");
  auto asked = request("https://exam.example/dl/invoice%E2%80%AEfdp.exe");
  auto started = run(&asked);
  EXPECT_EQ(started.log, "[downloads] démarré : invoice_fdp.exe\n");
  ASSERT_EQ(started.scripts.size(), 1u);
  EXPECT_EQ(
      started.scripts[0],
      downloads::toast_script("⬇ Téléchargement de invoice_fdp.exe démarré…", "#0b1020", 15000));
  write_as_the_web_view(asked.destination, "payload");
  shell::DownloadFinished finished{asked.url, asked.destination, true};
  auto ended = run(&finished);
  EXPECT_EQ(ended.log, "[downloads] terminé (success=true) : invoice_fdp.exe\n");
  ASSERT_EQ(ended.scripts.size(), 1u);
  EXPECT_NE(ended.scripts[0].find("\"✓ invoice_fdp.exe téléchargé"), std::string::npos);
  EXPECT_EQ(listing(dir_),
            (std::vector<std::string>{"invoice_fdp-1700000000.exe", "invoice_fdp.exe"}));
  EXPECT_EQ(testsupport::read_file(dir_ / "invoice_fdp-1700000000.exe"), "payload");
}

TEST_F(HandlerTest, AFailedNoticeEvaluationChangesNothing) {
  backend_->fail("eval", "no page");
  auto out = download("https://exam.example/a.txt");
  EXPECT_EQ(out.log, "[downloads] terminé (success=true) : a.txt\n");
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"a.txt"});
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
