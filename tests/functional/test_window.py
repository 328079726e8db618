"""Window "main" under a window manager: the shell's window commands and key delivery."""

import unittest

import harness


class Window(harness.ClientTestCase):
    def call(self, command, args=None):
        extra = "" if args is None else ", %s" % harness.json.dumps(args)
        return self.client.js("return await window.__VX_IPC__.invoke('%s'%s)" % (command, extra))

    def settled(self, query, expected, timeout=3):
        """The query's answer once the toolkit has heard of the change (or the last one)."""
        deadline = harness.time.monotonic() + timeout
        while True:
            value = self.call(query)
            if value == expected or harness.time.monotonic() > deadline:
                return value
            harness.time.sleep(0.05)

    def test_fullscreen_and_always_on_top(self):
        c = self.client
        cases = [
            ("vx.window.set_fullscreen", "vx.window.is_fullscreen", "fullscreen"),
            ("vx.window.set_always_on_top", "vx.window.is_always_on_top", "above"),
        ]
        for setter, query, field in cases:
            with self.subTest(setter=setter):
                self.call(setter, {"value": True})
                c.wait_window_state(lambda s: s[field])
                self.assertTrue(self.settled(query, True))
                self.call(setter, {"value": False})
                c.wait_window_state(lambda s: not s[field])
                self.assertFalse(self.settled(query, False))
        state = c.wait_window_state(lambda s: (s["width"], s["height"]) == (960, 640))
        self.assertTrue(state["decorated"])

    def test_size_and_monitors(self):
        self.assertEqual(self.call("vx.window.inner_size"), {"width": 960, "height": 640})
        monitors = self.call("vx.window.available_monitors")
        self.assertEqual(len(monitors), 1)
        self.assertGreaterEqual(monitors[0]["size"]["width"], 960)
        self.assertEqual(monitors[0]["scaleFactor"], 1)

    def test_keys_reach_the_page_outside_an_exam(self):
        c = self.client
        c.js(
            """
            window.__keys = [];
            window.addEventListener('keydown', e => window.__keys.push(e.key));
            document.body.tabIndex = 0;
            document.body.focus();
            return true;
            """
        )
        for spec in ("a", "Escape", "F5", "shift+w"):
            c.key(spec)
        got = c.js(
            """
            for (let i = 0; i < 50 && window.__keys.length < 4; ++i)
              await new Promise(r => setTimeout(r, 50));
            return window.__keys.filter(k => k !== 'Shift');
            """
        )
        self.assertEqual(got, ["a", "Escape", "F5", "W"])


if __name__ == "__main__":
    unittest.main()
