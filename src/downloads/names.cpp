// The download's file name and where it goes: plain functions of the URL and the folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "downloads/downloads.h"
#include "net/url.h"
#include "sys/process.h"
#include "sys/text.h"

namespace downloads {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become their byte; every other byte, "+" included, stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The Unicode format characters (general category Cf, Unicode 15.1): bidirectional marks,
// embeddings, overrides and isolates, zero-width characters, the soft hyphen and the like. They
// show nothing or reorder what is shown around them.
struct Range {
  uint32_t first, last;
};
constexpr Range FORMAT_CHARACTERS[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Control characters (C0, DEL, C1) and format characters, which a name must not carry into a
// folder listing, a log line or a notice.
bool hidden_or_control(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const Range& r : FORMAT_CHARACTERS)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

// `text` (valid UTF-8) with every control and format character as "_".
std::string shown_as_is(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t length = sys::decode_utf8(text, cp);
    if (length == 0) length = 1;  // not reached: the text is valid UTF-8
    if (hidden_or_control(cp))
      out += '_';
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string joined(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

}  // namespace

std::string filename_from_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return std::string(FALLBACK_NAME);
  auto segments = parsed->path_segments();
  if (segments.empty() || segments.back().empty()) return std::string(FALLBACK_NAME);
  std::string text = sys::lossy_utf8(percent_decode(segments.back()));
  std::erase(text, '\0');
  if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  text.erase(0, text.find_first_not_of('.'));  // never a dot file; "." and ".." leave nothing
  if (text.empty()) return std::string(FALLBACK_NAME);
  return shown_as_is(text);
}

std::string name_with_seconds(std::string_view name, uint64_t secs, unsigned count) {
  auto dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string out(stem);
  out.append("-").append(std::to_string(secs));
  if (count > 0) out.append("-").append(std::to_string(count));
  out += extension;
  return out;
}

std::string candidate_name(std::string_view name, uint64_t secs, unsigned index) {
  return index == 0 ? std::string(name) : name_with_seconds(name, secs, index - 1);
}

bool entry_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> destination_in(std::string_view folder, std::string_view name,
                                          uint64_t secs, const EntryTest& exists) {
  for (unsigned index = 0; index < CANDIDATE_NAMES; ++index) {
    std::string candidate = joined(folder, candidate_name(name, secs, index));
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

uint64_t seconds_since_epoch() {
  if (const uint64_t fixed = fixed_second.get()) return fixed;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace downloads
