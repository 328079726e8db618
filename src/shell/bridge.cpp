// The page side of the bridge and the shell's own commands.
#include "shell/core.h"

namespace shell {

// window.__VX_IPC__: invoke(command, args) -> Promise, listen(event, handler) -> Promise<unlisten>.
// Replies and events arrive as JSON text that the page parses (__settle, __emit).
const std::string& bridge_script() {
  static const std::string script = R"JS(
(function () {
  if (window.__VX_IPC__) return;
  var handlerObj = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vxipc;
  var next = 1;
  var pending = new Map();
  var handlers = new Map();
  function transport(text) {
    if (!handlerObj) throw new Error('native bridge unavailable');
    handlerObj.postMessage(text);
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      var raw = false;
      var payload = args === undefined ? {} : args;
      if (payload instanceof ArrayBuffer) { payload = Array.from(new Uint8Array(payload)); raw = true; }
      else if (ArrayBuffer.isView(payload)) {
        payload = Array.from(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
        raw = true;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        transport(JSON.stringify({ id: id, cmd: String(command), raw: raw, args: payload }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
      }
    });
  }
  function settle(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) {
      var value;
      try { value = JSON.parse(text); } catch (e) { p.reject('invalid reply: ' + e); return; }
      p.resolve(value);
    } else {
      p.reject(text);
    }
  }
  function emit(text) {
    var m = JSON.parse(text);
    m.ids.forEach(function (id) {
      var h = handlers.get(id);
      if (!h || h.event !== m.event) return;
      try { h.fn({ event: m.event, payload: m.payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, fn) {
    var id = next++;
    handlers.set(id, { event: String(event), fn: fn });
    return invoke('vx.event.listen', { event: String(event), handler: id }).then(function () {
      return function () {
        handlers.delete(id);
        return invoke('vx.event.unlisten', { event: String(event), eventId: id });
      };
    }, function (e) { handlers.delete(id); throw e; });
  }
  Object.defineProperty(window, '__VX_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __settle: settle, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return script;
}

// A primary-button click on a link whose target is "_blank" (or with Control or Shift held),
// not already cancelled by the page and without Command or Option, goes to the system's
// default handler when the address is http, https, mailto or tel.
const std::string& opener_script() {
  static const std::string script = R"JS(
(function () {
  if (window.__VX_OPENER_INSTALLED__) return;
  Object.defineProperty(window, '__VX_OPENER_INSTALLED__', { value: true });
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target;
    while (el && !(el.tagName && el.tagName.toUpperCase() === 'A' && el.href)) el = el.parentNode;
    if (!el) return;
    if (!(el.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(el.href, window.location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__VX_IPC__.invoke('vx.opener.open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
  return script;
}

const std::vector<std::string_view>& builtin_commands() {
  static const std::vector<std::string_view> names = {
      "vx.event.listen",
      "vx.event.unlisten",
      "vx.event.emit",
      "vx.event.emit_to",
      "vx.app.name",
      "vx.app.version",
      "vx.app.identifier",
      "vx.app.shell_version",
      "vx.window.label",
      "vx.window.title",
      "vx.window.is_fullscreen",
      "vx.window.is_decorated",
      "vx.window.is_resizable",
      "vx.window.is_always_on_top",
      "vx.window.is_focused",
      "vx.window.is_maximized",
      "vx.window.is_visible",
      "vx.window.inner_size",
      "vx.window.available_monitors",
      "vx.window.set_fullscreen",
      "vx.window.set_always_on_top",
      "vx.window.toggle_maximize",
      "vx.opener.open_url",
  };
  return names;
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

}  // namespace

bool Core::builtin(const std::shared_ptr<WindowState>& window, const PageCall& call) {
  const std::string& c = call.command;
  const Responder& r = call.responder;
  AppHandle app = handle();
  Window w(window);

  if (c == CMD_EVENT_LISTEN || c == CMD_EVENT_UNLISTEN) {
    auto event = arg(call.payload, "event");
    auto id = arg(call.payload, c == CMD_EVENT_LISTEN ? "handler" : "eventId");
    if (!event || !event->is_string())
      return r.reject(event ? "event must be a string" : event.error()), true;
    if (!id || !id->is_number_integer() || id->get<int64_t>() < 0)
      return r.reject(id ? "id must be a whole number" : id.error()), true;
    auto& ids = window->listeners[event->get<std::string>()];
    if (c == CMD_EVENT_LISTEN) {
      ids.insert(id->get<uint64_t>());
      r.resolve(*id);
    } else {
      ids.erase(id->get<uint64_t>());
      r.resolve(nullptr);
    }
    return true;
  }
  if (c == CMD_EVENT_EMIT || c == CMD_EVENT_EMIT_TO) {
    auto event = arg(call.payload, "event");
    if (!event || !event->is_string()) return r.reject("event must be a string"), true;
    Json payload = nullptr;
    if (auto p = arg(call.payload, "payload")) payload = *p;
    if (c == CMD_EVENT_EMIT) {
      reply(r, app.emit(event->get<std::string>(), payload));
    } else {
      auto target = arg(call.payload, "target");
      if (!target || !target->is_string()) return r.reject("target must be a string"), true;
      reply(r, app.emit_to(target->get<std::string>(), event->get<std::string>(), payload));
    }
    return true;
  }
  if (c == "vx.app.name") return r.resolve(info.name), true;
  if (c == "vx.app.version") return r.resolve(info.version), true;
  if (c == "vx.app.identifier") return r.resolve(info.identifier), true;
  if (c == "vx.app.shell_version") return r.resolve(kShellVersion), true;

  if (c == "vx.window.label") return r.resolve(window->label), true;
  if (c == "vx.window.title") return reply(r, w.title()), true;
  if (c == "vx.window.is_fullscreen") return reply(r, w.is_fullscreen()), true;
  if (c == "vx.window.is_decorated") return reply(r, w.is_decorated()), true;
  if (c == "vx.window.is_resizable") return reply(r, w.is_resizable()), true;
  if (c == "vx.window.is_always_on_top") return reply(r, w.is_always_on_top()), true;
  if (c == "vx.window.is_focused") return reply(r, w.is_focused()), true;
  if (c == "vx.window.is_maximized") return reply(r, w.is_maximized()), true;
  if (c == "vx.window.is_visible") return reply(r, w.is_visible()), true;
  if (c == "vx.window.inner_size") {
    auto size = w.inner_size();
    if (!size) return r.reject(size.error()), true;
    return r.resolve(Json{{"width", size->first}, {"height", size->second}}), true;
  }
  if (c == "vx.window.available_monitors") {
    auto list = platform::screens();
    if (!list) return r.reject(list.error()), true;
    Json out = Json::array();
    for (const auto& s : *list)
      out.push_back({{"name", s.name},
                     {"position", {{"x", s.x}, {"y", s.y}}},
                     {"size", {{"width", s.width}, {"height", s.height}}},
                     {"scaleFactor", s.scale}});
    return r.resolve(out), true;
  }
  if (c == "vx.window.set_fullscreen" || c == "vx.window.set_always_on_top") {
    auto value = arg(call.payload, "value");
    if (!value || !value->is_boolean()) return r.reject("value must be a boolean"), true;
    bool on = value->get<bool>();
    return reply(r,
                 c == "vx.window.set_fullscreen" ? w.set_fullscreen(on) : w.set_always_on_top(on)),
           true;
  }
  if (c == "vx.window.toggle_maximize") return reply(r, w.toggle_maximize()), true;

  if (c == CMD_OPENER_OPEN_URL) {
    auto url = arg(call.payload, "url");
    if (!url || !url->is_string()) return r.reject("url must be a string"), true;
    std::string target = url->get<std::string>();
    if (!permissions.opener_allows || !permissions.opener_allows(target))
      return r.reject("Not allowed to open url " + target), true;
    return reply(r, backend->open_external_impl(target)), true;
  }
  return false;
}

}  // namespace shell
