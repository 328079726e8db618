// Camera, microphone and playback in the web view of window "main": the features switched on
// and every capture request decided by the client, once, at set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace lockdown::media::macos {

// Runs the web-view step on the UI thread (at once there, posted from elsewhere). The error is
// "with_webview: {e}" when the shell cannot deliver the step; the step itself only logs.
shell::Status enable(shell::Window& window);

// The web-view step, given the backend's native web view (null when there is none): the media
// features on, then grant_media_capture answering the view's capture requests.
void prepare_webview(platform::WebView* webview);

// Decides one request of `type` from a page of `host` (empty without an origin or host), logs
// the decision and hands it to `decision_handler` once, when there is one; returns it too.
int64_t grant_media_capture(std::string_view host, int64_t type,
                            const std::function<void(int64_t decision)>* decision_handler);

}  // namespace lockdown::media::macos
