// The argument reader: every refusal text and every accepted form, one table per reader.
#include "commands/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using commands::args::Json;
using commands::args::Payload;

// One row of the reader table: a command name picks the reader, the payload text is turned into a
// payload by payload_of, and the expected text is compared with what read() renders.
struct Case {
  std::string command;
  std::string payload;   // JSON text as the page sends it; "bytes" for a raw-bytes payload
  std::string expected;  // the read value rendered by read(), or the full refusal text
};

// Builds the payload for a table row. Every JSON text in the tables is well-formed, so Json::parse
// never throws here.
Payload payload_of(const std::string& text) {
  // These raw bytes would parse as an empty object if they were read as JSON. Rows using "bytes"
  // expect the bytes-payload refusal, not "missing required key", which shows the readers check
  // the payload kind before its content.
  if (text == "bytes") return std::vector<uint8_t>{'{', '}'};
  return Json::parse(text);
}

// Keeps an absent token apart from an empty one: nullopt gives none, and an empty string gives ""
// with the quotes.
std::string token_text(const std::optional<std::string>& token) {
  return token ? "\"" + *token + "\"" : "none";
}

// Reads the argument `command` takes and renders what came out.
std::string read(const std::string& command, const Payload& payload) {
  namespace a = commands::args;
  // Each reader returns a result that holds either the value or its refusal text. On failure,
  // error() is returned unchanged, so the table compares the whole refusal text.
  if (command == "set_capture_allowed") {
    auto r = a::read_bool(command, "allowed", payload);
    return r ? (*r ? "true" : "false") : r.error();
  }
  // The session token is optional here: an object without it, a null token and a one-element array
  // all render as token=none.
  if (command == "enter_exam_mode") {
    auto r = a::read_enter_exam(command, "req", payload);
    // For example, {"req":["s1","t1"]} reads as id="s1" token="t1", and {"req":{"session_id":"  s1
    // "}} keeps its spaces, because ids are not trimmed.
    return r ? "id=\"" + r->session_id + "\" token=" + token_text(r->session_token) : r.error();
  }
  // The exit request carries only session_id. Extra object keys, including a session_token of any
  // type, are ignored, but an array with more than one element is refused.
  if (command == "exit_exam_mode") {
    auto r = a::read_exit_exam(command, "req", payload);
    return r ? "id=\"" + r->session_id + "\"" : r.error();
  }
  // Any command that is not one of the three above reaches the heartbeat reader. The command name
  // is passed on into its refusal text.
  auto r = a::read_arm_heartbeat(command, "req", payload);
  // The heartbeat token is a plain string rather than an optional, so a read value always renders
  // it in quotes.
  return r ? "id=\"" + r->session_id + "\" token=\"" + r->session_token + "\"" : r.error();
}

// Builds the full refusal text. For example, refused("req", "exit_exam_mode", "missing field
// `session_id`") gives "invalid args `req` for command `exit_exam_mode`: missing field
// `session_id`".
std::string refused(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}
// Binds the key and command of the boolean reader, so a row only needs to state the detail after
// the colon.
std::string allowed(const std::string& detail) {
  return refused("allowed", "set_capture_allowed", detail);
}
// The key and command of each request reader, bound the same way as for allowed().
std::string enter(const std::string& detail) { return refused("req", "enter_exam_mode", detail); }
std::string exit_(const std::string& detail) { return refused("req", "exit_exam_mode", detail); }
std::string arm(const std::string& detail) {
  return refused("req", "arm_native_heartbeat", detail);
}

// Command names for the table rows. Each one also selects the matching branch in read().
const char* const SC = "set_capture_allowed";
const char* const EN = "enter_exam_mode";
const char* const EX = "exit_exam_mode";
const char* const AR = "arm_native_heartbeat";

