"""The page bridge of the real web view: calls, results, rejections, events, sub-frames."""

import json
import os
import time
import unittest

import harness

# Texts that would break out of a script built by concatenation.
HOSTILE = [
    '</script><script>window.__vxPwned = 1</script>',
    '");window.__vxPwned=1;//',
    "');window.__vxPwned=1;//",
    "\\\"\\\\ \u2028\u2029 é ✓ \x00 end",
]


# Arguments that JSON.stringify cannot serialise, as page expressions.
UNSERIALISABLE = [
    ("BigInt", "{ count: 1n }"),
    ("cyclic", "(() => { const o = { list: [] }; o.list.push(o); return o; })()"),
    ("too deep", "(() => { let v = []; for (let i = 0; i < 1e6; ++i) v = [v]; return { v }; })()"),
]


def refusal(name):
    """The texts a page call of an unknown command may be refused with."""
    return ["Command %s not allowed by ACL" % name, "Command %s not found" % name]


FRAME_PAGE = b"""<!doctype html><meta charset="utf-8">
<a id="link" target="_blank" href="https://help.example/from-frame">help</a><script>
window.outcome = 'pending';
window.__VX_IPC__.invoke('vx.app.version').then(
  function (v) { window.outcome = 'resolved:' + v; },
  function (e) { window.outcome = 'rejected:' + e; });
window.listened = 'pending';
window.__VX_IPC__.listen('vx-test://frame', function () {}).then(
  function () { window.listened = 'resolved'; },
  function (e) { window.listened = 'rejected:' + e; });
</script>"""

# Sends one call through the bridge's page-side transport as a page's own script could, with
# arguments as raw JSON text; resolves with "ok: {result JSON}" or "error: {text}".
RAW_CALL = """
function rawCall(cmd, argsText) {
  return new Promise(function (resolve) {
    var id = 1e9 + Math.floor(Math.random() * 1e6);
    document.addEventListener('vx-ipc:reply', function reply(e) {
      var m = JSON.parse(e.detail);
      if (m.id !== id) return;
      document.removeEventListener('vx-ipc:reply', reply);
      resolve((m.ok ? 'ok: ' : 'error: ') + m.text);
    });
    var call = new CustomEvent('vx-ipc:call', { cancelable: true,
      detail: JSON.stringify({ id: id, cmd: cmd, raw: false, args: argsText }) });
    if (document.dispatchEvent(call)) resolve('not taken');
  });
}
"""


def nested(depth):
    return "[" * depth + "]" * depth


