// Fuzz target of the update check's answer parser. The input is the answer body. The parser must
// not crash or hang; what it accepts is JSON that the document parser reads to the same two
// values, and every array or object it reads that way without a duplicate key it accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lockdown/updater/answer.h"

namespace {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;

void require(bool ok, const char* what, std::string_view body) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

// A member as the document parser sees it: a string, null (absent), or another type.
std::optional<Opt> member(const Json& value) {
  if (value.is_string()) return Opt(value.get<std::string>());
  if (value.is_null()) return Opt();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto answer = lockdown::updater::parse_answer(body);
  const bool clean = body.find('\0') == std::string_view::npos && !body.starts_with("\xEF\xBB\xBF");
  Json doc = clean ? Json::parse(body, nullptr, false) : Json(Json::value_t::discarded);

  if (answer) {
    require(!doc.is_discarded(), "accepted what is not JSON", body);
    if (doc.is_object()) {
      auto latest = doc.contains("latest") ? member(doc["latest"]) : std::optional<Opt>(Opt());
      auto min = doc.contains("minSupported") ? member(doc["minSupported"])
                                              : std::optional<Opt>(Opt());
      require(latest && min, "accepted a member of the wrong type", body);
      require(answer->latest == *latest && answer->min_supported == *min, "object misread", body);
    } else {
      require(doc.is_array() && !doc.empty() && doc.size() <= 2, "accepted another value", body);
      auto latest = member(doc[0]);
      auto min = doc.size() == 2 ? member(doc[1]) : std::optional<Opt>(Opt());
      require(latest && min, "accepted an element of the wrong type", body);
      require(answer->latest == *latest && answer->min_supported == *min, "array misread", body);
    }
    return 0;
  }
  require(!answer.error().empty(), "refusal without a text", body);
  // An array of one or two strings or nulls has no key to repeat: it must be accepted.
  if (!doc.is_discarded() && doc.is_array() && !doc.empty() && doc.size() <= 2) {
    bool plain = true;
    for (const auto& e : doc) plain = plain && member(e).has_value();
    require(!plain, "refused a plain array answer", body);
  }
  return 0;
}
