// Needs GTK 3.24 and webkit2gtk-4.1 2.40 or later.
#include <cmath>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/test_ca.h"
#include "sys/text.h"

namespace shell::gtk {
namespace {

// The error every operation returns once the native window has been destroyed.
const std::string kGone = "the native window is gone";
// The bridge's own half and its message channel live in this script world.
constexpr const char* kBridgeWorld = "vx-bridge";
constexpr const char* kChannel = "vxipc";
// Run by deliver_event_impl through call_in_world: `doc` and `text` are the keys of its argument
// dictionary, and when the bridge object is missing the call does nothing.
constexpr const char* kEmit = "window.__vxBridge && window.__vxBridge.emit(doc, text);";

// Starts loading `uri` in the view.
void load(WebKitWebView* view, const std::string& uri) {
#if VX_TEST_SEAMS
  // Only in builds with test seams: lets the test server's certificate through for this address.
  test_ca::trust_server(view, uri);
#endif
  // The load is asynchronous; address_ is then kept up to date by on_resource_load_started and
  // on_uri_changed.
  webkit_web_view_load_uri(view, uri.c_str());
}

// Adds a document-start script, in the page's own world when `world` is null.
void add_script(WebKitUserContentManager* content, const std::string& source, bool main_frame_only,
                const char* world = nullptr) {
  // True limits the script to the top-level frame; false injects it into every frame, iframes
  // included.
  const auto frames = main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                      : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
  const auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world
          ? webkit_user_script_new_for_world(source.c_str(), frames, start, world, nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), frames, start, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // Only the local reference is dropped, once the script has been added.
  webkit_user_script_unref(script);
}

// Turns GLib's nullable strings into an optional; an empty string stays a value.
std::optional<std::string> text_or_none(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// Never over an existing entry: WebKit then fails the download instead (and deletes the entry,
// so the download handler hands over free paths only).
bool set_destination_without_overwrite(WebKitDownload* download, const std::string& path) {
  // Overwriting is turned off before the destination is set, so an entry already at that path
  // makes the download fail.
  webkit_download_set_allow_overwrite(download, FALSE);
  return compat::set_download_destination(download, path);
}

// Per-download record attached to the WebKitDownload as object data and freed with it, shared by
// the three signal handlers. `failed` collects a cancel or a failure, so the finished report
// counts as success only when neither happened.
struct DownloadState {
  std::function<bool(DownloadEvent)> report;
  std::string url;
  std::string destination;  // the handler's; empty until it chose one
  bool failed = false;
};

// The handler chooses the destination from GLib's reading of the user directories and the home
// folder; the server's suggested name is never used.
gboolean on_decide_destination(WebKitDownload* download, char*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  DownloadRequested request;
  request.url = state->url;
  request.user_downloads_dir = text_or_none(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  request.home_folder = text_or_none(g_get_home_dir());
  // The reporter fills request.destination and returns whether it chose one; without a reporter,
  // or when it declines, the download is cancelled and marked failed.
  bool placed = state->report && state->report(&request);
  // Kept even when setting it fails below, so the finished report still names the path, with
  // success false.
  if (placed) state->destination = request.destination;
  if (!placed || !set_destination_without_overwrite(download, request.destination)) {
    state->failed = true;
    webkit_download_cancel(download);
  }
  // TRUE means the destination was decided here, so no other handler runs.
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  state->failed = true;
  // A null error is logged as "unknown error"; the URL is escaped before it goes into the log
  // line.
  base::log_line("[shell] download of " + sys::log_escaped(state->url) +
                 " failed: " + (error ? error->message : "unknown error"));
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  // WebKit emits finished after failed as well, so success is taken from `failed`, not from the
  // signal itself.
  DownloadFinished finished{state->url, std::nullopt, !state->failed};
  if (!state->destination.empty()) finished.path = state->destination;
  if (state->report) state->report(&finished);
}

// WebKit's reason for the end of a web process, in the shell's terms.
WebProcessEnd web_process_end(WebKitWebProcessTerminationReason reason) {
  // A crash and any reason not listed here both map to Crashed.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return WebProcessEnd::TerminatedByClient;
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  return WebProcessEnd::Crashed;
}

}  // namespace

GtkWindowBackend::GtkWindowBackend(GtkBackend& backend, const WindowConfig& config, WindowSink sink)
    : backend_(backend),
      sink_(std::move(sink)),
      link_(std::make_shared<PageLink>()),
      address_(config.url) {
  // The construction order matters: the content manager, channel and scripts exist before the view
  // is made with them, and the signals are connected before the first load starts.
  content_ = webkit_user_content_manager_new();
  // Only the bridge's own half, in the top-level frame, can post on the channel: it is not
  // there in the page's world, and no other script runs in the bridge's.
  compat::ReplyHandler handler = on_message;
  // The detailed signal name carries the channel; the handler is assigned to compat::ReplyHandler
  // first so its signature is checked against that type.
  g_signal_connect(content_, "script-message-with-reply-received::vxipc", G_CALLBACK(handler),
                   this);
  // The channel exists only in the bridge world; the registration's result is not checked.
  compat::register_reply_channel(content_, kChannel, kBridgeWorld);
  // The bridge script goes in first, top frame only, in the bridge world, at document start.
  add_script(content_, bridge_world_script(), true, kBridgeWorld);
  for (const auto& script : config.init_scripts)
    add_script(content_, script.source, script.main_frame_only);

  WebKitSettings* settings = webkit_settings_new();
  // Every request carries the configured user agent, site-specific ones included.
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  // A document shown again from the page cache would come back without its listeners and with
  // the number of a document that is no longer current: back and forward load anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // An empty user agent leaves WebKit's own default.
  if (!config.user_agent.empty())
    webkit_settings_set_user_agent(settings, config.user_agent.c_str());
  // The view uses the backend's shared context, so the schemes registered there and the download
  // routing apply to it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  // Only the local reference to the settings is released.
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  // Sizes are rounded to the nearest pixel: 799.5 gives 800.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  platform::gtk::install_key_hook(window);

  // The application menu: Quit (Control+Q). It is not shown; its accelerator is live.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  menu_ = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu_), accel);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  // Control+Q in this window activates the hidden item, which calls on_quit.
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
  gtk_widget_show(quit);
  gtk_menu_attach_to_widget(GTK_MENU(menu_), window_, nullptr);
  // Only the local reference is released; the window and the menu have been given the group.
  g_object_unref(accel);

  // Every handler gets `this` as its data, which is what the destructor and destroyed() use to
  // disconnect them all.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "print", G_CALLBACK(on_print), this);
#if VX_TEST_SEAMS
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(test_ca::on_tls_errors), this);
#endif

  // Held replies are answered only while the link has a view.
  link_->view = view_;
  backend_.track(view_, this);
  // Setting fullscreen_requested_ here keeps GTK's resizable flag on if set_resizable(false)
  // arrives while the window is fullscreen.
  if (config.fullscreen) {
    fullscreen_requested_ = true;
    gtk_window_fullscreen(window);
  }
  // The load starts before the window is shown.
  load(view_, config.url);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// A null window_ means destroyed() has already done the teardown; otherwise the same teardown is
// done here, without sending Destroyed.
GtkWindowBackend::~GtkWindowBackend() {
  // Cleared first, so a reply settled later is released unanswered.
  link_->view = nullptr;
  if (window_) {
    backend_.untrack(view_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    // The menu is destroyed before the window it is attached to.
    if (menu_) gtk_widget_destroy(menu_);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    // The message handler is disconnected before the unref, so a page message can no longer reach
    // this object.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

// Every operation starts with this check and fails once the window has been destroyed.
Status GtkWindowBackend::alive() const {
  if (!window_) return std::unexpected(kGone);
  return {};
}

// ---- Setters ------------------------------------------------------------------------------

Status GtkWindowBackend::set_decorations_impl(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_decorated(GTK_WINDOW(window_), on);
  return {};
}

Status GtkWindowBackend::set_resizable_impl(bool on) {
  if (auto s = alive(); !s) return s;
  resizable_ = on;
  // While fullscreen is requested, GTK's flag stays on and `on` is only stored, to be applied on
  // leaving fullscreen.
  gtk_window_set_resizable(GTK_WINDOW(window_), on || fullscreen_requested_);
  return {};
}

Status GtkWindowBackend::set_skip_taskbar_impl(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), on);
  return {};
}

Status GtkWindowBackend::set_fullscreen_impl(bool on) {
  if (auto s = alive(); !s) return s;
  fullscreen_requested_ = on;
  if (on) {
    // Made resizable before fullscreen, since min = max size hints would block it.
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
    // The stored flag is applied again only after leaving fullscreen.
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable_);
  }
  return {};
}

Status GtkWindowBackend::set_always_on_top_impl(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return {};
}

Status GtkWindowBackend::set_size_impl(double width, double height) {
  if (auto s = alive(); !s) return s;
  // Written so that NaN fails every comparison and is rejected, as are values below 1 and at or
  // above 1e6. Example: width 0.5 fails `width >= 1`.
  if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6))
    return std::unexpected(std::string("invalid window size"));
  int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
  // A window that is not resizable keeps its default size: move both.
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  // Kept until a configure-event reports exactly this size, so center_impl can centre on the size
  // the window is about to take.
  pending_width_ = w;
  pending_height_ = h;
  return {};
}

Status GtkWindowBackend::center_impl() {
  if (auto s = alive(); !s) return s;
  GtkWindow* window = GTK_WINDOW(window_);
  GdkWindow* native = gtk_widget_get_window(window_);
  // Not yet realised or mapped: GTK is asked to centre it when it is shown, and this returns at
  // once.
  if (!native || !gtk_widget_get_mapped(window_)) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return {};
  }
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native);
  if (!monitor) return std::unexpected(std::string("the window is on no monitor"));
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int inner_w = 0, inner_h = 0;
  gtk_window_get_size(window, &inner_w, &inner_h);
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  // The outer size once a pending resize has landed: the target plus the frame.
  int target_w = pending_width_ > 0 ? pending_width_ : inner_w;
  int target_h = pending_height_ > 0 ? pending_height_ : inner_h;
  // The frame extents include the decorations, so outer = target + (frame − inner). Example: inner
  // 800×600, frame 810×640, pending 1000×700 gives outer 1010×740; in a 1920×1080 work area at 0,0
  // the window moves to (455, 170).
  int outer_w = target_w + (frame.width - inner_w);
  int outer_h = target_h + (frame.height - inner_h);
  gtk_window_move(window, area.x + (area.width - outer_w) / 2,
                  area.y + (area.height - outer_h) / 2);
  return {};
}