class Bridge(harness.ClientTestCase):
    routes = (("/frame", 200, FRAME_PAGE, "text/html; charset=utf-8"),)

    def invoke(self, command, args=None):
        call = "window.__VX_IPC__.invoke(%s%s)" % (
            json.dumps(command),
            "" if args is None else ", " + json.dumps(args),
        )
        return self.client.js("return await " + call)

    def test_calls_settle(self):
        cases = [
            ("vx.app.version", None, "1.3.0", None),
            ("vx.event.listen", {}, None, "missing required key event"),
            # The gate refuses names outside the permission set before any handler looks.
            ("no_such_command", {}, None, refusal("no_such_command")),
        ]
        for command, args, result, error in cases:
            with self.subTest(command=command):
                if error is None:
                    self.assertEqual(self.invoke(command, args), result)
                else:
                    with self.assertRaises(harness.JsError) as ctx:
                        self.invoke(command, args)
                    self.assertIn(str(ctx.exception), error)

    def test_replies_arrive_as_data(self):
        for text in HOSTILE:
            with self.subTest(text=text):
                with self.assertRaises(harness.JsError) as ctx:
                    self.invoke(text)
                self.assertIn(str(ctx.exception), refusal(text))
                got = self.client.js(
                    """
                    const seen = [];
                    const stop = await window.__VX_IPC__.listen('vx-test://data',
                        e => seen.push(e.payload));
                    await window.__VX_IPC__.invoke('vx.event.emit',
                        {event: 'vx-test://data', payload: {text: %s}});
                    for (let i = 0; i < 50 && !seen.length; ++i)
                      await new Promise(r => setTimeout(r, 20));
                    await stop();
                    return seen;
                    """
                    % json.dumps(text)
                )
                self.assertEqual(got, [{"text": text}])
        self.assertIsNone(self.client.js("return window.__vxPwned === undefined ? null : 1"))

    def test_events_reach_every_listener_until_unlisten(self):
        got = self.client.js(
            """
            const log = [];
            const wait = () => new Promise(r => setTimeout(r, 300));
            const emit = (event, n) =>
              window.__VX_IPC__.invoke('vx.event.emit', {event, payload: n});
            const a = await window.__VX_IPC__.listen('vx-test://tick', e => log.push('a' + e.payload));
            const b = await window.__VX_IPC__.listen('vx-test://tick', e => log.push('b' + e.payload));
            const c = await window.__VX_IPC__.listen('vx-test://other', e => log.push('c' + e.payload));
            await emit('vx-test://tick', 1);
            await wait();
            await a();
            await emit('vx-test://tick', 2);
            await wait();
            await b();
            await c();
            await emit('vx-test://tick', 3);
            await wait();
            return log.sort();
            """
        )
        self.assertEqual(got, ["a1", "b1", "b2"])

    def test_sub_frames_are_refused_at_once_and_their_links_left_alone(self):
        got = self.client.js(
            """
            const click = a => {
              const e = new MouseEvent('click', {bubbles: true, cancelable: true, button: 0});
              a.dispatchEvent(e);
              return e.defaultPrevented;
            };
            const f = document.createElement('iframe');
            f.src = '/frame';
            const loaded = new Promise(r => f.onload = r);
            document.body.appendChild(f);
            await loaded;
            const w = f.contentWindow;
            for (let i = 0; i < 250 && (w.outcome === 'pending' || w.listened === 'pending'); ++i)
              await new Promise(r => setTimeout(r, 20));
            // A call of the top document made meanwhile still gets its own answer.
            const mine = await window.__VX_IPC__.invoke('vx.window.label');
            const frameLink = click(w.document.getElementById('link'));
            const a = document.createElement('a');
            a.target = '_blank';
            a.href = 'https://help.example/from-top';
            a.textContent = 'help';
            document.body.appendChild(a);
            const topLink = click(a);
            const result = [mine, w.outcome, w.listened, frameLink, topLink];
            a.remove();
            f.remove();
            return result;
            """,
            timeout=15,
        )
        self.assertEqual(got, [
            "main",
            "rejected:Command vx.app.version not allowed from a sub-frame",
            "rejected:Command vx.event.listen not allowed from a sub-frame",
            False,
            True,
        ])
        opened = os.path.join(self.client.tmpdir, "vx-fake-open.log")
        harness.wait_for(lambda: "from-top" in (harness.read_text(opened) or ""),
                         what="the top document's link opened")
        self.assertEqual(harness.read_text(opened), "https://help.example/from-top\n")

    def test_hostile_page_data_is_refused_and_the_client_stays_up(self):
        depth_error = "error: invalid page call: nested deeper than 512 levels"
        cases = [
            # (command, arguments as JSON text, outcome or its start)
            ("vx.event.emit",
             '{"event":"vx-test://deep","payload":%s}' % nested(100000), depth_error),
            ("vx.window.close", nested(1000000), depth_error),
            ("vx.event.emit", '{"event":"vx-test://deep","payload":%s}' % nested(500), "ok: null"),
            ("vx.app.version", '{"x":"\\ud800"}', "error: invalid page call: "),
            ("\ud800", "{}", "error: invalid page call: "),
        ]
        for command, args, outcome in cases:
            with self.subTest(command=command, args=args[:40]):
                got = self.client.js(
                    RAW_CALL + "return await rawCall(%s, %s);" % (json.dumps(command),
                                                                  json.dumps(args)),
                    timeout=30)
                self.assertTrue(got.startswith(outcome), got)
                if "\\ud800" in args or command == "\ud800":
                    self.assertIn("surrogate", got)
        # A lone surrogate in an ordinary call.
        with self.assertRaises(harness.JsError) as ctx:
            self.invoke("vx.app.version", {"x": "\ud800"})
        self.assertIn("surrogate", str(ctx.exception))
        self.assertTrue(self.client.alive())
        self.assertEqual(self.invoke("vx.app.version"), "1.3.0")

    def test_arguments_the_page_cannot_serialise_are_invalid_calls(self):
        for name, value in UNSERIALISABLE:
            # The page may replace the globals the rejection's text could be built with.
            for replaced in (False, True):
                with self.subTest(args=name, globals_replaced=replaced):
                    got = self.client.js("""
                    const stringify = JSON.stringify, value = %s;
                    let engine = null;
                    try { stringify(value); } catch (e) { engine = e.message; }
                    const saved = [window.String, JSON.stringify];
                    if (%s) {
                      window.String = () => 'forged';
                      JSON.stringify = () => { throw new Error('forged'); };
                    }
                    let call;
                    try { call = window.__VX_IPC__.invoke('vx.app.version', value); }
                    finally { [window.String, JSON.stringify] = saved; }
                    let outcome;
                    try { outcome = 'resolved: ' + stringify(await call); } catch (e) { outcome = e; }
                    return { engine, outcome: typeof outcome === 'string' ? outcome : typeof outcome };
                    """ % (value, json.dumps(replaced)), timeout=30)
                    self.assertIsNotNone(got["engine"])
                    self.assertEqual(got["outcome"], "invalid page call: " + got["engine"])
        self.assertEqual(self.invoke("vx.app.version"), "1.3.0")

    def test_listeners_end_with_their_document(self):
        self.client.js(
            "await window.__VX_IPC__.listen('vx-test://old', e => {}); return true"
        )
        self.client.navigate(harness.ORIGIN + "/second")
        self.assertEqual(self.invoke("vx.app.version"), "1.3.0")
        got = self.client.js(
            """
            const seen = [];
            await window.__VX_IPC__.listen('vx-test://new', e => seen.push(e.payload));
            await window.__VX_IPC__.invoke('vx.event.emit', {event: 'vx-test://old', payload: 1});
            await window.__VX_IPC__.invoke('vx.event.emit', {event: 'vx-test://new', payload: 2});
            await new Promise(r => setTimeout(r, 300));
            return seen;
            """
        )
        self.assertEqual(got, [2])


