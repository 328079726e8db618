#include "downloads/downloads.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "net/url.h"
#include "page_scripts/page_scripts.h"
#include "sys/process.h"

namespace downloads {
namespace {

// Further names tried after the one with the seconds.
constexpr unsigned MAX_FURTHER_NAMES = 1000;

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

// The file name as it goes into log lines. Page-given text: the one place to escape it.
std::string for_log(std::string_view name) { return std::string(name); }

void log_line(const std::string& text) {
  std::string line = "[downloads] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string joined(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

void requested(shell::Window& webview, shell::DownloadRequested& event) {
  std::string name = filename_from_url(event.url);
  if (event.downloads_folder)
    event.destination = destination_in(*event.downloads_folder, name, seconds_since_epoch());
  log_line("démarré : " + for_log(name));
  show_toast(webview, "⬇ Téléchargement de " + name + " démarré…", "#0b1020", 15000);
}

void finished(shell::Window& webview, const shell::DownloadFinished& event) {
  std::string name = filename_from_url(event.url);
  log_line(std::string("terminé (success=") + (event.success ? "true" : "false") +
           ") : " + for_log(name));
  if (event.success)
    show_toast(webview, "✓ " + name + " téléchargé — disponible dans votre dossier Téléchargements",
               "#14532d", 10000);
  else
    show_toast(webview, "✗ Le téléchargement a échoué. Réessayez.", "#7f1d1d", 8000);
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
  if (text.empty() || text == "." || text == "..") return std::string(FALLBACK_NAME);
  return text;
}

std::string name_with_seconds(std::string_view name, uint64_t secs, unsigned count) {
  auto dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string out(stem);
  out += "-" + std::to_string(secs);
  if (count > 0) out += "-" + std::to_string(count);
  out += extension;
  return out;
}

bool entry_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string destination_in(std::string_view folder, std::string_view name, uint64_t secs,
                           const EntryTest& exists) {
  std::string candidate = joined(folder, name);
  if (!exists(candidate)) return candidate;
  candidate = joined(folder, name_with_seconds(name, secs));
  for (unsigned n = 1; n <= MAX_FURTHER_NAMES && exists(candidate); ++n)
    candidate = joined(folder, name_with_seconds(name, secs, n));
  return candidate;
}

uint64_t seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

bool handle(shell::Window& webview, shell::DownloadEvent event) {
  if (auto* request = std::get_if<shell::DownloadRequested*>(&event))
    requested(webview, **request);
  else if (auto* end = std::get_if<shell::DownloadFinished*>(&event))
    finished(webview, **end);
  return true;
}

std::string toast_script(std::string_view message, std::string_view background,
                         uint32_t duration_ms) {
  auto literal = [](std::string_view text) {
    if (!sys::is_valid_utf8(text)) return std::string("\"…\"");
    return shell::Json(std::string(text)).dump();
  };
  return page_scripts::fill(TOAST_SCRIPT, {{"__VX_MESSAGE__", literal(message)},
                                           {"__VX_BACKGROUND__", literal(background)},
                                           {"__VX_DURATION__", std::to_string(duration_ms)}});
}

void show_toast(shell::Window& webview, std::string_view message, std::string_view background,
                uint32_t duration_ms) {
  (void)webview.eval(toast_script(message, background, duration_ms));
}

}  // namespace downloads
