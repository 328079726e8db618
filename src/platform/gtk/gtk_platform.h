// Needs GTK 3: the GTK side of the platform layer (key events, the screen list and the
// presentation options' effect).
#pragma once

#include <gtk/gtk.h>

namespace platform::gtk {

// Hands every key event of `window` to the local event monitors before the window's own
// handling (accelerators, the focused web view) sees it; a swallowed event goes no further.
void install_key_hook(GtkWindow* window);

// Makes platform::screens() read the monitors of the default GDK display.
void install_screen_source();

// Gives the presentation options their effect (X11) on the toplevel window of the view that
// platform::set_presentation_window names. While they hold the keyboard, the window holds the
// seat's keyboard (a GDK seat grab, owner events on), taken once the window is viewable and taken
// again after each loss (another client's grab, an unmap, a focus change) while they stay set; a
// popup of the process's own (a menu of the page) keeps its grab while it is shown. While they keep
// the window above, a _NET_WM_STATE without fullscreen or keep-above is asked for again and the
// window is raised when another window covers it. Options back to 0 let the keyboard go at once.
void install_presentation();

}  // namespace platform::gtk
