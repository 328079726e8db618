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

// What a name must not carry into a folder listing, a log line or a notice: a control
// character, or one that shows nothing or changes how the text around it is laid out.
bool becomes_underscore(uint32_t cp) { return sys::is_control(cp) || sys::is_invisible(cp); }

// `text` (valid UTF-8) with "_" for each character that becomes_underscore.
std::string with_underscores_for_hidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t length = sys::decode_utf8(text, cp);
    if (length == 0) length = 1;  // not reached: the text is valid UTF-8
    if (becomes_underscore(cp))
      out += '_';
    else
      out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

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
  return fitted_name(with_underscores_for_hidden(text));
}

std::string fitted_name(std::string_view name) {
  if (name.size() <= NAME_BYTES) return std::string(name);
  std::string_view extension;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) extension = name.substr(dot);
  if (extension.size() > EXTENSION_BYTES) extension = {};
  // The stem is longer than what is kept of it; a character cut in two goes whole.
  std::string_view stem = name.substr(0, name.size() - extension.size());
  size_t kept = NAME_BYTES - extension.size();
  while (kept > 0 && is_continuation_byte(stem[kept])) --kept;
  return std::string(stem.substr(0, kept)).append(extension);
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
