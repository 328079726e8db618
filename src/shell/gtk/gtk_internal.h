// Needs GTK 3.24 and webkit2gtk-4.1: the classes behind shell::gtk::make_backend.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/backend.h"

namespace shell::gtk {

// Jobs for the UI thread, queued from any thread and run from the default main context in the
// order they were posted. Once closed, queued jobs are destroyed unrun and posting fails.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  explicit UiQueue(std::function<void(std::exception_ptr)> on_exception);
  Status post(std::function<void()> job);
  // Posts `job` once `delay` has passed on the steady clock, never before.
  Status post_after(std::chrono::milliseconds delay, std::function<void()> job);
  void close();

 private:
  struct Timer;
  static void arm(Timer* timer);
  static gboolean ring(gpointer data);
  static gboolean drain(gpointer data);
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::function<void(std::exception_ptr)> on_exception_;
};

class GtkWindowBackend;

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  bool on_ui_thread_impl() const override;
  Status post_impl(std::function<void()> job) override;
  std::chrono::steady_clock::time_point now_impl() const override;
  Status post_after_impl(std::chrono::milliseconds delay, std::function<void()> job) override;
  int run_impl(AppSink sink) override;
  void quit_impl(int code) override;
  void register_scheme_impl(const std::string& scheme,
                            std::function<SchemeResponse(const SchemeRequest&)> serve) override;
  void set_default_icon_impl(const std::vector<uint8_t>& rgba, int width, int height) override;
  Result<std::unique_ptr<WindowBackend>> create_window_impl(const WindowConfig& config,
                                                            WindowSink sink) override;
  Status open_external_impl(const std::string& url) override;

  // For the windows (UI thread).
  const std::shared_ptr<UiQueue>& queue() const { return queue_; }
  std::thread::id ui_thread() const { return ui_thread_; }
  WebKitWebContext* context() const { return context_; }
  void request_exit();
  void track(WebKitWebView* view, GtkWindowBackend* window);
  void untrack(WebKitWebView* view);

 private:
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

  std::thread::id ui_thread_;
  std::shared_ptr<UiQueue> queue_;
  WebKitWebContext* context_ = nullptr;
  std::map<WebKitWebView*, GtkWindowBackend*> views_;
  AppSink sink_;
  int exit_code_ = 0;
  bool quit_pending_ = false;
  std::exception_ptr failure_;
};

// State shared with replies that may settle after the window is gone (UI thread): the bridge's
// messages that still wait for their answers.
struct PageLink {
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  WebKitWebView* view = nullptr;  // null once the window is destroyed
  std::map<uint64_t, Pending> replies;
  uint64_t next_reply = 1;

  PageLink() = default;
  PageLink(const PageLink&) = delete;
  PageLink& operator=(const PageLink&) = delete;
  // Releases the replies never answered; WebKit answers them with undefined.
  ~PageLink();
  uint64_t hold(WebKitScriptMessageReply* reply, JSCContext* context);
  // Sends the answer of a held reply, if the window is still there, and releases it.
  void answer(uint64_t id, const std::string& text);
};

class GtkWindowBackend : public WindowBackend {
 public:
  GtkWindowBackend(GtkBackend& backend, const WindowConfig& config, WindowSink sink);
  ~GtkWindowBackend() override;

  Status set_decorations_impl(bool on) override;
  Status set_resizable_impl(bool on) override;
  Status set_skip_taskbar_impl(bool on) override;
  Status set_fullscreen_impl(bool on) override;
  Status set_always_on_top_impl(bool on) override;
  Status set_size_impl(double width, double height) override;
  Status center_impl() override;
  Status set_focus_impl() override;
  Status set_title_impl(const std::string& title) override;
  Status toggle_maximize_impl() override;
  Status close_impl() override;
  Result<WindowStateSnapshot> state_impl() override;
  Status eval_impl(const std::string& script) override;
  Status navigate_impl(const std::string& url) override;
  std::string current_address_impl() override { return address_; }
  Status deliver_event_impl(uint64_t document, const std::string& event_json) override;
  Result<NativeHandle> native_handle_impl(platform::WindowRecord& record) override;
  platform::WebView* native_webview_impl() override {
    return reinterpret_cast<platform::WebView*>(view_);
  }

  // Downloads of this window's web view (UI thread).
  void on_download(WebKitDownload* download);

 private:
  Status alive() const;
  // Whether the window manager keeps the window above the others.
  bool kept_above() const;
  // Settles one message of the bridge through its reply, from any thread.
  Responder responder(WebKitScriptMessageReply* reply, JSCContext* context);
  void destroyed();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource* resource,
                                       WebKitURIRequest* request, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_quit(GtkMenuItem*, gpointer self);

  GtkBackend& backend_;
  WindowSink sink_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<PageLink> link_;
  GdkWindowState state_ = GdkWindowState(0);
  int last_x_ = G_MININT, last_y_ = G_MININT, last_width_ = -1, last_height_ = -1;
  int pending_width_ = -1, pending_height_ = -1;  // a resize not yet confirmed by the server
  // Whether the user may resize the window. A fixed-size GTK window carries min = max size hints,
  // which keep window managers from making it fullscreen, so GTK's own flag stays on while the
  // window is (asked to be) fullscreen and takes this value when it leaves fullscreen.
  bool resizable_ = true;
  bool fullscreen_requested_ = false;
  // The view's current address (current_address_impl), kept apart from WebKit's, which does
  // not follow a load the page starts until its commit and is emptied when the web process ends.
  std::string address_;
};

}  // namespace shell::gtk
