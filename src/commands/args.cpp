/*
 * Turns a page call's payload into typed command arguments. Each reader looks up its key in the
 * payload. For the three request records it accepts either an object keyed by field name or an
 * array by position, and a Shape says how the second field, session_token, is treated. Every
 * failure detail goes through refusal into one text, and describe and float_text name the
 * offending value. Nothing here keeps state.
 */
#include "commands/args.h"

#include "sys/text.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace commands::args {
namespace {

// Example: command "exit_exam_mode", key "req", detail "missing field `session_id`" gives "invalid
// args `req` for command `exit_exam_mode`: missing field `session_id`".
std::string refusal(std::string_view command, std::string_view key, std::string_view detail) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return text;
}

// Example: the integer 5 where "a string" was expected gives "invalid type: integer `5`, expected
// a string".
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string float_text(double x) {
  // Non-finite values get their own text, because nlohmann's dump writes them as null.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return Json(x).dump();
}

// The two fields the request records are made of; how a record treats the second.
enum class Token { Ignored, Optional, Required };

// name is the expected text when the value is neither object nor array; with_all_elements is the
// expected text for an array that is too short.
struct Shape {
  std::string_view name;  // "struct ExitExamRequest"
  std::string_view with_all_elements;
  Token token;
};

// Ignored: an object's session_token is never examined, and an array of more than one element is
// refused.
constexpr Shape EXIT{"struct ExitExamRequest", "struct ExitExamRequest with 1 element",
                     Token::Ignored};
constexpr Shape ENTER{"struct EnterExamRequest", "struct EnterExamRequest with 2 elements",
                      Token::Optional};
constexpr Shape ARM{"struct ArmHeartbeatRequest", "struct ArmHeartbeatRequest with 2 elements",
                    Token::Required};

struct Fields {
  std::optional<std::string> session_id;
  std::optional<std::string> session_token;
};

// A string; null too when `null_means_none` (then nothing).
Result<std::optional<std::string>> read_text(const Json& value, bool null_means_none) {
  if (value.is_string()) return value.get<std::string>();
  // Null passes only for an Optional token. For session_id or a Required token, null is refused as
  // "invalid type: null, expected a string".
  if (value.is_null() && null_means_none) return std::nullopt;
  return std::unexpected(invalid_type(value, "a string"));
}

// Object form. Only "session_id" and "session_token" are read, and "session_id" sorts before
// "session_token", so looking them up in this order examines them in ascending key order.
Result<Fields> read_object(const Shape& shape, const Json& object) {
  Fields fields;
  // Type errors come before absence checks. Example for ENTER with {"session_token":5}: the 5 is
  // reported as an invalid type, not the missing session_id.
  if (auto it = object.find("session_id"); it != object.end()) {
    auto id = read_text(*it, false);
    if (!id) return std::unexpected(id.error());
    fields.session_id = std::move(*id);
  }
  if (shape.token != Token::Ignored) {
    if (auto it = object.find("session_token"); it != object.end()) {
      auto token = read_text(*it, shape.token == Token::Optional);
      if (!token) return std::unexpected(token.error());
      fields.session_token = std::move(*token);
    }
  }
  // session_id must be present in every shape. A Required token must also be present, since
  // read_text already refused a null one.
  if (!fields.session_id) return std::unexpected(missing_field("session_id"));
  if (shape.token == Token::Required && !fields.session_token)
    return std::unexpected(missing_field("session_token"));
  return fields;
}

// Array form: elements by position, each type-checked in turn, surplus elements checked last.
Result<Fields> read_array(const Shape& shape, const Json& array) {
  const size_t n = array.size();
  // EXIT wants only the id; ENTER and ARM want id and token.
  const size_t wanted = shape.token == Token::Ignored ? 1 : 2;
  Fields fields;
  // An empty array reports length 0 against the full element count, e.g. "invalid length 0,
  // expected struct ArmHeartbeatRequest with 2 elements".
  if (n < 1) return std::unexpected(invalid_length(0, shape.with_all_elements));
  auto id = read_text(array[0], false);
  if (!id) return std::unexpected(id.error());
  fields.session_id = std::move(*id);
  if (wanted == 2) {
    if (n >= 2) {
      auto token = read_text(array[1], shape.token == Token::Optional);
      if (!token) return std::unexpected(token.error());
      fields.session_token = std::move(*token);
    } else if (shape.token == Token::Required) {
      return std::unexpected(invalid_length(1, shape.with_all_elements));
    }
  }
  // Surplus is checked after the elements. For ENTER, ["a",5,"c"] reports the 5's type, while
  // ["a","b","c"] gives "invalid length 3, expected fewer elements in array".
  if (n > wanted) return std::unexpected(invalid_length(n, "fewer elements in array"));
  return fields;
}

// The argument's value, or the refusal detail (raw bytes; no object or no such key).
Result<const Json*> lookup(std::string_view command, std::string_view key, const Payload& payload) {
  if (std::holds_alternative<std::vector<uint8_t>>(payload)) {
    return std::unexpected("command " + std::string(command) + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  }
  const Json& json = std::get<Json>(payload);
  // A JSON payload that is not an object is refused like a missing key.
  if (json.is_object()) {
    if (auto it = json.find(key); it != json.end()) return &*it;
  }
  return std::unexpected("command " + std::string(command) + " missing required key " +
                         std::string(key));
}

Result<Fields> read_record(const Shape& shape, std::string_view command, std::string_view key,
                           const Payload& payload) {
  auto value = lookup(command, key, payload);
  if (!value) return std::unexpected(refusal(command, key, value.error()));
  const Json& req = **value;
  // This placeholder is replaced by each of the three branches below.
  Result<Fields> fields = std::unexpected(std::string());
  if (req.is_object())
    fields = read_object(shape, req);
  else if (req.is_array())
    fields = read_array(shape, req);
  else
    fields = std::unexpected(invalid_type(req, shape.name));
  if (!fields) return std::unexpected(refusal(command, key, fields.error()));
  return fields;
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value is named like null.
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + sys::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

Result<bool> read_bool(std::string_view command, std::string_view key, const Payload& payload) {
  auto value = lookup(command, key, payload);
  if (!value) return std::unexpected(refusal(command, key, value.error()));
  // No coercion: 1, 0 or "true" are refused as invalid types.
  if (!(*value)->is_boolean())
    return std::unexpected(refusal(command, key, invalid_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

Result<EnterExamRequest> read_enter_exam(std::string_view command, std::string_view key,
                                         const Payload& payload) {
  auto fields = read_record(ENTER, command, key, payload);
  if (!fields) return std::unexpected(fields.error());
  // A successful read_record has always set session_id. The token stays optional.
  return EnterExamRequest{std::move(*fields->session_id), std::move(fields->session_token)};
}

Result<ExitExamRequest> read_exit_exam(std::string_view command, std::string_view key,
                                       const Payload& payload) {
  auto fields = read_record(EXIT, command, key, payload);
  if (!fields) return std::unexpected(fields.error());
  // A token passed to exit is dropped here.
  return ExitExamRequest{std::move(*fields->session_id)};
}

Result<ArmHeartbeatRequest> read_arm_heartbeat(std::string_view command, std::string_view key,
                                               const Payload& payload) {
  auto fields = read_record(ARM, command, key, payload);
  if (!fields) return std::unexpected(fields.error());
  // ARM's Required token means a successful read always carries one here.
  return ArmHeartbeatRequest{std::move(*fields->session_id),
                             std::move(fields->session_token).value_or(std::string())};
}

}  // namespace commands::args
