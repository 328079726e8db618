// Downloads of window "main": saved in the user's Downloads folder (never the home folder itself)
// under a name taken from the URL (never a dot file), never over or through an existing entry,
// with a log line and a notice in the page at start and end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/tunable.h"
#include "shell/shell.h"

namespace downloads {

inline constexpr std::string_view FALLBACK_NAME = "fichier";

// The page script of a notice (downloads/toast.js, compiled in); see toast_script().
extern const std::string_view TOAST_SCRIPT;

// The file name for a download of `url`: the last path segment, percent-decoded byte by byte,
// invalid UTF-8 replaced, NULs dropped, cut after its last "/", without its leading dots
// (".bash_profile" gives "bash_profile"). "fichier" when the URL has no hierarchical path or
// nothing is left. Then every control character (U+0001-U+001F, U+007F-U+009F) and every
// character that shows nothing or changes the layout of the text around it (sys::is_invisible:
// format characters, line and paragraph separators, default-ignorable code points) becomes "_",
// so that the name shows what it is; last, it is cut to fit (fitted_name). Never names anything
// but an entry directly inside a folder, never a dot file.
std::string filename_from_url(std::string_view url);

// The file system's bound on one name, in bytes, and what the longest name of a download must
// leave room for within it: its last collision name's "-{secs}-1000" with the seconds of up to 20
// digits (any 64-bit value), and the web view's partial-file suffix, ".wkdownload" and the "~" of
// its backup (it writes under STAGED_NAME here, but a name stays one it could write under). So a
// name has at most 255 - 26 - 12 = 217 bytes.
inline constexpr size_t FILE_NAME_MAX = 255;
inline constexpr size_t COLLISION_SUFFIX_MAX =
    std::string_view("-18446744073709551615-1000").size();
inline constexpr size_t PARTIAL_SUFFIX = std::string_view(".wkdownload~").size();
inline constexpr size_t NAME_BYTES = FILE_NAME_MAX - COLLISION_SUFFIX_MAX - PARTIAL_SUFFIX;
// The longest extension (the last "." and what follows it) that a cut keeps; anything longer is
// not a file type but part of the name.
inline constexpr size_t EXTENSION_BYTES = 32;

// `name` (valid UTF-8) in at most NAME_BYTES bytes: as it is when it fits; else cut at the end of
// a character, before its extension when that has at most EXTENSION_BYTES bytes (kept whole),
// at its end otherwise. The cut may end the name inside a combining sequence, whose marks then
// go with it; nothing is hidden or reordered by that.
std::string fitted_name(std::string_view name);

// `name` with "-{secs}" before its last "." (at the end when it has none): report-{secs}.pdf,
// archive.tar-{secs}.gz, README-{secs}, -{secs}.bashrc. With `count`, "-{secs}-{count}".
std::string name_with_seconds(std::string_view name, uint64_t secs, unsigned count = 0);

// The names a download named `name` may take, in order: `index` 0 is the name itself, 1 is
// name_with_seconds(name, secs), n + 1 is name_with_seconds(name, secs, n) up to n = 1000.
inline constexpr unsigned CANDIDATE_NAMES = 1002;
std::string candidate_name(std::string_view name, uint64_t secs, unsigned index);

// Whether there is an entry at `path`: a file, a folder, a symbolic link (dangling ones too) or
// anything else. A failed test counts as none.
using EntryTest = std::function<bool(const std::string& path)>;
bool entry_exists(const std::string& path);

// The first candidate name of `name` in `folder` with nothing there; none when every one is
// taken (the download is then refused before it starts).
std::optional<std::string> destination_in(std::string_view folder, std::string_view name,
                                          uint64_t secs, const EntryTest& exists = entry_exists);

// The folder downloads are saved in, from the desktop's user directory for downloads
// (`user_dir`, as the system reads it; none when unset) and the home folder: `user_dir` when it
// is an absolute path and not the home folder itself, neither as written ("$HOME/", "$HOME/.",
// "$HOME//") nor through a symbolic link; else "Downloads" in the home folder, unless that is
// the home folder too. None without an absolute home folder. The folder is never created.
std::optional<std::string> downloads_folder(const std::optional<std::string>& user_dir,
                                            const std::optional<std::string>& home);

// The web view writes a download into a private folder of its own inside the downloads folder,
// as STAGED_NAME beside its partial file, so that no entry of the downloads folder is ever
// written through. The folder is named STAGING_PREFIX and six random characters, made with mode
// 0700 under a name nothing had.
inline constexpr std::string_view STAGING_PREFIX = ".vx-download-";
inline constexpr std::string_view STAGED_NAME = "download";
shell::Result<std::string> make_staging_folder(std::string_view folder);
// The staging folder of `staged`: its parent when `staged` is STAGED_NAME in a folder named as
// make_staging_folder names them; none otherwise.
std::optional<std::string> staging_folder_of(std::string_view staged);
// Removes a staging folder and whatever the web view left in it; links in it are not followed.
void remove_staging_folder(const std::string& staging);

// Moves the file at `from` to `to` unless there is an entry at `to` (a dangling link included),
// which is never replaced nor followed. 0 once moved, else the errno value (EEXIST for an entry
// in the way). Renames where the system can refuse to replace, else links then unlinks.
int move_without_replacing(const std::string& from, const std::string& to);
// The linking form alone.
int link_then_unlink(const std::string& from, const std::string& to);

// Moves the finished file `from` into `folder` as the first candidate name of `name` that is
// free at the moment of the move; the path it took, or why it could not be placed.
shell::Result<std::string> place_in(const std::string& from, std::string_view folder,
                                    std::string_view name, uint64_t secs);

// Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock is set earlier.
uint64_t seconds_since_epoch();
// What seconds_since_epoch() answers in place of the clock; 0, which only a test build changes:
// the clock.
inline base::Tunable<uint64_t> fixed_second{0};

// The download hook of window "main". A requested download gets a staging folder in the
// downloads folder, a "démarré" log line and a notice; it is refused (false, and only the
// failure notice at its end) without a downloads folder, without a free name in it or when the
// staging folder cannot be made. A finished one is moved into place under the collision rule,
// its staging folder removed, then logged and noticed as it ended.
bool handle(shell::Window& webview, shell::DownloadEvent event);

// TOAST_SCRIPT for one notice: `message` as a JSON string literal (set as text, never as HTML),
// the background as another, the duration in decimal.
std::string toast_script(std::string_view message, std::string_view background,
                         uint32_t duration_ms);
// Shows one notice at the bottom of the web view's page; the outcome is not awaited.
void show_toast(shell::Window& webview, std::string_view message, std::string_view background,
                uint32_t duration_ms);

}  // namespace downloads