Status GtkWindowBackend::set_focus_impl() {
  if (auto s = alive(); !s) return s;
  // Like the key window on macOS: a hidden or minimised window is left alone.
  if (!gtk_widget_get_visible(window_) || (state_ & GDK_WINDOW_STATE_ICONIFIED)) return {};
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status GtkWindowBackend::set_title_impl(const std::string& title) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  return {};
}

Status GtkWindowBackend::toggle_maximize_impl() {
  if (auto s = alive(); !s) return s;
  // state_ comes from the last window-state-event; before any has arrived it is 0, so the first
  // toggle maximises.
  if (state_ & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowBackend::close_impl() {
  if (auto s = alive(); !s) return s;
  gtk_widget_destroy(window_);  // emits Destroyed through on_destroy
  return {};
}

// ---- Queries ------------------------------------------------------------------------------

Result<WindowStateSnapshot> GtkWindowBackend::state_impl() {
  if (auto s = alive(); !s) return std::unexpected(s.error());
  GtkWindow* window = GTK_WINDOW(window_);
  int width = 0, height = 0;
  // The inner (client) size, without the frame.
  gtk_window_get_size(window, &width, &height);
  const char* title = gtk_window_get_title(window);
  const char* uri = webkit_web_view_get_uri(view_);
  // `resizable` reports the value asked for, not GTK's flag, which stays on during fullscreen;
  // `url` is WebKit's address, not address_.
  return WindowStateSnapshot{.fullscreen = (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                             .decorated = gtk_window_get_decorated(window) != FALSE,
                             .resizable = resizable_,
                             .always_on_top = kept_above(),
                             .focused = gtk_window_is_active(window) != FALSE,
                             .maximized = (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                             .visible = gtk_widget_get_visible(window_) != FALSE,
                             .inner_size = {width, height},
                             .title = title ? title : "",
                             .url = uri ? uri : ""};
}

bool GtkWindowBackend::kept_above() const {
  // GDK reports "above" only for windows that are not mapped; for mapped ones the window
  // manager's word is the window's _NET_WM_STATE.
  if (state_ & GDK_WINDOW_STATE_ABOVE) return true;
  GdkWindow* native = gtk_widget_get_window(window_);
  if (!native || !gtk_widget_get_mapped(window_)) return false;
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  bool above = false;
  // Reads up to 1024 items of the property, whatever its type, without deleting it.
  if (gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_STATE"), GDK_NONE, 0, 1024,
                       FALSE, &type, &format, &length, &data) &&
      data && format == 32) {
    const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // `length` is in bytes, so it is divided by the size of one atom to count the entries.
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i)
      if (atoms[i] == wanted) above = true;
  }
  g_free(data);
  return above;
}

// ---- Page ---------------------------------------------------------------------------------

Status GtkWindowBackend::eval_impl(const std::string& script) {
  if (auto s = alive(); !s) return s;
  compat::evaluate(view_, script);
  return {};
}

Status GtkWindowBackend::navigate_impl(const std::string& url) {
  if (auto s = alive(); !s) return s;
  load(view_, url);
  return {};
}

Status GtkWindowBackend::deliver_event_impl(uint64_t document, const std::string& event_json) {
  if (auto s = alive(); !s) return s;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // Stored as a double ("d"): integers up to 2^53 stay exact.
  g_variant_dict_insert(&arguments, "doc", "d", static_cast<double>(document));
  g_variant_dict_insert(&arguments, "text", "s", event_json.c_str());
  // g_variant_dict_end returns a floating a{sv} that the call consumes.
  compat::call_in_world(view_, kBridgeWorld, kEmit, g_variant_dict_end(&arguments));
  return {};
}

Result<NativeHandle> GtkWindowBackend::native_handle_impl(platform::WindowRecord& record) {
  if (auto s = alive(); !s) return std::unexpected(s.error());
  // The handle wraps the record passed in, not this window's widgets.
  return NativeHandle{NativeHandle::Kind::PlatformView, platform::NativeView{&record}};
}

PageLink::~PageLink() {
  // Each pending reply holds one reference to the reply and one to its context; both are released
  // here.
  for (auto& [_, pending] : replies) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
}

uint64_t PageLink::hold(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Ids start at 1 and only increase, so an id is never reused within one link.
  uint64_t id = next_reply++;
  // Both are referenced so they outlive the message signal handler.
  replies[id] = Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  return id;
}

void PageLink::answer(uint64_t id, const std::string& text) {
  auto it = replies.find(id);
  // An unknown or already answered id is ignored, so a second answer does nothing.
  if (it == replies.end()) return;
  // Copied and erased before replying, so the map no longer holds the entry while the reply is
  // sent.
  Pending pending = it->second;
  replies.erase(it);
  // With the window gone, the reply is only released.
  if (view) compat::reply_text(pending.reply, pending.context, text);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

Responder GtkWindowBackend::responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The reply is held in the link until the responder settles it.
  const uint64_t id = link_->hold(reply, context);
  // Held weakly: once the link is freed, a late answer does nothing.
  std::weak_ptr<PageLink> link = link_;
  std::shared_ptr<UiQueue> queue = backend_.queue();
  std::thread::id ui = backend_.ui_thread();
  // May run on any thread. On the UI thread it answers at once; otherwise it is posted, and if the
  // queue is closed the post fails and the reply stays held until the link is destroyed. The
  // answer is dumped with non-ASCII escaped and invalid UTF-8 replaced; for example, ok true with
  // text {"a":1} gives [true,"{\"a\":1}"].
  return Responder([link, queue, ui, id](bool ok, std::string text) {
    // The answer is JSON text: [ok, "result JSON or error text"].
    auto job = [link, id,
                answer = Json::array({ok, std::move(text)})
                             .dump(-1, ' ', true, Json::error_handler_t::replace)] {
      if (auto page = link.lock()) page->answer(id, answer);
    };
    if (std::this_thread::get_id() == ui)
      job();
    else
      (void)queue->post(std::move(job));
  });
}

void GtkWindowBackend::on_download(WebKitDownload* download) {
  // The state is owned by the download's object data and is freed with the download.
  auto* state = new DownloadState;
  state->report = sink_.download;
  // Without a request, the URL stays empty.
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    state->url = webkit_uri_request_get_uri(request);
  g_object_set_data_full(G_OBJECT(download), "vx-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  // The handlers receive `state`, which lives exactly as long as the download.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// ---- Signals ------------------------------------------------------------------------------

gboolean GtkWindowBackend::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  WindowEvent event{WindowEventKind::CloseRequested};
  if (w->sink_.window_event) w->sink_.window_event(event);
  // A window_event handler can set close_prevented; TRUE then stops GTK's default destroy.
  return event.close_prevented ? TRUE : FALSE;
}

gboolean GtkWindowBackend::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  // last_* start at sentinels, so the first configure-event reports both a resize and a move.
  const bool resized = e->width != w->last_width_ || e->height != w->last_height_;
  const bool moved = e->x != w->last_x_ || e->y != w->last_y_;
  w->last_width_ = e->width;
  w->last_height_ = e->height;
  w->last_x_ = e->x;
  w->last_y_ = e->y;
  // Cleared only when exactly the requested size arrives; a different size, for example one the
  // window manager clamped, keeps it pending.
  if (e->width == w->pending_width_ && e->height == w->pending_height_)
    w->pending_width_ = w->pending_height_ = -1;
  // A handler may close the window, and this object may go with it: keep what is needed.
  auto notify = w->sink_.window_event;
  std::shared_ptr<PageLink> link = w->link_;
  if (resized && notify) {
    WindowEvent event{WindowEventKind::Resized};
    event.width = e->width;
    event.height = e->height;
    notify(event);
  }
  // A Resized handler may have closed the window; destroyed() then cleared link->view, so no Moved
  // is sent, and `w` is not touched again.
  if (moved && link->view && notify) {
    WindowEvent event{WindowEventKind::Moved};
    event.x = e->x;
    event.y = e->y;
    notify(event);
  }
  return FALSE;
}

gboolean GtkWindowBackend::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  WindowEvent event{WindowEventKind::Focused};
  if (w->sink_.window_event) w->sink_.window_event(event);
  return FALSE;
}

gboolean GtkWindowBackend::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  WindowEvent event{WindowEventKind::Unfocused};
  if (w->sink_.window_event) w->sink_.window_event(event);
  return FALSE;
}

