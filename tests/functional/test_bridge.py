"""The page bridge of the real web view: calls, results, rejections, events, sub-frames."""

import json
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



def refusal(name):
    """The texts a page call of an unknown command may be refused with."""
    return ["Command %s not allowed by ACL" % name, "Command %s not found" % name]


FRAME_PAGE = b"""<!doctype html><meta charset="utf-8"><script>
window.outcome = 'pending';
window.__VX_IPC__.invoke('vx.app.version').then(
  function (v) { window.outcome = 'resolved:' + v; },
  function (e) { window.outcome = 'rejected:' + e; });
</script>"""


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

    def test_sub_frame_calls_do_not_reach_the_commands(self):
        got = self.client.js(
            """
            const f = document.createElement('iframe');
            f.src = '/frame';
            const loaded = new Promise(r => f.onload = r);
            document.body.appendChild(f);
            await loaded;
            // A call of the top document made meanwhile still gets its own answer.
            const mine = await window.__VX_IPC__.invoke('vx.window.label');
            await new Promise(r => setTimeout(r, 1000));
            const outcome = f.contentWindow.outcome;
            f.remove();
            return [mine, outcome];
            """,
            timeout=15,
        )
        self.assertEqual(got, ["main", "pending"])
        self.client.wait_stderr("[shell] page call from a sub-frame ignored", 5)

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


if __name__ == "__main__":
    unittest.main()