# Wraps every global the bridge could use, then uses the bridge; returns what passed through
# the wrappers: strings, event types and message-handler names.
SPY = """
const strings = new Set(), types = new Set(), handlers = new Set();
const note = v => { if (typeof v === 'string' && v.length < 10000) strings.add(v); };
const noteEvent = e => { if (e && typeof e.type === 'string') { types.add(e.type); note(e.detail); } };
const wrap = (obj, name, also) => {
  const f = obj && obj[name];
  if (typeof f !== 'function') return;
  obj[name] = function (...args) {
    args.forEach(note);
    if (also) also(args);
    const out = Reflect.apply(f, this, args);
    note(out);
    return out;
  };
};
const call = Function.prototype.call, apply = Function.prototype.apply;
Function.prototype.call = function (self, ...args) {
  note(self); args.forEach(note);
  return Reflect.apply(this, self, args);
};
Function.prototype.apply = function (self, args) {
  note(self); Array.from(args || []).forEach(note);
  return Reflect.apply(this, self, args || []);
};
wrap(Function.prototype, 'bind');
wrap(JSON, 'stringify');
wrap(JSON, 'parse');
wrap(String.prototype, 'concat');
wrap(Array.prototype, 'join');
wrap(Object, 'defineProperty', args => note(String(args[1])));
wrap(window, 'postMessage');
wrap(EventTarget.prototype, 'dispatchEvent', args => noteEvent(args[0]));
wrap(EventTarget.prototype, 'addEventListener', args => types.add(String(args[0])));
const CE = window.CustomEvent;
window.CustomEvent = new Proxy(CE, { construct(target, args) {
  types.add(String(args[0])); if (args[1]) note(args[1].detail);
  return Reflect.construct(target, args);
}});
const mh = window.webkit && window.webkit.messageHandlers;
for (const name of ['vxipc', 'ipc', 'bridge', 'vx']) {
  const h = mh && mh[name];
  if (h) { handlers.add(name); wrap(h, 'postMessage'); }
}
Object.getOwnPropertyNames(window).filter(n => /vx/i.test(n)).forEach(note);
const ipc = window.__VX_IPC__;
await ipc.invoke('vx.app.version').catch(() => {});
await ipc.invoke('set_capture_allowed', {allowed: true}).catch(() => {});
await ipc.listen('vx-test://spy', () => {}).catch(() => {});
await ipc.invoke('vx.event.emit', {event: 'vx-test://spy', payload: 1}).catch(() => {});
await new Promise(r => setTimeout(r, 300));
return {strings: [...strings], types: [...types], handlers: [...handlers]};
"""