gboolean GtkWindowBackend::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  // The whole state is replaced with each event, not merged.
  static_cast<GtkWindowBackend*>(self)->state_ = e->new_window_state;
  return FALSE;
}

void GtkWindowBackend::on_destroy(GtkWidget*, gpointer self) {
  static_cast<GtkWindowBackend*>(self)->destroyed();
}

void GtkWindowBackend::destroyed() {
  // The order matters: unlink and untrack, disconnect, clear the pointers so alive() fails and the
  // destructor skips its teardown, and notify only at the very end.
  link_->view = nullptr;
  backend_.untrack(view_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* menu = menu_;
  menu_ = nullptr;
  window_ = nullptr;
  view_ = nullptr;
  if (menu) gtk_widget_destroy(menu);
  // The core may drop this window's state, and this object with it, while it handles the event.
  auto notify = sink_.window_event;
  WindowEvent event{WindowEventKind::Destroyed};
  if (notify) notify(event);
}

void GtkWindowBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Only the commit is reported; the start, a redirect and the finish are not.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWindowBackend*>(self);
  // Now, and until the next commit, the view's address is the committed document's.
  const char* uri = webkit_web_view_get_uri(view);
  // A null address is reported as an empty string.
  if (w->sink_.document_committed) w->sink_.document_committed(uri ? uri : "");
}

