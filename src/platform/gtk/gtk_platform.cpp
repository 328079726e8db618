// Needs GTK 3.22 or later (GdkMonitor).
#include "platform/gtk/gtk_platform.h"

#include <string>

#include "base/log.h"
#include "platform/gtk/keys.h"
#include "platform/platform.h"

namespace platform::gtk {
namespace {

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  KeyInput input;
  input.hardware_keycode = event->hardware_keycode;
  input.keysym = event->keyval;
  input.press = event->type == GDK_KEY_PRESS;
  input.control = (event->state & GDK_CONTROL_MASK) != 0;
  input.shift = (event->state & GDK_SHIFT_MASK) != 0;
  input.alt = (event->state & GDK_MOD1_MASK) != 0;
  auto translated = translate_key(input);
  if (!translated) return FALSE;
  return dispatch_local_event(*translated) ? FALSE : TRUE;
}

std::expected<std::vector<Screen>, std::string> read_screens() {
  if (!is_main_thread()) return std::unexpected(std::string("screens are read on the main thread"));
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  std::vector<Screen> list;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    Screen s;
    s.x = area.x;
    s.y = area.y;
    s.width = area.width;
    s.height = area.height;
    s.scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    s.name = model ? model : "";
    list.push_back(std::move(s));
  }
  return list;
}

// ---- Presentation options ------------------------------------------------------------------
//
// GDK follows grabs lazily (a lost grab is noticed at the device's next event), so the window's
// own events decide: after a map or a focus-in the window grabs again, which changes nothing when
// it holds the keyboard already. Only a popup of this process (a menu of the page) must not lose
// its grab: while one is shown, the window waits and grabs again once it is gone.

// The window that carries the options' effect, and what it holds. Main thread only.
struct Presenter {
  GtkWidget* window = nullptr;  // a toplevel GtkWindow; null once it is destroyed
  PresentationEffect effect;
  bool held = false;     // the window's keyboard grab is believed in place
  bool taken = false;    // a grab succeeded since the keyboard was last let go
  bool again = false;    // the pending retry grabs even if the grab is believed in place
  bool refused = false;  // a refusal has been logged since the last grab
  guint retry = 0;       // the pending retry's source
};

Presenter& presenter() {
  static Presenter p;
  return p;
}

// While the keyboard cannot be taken (another client's grab, a popup of this process, a window
// not yet viewable), it is tried again at this interval.
constexpr guint RETRY_MS = 100;

const char* grab_status_text(GdkGrabStatus status) {
  switch (status) {
    case GDK_GRAB_ALREADY_GRABBED:
      return "already grabbed";
    case GDK_GRAB_INVALID_TIME:
      return "invalid time";
    case GDK_GRAB_NOT_VIEWABLE:
      return "not viewable";
    case GDK_GRAB_FROZEN:
      return "frozen";
    default:
      return "failed";
  }
}

// A popup window of this process other than a tooltip is shown: it may hold the keyboard.
bool own_popup_shown(GdkWindow* surface) {
  GList* windows = gdk_screen_get_toplevel_windows(gdk_window_get_screen(surface));
  bool shown = false;
  for (GList* w = windows; w && !shown; w = w->next) {
    auto* other = static_cast<GdkWindow*>(w->data);
    if (other == surface || gdk_window_get_window_type(other) != GDK_WINDOW_TEMP) continue;
    const GdkWindowTypeHint hint = gdk_window_get_type_hint(other);
    if (hint == GDK_WINDOW_TYPE_HINT_TOOLTIP || hint == GDK_WINDOW_TYPE_HINT_NOTIFICATION) continue;
    shown = gdk_window_is_viewable(other);
  }
  g_list_free(windows);
  return shown;
}

void hold_keyboard(bool again);

gboolean on_retry(gpointer) {
  Presenter& p = presenter();
  p.retry = 0;
  hold_keyboard(p.again);
  return G_SOURCE_REMOVE;
}

