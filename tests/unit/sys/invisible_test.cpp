// The character classes of sys/text.h against Unicode's own data (Debian's unicode-data package,
// which scripts/setup.sh installs), over every code point: a range missing from a table, or one
// too many, fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sys/text.h"

namespace {

constexpr const char* UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt";
constexpr const char* DERIVED_CORE_PROPERTIES = "/usr/share/unicode/DerivedCoreProperties.txt";
constexpr uint32_t CODE_POINTS = 0x110000;

struct Classes {
  std::vector<bool> control;    // general category Cc
  std::vector<bool> invisible;  // Cf, Zl, Zp, Default_Ignorable_Code_Point
};

// The general categories of UnicodeData.txt ("code;name;category;..."; a block of code points
// is a "<..., First>" line and a "<..., Last>" line) and the one property of
// DerivedCoreProperties.txt ("first..last ; property # comment").
Classes read_classes() {
  Classes classes{std::vector<bool>(CODE_POINTS), std::vector<bool>(CODE_POINTS)};
  std::ifstream data(UNICODE_DATA);
  EXPECT_TRUE(data) << UNICODE_DATA << ": install unicode-data (scripts/setup.sh)";
  std::string line;
  uint32_t block_first = 0;
  bool in_block = false;
  while (std::getline(data, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
    if (fields.size() < 3) continue;
    const auto cp = static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16));
    if (fields[1].ends_with(", First>")) {
      block_first = cp;
      in_block = true;
      continue;
    }
    const uint32_t first = in_block && fields[1].ends_with(", Last>") ? block_first : cp;
    in_block = false;
    const std::string& category = fields[2];
    for (uint32_t c = first; c <= cp; ++c) {
      if (category == "Cc") classes.control[c] = true;
      if (category == "Cf" || category == "Zl" || category == "Zp") classes.invisible[c] = true;
    }
  }
  std::ifstream derived(DERIVED_CORE_PROPERTIES);
  EXPECT_TRUE(derived) << DERIVED_CORE_PROPERTIES << ": install unicode-data (scripts/setup.sh)";
  while (std::getline(derived, line)) {
    line = line.substr(0, line.find('#'));
    const auto semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    std::stringstream property(line.substr(semicolon + 1));
    std::string name;
    property >> name;
    if (name != "Default_Ignorable_Code_Point") continue;
    const std::string bounds = line.substr(0, semicolon);
    const auto dots = bounds.find("..");
    const auto first = static_cast<uint32_t>(std::stoul(bounds, nullptr, 16));
    const auto last = dots == std::string::npos
                          ? first
                          : static_cast<uint32_t>(std::stoul(bounds.substr(dots + 2), nullptr, 16));
    for (uint32_t c = first; c <= last; ++c) classes.invisible[c] = true;
  }
  return classes;
}

TEST(CharacterClasses, MatchUnicodesDataAtEveryCodePoint) {
  const Classes classes = read_classes();
  size_t controls = 0, invisible = 0, wrong = 0;
  for (uint32_t cp = 0; cp < CODE_POINTS; ++cp) {
    controls += classes.control[cp];
    invisible += classes.invisible[cp];
    if (sys::is_control(cp) != classes.control[cp] ||
        sys::is_invisible(cp) != classes.invisible[cp]) {
      ADD_FAILURE() << std::hex << "U+" << cp << ": is_control " << sys::is_control(cp)
                    << ", is_invisible " << sys::is_invisible(cp);
      if (++wrong == 20) return;
    }
  }
  // The data was read: Cc is 65 code points, and the invisible ones include all of the tags.
  EXPECT_EQ(controls, 65u);
  EXPECT_GT(invisible, 4096u);
}

}  // namespace
