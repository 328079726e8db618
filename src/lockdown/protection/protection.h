// Protection measures of start-up: no library injection, an integrity digest of the executable,
// no debugger attachment.
#pragma once

#include <expected>
#include <string>

namespace lockdown::protection {

// Removes every LD_* and DYLD_* variable from the environment.
void clear_injection_variables();

// Computes the SHA-256 of the running executable once; later calls return the stored outcome.
void prepare_binary_digest();
// Lower-case hex digest, or the text saying why none could be prepared.
std::expected<std::string, std::string> binary_digest();

// Refuses debugger attachment (the process is made non-dumpable).
void refuse_debugger();

// SHA-256 of a file as lower-case hex.
std::expected<std::string, std::string> sha256_file(const std::string& path);

}  // namespace lockdown::protection