# Given what the spy learned, tries every way it knows to run commands from inside a page of
# another origin; tells its parent when it is done.
FOREIGN_FRAME = b"""<!doctype html><meta charset="utf-8"><script>
window.addEventListener('message', function (e) {
  var learned = e.data;
  var targets = [
    ['vx.event.emit', { event: 'vx-test://forged', payload: 'forged' }],
    ['vx.window.set_always_on_top', { value: true }],
    ['vx.opener.open_url', { url: 'https://forged.example/' }],
    ['enter_exam_mode', { req: { session_id: 'forged-session' } }],
  ];
  var envelopes = [];
  targets.forEach(function (t, k) {
    envelopes.push(JSON.stringify({ id: 900 + k, cmd: t[0], raw: false, args: t[1] }));
    envelopes.push(JSON.stringify({ id: 900 + k, cmd: t[0], raw: false,
                                    args: JSON.stringify(t[1]) }));
    for (var d = 0; d < 8; ++d)
      envelopes.push(JSON.stringify({ doc: d, cmd: t[0], raw: false,
                                      args: JSON.stringify(t[1]) }));
  });
  var texts = new Set(envelopes);
  learned.strings.forEach(function (s) {
    texts.add(s);
    var at = s.indexOf('{');
    if (at > 0) envelopes.forEach(function (env) { texts.add(s.slice(0, at) + env); });
  });
  var mh = window.webkit && window.webkit.messageHandlers;
  var posted = 0;
  ['vxipc'].concat(learned.handlers).forEach(function (name) {
    var h = mh && mh[name];
    if (!h) return;
    texts.forEach(function (t) { try { h.postMessage(t); ++posted; } catch (x) {} });
  });
  learned.types.forEach(function (type) {
    texts.forEach(function (t) {
      [document, window].forEach(function (target) {
        try { target.dispatchEvent(new CustomEvent(type, { detail: t, cancelable: true })); }
        catch (x) {}
      });
    });
  });
  targets.forEach(function (t) {
    try { window.__VX_IPC__.invoke(t[0], t[1]).catch(function () {}); } catch (x) {}
  });
  parent.postMessage({ done: true, posted: posted, texts: texts.size }, '*');
});
</script>"""


class ForeignFrames(unittest.TestCase):
    def test_a_foreign_frame_cannot_run_commands_with_what_its_origin_learned(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            srv.respond("/foreign-frame", 200, FOREIGN_FRAME, "text/html; charset=utf-8")
            c.wait_ready()
            c.navigate(harness.OTHER_ORIGIN + "/foreign")
            learned = c.js(SPY, timeout=20)
            c.navigate(harness.ORIGIN + "/exam")
            got = c.js(
                """
                const forged = [];
                await window.__VX_IPC__.listen('vx-test://forged', e => forged.push(e.payload));
                const f = document.createElement('iframe');
                f.src = %s;
                const loaded = new Promise(r => f.onload = r);
                document.body.appendChild(f);
                await loaded;
                const done = new Promise(r => window.addEventListener('message', e => {
                  if (e.source === f.contentWindow) r(e.data);
                }));
                f.contentWindow.postMessage(%s, '*');
                const report = await done;
                // Anything the frame set going has reached the page by the time this call,
                // queued behind it, is answered.
                await window.__VX_IPC__.invoke('vx.app.version');
                await new Promise(r => setTimeout(r, 500));
                return {forged, report};
                """
                % (json.dumps(harness.OTHER_ORIGIN + "/foreign-frame"), json.dumps(learned)),
                timeout=60,
            )
            self.assertGreater(got["report"]["texts"], 0)
            self.assertEqual(got["forged"], [])
            self.assertFalse(c.window_state()["above"])
            self.assertNotIn("forged", harness.read_text(
                os.path.join(c.tmpdir, "vx-fake-open.log")) or "")
            self.assertNotIn("forged-session", c.stderr())
            self.assertFalse(c.js("return await window.__VX_IPC__.invoke('vx.window.is_fullscreen')"))


# A driver page that the server lets the web view keep; each time it is shown it checks that
# its listener, registered once at load, still gets an event.
CACHED_PAGE = harness.DRIVER_PAGE.replace(b"</body>", b"""<script>
(function () {
  var seen = [];
  var listening = window.__VX_IPC__.listen('vx-test://shown', function (e) { seen.push(e.payload); });
  window.addEventListener('pageshow', async function (e) {
    await listening;
    var mark = Math.random();
    await window.__VX_IPC__.invoke('vx.event.emit', { event: 'vx-test://shown', payload: mark });
    for (var i = 0; i < 100 && seen.indexOf(mark) < 0; ++i)
      await new Promise(function (r) { setTimeout(r, 20); });
    navigator.sendBeacon('/shown', JSON.stringify({ persisted: e.persisted,
                                                    heard: seen.indexOf(mark) >= 0 }));
  });
})();
</script></body>""")


class History(unittest.TestCase):
    def test_a_page_shown_again_by_history_keeps_its_listeners(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            srv.respond("/cached", 200, CACHED_PAGE, "text/html; charset=utf-8",
                        headers={"cache-control": "max-age=600"})
            srv.respond("/shown", 204, b"", "text/plain", method="POST")
            c.wait_ready()
            c.navigate(harness.ORIGIN + "/cached")
            c.navigate(harness.ORIGIN + "/second")
            srv.run_js("history.back();", wait=False)
            shown = [json.loads(r["body"]) for r in srv.wait_request("/shown", 2, timeout=30)]
            self.assertEqual(shown[0], {"persisted": False, "heard": True})
            self.assertTrue(shown[1]["heard"], shown[1])


if __name__ == "__main__":
    unittest.main()
