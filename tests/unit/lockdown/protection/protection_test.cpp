// The protection measures of start-up: injection variables and the executable's digest.
#include "lockdown/protection/protection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Sets two library-injection variables and one unrelated variable, then checks that
// clear_injection_variables removes only the first two. The overwrite flag 1 replaces any value
// the environment already held.
TEST(Protection, ClearsInjectionVariablesOnly) {
  setenv("LD_PRELOAD", "/tmp/evil.so", 1);
  setenv("DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib", 1);
  setenv("VX_KEEP_ME", "1", 1);
  lockdown::protection::clear_injection_variables();
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(getenv("DYLD_INSERT_LIBRARIES"), nullptr);
  EXPECT_STREQ(getenv("VX_KEEP_ME"), "1");
  // Removes the marker so it does not carry over into later tests in the same process.
  unsetenv("VX_KEEP_ME");
}

TEST(Protection, DigestIsLowerCaseSha256Hex) {
  // The process id keeps the scratch name apart from that of any other test process running at the
  // same time.
  auto path = std::filesystem::temp_directory_path() / ("vx-digest-" + std::to_string(getpid()));
  {
    // Writes exactly the three bytes "abc" with no line feed, so the expected value is the digest
    // of those bytes.
    FILE* f = fopen(path.c_str(), "w");
    fputs("abc", f);
    fclose(f);
  }
  auto digest = lockdown::protection::sha256_file(path);
  // The file is removed before the assertions, so a failing ASSERT does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = lockdown::protection::sha256_file("/nonexistent/vx");
  ASSERT_FALSE(missing);
  // A missing path is an error, and its text carries the OS error number (2 for a missing file on
  // POSIX).
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);

  // The digest of the running executable is prepared first and then read back. Only its length of
  // 64 hex characters is checked, because the binary's content differs from build to build.
  lockdown::protection::prepare_binary_digest();
  auto own = lockdown::protection::binary_digest();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 64u);
}

}  // namespace
