#include "lockdown/audio/audio.h"

namespace lockdown::audio {
shell::Status watch_during_exam() { return std::unexpected(std::string("not_implemented")); }
void finish_exam() {}
void restore_to(bool) {}
}  // namespace lockdown::audio
