// Reading of the commands' JSON arguments. Pure: no shell, no state; every command reads its
// argument through here, and every refusal is one text
// "invalid args `{key}` for command `{command}`: {detail}".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/requests.h"

namespace commands::args {

using Json = nlohmann::json;
// A page call's payload: JSON (normally an object of named arguments) or raw bytes.
using Payload = std::variant<Json, std::vector<uint8_t>>;
template <class T>
using Result = std::expected<T, std::string>;

// How a refusal names the JSON value it met: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"...\"", "sequence", "map".
std::string describe(const Json& value);

// Reads argument `key` of `command` from the payload.
Result<bool> read_bool(std::string_view command, std::string_view key, const Payload& payload);
Result<EnterExamRequest> read_enter_exam(std::string_view command, std::string_view key,
                                         const Payload& payload);
Result<ExitExamRequest> read_exit_exam(std::string_view command, std::string_view key,
                                       const Payload& payload);
Result<ArmHeartbeatRequest> read_arm_heartbeat(std::string_view command, std::string_view key,
                                               const Payload& payload);

}  // namespace commands::args
