// Fuzz target of the command-argument reader. The input is the payload: JSON text when it
// parses, raw bytes otherwise; it is read as it is and as the value of each argument key. The
// reader must not crash or hang, and each refusal is the argument text for its key and command,
// in valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"

namespace {

using commands::args::Json;
using commands::args::Payload;

void require(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

template <class R>
void check(const R& result, std::string_view command, std::string_view key) {
  if (result) return;
  const std::string& text = result.error();
  require(text.starts_with("invalid args `"), "refusal without the argument text", text);
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  require(text.starts_with(prefix) && text.size() > prefix.size(), "wrong key or command", text);
  try {
    (void)Json(text).dump();  // the bridge sends it as a JSON string
  } catch (const Json::exception&) {
    require(false, "refusal is not valid UTF-8", text);
  }
}

void read_all(const Payload& payload) {
  namespace a = commands::args;
  check(a::read_bool("set_capture_allowed", "allowed", payload), "set_capture_allowed", "allowed");
  check(a::read_enter_exam("enter_exam_mode", "req", payload), "enter_exam_mode", "req");
  check(a::read_exit_exam("exit_exam_mode", "req", payload), "exit_exam_mode", "req");
  check(a::read_arm_heartbeat("arm_native_heartbeat", "req", payload), "arm_native_heartbeat",
        "req");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    read_all(Payload(std::vector<uint8_t>(data, data + size)));
    return 0;
  }
  (void)commands::args::describe(parsed);
  read_all(Payload(parsed));
  read_all(Payload(Json{{"req", parsed}, {"allowed", parsed}}));
  return 0;
}
