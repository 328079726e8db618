/*
 * Runs the update check: builds the URL from the origin, the fixed path and the platform name,
 * fetches with a ten-second timeout, parses the answer and compares APP_VERSION against it. Each
 * failure ends as one log line and leaves the flag unset. An outdated result sets UPDATE_REQUIRED
 * and moves window main to the update page, by navigation or else by a script redirect.
 */
#include "lockdown/updater/updater.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "base/settings.h"
#include "net/https.h"
#include "sys/text.h"

namespace lockdown::updater {
namespace {

// Written once by the check, on its worker; read anywhere.
std::atomic<bool> UPDATE_REQUIRED{false};

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTimeout = 10s;

using base::log_line;

std::string debug_text(const std::optional<std::string>& text) {
  // A missing minSupported shows as None, and a present one as Some followed by the quoted text.
  return text ? "Some(" + sys::debug_quoted(*text) + ")" : std::string("None");
}

// The answer, or the whole fail-open line that ends the check.
std::expected<LatestVersionResponse, std::string> fetch_answer() {
  std::string url =
      server_origin.get() + std::string(LATEST_VERSION_PATH) + std::string(settings::PLATFORM_NAME);
  auto client = net::https::Client::create(kTimeout);
  if (!client)
    return std::unexpected("[updater] client HTTP indisponible (fail-open): " + client.error());
  auto response = client->send({.method = net::https::Method::Get,
                                .url = url,
                                .read_body = true,
                                .max_body = MAX_ANSWER_BODY,
                                .fail_on_large_body = false});
  if (!response)
    return std::unexpected("[updater] latest-version injoignable (fail-open): " + response.error());
  // Any status outside 2xx ends the check, 3xx included; e.g. 503 logs "latest-version HTTP 503
  // Service Unavailable (fail-open)".
  if (response->status < 200 || response->status > 299)
    return std::unexpected("[updater] latest-version HTTP " + status_text(response->status) +
                           " (fail-open)");
  // fail_on_large_body is false so that an oversized answer still arrives with its status, and it
  // is reported here as invalid JSON.
  if (response->body_too_large || !response->body)
    return std::unexpected(
        "[updater] latest-version JSON invalide (fail-open): answer body larger than " +
        std::to_string(MAX_ANSWER_BODY) + " bytes");
  auto answer = parse_answer(*response->body);
  if (!answer)
    return std::unexpected("[updater] latest-version JSON invalide (fail-open): " + answer.error());
  return *answer;
}

}  // namespace

void apply_answer(const shell::AppHandle& app, const LatestVersionResponse& answer) {
  const std::string versions = "current=" + std::string(settings::APP_VERSION) +
                               " latest=" + debug_text(answer.latest) +
                               " min_supported=" + debug_text(answer.min_supported);
  if (!is_outdated(settings::APP_VERSION, answer.latest, answer.min_supported)) {
    log_line("[updater] version OK: " + versions);
    return;
  }
  // The flag is set before any navigation, so update_required becomes true even when no main
  // window exists or both redirect attempts fail.
  UPDATE_REQUIRED.store(true);
  log_line("[updater] version bloquée: " + versions);
  auto window = app.get_window("main");
  if (!window) return;
  auto navigated = window->navigate(std::string(UPDATE_ERROR_URL));
  if (navigated) return;
  log_line("[updater] navigation page MAJ échouée: " + navigated.error() + " — fallback eval");
  (void)window->eval("window.location.replace('" + std::string(UPDATE_ERROR_URL) + "');");
}

void check_latest_version_and_mark(shell::AppHandle app) {
  auto answer = fetch_answer();
  if (!answer) {
    log_line(answer.error());
    return;
  }
  apply_answer(app, *answer);
}

bool update_required() { return UPDATE_REQUIRED.load(); }

#if VX_TEST_SEAMS
void testing::set_update_required(bool required) { UPDATE_REQUIRED.store(required); }
#endif

}  // namespace lockdown::updater
