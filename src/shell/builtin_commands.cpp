// The shell's own commands, "vx.{feature}.{command}", under the gate like every other call; with
// the external-URL opener's link script, which hands its links to vx.opener.open_url.
#include "shell/core.h"

#include <nlohmann/json.hpp>

#include "sys/text.h"

namespace shell {

// The link-handling script of the external-URL opener (opener.js, compiled in byte for byte),
// with the protocols of the opener's addresses as URL.protocol writes them ("http:").
const std::string& opener_script() {
  static const std::string script = [] {
    Json protocols = Json::array();
    for (std::string_view prefix : OPENER_URL_PREFIXES)
      protocols.push_back(prefix.substr(0, prefix.find(':') + 1));
    return sys::fill_placeholders(OPENER_SCRIPT, {{"__VX_OPENER_PROTOCOLS__", protocols.dump()}});
  }();
  return script;
}

namespace {

inline constexpr std::string_view kShellVersion = "0.1.0";

// Returns a copy of the value under `key`. It fails with "missing required key {key}" when the
// payload is raw bytes, is not an object, or lacks the key. A key whose value is JSON null still
// succeeds and yields null.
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

// A Status carries no value, so success resolves the call with JSON null.
void reply(const Responder& r, const Status& status) {
  if (status)
    r.resolve(nullptr);
  else
    r.reject(status.error());
}

// What a built-in command's body works with; the responder is settled once it returns.
struct BuiltinCall {
  Core& core;
  // These are references into the caller's frame, so a body must not keep a BuiltinCall past its
  // return.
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
  // The event is checked before the id, so a call that has both wrong is refused with the event's
  // reason.
  if (!event || !event->is_string())
    return c.r().reject(event ? "event must be a string" : event.error());
  // Negative ids are refused here because the id is read as uint64_t below. For example, 7 is
  // accepted and -1 is refused.
  if (!id || !id->is_number_integer() || id->get<int64_t>() < 0)
    return c.r().reject(id ? "id must be a whole number" : id.error());
  // operator[] creates an empty set for an event name not seen before, even on unlisten.
  // document_committed clears the whole map, so ids last only for the current document.
  auto& ids = c.window->listeners[event->get<std::string>()];
  if (listen) {
    ids.insert(id->get<uint64_t>());
    // Listening twice with the same id leaves the set unchanged and still resolves with that id.
    c.r().resolve(*id);
  } else {
    // Removing an id that is not there is not an error, and the call still resolves with null.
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
  // A missing "payload" is sent as null, and a present one is passed on as it is.
  if (auto p = arg(c.page.payload, "payload")) payload = *p;
  AppHandle app = c.core.handle();
  // "target" is never read on this path.
  if (!to_target) return reply(c.r(), app.emit(event->get<std::string>(), payload));
  auto target = arg(c.page.payload, "target");
  if (!target || !target->is_string()) return c.r().reject("target must be a string");
  reply(c.r(), app.emit_to(target->get<std::string>(), event->get<std::string>(), payload));
}

template <std::string AppInfo::*field>
void app_info(const BuiltinCall& c) {
  // One body serves each AppInfo string field, chosen by the member pointer. It resolves with the
  // field's value at the time of the call.
  c.r().resolve(c.core.info.*field);
}

void shell_version(const BuiltinCall& c) { c.r().resolve(kShellVersion); }
void window_label(const BuiltinCall& c) { c.r().resolve(c.window->label); }

template <auto query>
void window_query(const BuiltinCall& c) {
  Window w(c.window);
  // Whether the query returns Result<T> or Status picks the matching reply overload.
  reply(c.r(), (w.*query)());
}

void inner_size(const BuiltinCall& c) {
  auto size = Window(c.window).inner_size();
  if (!size) return c.r().reject(size.error());
  // A size of (800, 600) resolves as {"width":800,"height":600}.
  c.r().resolve(Json{{"width", size->first}, {"height", size->second}});
}

void available_monitors(const BuiltinCall& c) {
  // The screens are read anew on each call. An empty list resolves as [].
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
  // Only a JSON boolean is taken, so 1 or "true" is refused.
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
  // An unset opener_allows refuses every URL, the same as one that returns false. Only an allowed
  // URL reaches open_external, which also goes through the opener's gate.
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
  // The list is built once, in table order. Its views point at string literals, so they stay
  // valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Builtin& b : BUILTINS) out.push_back(b.name);
    return out;
  }();
  return names;
}

// ---- The shell's own commands -------------------------------------------------------------

bool Core::builtin(const std::shared_ptr<WindowState>& window, const PageCall& call) {
  VX_ASSERT_UI_THREAD(*this);
  // The scan compares exact names, and the first match runs. A false return means the command is
  // not a built-in, and the caller must handle it.
  for (const Builtin& b : BUILTINS) {
    if (call.command != b.name) continue;
    b.run(BuiltinCall{*this, window, call});
    return true;
  }
  return false;
}

}  // namespace shell
