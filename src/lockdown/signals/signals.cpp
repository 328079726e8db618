/*
 * Ends the process on a termination signal using only async-signal-safe calls: one fixed line to
 * standard error, then _exit with 128 plus the signal number.
 */
#include "lockdown/signals/signals.h"

#include <unistd.h>

namespace lockdown::signals {

void termination_handler(int signal) {
  static constexpr char kLine[] = "[lockdown] signal de terminaison recu - exit\n";
  static_assert(sizeof kLine - 1 == 45);
  ssize_t ignored = write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  _exit(128 + signal);
}

}  // namespace lockdown::signals