// The first row of each detail kind spells out the whole text, and later rows build it through the
// helpers. This way the helpers themselves are checked against a literal at least once. Rows with
// repeated keys show that the last value wins, whether that value is valid or refused.
const std::vector<Case> CASES = {
    // "allowed": a boolean; whole texts spelled out once for each detail kind.
    {SC, R"({"allowed":true})", "true"},
    {SC, R"({"allowed":false,"other":1})", "false"},
    {SC, R"({"allowed":1})",
     "invalid args `allowed` for command `set_capture_allowed`: invalid type: integer `1`, "
     "expected a boolean"},
    {SC, R"({})",
     "invalid args `allowed` for command `set_capture_allowed`: command set_capture_allowed "
     "missing required key allowed"},
    {SC, "bytes",
     "invalid args `allowed` for command `set_capture_allowed`: command set_capture_allowed "
     "expected a value for key allowed but the IPC call used a bytes payload"},
    {SC, R"({"allowed":"yes"})", allowed(R"(invalid type: string "yes", expected a boolean)")},
    {SC, R"({"allowed":null})", allowed("invalid type: null, expected a boolean")},
    {SC, R"({"allowed":-5})", allowed("invalid type: integer `-5`, expected a boolean")},
    {SC, R"({"allowed":1.5})", allowed("invalid type: floating point `1.5`, expected a boolean")},
    {SC, R"({"allowed":[true]})", allowed("invalid type: sequence, expected a boolean")},
    {SC, R"({"allowed":{"allowed":true}})", allowed("invalid type: map, expected a boolean")},
    {SC, R"({"Allowed":true})",
     allowed("command set_capture_allowed missing required key allowed")},
    {SC, R"([true])", allowed("command set_capture_allowed missing required key allowed")},
    {SC, R"(null)", allowed("command set_capture_allowed missing required key allowed")},
    {SC, R"(true)", allowed("command set_capture_allowed missing required key allowed")},
    // The JSON reader keeps the last value of a repeated key.
    {SC, R"({"allowed":1,"allowed":false})", "false"},
    {SC, R"({"allowed":false,"allowed":"x"})",
     allowed(R"(invalid type: string "x", expected a boolean)")},

    // EnterExamRequest: object form.
    {EN, R"({"req":{"session_id":"s1"}})", R"(id="s1" token=none)"},
    {EN, R"({"req":{"session_id":"s1","session_token":null}})", R"(id="s1" token=none)"},
    {EN, R"({"req":{"session_id":"s1","session_token":"t1"},"x":0})", R"(id="s1" token="t1")"},
    {EN, R"({"req":{"session_id":"  s1 ","session_token":" T "}})", R"(id="  s1 " token=" T ")"},
    {EN, R"({"req":{"session_id":"","SESSION_TOKEN":5,"a":[],"z":{}}})", R"(id="" token=none)"},
    {EN, R"({"req":{"session_id":"s1","session_token":7}})",
     "invalid args `req` for command `enter_exam_mode`: invalid type: integer `7`, expected a "
     "string"},
    {EN, R"({"req":{}})", enter("missing field `session_id`")},
    {EN, R"({"req":{"session_token":"t"}})", enter("missing field `session_id`")},
    {EN, R"({"req":{"session_token":5}})", enter("invalid type: integer `5`, expected a string")},
    {EN, R"({"req":{"session_id":5,"session_token":6}})",
     enter("invalid type: integer `5`, expected a string")},
    {EN, R"({"req":{"session_id":"s","session_token":{}}})",
     enter("invalid type: map, expected a string")},
    {EN, R"({"req":null})", enter("invalid type: null, expected struct EnterExamRequest")},
    {EN, R"({"req":3})", enter("invalid type: integer `3`, expected struct EnterExamRequest")},
    {EN, R"({"req":"s1"})",
     enter(R"(invalid type: string "s1", expected struct EnterExamRequest)")},
    {EN, R"({"req":true})",
     enter("invalid type: boolean `true`, expected struct EnterExamRequest")},
    {EN, R"({"req":2.5e-3})",
     enter("invalid type: floating point `0.0025`, expected struct EnterExamRequest")},
    {EN, R"({})", enter("command enter_exam_mode missing required key req")},
    {EN, "bytes",
     enter("command enter_exam_mode expected a value for key req but the IPC call used a bytes "
           "payload")},
    // EnterExamRequest: array form.
    {EN, R"({"req":["s1"]})", R"(id="s1" token=none)"},
    {EN, R"({"req":["s1","t1"]})", R"(id="s1" token="t1")"},
    {EN, R"({"req":["s1",null]})", R"(id="s1" token=none)"},
    {EN, R"({"req":[]})",
     "invalid args `req` for command `enter_exam_mode`: invalid length 0, expected struct "
     "EnterExamRequest with 2 elements"},
    {EN, R"({"req":["a","b","c"]})", enter("invalid length 3, expected fewer elements in array")},
    {EN, R"({"req":[null]})", enter("invalid type: null, expected a string")},
    {EN, R"({"req":[1,"b","c"]})", enter("invalid type: integer `1`, expected a string")},
    {EN, R"({"req":["a",2,"c"]})", enter("invalid type: integer `2`, expected a string")},
    {EN, R"({"req":["a",null,"c","d"]})",
     enter("invalid length 4, expected fewer elements in array")},

    // ExitExamRequest.
    {EX, R"({"req":{"session_id":"s1","extra":[1,2]}})", R"(id="s1")"},
    {EX, R"({"req":{"session_id":"s1","session_token":5}})", R"(id="s1")"},
    {EX, R"({"req":{"session_id":5}})", exit_("invalid type: integer `5`, expected a string")},
    {EX, R"({"req":{}})",
     "invalid args `req` for command `exit_exam_mode`: missing field `session_id`"},
    {EX, R"({"req":{"session_token":"t"}})", exit_("missing field `session_id`")},
    {EX, R"({"req":["s1"]})", R"(id="s1")"},
    {EX, R"({"req":[]})",
     exit_("invalid length 0, expected struct ExitExamRequest with 1 element")},
    {EX, R"({"req":["s1",5]})", exit_("invalid length 2, expected fewer elements in array")},
    {EX, R"({"req":["a","b","c"]})", exit_("invalid length 3, expected fewer elements in array")},
    {EX, R"({"req":[false,"b"]})", exit_("invalid type: boolean `false`, expected a string")},
    {EX, R"({"req":1.0})",
     exit_("invalid type: floating point `1.0`, expected struct ExitExamRequest")},
    {EX, R"({"req":null,"session_id":"s1"})",
     exit_("invalid type: null, expected struct ExitExamRequest")},
    {EX, R"({"REQ":{"session_id":"s1"}})",
     exit_("command exit_exam_mode missing required key req")},

    // ArmHeartbeatRequest: both fields required, null refused.
    {AR, R"({"req":{"session_id":"s1","session_token":"t1"}})", R"(id="s1" token="t1")"},
    {AR, R"({"req":{"session_id":"s1","session_token":null}})",
     "invalid args `req` for command `arm_native_heartbeat`: invalid type: null, expected a "
     "string"},
    {AR, R"({"req":{"session_id":"s1"}})",
     "invalid args `req` for command `arm_native_heartbeat`: missing field `session_token`"},
    {AR, R"({"req":{}})", arm("missing field `session_id`")},
    {AR, R"({"req":{"session_token":"t"}})", arm("missing field `session_id`")},
    {AR, R"({"req":{"session_token":null}})", arm("invalid type: null, expected a string")},
    {AR, R"({"req":{"session_id":null,"session_token":5}})",
     arm("invalid type: null, expected a string")},
    {AR, R"({"req":{"session_id":"s","session_token":"t","session_token":5}})",
     arm("invalid type: integer `5`, expected a string")},
    {AR, R"({"req":[]})",
     "invalid args `req` for command `arm_native_heartbeat`: invalid length 0, expected struct "
     "ArmHeartbeatRequest with 2 elements"},
    {AR, R"({"req":["s1"]})",
     arm("invalid length 1, expected struct ArmHeartbeatRequest with 2 elements")},
    {AR, R"({"req":["s1","t1"]})", R"(id="s1" token="t1")"},
    {AR, R"({"req":["s1",null]})", arm("invalid type: null, expected a string")},
    {AR, R"({"req":[5]})", arm("invalid type: integer `5`, expected a string")},
    {AR, R"({"req":["a","b","c"]})", arm("invalid length 3, expected fewer elements in array")},
    {AR, R"({"req":false})",
     arm("invalid type: boolean `false`, expected struct ArmHeartbeatRequest")},
    {AR, R"({"req":"x"})", arm(R"(invalid type: string "x", expected struct ArmHeartbeatRequest)")},
    {AR, "bytes",
     arm("command arm_native_heartbeat expected a value for key req but the IPC call used a "
         "bytes payload")},
};

