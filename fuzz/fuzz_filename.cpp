// Fuzz target of the download file name rule. The input is tried as a whole URL and as the last
// path segment of an https URL. The name must never be empty, never begin with "." (so never be
// "." or ".."), never hold "/" or NUL, always be valid UTF-8, and always stay directly inside the
// folder it is joined to; it never holds a control character nor one of the invisible, ignorable
// or line-breaking characters; it and every collision name of it, with the web view's partial-file
// suffix, fit in 255 bytes. The input is also cut to fit as a name of its own: on a character
// boundary, its extension kept when that is short, nothing cut that fits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "downloads/downloads.h"
#include "sys/process.h"
#include "sys/text.h"

namespace {

void require(bool ok, const char* what, std::string_view url, const std::string& name) {
  if (ok) return;
  std::fprintf(stderr, "%s: input %.*s gave %s\n", what, static_cast<int>(url.size()), url.data(),
               name.c_str());
  std::abort();
}

// A plain reading of the characters a name must not show: controls, the soft hyphen, the
// combining grapheme joiner, the Arabic letter mark, the Hangul fillers, the Khmer and Mongolian
// invisible vowels and selectors, the zero-width characters, the bidirectional marks,
// embeddings, overrides and isolates, the line and paragraph separators, the invisible operators,
// the variation selectors, the byte order mark, the tags and the supplementary variation
// selectors.
bool must_not_show(uint32_t cp) {
  return sys::is_control(cp) || cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x115F ||
         cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 ||
         (cp >= 0xE0001 && cp <= 0xE007F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool shows_every_character(std::string_view name) {
  while (!name.empty()) {
    uint32_t cp = 0;
    size_t length = sys::decode_utf8(name, cp);
    if (length == 0 || must_not_show(cp)) return false;
    name.remove_prefix(length);
  }
  return true;
}

constexpr size_t FILE_SYSTEM_LIMIT = 255;
constexpr std::string_view PARTIAL = ".wkdownload~";
constexpr uint64_t LATEST_SECOND = std::numeric_limits<uint64_t>::max();

void check(std::string_view url) {
  std::string name = downloads::filename_from_url(url);
  require(!name.empty(), "empty name", url, name);
  require(name.front() != '.', "dot name", url, name);
  require(name.find('/') == std::string::npos, "slash in name", url, name);
  require(name.find('\0') == std::string::npos, "NUL in name", url, name);
  require(sys::is_valid_utf8(name), "name not UTF-8", url, name);
  require(shows_every_character(name), "hidden character in name", url, name);
  for (unsigned index : {0u, 1u, downloads::CANDIDATE_NAMES - 1}) {
    std::string candidate = downloads::candidate_name(name, LATEST_SECOND, index);
    require(candidate.size() + PARTIAL.size() <= FILE_SYSTEM_LIMIT, "name too long", url,
            candidate);
  }

  const std::filesystem::path folder = "/downloads";
  std::filesystem::path placed =
      downloads::destination_in(folder.string(), name, 1700000000, [](const std::string&) {
        return false;
      }).value_or("");
  require(placed.parent_path() == folder && placed.filename() == name, "escapes the folder", url,
          placed.string());
}

// The cut of a name that is too long: the longest start of its stem that ends on a character
// boundary and leaves room for its extension (the last "." on), when that is at most 32 bytes.
void check_cut(std::string_view input) {
  const std::string name = sys::lossy_utf8(input);
  const std::string cut = downloads::fitted_name(name);
  const size_t limit =
      FILE_SYSTEM_LIMIT - std::string_view("-18446744073709551615-1000").size() - PARTIAL.size();
  require(sys::is_valid_utf8(cut), "cut inside a character", input, cut);
  if (name.size() <= limit) return require(cut == name, "cut what fits", input, cut);
  require(cut.size() <= limit, "cut too long", input, cut);
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  if (extension.size() > 32) extension.clear();
  const std::string stem = name.substr(0, name.size() - extension.size());
  require(cut.ends_with(extension), "extension lost", input, cut);
  const std::string kept = cut.substr(0, cut.size() - extension.size());
  require(stem.starts_with(kept), "not the stem's start", input, cut);
  uint32_t cp = 0;
  const size_t next = sys::decode_utf8(std::string_view(stem).substr(kept.size()), cp);
  require(next > 0 && cut.size() + next > limit, "cut more than needed", input, cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check("https://fuzz.example/dir/" + std::string(input));
  check_cut(input);
  return 0;
}
