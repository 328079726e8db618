// Fuzz target of the download file name rule. The input is tried as a whole URL and as the last
// path segment of an https URL. The name must never be empty, never begin with "." (so never be
// "." or ".."), never hold "/" or NUL, always be valid UTF-8, and always stay directly inside the
// folder it is joined to; it never holds a control character nor one of the invisible or
// direction-changing format characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/downloads.h"
#include "sys/process.h"
#include "sys/text.h"

namespace {

void require(bool ok, const char* what, std::string_view url, const std::string& name) {
  if (ok) return;
  std::fprintf(stderr, "%s: url %.*s gave %s\n", what, static_cast<int>(url.size()), url.data(),
               name.c_str());
  std::abort();
}

// A plain reading of what a name must not show: C0, DEL and C1 controls, the bidirectional
// marks, embeddings, overrides and isolates, the Arabic letter mark and the zero-width ones.
bool hidden_or_control(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C || cp == 0xFEFF;
}

bool shows_as_is(std::string_view name) {
  while (!name.empty()) {
    uint32_t cp = 0;
    size_t length = sys::decode_utf8(name, cp);
    if (length == 0 || hidden_or_control(cp)) return false;
    name.remove_prefix(length);
  }
  return true;
}

void check(std::string_view url) {
  std::string name = downloads::filename_from_url(url);
  require(!name.empty(), "empty name", url, name);
  require(name.front() != '.', "dot name", url, name);
  require(name.find('/') == std::string::npos, "slash in name", url, name);
  require(name.find('\0') == std::string::npos, "NUL in name", url, name);
  require(sys::is_valid_utf8(name), "name not UTF-8", url, name);
  require(shows_as_is(name), "control or format character in name", url, name);

  const std::filesystem::path folder = "/downloads";
  std::filesystem::path placed =
      downloads::destination_in(folder.string(), name, 1700000000, [](const std::string&) {
        return false;
      }).value_or("");
  require(placed.parent_path() == folder && placed.filename() == name, "escapes the folder", url,
          placed.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check("https://fuzz.example/dir/" + std::string(input));
  return 0;
}
