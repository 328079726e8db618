#include "platform/webview_media.h"

#include <mutex>

namespace platform::webview_media {
namespace {

std::mutex g_mutex;
Implementation& slot() {
  static Implementation implementation;
  return implementation;
}

Implementation current() {
  std::lock_guard lock(g_mutex);
  return slot();
}

}  // namespace

void install(Implementation implementation) {
  std::lock_guard lock(g_mutex);
  slot() = std::move(implementation);
}

bool enable_features(WebView* webview) {
  auto impl = current();
  return impl.enable_features && impl.enable_features(webview);
}

bool set_capture_decider(WebView* webview, Decider decider) {
  auto impl = current();
  return impl.set_capture_decider && impl.set_capture_decider(webview, std::move(decider));
}

}  // namespace platform::webview_media
