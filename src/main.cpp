/*
 * Starts the program by handing the GTK backend factory to lib::run.
 */
#include "lib/run.h"
#include "shell/gtk/gtk_backend.h"

int main() { lib::run(shell::gtk::make_backend); }
