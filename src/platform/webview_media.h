// Camera, microphone and playback in the native web view, in plain terms: the web-view backend
// installs its implementation at start; the lockdown features call it with the native web view
// that the shell's with-web-view step hands out.
//
// Threading: install at start before any window exists; the calls run on the UI thread.
#pragma once

#include <functional>
#include <string>

#include "platform/platform.h"

namespace platform::webview_media {

// One camera or microphone request of a page, as the web view reports it.
struct CaptureRequest {
  std::string host;  // host of the requesting document; empty when it has none
  bool audio = false;
  bool video = false;
};

enum class Decision { Grant, Deny };

// Decides a request; called on the UI thread.
using Decider = std::function<Decision(const CaptureRequest&)>;

struct Implementation {
  // Turns on media streams and capture devices, real-time connections and the page's fullscreen
  // interface, and lets media play without a user gesture. False when `webview` is not one.
  std::function<bool(WebView* webview)> enable_features;
  // From now on `decider` answers the view's camera and microphone requests, and every other
  // permission request is denied; nobody is asked. False when it cannot be installed.
  std::function<bool(WebView* webview, Decider decider)> set_capture_decider;
};

void install(Implementation implementation);

// Both false while no backend has installed an implementation.
bool enable_features(WebView* webview);
bool set_capture_decider(WebView* webview, Decider decider);

}  // namespace platform::webview_media
