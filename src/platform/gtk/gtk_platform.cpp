// Needs GTK 3.22 or later (GdkMonitor).
#include "platform/gtk/gtk_platform.h"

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

}  // namespace

void install_key_hook(GtkWindow* window) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
}

void install_screen_source() { set_screen_source(read_screens); }

}  // namespace platform::gtk
