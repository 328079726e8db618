// Device identity: the hardware UUID the I/O registry reports, or a fresh random one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lockdown::token {

// The device identity; never empty. Runs the registry tool on every call; each fallback is a new
// random version-4 UUID.
std::string device_id_public();

// The value of the first usable `"IOPlatformUUID" = ...` line of the registry tool's output, as
// printed (case kept), without surrounding white space and double quotes.
std::optional<std::string> platform_uuid_from_registry(std::string_view output);

// Sixteen bytes as a version-4 (random) UUID in lower-case hyphenated form.
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);
// A new random version-4 UUID from the kernel's random source.
std::string random_uuid_v4();

}  // namespace lockdown::token
