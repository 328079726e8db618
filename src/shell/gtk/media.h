// Needs webkit2gtk-4.1 2.40 or later: camera, microphone and playback in the WebKitGTK view.
#pragma once

namespace shell::gtk {

// Installs the WebKitGTK side of platform::webview_media.
void install_webview_media();

}  // namespace shell::gtk
