// The supported-system gate (macOS 13 or later) and the client's two built-in pages, served under
// the schemes "vxcompat" (unsupported system) and "vxupdate" (update required).
//
// Threading: safe from any thread; the version reads wait for /usr/bin/sw_vers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace lockdown::compat {

inline constexpr uint32_t MIN_SUPPORTED_MAJOR = 13;
inline constexpr std::string_view COMPAT_SCHEME = "vxcompat";
inline constexpr std::string_view UPDATE_SCHEME = "vxupdate";
inline constexpr std::string_view COMPAT_PAGE_URL = "vxcompat://localhost/";

// What `/usr/bin/sw_vers -productVersion` prints, trimmed; none when the tool cannot run, fails
// or prints only white space.
std::optional<std::string> macos_product_version();

// The major part of a version text (before the first "."), read as an unsigned 32-bit decimal
// with one optional leading "+"; none for any other form.
std::optional<uint32_t> major_version(std::string_view version);

// Whether exams may run on a system of this version: an unreadable version counts as supported.
bool is_supported_version(const std::optional<std::string>& version);

// Whether exams may run on this system; never fails.
bool is_supported();

// The unsupported-system page for an installed version text (none: no version line).
std::string error_page_html_for(const std::optional<std::string>& version);
// The unsupported-system page with the version read now.
std::string error_page_html();

// The update-required page of this client.
std::string update_page_html();

// The scheme handlers: every request gets status 200 and its page, built afresh.
shell::SchemeResponse serve_compat_page(shell::AppHandle& app, const shell::SchemeRequest& request);
shell::SchemeResponse serve_update_page(shell::AppHandle& app, const shell::SchemeRequest& request);

}  // namespace lockdown::compat
