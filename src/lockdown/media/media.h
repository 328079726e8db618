// Camera and microphone grants: which pages get them, decided silently for every request.
//
// Threading: everything here is safe from any thread; nothing keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lockdown::media {

// The host of the development server at `dev_server_origin` (none when it is empty), then the
// hosts of the exam platform and the proctoring service, the publisher's domain itself and the
// host of the publisher's application.
std::vector<std::string> allowed_media_hosts(std::string_view dev_server_origin);

// allowed_media_hosts of the build's DEV_SERVER_ORIGIN ("localhost" first in test builds). Fixed
// for the life of the process.
extern const std::vector<std::string> ALLOWED_MEDIA_HOSTS;

// True when `host` equals one of ALLOWED_MEDIA_HOSTS, ASCII letters compared without case and
// every other byte exactly; the empty host never.
bool host_allowed(std::string_view host);

// Capture types of a request and the decisions that answer it.
inline constexpr int64_t CAPTURE_CAMERA = 0;
inline constexpr int64_t CAPTURE_MICROPHONE = 1;
inline constexpr int64_t CAPTURE_CAMERA_AND_MICROPHONE = 2;
inline constexpr int64_t DECISION_GRANT = 1;
inline constexpr int64_t DECISION_DENY = 2;

// The capture type of a request for these devices; none when it asks for neither.
std::optional<int64_t> capture_type(bool audio, bool video);

// "Camera", "Microphone" or "Camera+Microphone"; none for any other type.
std::optional<std::string_view> capture_label(int64_t type);

struct CaptureDecision {
  int64_t decision = DECISION_DENY;
  std::string log_line;  // without the line break
};

// The answer to a request of `type` from a page of `host` (empty when the request has no origin
// or the origin no host), with the line that reports it. An unknown type is denied whatever the
// host.
CaptureDecision decide_capture(std::string_view host, int64_t type);

}  // namespace lockdown::media
