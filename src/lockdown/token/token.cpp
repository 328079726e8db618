/*
 * Builds the device identity: the platform UUID from the registry tool's output when a usable line
 * exists, else a random version-4 UUID. The parser scans line by line for the quoted key and takes
 * what follows the first equals sign after it. The random path fills sixteen bytes from getrandom,
 * then sets the version and variant bits before hex formatting.
 */
#include "lockdown/token/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "lockdown/token/macos.h"
#include "sys/text.h"

namespace lockdown::token {
namespace {

constexpr std::string_view UUID_KEY = "\"IOPlatformUUID\"";

// The search for '=' starts at the key, so an equals sign earlier on the line is ignored; e.g. `
// "IOPlatformUUID" = "ABC-1"` gives ABC-1, and `"IOPlatformUUID" = ""` gives none.
std::optional<std::string> value_of_line(std::string_view line) {
  auto key = line.find(UUID_KEY);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(key);
  auto equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view value = sys::trim_white_space(rest.substr(equals + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> platform_uuid_from_registry(std::string_view output) {
  while (!output.empty())
    if (auto value = value_of_line(sys::next_line(output))) return value;
  return std::nullopt;
}

std::string uuid_v4_text(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 32 hex digits plus 4
    // hyphens, the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0x0F];
  }
  return out;
}

std::string random_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR; the loop retries until all
  // sixteen bytes are filled.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom (before Linux 3.17) gets here.
      std::abort();
    }
  }
  return uuid_v4_text(bytes);
}

std::string device_id_public() {
  if (auto id = macos::device_id()) return std::move(*id);
  return random_uuid_v4();
}

}  // namespace lockdown::token
