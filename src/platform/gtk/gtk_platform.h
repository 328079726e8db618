// Needs GTK 3: the GTK side of the platform layer (key events and the screen list).
#pragma once

#include <gtk/gtk.h>

namespace platform::gtk {

// Hands every key event of `window` to the local event monitors before the window's own
// handling (accelerators, the focused web view) sees it; a swallowed event goes no further.
void install_key_hook(GtkWindow* window);

// Makes platform::screens() read the monitors of the default GDK display.
void install_screen_source();

}  // namespace platform::gtk
