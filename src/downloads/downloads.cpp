/*
 * Routes the web view's download events. A requested download is either refused or pointed at a
 * private staging folder inside the downloads folder. A finished one is moved from there to a free
 * name and its staging folder removed; the outcome is then logged and shown as a notice in the
 * page. The free name is checked at request time and chosen again at the move.
 */
#include "downloads/downloads.h"

#include <cstdio>
#include <filesystem>
#include <variant>

#include "base/log.h"
#include "sys/process.h"
#include "sys/text.h"

namespace downloads {
namespace {

using base::log_line;

bool requested(shell::Window& webview, shell::DownloadRequested& event) {
  std::string name = filename_from_url(event.url);
  auto folder = downloads_folder(event.user_downloads_dir, event.home_folder);
  // Refused without a folder, without a free name or without a staging folder in it: the
  // finished event then reports the failure.
  if (!folder || !destination_in(*folder, name, seconds_since_epoch())) return false;
  auto staging = make_staging_folder(*folder);
  if (!staging) return false;
  event.destination = (std::filesystem::path(*staging) / STAGED_NAME).string();
  log_line("[downloads] démarré : " + sys::log_escaped(name));
  show_toast(webview, "⬇ Téléchargement de " + name + " démarré…", "#0b1020", 15000);
  return true;
}

void finished(shell::Window& webview, const shell::DownloadFinished& event) {
  std::string name = filename_from_url(event.url);
  bool success = event.success;
  // Only a path inside a staging folder is moved and cleaned up; otherwise the web view's own
  // success flag is reported unchanged.
  if (auto staging = event.path ? staging_folder_of(*event.path) : std::nullopt) {
    if (success) {
      std::string folder = std::filesystem::path(*staging).parent_path().string();
      // The destination is the staging folder's parent, the downloads folder chosen when the
      // download was requested.
      success = place_in(*event.path, folder, name, seconds_since_epoch()).has_value();
    }
    // Removed whether or not the move succeeded, so a failed download leaves no staging folder
    // behind.
    remove_staging_folder(*staging);
  }
  log_line(std::string("[downloads] terminé (success=") + (success ? "true" : "false") +
           ") : " + sys::log_escaped(name));
  if (success)
    show_toast(webview, "✓ " + name + " téléchargé — disponible dans votre dossier Téléchargements",
               "#14532d", 10000);
  else
    show_toast(webview, "✗ Le téléchargement a échoué. Réessayez.", "#7f1d1d", 8000);
}

}  // namespace

bool handle(shell::Window& webview, shell::DownloadEvent event) {
  // Only a request's result decides whether the download proceeds; a finished event, or any other
  // alternative, yields true.
  if (auto* request = std::get_if<shell::DownloadRequested*>(&event))
    return requested(webview, **request);
  if (auto* end = std::get_if<shell::DownloadFinished*>(&event)) finished(webview, **end);
  return true;
}

std::string toast_script(std::string_view message, std::string_view background,
                         uint32_t duration_ms) {
  auto literal = [](std::string_view text) {
    // Text that is not valid UTF-8 becomes a quoted ellipsis instead of being passed to the JSON
    // encoder.
    if (!sys::is_valid_utf8(text)) return std::string("\"…\"");
    return shell::Json(std::string(text)).dump();
  };
  return sys::fill_placeholders(TOAST_SCRIPT, {{"__VX_MESSAGE__", literal(message)},
                                               {"__VX_BACKGROUND__", literal(background)},
                                               {"__VX_DURATION__", std::to_string(duration_ms)}});
}

void show_toast(shell::Window& webview, std::string_view message, std::string_view background,
                uint32_t duration_ms) {
  (void)webview.eval(toast_script(message, background, duration_ms));
}

}  // namespace downloads
