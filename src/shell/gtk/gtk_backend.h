// The WebKitGTK backend of the shell (GTK 3, webkit2gtk-4.1).
#pragma once

#include <memory>

#include "shell/backend.h"

namespace shell::gtk {

// Initialises GTK on the calling (main) thread and returns the backend; nothing when no display
// can be opened.
std::shared_ptr<Backend> make_backend();

}  // namespace shell::gtk
