(function () {
  // The page's half of the bridge (bridge_messages.cpp: bridge_script). It runs in the page's world: the
  // functions that make and read its messages are taken here, before any page script runs.
  if (window.__VX_IPC__) return;
  var doc = document;
  var dispatch = doc.dispatchEvent.bind(doc), on = doc.addEventListener.bind(doc);
  var Custom = CustomEvent, stringify = JSON.stringify, parse = JSON.parse, toText = String;
  var subFrame = window.top !== window;
  var next = 1;
  var pending = new Map();
  var handlers = new Map();
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var name = String(command);
      if (subFrame) { reject('Command ' + name + ' not allowed from a sub-frame'); return; }
      var id = next++;
      var raw = false;
      var payload = args === undefined ? {} : args;
      if (payload instanceof ArrayBuffer) { payload = Array.from(new Uint8Array(payload)); raw = true; }
      else if (ArrayBuffer.isView(payload)) {
        payload = Array.from(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
        raw = true;
      }
      var text;
      try { text = stringify({ id: id, cmd: name, raw: raw, args: stringify(payload) }); }
      catch (e) { reject('invalid page call: ' + toText(e && e.message || e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      if (dispatch(new Custom('vx-ipc:call', { detail: text, cancelable: true }))) {
        pending.delete(id);
        reject('native bridge unavailable');
      }
    });
  }
  on('vx-ipc:reply', function (e) {
    var m;
    try { m = parse(e.detail); } catch (x) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) { p.reject(String(m.text)); return; }
    var value;
    try { value = parse(m.text); } catch (x) { p.reject('invalid reply: ' + x); return; }
    p.resolve(value);
  });
  on('vx-ipc:event', function (e) {
    var m;
    try { m = parse(e.detail); } catch (x) { return; }
    m.ids.forEach(function (id) {
      var h = handlers.get(id);
      if (!h || h.event !== m.event) return;
      try { h.fn({ event: m.event, payload: m.payload }); } catch (x) { console.error(x); }
    });
  });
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
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
})();
