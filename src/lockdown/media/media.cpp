/*
 * Builds the fixed list of hosts that may use camera and microphone, and decides each capture
 * request against it. decide_capture first names the capture type and denies unknown ones. It then
 * grants only when host_allowed finds the host in ALLOWED_MEDIA_HOSTS, which is built once, at
 * static initialisation, from the build's origins.
 */
#include "lockdown/media/media.h"

#include "base/settings.h"
#include "net/url.h"
#include "sys/lower_case.h"
#include "sys/text.h"

namespace lockdown::media {
namespace {

// An origin that does not parse yields the empty string, which host_allowed never matches.
std::string host_of(std::string_view origin) {
  auto url = net::parse_url(origin);
  return url ? url->host : std::string();
}

// Strings of different length differ at once; otherwise each byte pair is compared after lowering.
bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (sys::ascii_lower(a[i]) != sys::ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::vector<std::string> allowed_media_hosts(std::string_view dev_server_origin) {
  std::vector<std::string> hosts;
  if (!dev_server_origin.empty()) hosts.push_back(host_of(dev_server_origin));
  hosts.push_back(host_of(settings::EXAM_PLATFORM_ORIGIN));
  hosts.push_back(host_of(settings::PROCTORING_ORIGIN));
  // The publisher's domain is pushed as it stands, not parsed as an origin like its neighbours.
  hosts.push_back(std::string(settings::PUBLISHER_DOMAIN));
  hosts.push_back(host_of(settings::PUBLISHER_APP_ORIGIN));
  return hosts;
}

const std::vector<std::string> ALLOWED_MEDIA_HOSTS =
    allowed_media_hosts(settings::DEV_SERVER_ORIGIN);

bool host_allowed(std::string_view host) {
  if (host.empty()) return false;
  for (const auto& allowed : ALLOWED_MEDIA_HOSTS)
    if (equal_ascii_case(host, allowed)) return true;
  return false;
}

// Both flags together give the combined type: audio and video true yields
// CAPTURE_CAMERA_AND_MICROPHONE, 2.
std::optional<int64_t> capture_type(bool audio, bool video) {
  if (audio && video) return CAPTURE_CAMERA_AND_MICROPHONE;
  if (video) return CAPTURE_CAMERA;
  if (audio) return CAPTURE_MICROPHONE;
  return std::nullopt;
}

std::optional<std::string_view> capture_label(int64_t type) {
  switch (type) {
    case CAPTURE_CAMERA:
      return "Camera";
    case CAPTURE_MICROPHONE:
      return "Microphone";
    case CAPTURE_CAMERA_AND_MICROPHONE:
      return "Camera+Microphone";
    default:
      return std::nullopt;
  }
}

CaptureDecision decide_capture(std::string_view host, int64_t type) {
  auto label = capture_label(type);
  if (!label) return {DECISION_DENY, "[media] WKMediaCaptureType inconnu: " + std::to_string(type)};
  // An allowed host is one of the built-in ones up to letter case: nothing in it needs escaping.
  if (host_allowed(host))
    return {DECISION_GRANT,
            "[media] auto-grant " + std::string(*label) + " pour " + std::string(host)};
  // The denied host comes from the request and may hold any bytes, so it is quoted with
  // sys::debug_quoted.
  return {DECISION_DENY, "[media] DENY " + std::string(*label) +
                             " pour origine non autorisée: " + sys::debug_quoted(host)};
}

}  // namespace lockdown::media
