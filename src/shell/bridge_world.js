(function () {
  // The bridge's own half (bridge_messages.cpp: bridge_world_script; its messages: backend.h).
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vxipc;
  if (!channel || window.__vxBridge) return;
  var post = channel.postMessage.bind(channel);
  var doc = document, parse = JSON.parse, stringify = JSON.stringify;
  var number = 0;  // this document's number; 0 until the native side has told it
  // Posts one message; resolves with [ok, text].
  function ask(message) {
    return new Promise(function (done) {
      function fail(prefix, e) { done([false, prefix + String(e && e.message || e)]); }
      var text;
      try { text = stringify(message); } catch (e) { fail('invalid page call: ', e); return; }
      try {
        post(text).then(function (reply) {
          var r;
          try { r = parse(reply); } catch (e) { fail('native bridge: ', e); return; }
          done([r[0] === true, String(r[1])]);
        }, function (e) { fail('native bridge: ', e); });
      } catch (e) { fail('native bridge: ', e); }
    });
  }
  var hello = ask({ hello: doc.URL }).then(function (r) {
    if (!r[0]) return;
    try { number = parse(r[1]); } catch (e) {}
  });
  function send(type, text) { doc.dispatchEvent(new CustomEvent(type, { detail: text })); }
  doc.addEventListener('vx-ipc:call', function (e) {
    var m;
    try { m = parse(e.detail); } catch (x) { return; }
    if (!m || !Number.isSafeInteger(m.id) || m.id < 1) return;
    e.preventDefault();
    var id = m.id;
    hello.then(function () {
      return ask({ doc: number, cmd: m.cmd, raw: m.raw, args: m.args });
    }).then(function (r) {
      send('vx-ipc:reply', stringify({ id: id, ok: r[0], text: r[1] }));
    });
  });
  Object.defineProperty(window, '__vxBridge', {
    value: Object.freeze({
      emit: function (n, text) {
        if (number !== 0 && n === number) send('vx-ipc:event', text);
      }
    })
  });
})();
