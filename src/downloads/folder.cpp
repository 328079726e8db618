// Where a download is written and how it is put in place: the downloads folder, the private
// staging folder the web view writes into, and the move that never replaces an entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "downloads/downloads.h"

namespace downloads {
namespace {

namespace fs = std::filesystem;

// `path` written without "." and ".." steps, doubled separators or a trailing separator.
fs::path plain(const std::string& path) {
  fs::path out = fs::path(path).lexically_normal();
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

// Whether `dir` is the home folder: as written, or as the same folder once links are followed.
bool is_home(const std::string& dir, const std::string& home) {
  if (plain(dir) == plain(home)) return true;
  struct stat a, b;
  return ::stat(dir.c_str(), &a) == 0 && ::stat(home.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> downloads_folder(const std::optional<std::string>& user_dir,
                                            const std::optional<std::string>& home) {
  // The user directories hold "$HOME/..." or an absolute path, nothing else; one set to the home
  // folder is the desktop's mark of a folder the user removed.
  if (!home || !fs::path(*home).is_absolute()) return std::nullopt;
  if (user_dir && fs::path(*user_dir).is_absolute() && !is_home(*user_dir, *home)) return user_dir;
  std::string fallback = (fs::path(*home) / "Downloads").string();
  if (is_home(fallback, *home)) return std::nullopt;
  return fallback;
}

shell::Result<std::string> make_staging_folder(std::string_view folder) {
  std::string path = (fs::path(folder) / STAGING_PREFIX).string() + "XXXXXX";
  if (!::mkdtemp(path.data())) return std::unexpected(std::string(std::strerror(errno)));
  return path;
}

std::optional<std::string> staging_folder_of(std::string_view staged) {
  fs::path path(staged);
  if (path.filename() != STAGED_NAME) return std::nullopt;
  fs::path staging = path.parent_path();
  std::string name = staging.filename().string();
  if (!path.is_absolute() || name.size() != STAGING_PREFIX.size() + 6 ||
      !name.starts_with(STAGING_PREFIX))
    return std::nullopt;
  return staging.string();
}

void remove_staging_folder(const std::string& staging) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // removes links, never what they name
}

int link_then_unlink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int error = errno;
    (void)::unlink(to.c_str());  // the new link, made just now
    return error;
  }
  return 0;
}

int move_without_replacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only a file system that cannot refuse to replace goes on to the linking form.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  return link_then_unlink(from, to);
}

shell::Result<std::string> place_in(const std::string& from, std::string_view folder,
                                    std::string_view name, uint64_t secs) {
  for (unsigned index = 0; index < CANDIDATE_NAMES; ++index) {
    std::string to = (fs::path(folder) / candidate_name(name, secs, index)).string();
    int error = move_without_replacing(from, to);
    if (error == 0) return to;
    if (error != EEXIST) return std::unexpected(std::string(std::strerror(error)));
  }
  return std::unexpected(std::string("every name is taken"));
}

}  // namespace downloads