// Grabs the keyboard for the window while the effect asks for it: when `again`, even if the grab
// is believed in place. What cannot be done now is tried again shortly.
void hold_keyboard(bool again) {
  Presenter& p = presenter();
  if (!p.effect.hold_keyboard || !p.window) return;
  if (p.held && !again) return;
  GdkWindow* surface = gtk_widget_get_window(p.window);
  GdkGrabStatus status = GDK_GRAB_NOT_VIEWABLE;
  const bool waiting = surface && own_popup_shown(surface);
  if (!waiting && surface && gtk_widget_get_mapped(p.window) && gdk_window_is_viewable(surface)) {
    status = gdk_seat_grab(gdk_display_get_default_seat(gdk_window_get_display(surface)), surface,
                           GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
  }
  if (status == GDK_GRAB_SUCCESS) {
    p.held = p.taken = true;
    p.again = p.refused = false;
    return;
  }
  p.again = p.again || again;
  if (!waiting) p.held = false;
  if (!waiting && status != GDK_GRAB_NOT_VIEWABLE && !p.refused) {
    p.refused = true;
    base::log_line(std::string("[kiosk] keyboard grab refused (") + grab_status_text(status) +
                   "), trying again");
  }
  if (p.retry == 0) p.retry = g_timeout_add(RETRY_MS, on_retry, nullptr);
}

void release_keyboard() {
  Presenter& p = presenter();
  if (p.retry != 0) g_source_remove(p.retry);
  p.retry = 0;
  p.held = p.again = p.refused = false;
  if (!p.taken) return;
  p.taken = false;
  if (!p.window) return;
  if (GdkWindow* surface = gtk_widget_get_window(p.window)) {
    GdkDisplay* display = gdk_window_get_display(surface);
    gdk_seat_ungrab(gdk_display_get_default_seat(display));
    gdk_display_sync(display);  // let go before the next client asks
  }
}

// The window manager or another client took fullscreen or keep-above away (GDK reports neither
// for a mapped window reliably: the window's _NET_WM_STATE is read): both are asked for again.
void keep_shape() {
  Presenter& p = presenter();
  if (!p.effect.keep_above || !p.window || !gtk_widget_get_visible(p.window)) return;
  GdkWindow* surface = gtk_widget_get_window(p.window);
  if (!surface) return;
  const GdkAtom fullscreen = gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN");
  const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  bool is_fullscreen = false, is_above = false;
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(surface, gdk_atom_intern_static_string("_NET_WM_STATE"),
                       gdk_atom_intern_static_string("ATOM"), 0, 64, FALSE, &type, &format, &length,
                       &data) &&
      data) {
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i) {
      is_fullscreen = is_fullscreen || atoms[i] == fullscreen;
      is_above = is_above || atoms[i] == above;
    }
  }
  g_free(data);
  if (!is_fullscreen) gtk_window_fullscreen(GTK_WINDOW(p.window));
  if (!is_above) gtk_window_set_keep_above(GTK_WINDOW(p.window), TRUE);
}

gboolean on_grab_broken(GtkWidget*, GdkEventGrabBroken* event, gpointer) {
  if (!event->keyboard) return FALSE;
  presenter().held = false;
  hold_keyboard(false);
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  keep_shape();
  hold_keyboard(true);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer) {
  presenter().held = false;  // an unmapped window's grab ends
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  hold_keyboard(true);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer) {
  hold_keyboard(false);
  return FALSE;
}

gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer) {
  if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) keep_shape();
  return FALSE;
}

gboolean on_visibility(GtkWidget* widget, GdkEventVisibility* event, gpointer) {
  if (presenter().effect.keep_above && event->state != GDK_VISIBILITY_UNOBSCURED)
    gdk_window_raise(gtk_widget_get_window(widget));
  hold_keyboard(false);
  return FALSE;
}

void detach_window();

void on_destroy(GtkWidget*, gpointer) { detach_window(); }

// Tag of the handlers this side connects to the window.
int g_handler_tag;

void detach_window() {
  Presenter& p = presenter();
  release_keyboard();
  if (!p.window) return;
  g_signal_handlers_disconnect_by_data(p.window, &g_handler_tag);
  p.window = nullptr;
}

void attach_window(WebView* view) {
  GtkWidget* widget = reinterpret_cast<GtkWidget*>(view);
  GtkWidget* window = widget && GTK_IS_WIDGET(widget) ? gtk_widget_get_toplevel(widget) : nullptr;
  if (window && !GTK_IS_WINDOW(window)) window = nullptr;
  Presenter& p = presenter();
  if (window == p.window) return;
  detach_window();
  if (!window) return;
  p.window = window;
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "grab-broken-event", G_CALLBACK(on_grab_broken), &g_handler_tag);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &g_handler_tag);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), &g_handler_tag);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &g_handler_tag);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &g_handler_tag);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(on_property), &g_handler_tag);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), &g_handler_tag);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &g_handler_tag);
}

void apply_effect(PresentationEffect effect) {
  presenter().effect = effect;
  if (effect.hold_keyboard)
    hold_keyboard(false);
  else
    release_keyboard();
}

}  // namespace

void install_key_hook(GtkWindow* window) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
}

void install_screen_source() { set_screen_source(read_screens); }

void install_presentation() { set_presentation_hook({attach_window, apply_effect}); }

}  // namespace platform::gtk
