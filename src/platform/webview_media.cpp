/*
 * Keeps the one media implementation a backend installs and forwards each call to it; a call
 * answers false when nothing is installed or the installed function for it is empty.
 */
#include "platform/webview_media.h"

#include "base/tunable.h"

namespace platform::webview_media {
namespace {

base::Slot<Implementation> g_implementation;

}  // namespace

void install(Implementation implementation) { g_implementation.set(std::move(implementation)); }

bool enable_features(WebView* webview) {
  auto impl = g_implementation.get();
  return impl.enable_features && impl.enable_features(webview);
}

bool set_capture_decider(WebView* webview, Decider decider) {
  auto impl = g_implementation.get();
  return impl.set_capture_decider && impl.set_capture_decider(webview, std::move(decider));
}

}  // namespace platform::webview_media
