/*
 * Parses the version server's answer with nlohmann's SAX interface, orders version texts and
 * formats HTTP status lines. AnswerReader tracks nesting depth: events at depth 0 or 1 are judged,
 * deeper ones only move the depth, so nested values of ignored keys are passed over without
 * building a document. parse_answer rejects a byte-order mark and NUL bytes first, runs the
 * parser, and reports the reader's first recorded error ahead of the parser's own verdict.
 * is_outdated compares the current version against minSupported, or latest when there is none,
 * through compare_semver.
 */
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "lockdown/updater/answer.h"

namespace lockdown::updater {
namespace {

using Json = nlohmann::json;

// Reads the answer as SAX events: the top-level value and its direct members are judged, the
// values of other keys are passed over whatever they hold. Nothing recurses.
class AnswerReader {
 public:
  // The first failure reason; fail and parse_error never overwrite it, so the message names the
  // earliest problem.
  std::optional<std::string> error;
  LatestVersionResponse answer;
  // Set when the top-level value is an array; members are then assigned by position instead of by
  // key.
  bool array_form = false;
  size_t elements = 0;

  // Only string events carry text and only null sets is_null; every other scalar type arrives as
  // neither, which scalar rejects when it is the value of latest or minSupported.
  bool null() { return scalar(std::nullopt, true); }
  bool boolean(bool) { return scalar(std::nullopt, false); }
  bool number_integer(Json::number_integer_t) { return scalar(std::nullopt, false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(std::nullopt, false); }
  bool number_float(Json::number_float_t, const std::string&) {
    return scalar(std::nullopt, false);
  }
  bool string(std::string& value) { return scalar(value, false); }
  bool binary(Json::binary_t&) { return scalar(std::nullopt, false); }

  bool start_object(size_t) { return open(); }
  bool start_array(size_t) {
    // Only the outermost array switches to positional form; arrays nested in members leave
    // array_form as it is.
    if (depth_ == 0) array_form = true;
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() {
    // Depth is still 1 here when the top-level array closes, because close lowers it afterwards;
    // so `[]` fails while an empty nested array is accepted.
    if (depth_ == 1 && array_form && elements == 0) return fail("an empty array is no answer");
    return close();
  }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    // Every top-level key counts, ignored ones too, so `{"x":1,"x":2}` fails as a duplicate; keys
    // of nested objects are never recorded.
    if (!keys_.insert(name).second) return fail("duplicate key `" + name + "`");
    // current_ keeps this target until the next key, so the following value lands in latest, in
    // min_supported, or is skipped when current_ is null.
    current_ = name == "latest"         ? &answer.latest
               : name == "minSupported" ? &answer.min_supported
                                        : nullptr;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error) error = e.what();
    return false;
  }

 private:
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // A member of the top-level value: an element of the array form, or the value of a key.
  std::optional<std::optional<std::string>*> member_slot() {
    // The outer optional is empty only for a third array element; a null pointer inside it means
    // the member is skipped.
    if (!array_form) return current_;
    // Counting happens for every member, scalar or container, so `["1", "2", {}]` fails on its
    // third element.
    ++elements;
    if (elements == 1) return &answer.latest;
    if (elements == 2) return &answer.min_supported;
    return std::nullopt;
  }

  std::string member_name() const {
    if (array_form) return elements == 1 ? "element 1 (latest)" : "element 2 (minSupported)";
    return current_ == &answer.latest ? "`latest`" : "`minSupported`";
  }

  // Depth 0 means a bare scalar answer such as `"1.2"`; depth above 1 means a value nested inside
  // a skipped member.
  bool scalar(std::optional<std::string> text, bool is_null) {
    if (depth_ == 0) return fail("the answer is neither an object nor an array");
    if (depth_ > 1) return true;
    auto slot = member_slot();
    if (!slot) return fail("an answer array has at most two elements");
    if (*slot == nullptr) return true;  // another key: skipped
    // A string replaces the slot and null clears it, so `[null, "2.0"]` leaves latest empty; a
    // number or boolean fails, e.g. `{"latest": 3}` gives "`latest` must be a string or null".
    if (text) {
      **slot = std::move(*text);
    } else if (is_null) {
      (*slot)->reset();
    } else {
      return fail(member_name() + " must be a string or null");
    }
    return true;
  }

  bool open() {
    // A container opening as a direct member of the top level is allowed only under an ignored
    // key, because latest and minSupported must be scalars.
    if (depth_ == 1) {
      auto slot = member_slot();
      if (!slot) return fail("an answer array has at most two elements");
      if (*slot != nullptr) return fail(member_name() + " must be a string or null");
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  std::set<std::string> keys_;
  std::optional<std::string>* current_ = nullptr;
};

// The reason phrases of the registered status codes.
constexpr std::pair<uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::optional<std::string_view> reason_phrase(uint16_t status) {
  for (const auto& [code, phrase] : kReasonPhrases)
    if (code == status) return phrase;
  return std::nullopt;
}

// Digits are read until the first non-digit, so "12rc3" gives 12 and "" or "rc" gives 0. The
// overflow test runs before multiplying, and a value that would pass 2^64 − 1 makes the whole
// piece 0.
uint64_t leading_number(std::string_view piece) {
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<LatestVersionResponse, std::string> parse_answer(std::string_view body) {
  // The reader would pass over a byte-order mark and stop at a NUL byte as at the end of its
  // input; neither is JSON anywhere in a text.
  if (body.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("a byte-order mark is not JSON white space"));
  if (body.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("a NUL byte is not JSON"));
  AnswerReader reader;
  // The strict flag makes text after the value an error, and the last flag set to false makes
  // comments a parse error.
  const bool ok = Json::sax_parse(body, &reader, Json::input_format_t::json, true, false);
  // The reader's error comes first: when the reader stops the parse, the parser itself only
  // returns false.
  if (!ok || reader.error)
    return std::unexpected(reader.error ? *reader.error : std::string("invalid JSON"));
  return reader.answer;
}

SemVer compare_semver::parse(std::string_view version) {
  uint64_t parts[3] = {0, 0, 0};
  // Each of the three passes takes the text up to the next dot; with fewer dots the rest stays 0,
  // and anything after the third piece is ignored. E.g. "1.10.2-beta.4" gives 1, 10, 2, and "2"
  // gives 2, 0, 0.
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = version.find('.');
    parts[i] = leading_number(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

std::strong_ordering compare_semver(std::string_view a, std::string_view b) {
  return compare_semver::parse(a) <=> compare_semver::parse(b);
}

bool is_outdated(std::string_view current, const std::optional<std::string>& latest,
                 const std::optional<std::string>& min_supported) {
  // When present, minSupported decides alone and latest is not looked at: current 1.4.0 with
  // latest 2.0.0 and minSupported 1.2.0 is not outdated.
  const std::optional<std::string>& target = min_supported ? min_supported : latest;
  if (!target) return false;
  return compare_semver(current, *target) == std::strong_ordering::less;
}

// E.g. 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(uint16_t status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase ? std::string(*phrase) : std::string("<unknown status code>"));
}

}  // namespace lockdown::updater
