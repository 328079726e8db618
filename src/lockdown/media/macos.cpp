/*
 * Switches on the media features of the window's web view and answers each of its capture requests
 * through decide. decide turns the request's audio and video flags into a capture type and passes
 * the host to grant_media_capture, which logs and returns the verdict of decide_capture.
 */
#include "lockdown/media/macos.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "lockdown/media/media.h"
#include "platform/webview_media.h"

namespace lockdown::media::macos {
namespace {

namespace wm = platform::webview_media;

using base::log_line;

wm::Decision decide(const wm::CaptureRequest& request) {
  auto type = capture_type(request.audio, request.video);
  // A request asking for neither audio nor video has no capture type and is denied without a log
  // line.
  if (!type) return wm::Decision::Deny;
  // No handler is passed here, so the verdict reaches the web view only through this return value.
  return grant_media_capture(request.host, *type, nullptr) == DECISION_GRANT ? wm::Decision::Grant
                                                                             : wm::Decision::Deny;
}

}  // namespace

shell::Status enable(shell::Window& window) {
  auto delivered = window.with_webview(prepare_webview);
  if (!delivered) return std::unexpected("with_webview: " + delivered.error());
  return {};
}

void prepare_webview(platform::WebView* webview) {
  // enable_features is tried only on a non-null view, and either failure ends the step before a
  // decider is set.
  if (webview == nullptr || !wm::enable_features(webview)) {
    log_line("[media] WKWebView introuvable");
    return;
  }
  if (!wm::set_capture_decider(webview, decide))
    log_line("[media] UIDelegate absent — getUserMedia restera refusé");
}

int64_t grant_media_capture(std::string_view host, int64_t type,
                            const std::function<void(int64_t decision)>* decision_handler) {
  CaptureDecision verdict = decide_capture(host, type);
  log_line(verdict.log_line);
  if (decision_handler && *decision_handler) (*decision_handler)(verdict.decision);
  return verdict.decision;
}

}  // namespace lockdown::media::macos
