// Needs webkit2gtk-4.1 2.40 or later.
#include "shell/gtk/media.h"

#include <webkit2/webkit2.h>

#include <string>

#include "platform/webview_media.h"

namespace shell::gtk {
namespace {

using platform::webview_media::CaptureRequest;
using platform::webview_media::Decider;
using platform::webview_media::Decision;

// Object-data key for the heap-allocated Decider on the WebKitWebView. Whether it is set also
// tells set_capture_decider if the signal handlers are already connected.
constexpr const char* kDecider = "vx-media-decider";
// Object-data key for a g_strdup copy of the last committed URI. committed_host reads it.
constexpr const char* kCommittedUri = "vx-media-committed-uri";

// The backend's platform::WebView is its WebKitWebView.
WebKitWebView* web_view(platform::WebView* view) {
  // Gives null for a null pointer or for an object that is not a WebKitWebView, and every caller
  // treats null as failure.
  auto* object = reinterpret_cast<GObject*>(view);
  return object && WEBKIT_IS_WEB_VIEW(object) ? WEBKIT_WEB_VIEW(object) : nullptr;
}

// Turns on media streams, WebRTC, fullscreen and playback without a user gesture. Returns false
// only when the view cannot be resolved.
bool enable_features(platform::WebView* webview) {
  WebKitWebView* view = web_view(webview);
  if (!view) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Media streams cover the page's media devices and getUserMedia.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
#if VX_TEST_SEAMS
  // Test builds capture from WebKit's generated camera and microphone, never from real ones.
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  return true;
}

// The requesting document is the committed top-level one: the view's address also names a
// document still loading, which has not replaced the page that asks yet.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Only a commit replaces the stored address. Started, redirected and finished events keep the
  // address of the document already shown.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // An empty string is stored when WebKit reports no URI, so committed_host then yields an empty
  // host.
  g_object_set_data_full(G_OBJECT(view), kCommittedUri, g_strdup(uri ? uri : ""), g_free);
}

std::string committed_host(WebKitWebView* view) {
  const auto* uri = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kCommittedUri));
  if (!uri || !*uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  const char* host = webkit_security_origin_get_host(origin);
  std::string out = host ? host : "";
  webkit_security_origin_unref(origin);
  return out;
}

// Every request is answered here and TRUE is returned, so WebKit's default handling never runs.
// Without a decider, or for any non-media request kind, the request is denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const auto* decider = static_cast<const Decider*>(g_object_get_data(G_OBJECT(view), kDecider));
  if (decider && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    CaptureRequest capture{committed_host(view),
                           webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                           webkit_user_media_permission_is_for_video_device(media) != FALSE};
    // Screen sharing is no camera or microphone request.
    if (!webkit_user_media_permission_is_for_display_device(media) &&
        (capture.audio || capture.video)) {
      // The decider sees the host and the audio and video flags. Any answer but Grant denies.
      if ((*decider)(capture) == Decision::Grant)
        webkit_permission_request_allow(request);
      else
        webkit_permission_request_deny(request);
      return TRUE;
    }
  }
  // Reached when there is no decider, the request is not for user media, it is display capture, or
  // it asks for neither audio nor video.
  webkit_permission_request_deny(request);
  return TRUE;
}

bool set_capture_decider(platform::WebView* webview, Decider decider) {
  WebKitWebView* web = web_view(webview);
  if (!web || !decider) return false;
  GObject* view = G_OBJECT(web);
  // Only the first decider connects the signals. A later call replaces the stored Decider, and the
  // destroy notify deletes the old one.
  const bool first = g_object_get_data(view, kDecider) == nullptr;
  g_object_set_data_full(view, kDecider, new Decider(std::move(decider)),
                         [](gpointer data) { delete static_cast<Decider*>(data); });
  if (!first) return true;
  // Seeds the committed URI for a page that finished loading before the handler was connected.
  // While a load is in flight, the URI may name the pending document, so on_load_changed is left
  // to fill it.
  if (const char* uri = webkit_web_view_get_uri(web); uri && !webkit_web_view_is_loading(web))
    g_object_set_data_full(view, kCommittedUri, g_strdup(uri), g_free);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Reports success only when the permission-request handler was connected.
  return g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr) !=
         0;
}

}  // namespace

// Hands both functions to the platform layer, which calls them for each web view.
void install_webview_media() {
  platform::webview_media::install({enable_features, set_capture_decider});
}

}  // namespace shell::gtk
