// The page bridge: its scripts, the reading of its messages, and the shell's own commands.
#include "shell/core.h"

#include <nlohmann/json.hpp>

namespace shell {

// The bridge's two scripts, compiled in byte for byte (cmake/EmbedScripts.cmake).
extern const std::string_view BRIDGE_PAGE_SCRIPT;   // bridge_page.js
extern const std::string_view BRIDGE_WORLD_SCRIPT;  // bridge_world.js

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

// A primary-button click on a link whose target is "_blank" (or with Control or Shift held),
// not already cancelled by the page and without Command or Option, goes to the system's
// default handler when the address has one of the opener's schemes.
const std::string& opener_script() {
  static const std::string script = [] {
    Json protocols = Json::array();  // "http:", as URL.protocol writes it
    for (std::string_view prefix : OPENER_URL_PREFIXES)
      protocols.push_back(prefix.substr(0, prefix.find(':') + 1));
    return R"JS(
(function () {
  if (window.__VX_OPENER_INSTALLED__) return;
  Object.defineProperty(window, '__VX_OPENER_INSTALLED__', { value: true });
  var protocols = )JS" +
           protocols.dump() + R"JS(;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target;
    while (el && !(el.tagName && el.tagName.toUpperCase() === 'A' && el.href)) el = el.parentNode;
    if (!el) return;
    if (!(el.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(el.href, window.location.href); } catch (err) { return; }
    if (protocols.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__VX_IPC__.invoke('vx.opener.open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
  }();
  return script;
}

namespace {

inline constexpr std::string_view kShellVersion = "0.1.0";

Result<Json> arg(const Payload& payload, const char* key) {
  const Json* obj = std::get_if<Json>(&payload);
  if (!obj || !obj->is_object() || !obj->contains(key))
    return std::unexpected(std::string("missing required key ") + key);
  return (*obj)[key];
}

template <class T>
void reply(const Responder& r, const Result<T>& value) {
  if (value)
    r.resolve(Json(*value));
  else
    r.reject(value.error());
}

void reply(const Responder& r, const Status& status) {
  if (status)
    r.resolve(nullptr);
  else
    r.reject(status.error());
}

// What a built-in command's body works with; the responder is settled once it returns.
struct BuiltinCall {
  Core& core;
  const std::shared_ptr<WindowState>& window;
  const PageCall& page;
  const Responder& r() const { return page.responder; }
};
using BuiltinBody = void (*)(const BuiltinCall& call);

// vx.event.listen / vx.event.unlisten: the listener id is under "handler" / "eventId".
template <bool listen>
void listener(const BuiltinCall& c) {
  auto event = arg(c.page.payload, "event");
  auto id = arg(c.page.payload, listen ? "handler" : "eventId");
  if (!event || !event->is_string())
    return c.r().reject(event ? "event must be a string" : event.error());
  if (!id || !id->is_number_integer() || id->get<int64_t>() < 0)
    return c.r().reject(id ? "id must be a whole number" : id.error());
  auto& ids = c.window->listeners[event->get<std::string>()];
  if (listen) {
    ids.insert(id->get<uint64_t>());
    c.r().resolve(*id);
  } else {
    ids.erase(id->get<uint64_t>());
    c.r().resolve(nullptr);
  }
}

// vx.event.emit / vx.event.emit_to: to every window, or to the one named by "target".
template <bool to_target>
void emitter(const BuiltinCall& c) {
  auto event = arg(c.page.payload, "event");
  if (!event || !event->is_string()) return c.r().reject("event must be a string");
  Json payload = nullptr;
  if (auto p = arg(c.page.payload, "payload")) payload = *p;
  AppHandle app = c.core.handle();
  if (!to_target) return reply(c.r(), app.emit(event->get<std::string>(), payload));
  auto target = arg(c.page.payload, "target");
  if (!target || !target->is_string()) return c.r().reject("target must be a string");
  reply(c.r(), app.emit_to(target->get<std::string>(), event->get<std::string>(), payload));
}

template <std::string AppInfo::*field>
void app_info(const BuiltinCall& c) {
  c.r().resolve(c.core.info.*field);
}

void shell_version(const BuiltinCall& c) { c.r().resolve(kShellVersion); }
void window_label(const BuiltinCall& c) { c.r().resolve(c.window->label); }

template <auto query>
void window_query(const BuiltinCall& c) {
  Window w(c.window);
  reply(c.r(), (w.*query)());
}

void inner_size(const BuiltinCall& c) {
  auto size = Window(c.window).inner_size();
  if (!size) return c.r().reject(size.error());
  c.r().resolve(Json{{"width", size->first}, {"height", size->second}});
}

void available_monitors(const BuiltinCall& c) {
  auto list = platform::screens();
  if (!list) return c.r().reject(list.error());
  Json out = Json::array();
  for (const auto& s : *list)
    out.push_back({{"name", s.name},
                   {"position", {{"x", s.x}, {"y", s.y}}},
                   {"size", {{"width", s.width}, {"height", s.height}}},
                   {"scaleFactor", s.scale}});
  c.r().resolve(out);
}

template <auto setter>
void window_toggle(const BuiltinCall& c) {
  auto value = arg(c.page.payload, "value");
  if (!value || !value->is_boolean()) return c.r().reject("value must be a boolean");
  Window w(c.window);
  reply(c.r(), (w.*setter)(value->get<bool>()));
}

void toggle_maximize(const BuiltinCall& c) { reply(c.r(), Window(c.window).toggle_maximize()); }

void open_url(const BuiltinCall& c) {
  auto url = arg(c.page.payload, "url");
  if (!url || !url->is_string()) return c.r().reject("url must be a string");
  std::string target = url->get<std::string>();
  const Permissions& permissions = c.core.permissions;
  if (!permissions.opener_allows || !permissions.opener_allows(target))
    return c.r().reject("Not allowed to open url " + target);
  reply(c.r(), c.core.open_external(target));
}

struct Builtin {
  std::string_view name;
  BuiltinBody run;
};

// The shell's own commands, "vx.{feature}.{command}"; the permission manifests come from here.
constexpr Builtin BUILTINS[] = {
    {"vx.event.listen", listener<true>},
    {"vx.event.unlisten", listener<false>},
    {"vx.event.emit", emitter<false>},
    {"vx.event.emit_to", emitter<true>},
    {"vx.app.name", app_info<&AppInfo::name>},
    {"vx.app.version", app_info<&AppInfo::version>},
    {"vx.app.identifier", app_info<&AppInfo::identifier>},
    {"vx.app.shell_version", shell_version},
    {"vx.window.label", window_label},
    {"vx.window.title", window_query<&Window::title>},
    {"vx.window.is_fullscreen", window_query<&Window::is_fullscreen>},
    {"vx.window.is_decorated", window_query<&Window::is_decorated>},
    {"vx.window.is_resizable", window_query<&Window::is_resizable>},
    {"vx.window.is_always_on_top", window_query<&Window::is_always_on_top>},
    {"vx.window.is_focused", window_query<&Window::is_focused>},
    {"vx.window.is_maximized", window_query<&Window::is_maximized>},
    {"vx.window.is_visible", window_query<&Window::is_visible>},
    {"vx.window.inner_size", inner_size},
    {"vx.window.available_monitors", available_monitors},
    {"vx.window.set_fullscreen", window_toggle<&Window::set_fullscreen>},
    {"vx.window.set_always_on_top", window_toggle<&Window::set_always_on_top>},
    {"vx.window.toggle_maximize", toggle_maximize},
    {"vx.opener.open_url", open_url},
};

}  // namespace

const std::vector<std::string_view>& builtin_commands() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Builtin& b : BUILTINS) out.push_back(b.name);
    return out;
  }();
  return names;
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
  window->document_url = std::move(url);
  window->listeners.clear();
}

// ---- The shell's own commands -------------------------------------------------------------

bool Core::builtin(const std::shared_ptr<WindowState>& window, const PageCall& call) {
  VX_ASSERT_UI_THREAD(*this);
  for (const Builtin& b : BUILTINS) {
    if (call.command != b.name) continue;
    b.run(BuiltinCall{*this, window, call});
    return true;
  }
  return false;
}

}  // namespace shell
