// The page bridge: its two scripts and the reading of its messages, with the core's entry points
// for them (a message of the bridge's own half, a committed document).
#include "shell/core.h"

#include <nlohmann/json.hpp>

namespace shell {

// window.__VX_IPC__: invoke(command, args) -> Promise, listen(event, handler) -> Promise<unlisten>.
// Calls go to the bridge's own half as "vx-ipc:call" events on the document, which it takes by
// cancelling them; replies and events come back as "vx-ipc:reply" and "vx-ipc:event". Every
// detail is JSON text that the receiver parses. Sub-frames have no native half: their calls are
// refused here, at once.
const std::string& bridge_script() {
  static const std::string script(BRIDGE_PAGE_SCRIPT);
  return script;
}

// The bridge's own half (backend.h). It forwards the page's calls without looking into their
// arguments, which stay JSON text for the native side to read with its bounds.
const std::string& bridge_world_script() {
  static const std::string script(BRIDGE_WORLD_SCRIPT);
  return script;
}

// ---- Page messages ------------------------------------------------------------------------

namespace {

// Builds the value as the JSON library's own reader does, and stops at the first array or
// object nested deeper than kMaxPageDepth.
class BoundedReader {
 public:
  explicit BoundedReader(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ...": the text after the tag.
    std::string_view what = e.what();
    if (auto at = what.find("] "); what.starts_with("[") && at != std::string_view::npos)
      what.remove_prefix(at + 2);
    error_ = what;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxPageDepth) return true;
    error_ = "nested deeper than " + std::to_string(kMaxPageDepth) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

Result<BridgeMessage> invalid_call(std::string_view reason) {
  return std::unexpected("invalid page call: " + std::string(reason));
}

}  // namespace

Result<Json> read_page_json(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes)
    return std::unexpected("larger than " + std::to_string(kMaxPageMessageBytes) + " bytes");
  Json value;
  BoundedReader reader(value);
  if (!Json::sax_parse(text, &reader)) {
    if (reader.error().empty()) return std::unexpected(std::string("not JSON"));
    return std::unexpected(reader.error());
  }
  return value;
}

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  auto message = read_page_json(text);
  if (!message) return invalid_call(message.error());
  if (!message->is_object()) return invalid_call("not an object");
  const auto end = message->end();
  if (auto hello = message->find("hello"); hello != end) {
    if (!hello->is_string()) return invalid_call("`hello` must be a string");
    return BridgeHello{hello->get<std::string>()};
  }
  auto doc = message->find("doc");
  if (doc == end || !doc->is_number_unsigned()) return invalid_call("`doc` must be a whole number");
  auto cmd = message->find("cmd");
  if (cmd == end || !cmd->is_string()) return invalid_call("`cmd` must be a string");
  auto raw = message->find("raw");
  if (raw != end && !raw->is_boolean()) return invalid_call("`raw` must be a boolean");
  Json args = Json::object();
  if (auto text_args = message->find("args"); text_args != end) {
    if (!text_args->is_string()) return invalid_call("`args` must be JSON text");
    auto value = read_page_json(text_args->get_ref<const std::string&>());
    if (!value) return invalid_call(value.error());
    args = std::move(*value);
  }
  BridgeCall call{doc->get<uint64_t>(), cmd->get<std::string>(), Json::object()};
  if (raw == end || !raw->get<bool>()) {
    call.payload = std::move(args);
    return call;
  }
  std::vector<uint8_t> bytes;
  bool valid = args.is_array();
  if (valid) {
    bytes.reserve(args.size());
    for (const auto& b : args) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
        valid = false;
        break;
      }
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
  }
  if (!valid) return invalid_call("raw `args` must be an array of bytes");
  call.payload = std::move(bytes);
  return call;
}

void Core::page_message(const std::shared_ptr<WindowState>& window, std::string_view text,
                        Responder reply) {
  VX_ASSERT_UI_THREAD(*this);
  auto message = read_bridge_message(text);
  if (!message) return reply.reject(message.error());
  if (const auto* hello = std::get_if<BridgeHello>(&*message)) {
    // A document asks for its number at its start. An address other than the one the window's
    // current document was committed at is that of a document the window has left since.
    if (window->document == 0 || hello->url != window->document_url)
      return reply.reject("the calling document is no longer current");
    return reply.resolve(window->document);
  }
  auto& call = std::get<BridgeCall>(*message);
  dispatch(window, PageCall{std::move(call.command), std::move(call.payload), call.document,
                            std::move(reply)});
}

void Core::document_committed(const std::shared_ptr<WindowState>& window, std::string url) {
  VX_ASSERT_UI_THREAD(*this);
  ++window->document;
  // A page is there again: a reload that was waiting for its time is not needed any more.
  if (!url.empty()) window->reloads.committed();
  window->document_url = std::move(url);
  window->listeners.clear();
}

}  // namespace shell
