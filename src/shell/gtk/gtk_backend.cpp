// Needs GTK 3 and webkit2gtk-4.1.
#include "shell/gtk/gtk_backend.h"

namespace shell::gtk {

std::shared_ptr<Backend> make_backend() { return nullptr; }

}  // namespace shell::gtk