void GtkWindowBackend::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  // WebKit's address follows the loads that the client starts from their start, redirects,
  // commits and same-document navigations (history.pushState, a fragment); it is the document's
  // again when a load ends without a commit (a download, a load stopped), and empty once the web
  // process has ended, when the last one stays here.
  const char* uri = webkit_web_view_get_uri(view);
  // An empty address is ignored, so the last known one is kept.
  if (uri && *uri) static_cast<GtkWindowBackend*>(self)->address_ = uri;
}

void GtkWindowBackend::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                                WebKitURIRequest* request, gpointer self) {
  // The main frame's document request: the start of a load the page made, which WebKit's
  // address follows only from its first redirect or its commit.
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && *uri) static_cast<GtkWindowBackend*>(self)->address_ = uri;
}

void GtkWindowBackend::on_web_process_terminated(WebKitWebView*,
                                                 WebKitWebProcessTerminationReason reason,
                                                 gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  base::log_line("[shell] web process ended (reason " + std::to_string(static_cast<int>(reason)) +
                 ")");
  // An empty commit first tells the core that no document is current, then the end is reported.
  if (w->sink_.document_committed) w->sink_.document_committed("");
  if (w->sink_.web_process_ended) w->sink_.web_process_ended(web_process_end(reason));
}

gboolean GtkWindowBackend::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  if (w->sink_.print_refused) w->sink_.print_refused();
  // Handled: no dialog opens, and the page's print() returns.
  return TRUE;
}

gboolean GtkWindowBackend::on_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkWindowBackend*>(self);
  // The reply is held before anything else, so every message is held whether or not it is answered
  // here; without a page_message handler the responder is dropped without an answer.
  Responder responder = w->responder(reply, jsc_value_get_context(value));
  auto text = compat::message_text(value);
  if (!text)
    responder.reject("invalid page call: not text");
  else if (w->sink_.page_message)
    w->sink_.page_message(std::move(*text), std::move(responder));
  // TRUE: the message is handled here, and its reply stays held until answered.
  return TRUE;
}

void GtkWindowBackend::on_quit(GtkMenuItem*, gpointer self) {
  // Only asks the application to exit through its sink; no window is closed here.
  static_cast<GtkWindowBackend*>(self)->backend_.request_exit();
}

}  // namespace shell::gtk
