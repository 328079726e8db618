// Downloads of window "main": saved in the user's Downloads folder under a name taken from the
// URL, never over an existing entry, with a log line and a notice in the page at start and end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace downloads {

inline constexpr std::string_view FALLBACK_NAME = "fichier";

// The page script of a notice (downloads/toast.js, compiled in); see toast_script().
extern const std::string_view TOAST_SCRIPT;

// The file name for a download of `url`: the last path segment, percent-decoded byte by byte,
// invalid UTF-8 replaced, NULs dropped, cut after its last "/", without its leading dots
// (".bash_profile" gives "bash_profile"). "fichier" when the URL has no hierarchical path or
// nothing is left. Never names anything but an entry directly inside a folder, never a dot file.
std::string filename_from_url(std::string_view url);

// `name` with "-{secs}" before its last "." (at the end when it has none): report-{secs}.pdf,
// archive.tar-{secs}.gz, README-{secs}, -{secs}.bashrc. With `count`, "-{secs}-{count}".
std::string name_with_seconds(std::string_view name, uint64_t secs, unsigned count = 0);

// Whether there is an entry at `path`: a file, a folder, a symbolic link (dangling ones too) or
// anything else. A failed test counts as none.
using EntryTest = std::function<bool(const std::string& path)>;
bool entry_exists(const std::string& path);

// Where a download named `name` is saved in `folder`: the name itself when nothing is there,
// else name_with_seconds(name, secs), else the first free name_with_seconds(name, secs, n) for
// n = 1 to 1000; none when every one is taken. The web view fails a download whose destination
// exists and then deletes that entry, so only a free path may be handed to it.
std::optional<std::string> destination_in(std::string_view folder, std::string_view name,
                                          uint64_t secs, const EntryTest& exists = entry_exists);

// Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock is set earlier.
uint64_t seconds_since_epoch();

// The download hook of window "main": places a requested download and shows the notices.
// Answers true, except for a requested download that has no free name left in the folder.
bool handle(shell::Window& webview, shell::DownloadEvent event);

// TOAST_SCRIPT for one notice: `message` as a JSON string literal (set as text, never as HTML),
// the background as another, the duration in decimal.
std::string toast_script(std::string_view message, std::string_view background,
                         uint32_t duration_ms);
// Shows one notice at the bottom of the web view's page; the outcome is not awaited.
void show_toast(shell::Window& webview, std::string_view message, std::string_view background,
                uint32_t duration_ms);

}  // namespace downloads
