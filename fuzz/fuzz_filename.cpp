// Fuzz target of the download file name rule. The input is tried as a whole URL and as the last
// path segment of an https URL. The name must never be empty, never begin with "." (so never be
// "." or ".."), never hold "/" or NUL, always be valid UTF-8, and always stay directly inside the
// folder it is joined to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/downloads.h"
#include "sys/process.h"

namespace {

void require(bool ok, const char* what, std::string_view url, const std::string& name) {
  if (ok) return;
  std::fprintf(stderr, "%s: url %.*s gave %s\n", what, static_cast<int>(url.size()), url.data(),
               name.c_str());
  std::abort();
}

void check(std::string_view url) {
  std::string name = downloads::filename_from_url(url);
  require(!name.empty(), "empty name", url, name);
  require(name.front() != '.', "dot name", url, name);
  require(name.find('/') == std::string::npos, "slash in name", url, name);
  require(name.find('\0') == std::string::npos, "NUL in name", url, name);
  require(sys::is_valid_utf8(name), "name not UTF-8", url, name);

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