// EXPECT_EQ rather than ASSERT_EQ lets every row run after a failure. The trace names the command
// and payload of the failing row.
TEST(ArgumentReader, ReadsOrRefusesEachCase) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.command + " " + c.payload);
    EXPECT_EQ(read(c.command, payload_of(c.payload)), c.expected);
  }
}

// A JSON value paired with the text describe() should give for it. Refusal details use this text
// after "invalid type:".
struct Found {
  Json value;
  std::string expected;
};

// Covers each JSON kind. Integers are checked at the signed 64-bit minimum and the unsigned 64-bit
// maximum. Floats keep a decimal point (100e-2 gives 1.0), large exponents show a sign (1e300
// gives 1e+300), and infinity gives inf. Strings are quoted, with only the quote, the backslash
// and control characters escaped.
TEST(ArgumentReader, DescribesTheValueMet) {
  // Most values are parsed from text. The invalid UTF-8 string and the infinity are built in
  // memory, because JSON text cannot carry them.
  const std::vector<Found> cases = {
      {Json::parse("null"), "null"},
      {Json::parse("false"), "boolean `false`"},
      {Json::parse("0"), "integer `0`"},
      {Json::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
      {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Json::parse("-1.5"), "floating point `-1.5`"},
      {Json::parse("1e300"), "floating point `1e+300`"},
      {Json::parse("100e-2"), "floating point `1.0`"},
      {Json::parse("[]"), "sequence"},
      {Json::parse("{}"), "map"},
      {Json::parse(R"("")"), R"(string "")"},
      {Json::parse(R"("é ü 漢")"), R"(string "é ü 漢")"},
      // Quote, backslash and control characters (C0, DEL, C1) are escaped; nothing else.
      {Json::parse(R"("a\"b\\c/d'e")"), R"(string "a\"b\\c/d'e")"},
      {Json::parse(R"("\n\r\t\u0000\u0001\u001f\u007f\u0085\u009f\u00a0")"),
       "string \"\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\\u{9f}\xC2\xA0\""},
      {Json::parse(R"("</script>\");alert(1);//")"), R"(string "</script>\");alert(1);//")"},
      // Built in memory rather than parsed: bytes that are not UTF-8 come out as U+FFFD.
      {Json(std::string("a\xFF"
                        "b\xC3")),
       "string \"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {Json(std::numeric_limits<double>::infinity()), "floating point `inf`"},
  };
  // Each value is described on its own, so one wrong rendering does not hide the others.
  for (const auto& c : cases) {
    // The replace handler is needed because dump's default strict mode throws on the invalid UTF-8
    // string. That throw would abort the test before its comparison ran.
    SCOPED_TRACE(c.value.dump(-1, ' ', false, Json::error_handler_t::replace));
    // Compares the whole described text, including the kind word, the backticks around numbers and
    // the quotes around strings.
    EXPECT_EQ(commands::args::describe(c.value), c.expected);
  }
}

}  // namespace
