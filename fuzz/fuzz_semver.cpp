// Fuzz target of compare_semver::parse and the decision built on it. The input is two version
// texts separated by the first newline. parse must agree with a plain reading of the rule
// (pieces between dots, their leading ASCII digits as an unsigned 64-bit number, 0 when empty or
// too large), the order must be antisymmetric and is_outdated must follow it.
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown/updater/answer.h"

namespace {

using lockdown::updater::compare_semver;
using lockdown::updater::SemVer;

void require(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

SemVer reference(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint64_t values[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    size_t digits = 0;
    while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + digits, v);
    values[i] = (digits > 0 && ec == std::errc()) ? v : 0;
  }
  return {values[0], values[1], values[2]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  require(compare_semver::parse(a) == reference(a), "parse differs from the rule", a);
  require(compare_semver::parse(b) == reference(b), "parse differs from the rule", b);
  const auto ab = compare_semver(a, b);
  require(ab == 0 <=> compare_semver(b, a), "order is not antisymmetric", input);
  const std::string sa(a), sb(b);
  require(lockdown::updater::is_outdated(sa, std::nullopt, sb) == (ab < 0), "minimum", input);
  require(lockdown::updater::is_outdated(sa, sb, std::nullopt) == (ab < 0), "latest", input);
  require(!lockdown::updater::is_outdated(sa, sb, sa), "the minimum decides alone", input);
  return 0;
}
