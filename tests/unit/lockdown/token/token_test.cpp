// Device identity: the registry line rule, the tool run and the random fallback.
#include "lockdown/token/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lockdown/token/macos.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using lockdown::token::platform_uuid_from_registry;

// The shared fake root sits beside the test data directory. lexically_normal folds the ".." away
// so the path string stays stable.
const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();
// Matches only a lower-case version-4 UUID: the third group starts with 4, and the fourth group
// starts with 8, 9, a or b.
const std::regex kV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// The cases pin down the rule. The key must appear in double quotes with nothing added before or
// after it. The value follows the first '=' after the key, with surrounding blanks, the CR of a
// CRLF and every leading and trailing quote stripped, while inner quotes stay. A line whose value
// ends up empty is skipped, and the first usable line wins. Only LF splits lines.
TEST(RegistryLine, FirstUsableValueAsPrinted) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  const std::string uuid = "5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40";
  const std::vector<Case> cases = {
      {"plain line, upper case kept", "    \"IOPlatformUUID\" = \"" + uuid + "\"\n", uuid},
      {"lower case kept", "\"IOPlatformUUID\" = \"abc-def\"\n", "abc-def"},
      {"CR before LF", "    \"IOPlatformUUID\" = \"" + uuid + "\"\r\n", uuid},
      {"spaces around the value", "\"IOPlatformUUID\" =    \"" + uuid + "\"   \n", uuid},
      {"no line feed at the end", "\"IOPlatformUUID\" = \"" + uuid + "\"", uuid},
      {"unquoted value", "\"IOPlatformUUID\" = " + uuid + "\n", uuid},
      {"every quote at both ends", "\"IOPlatformUUID\" = \"\"\"x\"\"\n", "x"},
      {"inner quotes stay", "\"IOPlatformUUID\" = \"a\"b\"\n", "a\"b"},
      {"first equals sign after the key", "\"IOPlatformUUID\" = a=b\n", "a=b"},
      {"equals before the key is not the one", "x = \"IOPlatformUUID\" = \"v\"\n", "v"},
      {"empty value, a later line counts",
       "\"IOPlatformUUID\" = \"\"\n  \"other\" = 1\n  \"IOPlatformUUID\" = \"" + uuid + "\"\n",
       uuid},
      {"blank value, a later line counts",
       "\"IOPlatformUUID\" =    \n\"IOPlatformUUID\" = \"late\"\n", "late"},
      {"key without '=', a later line counts",
       "\"IOPlatformUUID\"\n\"IOPlatformUUID\" = \"late\"\n", "late"},
      {"the first of two values", "\"IOPlatformUUID\" = \"one\"\n\"IOPlatformUUID\" = \"two\"\n",
       "one"},
      {"key without quotes", "IOPlatformUUID = \"" + uuid + "\"\n", std::nullopt},
      {"key inside a longer name", "\"IOPlatformUUIDx\" = \"" + uuid + "\"\n", std::nullopt},
      {"prefixed name", "\"XIOPlatformUUID\" = \"" + uuid + "\"\n", std::nullopt},
      {"a lone CR ends no line", "\"x\" = 1\r\"IOPlatformUUID\" = \"v\"\n", "v"},
      {"no key line", "+-o Root\n  \"IOPlatformSerialNumber\" = \"C02\"\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"only quotes", "\"IOPlatformUUID\" = \"\"\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE puts the case name into any failure message from this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform_uuid_from_registry(c.output), c.expected);
  }
}

// uuid_v4_text writes the 16 bytes as lower-case hex in 8-4-4-4-12 groups. It forces the high
// nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10.
TEST(Uuid, VersionAndVariantBitsInLowerCaseHyphenatedForm) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  // With all bytes 0xFF, byte 6 becomes 0x4F and byte 8 becomes 0xBF.
  EXPECT_EQ(lockdown::token::uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(lockdown::token::uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<uint8_t, 16> counting;
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 17);
  // Byte i holds i*17, so byte 6 goes from 0x66 to 0x46, while byte 8 (0x88) already has the
  // variant bits and stays 0x88.
  EXPECT_EQ(lockdown::token::uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

// Fake registry tools in a scratch root.
class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-token-XXXXXX";
    // mkdtemp replaces the X's in the writable buffer with a unique suffix and creates the
    // directory.
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "usr" / "sbin");
  }
  void TearDown() override {
    // Points tool lookups back at the shared fake root before the scratch directory is deleted, so
    // no later call looks into a removed root.
    sys::tool_root.set(kFakeRoot.string());
    fs::remove_all(dir_);
  }
  // An ioreg that prints `output` and exits with `status`.
  void plant(const std::string& output, int status = 0) {
    fs::path tool = dir_ / "usr" / "sbin" / "ioreg";
    // The quoted heredoc delimiter makes the shell print `output` verbatim, without expanding $ or
    // backquotes. cat also emits a line feed before the OUT line.
    std::ofstream(tool) << "#!/bin/sh\ncat <<'OUT'\n" << output << "\nOUT\nexit " << status << "\n";
    // owner_all sets the execute bit, so the script can be run as a tool.
    fs::permissions(tool, fs::perms::owner_all);
    // From now on, ioreg is looked up under this scratch root.
    sys::tool_root.set(dir_.string());
  }
  fs::path dir_;
};

TEST_F(DeviceIdTest, TheRegistryValueOnEveryCall) {
  // The shared fake root's ioreg yields this UUID. The second call must give the same value.
  sys::tool_root.set(kFakeRoot.string());
  auto first = lockdown::token::device_id_public();
  EXPECT_EQ(first, "5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40");
  EXPECT_EQ(lockdown::token::device_id_public(), first);
}

TEST_F(DeviceIdTest, ExitStatusIsNotLookedAt) {
  // The tool exits with status 3, yet its printed value is still used.
  plant("  \"IOPlatformUUID\" = \"AAAA-1\"", 3);
  EXPECT_EQ(lockdown::token::macos::device_id(), "AAAA-1");
}

TEST_F(DeviceIdTest, RandomFallbackWhenNothingUsable) {
  // Each call of this helper checks that the platform lookup gives nothing, and that
  // device_id_public then returns a well-formed random v4 UUID that is new on every call rather
  // than kept.
  auto fresh_each_time = [] {
    EXPECT_EQ(lockdown::token::macos::device_id(), std::nullopt);
    std::string a = lockdown::token::device_id_public();
    std::string b = lockdown::token::device_id_public();
    EXPECT_TRUE(std::regex_match(a, kV4)) << a;
    EXPECT_TRUE(std::regex_match(b, kV4)) << b;
    EXPECT_NE(a, b);
  };
  {
    SCOPED_TRACE("no key line");
    plant("+-o Root\n  \"IOPlatformSerialNumber\" = \"C02\"");
    fresh_each_time();
  }
  {
    SCOPED_TRACE("empty value");
    plant("  \"IOPlatformUUID\" = \"\"");
    fresh_each_time();
  }
  {
    SCOPED_TRACE("tool missing");
    // This directory is never created, so no ioreg can be found at all.
    sys::tool_root.set((dir_ / "none").string());
    fresh_each_time();
  }
  {
    SCOPED_TRACE("tool not executable");
    plant("  \"IOPlatformUUID\" = \"AAAA-1\"");
    // Dropping the execute bit leaves the script readable but not runnable.
    fs::permissions(dir_ / "usr" / "sbin" / "ioreg",
                    fs::perms::owner_read | fs::perms::owner_write);
    fresh_each_time();
  }
}

}  // namespace
