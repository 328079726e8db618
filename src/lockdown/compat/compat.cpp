/*
 * Reads the macOS product version through sw_vers, takes its major number to decide whether exams
 * may run, and answers the two page schemes with freshly built pages.
 */
#include "lockdown/compat/compat.h"

#include "sys/process.h"
#include "sys/text.h"

namespace lockdown::compat {

std::optional<std::string> macos_product_version() {
  return sys::tool_text("/usr/bin/sw_vers", {"-productVersion"});
}

std::optional<uint32_t> major_version(std::string_view version) {
  // With no "." find gives npos and substr keeps the whole text, so "13" reads as 13 and "14.1" as
  // 14.
  return sys::parse_u32(version.substr(0, version.find('.')));
}

bool is_supported_version(const std::optional<std::string>& version) {
  if (!version) return true;
  auto major = major_version(*version);
  // An unparsable major also counts as supported; "12.6" gives 12 < 13, so false.
  return !major || *major >= MIN_SUPPORTED_MAJOR;
}

bool is_supported() { return is_supported_version(macos_product_version()); }

shell::SchemeResponse serve_compat_page(shell::AppHandle&, const shell::SchemeRequest&) {
  return {200, "text/html; charset=utf-8", error_page_html()};
}

shell::SchemeResponse serve_update_page(shell::AppHandle&, const shell::SchemeRequest&) {
  return {200, "text/html; charset=utf-8", update_page_html()};
}

}  // namespace lockdown::compat
