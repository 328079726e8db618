"""The kiosk shape of window "main" on the real window: taken on exam entry, given back at the
exam's end in two stages (fullscreen and the floating level at once, the frame, size, position
and focus 750 ms later)."""

import json
import time
import unittest

import harness

SESSION = "kiosk-session"
TAIL_DELAY = 0.75
SIZE = (720, 540)
CENTRE_TOLERANCE = 40  # pixels: the window manager's frame moves the inner area a little


class Kiosk(unittest.TestCase):
    def call(self, client, command, args=None):
        extra = "" if args is None else ", " + json.dumps(args)
        return client.js("return await window.__VX_IPC__.invoke(%s%s)" % (json.dumps(command), extra))

    def wait_answer(self, client, command, expected, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            value = self.call(client, command)
            if value == expected or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def test_exam_shape_and_its_release(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            try:
                self.call(c, "exit_exam_mode", {"req": {"session_id": SESSION}})
            except harness.JsError as e:
                if str(e) == "not_implemented":
                    self.skipTest("the exam commands are not part of this build yet")
                self.assertEqual(str(e), "not_in_exam")
            screen = self.call(c, "vx.window.available_monitors")[0]["size"]

            self.assertIsNone(self.call(c, "enter_exam_mode", {"req": {"session_id": SESSION}}))
            c.wait_window_state(lambda s: s["fullscreen"] and s["above"] and not s["decorated"]
                                and (s["width"], s["height"]) == (screen["width"],
                                                                  screen["height"]))
            self.assertIs(self.wait_answer(c, "vx.window.is_resizable", False), False)

            start = time.monotonic()
            self.assertIsNone(self.call(c, "exit_exam_mode", {"req": {"session_id": SESSION}}))
            first = c.wait_window_state(lambda s: not s["fullscreen"] and not s["above"])
            if time.monotonic() - start < TAIL_DELAY - 0.15:
                self.assertFalse(first["decorated"], "the frame comes back only after the delay")

            state = c.wait_window_state(
                lambda s: s["decorated"] and (s["width"], s["height"]) == SIZE)
            self.assertGreaterEqual(time.monotonic() - start, TAIL_DELAY)
            self.assertFalse(state["fullscreen"] or state["above"])
            self.assertIs(self.wait_answer(c, "vx.window.is_resizable", True), True)
            self.assertIs(self.wait_answer(c, "vx.window.is_focused", True), True)
            state = c.window_state()
            self.assertLessEqual(abs(state["x"] - (screen["width"] - SIZE[0]) // 2),
                                 CENTRE_TOLERANCE, state)
            self.assertLessEqual(abs(state["y"] - (screen["height"] - SIZE[1]) // 2),
                                 CENTRE_TOLERANCE, state)
            self.assertNotIn("[kiosk]", c.stderr(), "no step of apply or release failed")


    def test_exam_entered_before_the_release_tail_keeps_its_shape(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            screen = self.call(c, "vx.window.available_monitors")[0]["size"]
            req = json.dumps({"req": {"session_id": SESSION}})
            self.assertIsNone(self.call(c, "enter_exam_mode", {"req": {"session_id": SESSION}}))
            locked = lambda s: (s["fullscreen"] and s["above"] and not s["decorated"]
                                and (s["width"], s["height"]) == (screen["width"], screen["height"]))
            c.wait_window_state(locked)
            # The exam ends and the next one starts well within the tail's 750 ms.
            c.js("await window.__VX_IPC__.invoke('exit_exam_mode', %s);"
                 "await window.__VX_IPC__.invoke('enter_exam_mode', %s);" % (req, req))
            c.wait_window_state(locked)
            time.sleep(TAIL_DELAY + 1.5)
            state = c.window_state()
            self.assertTrue(locked(state), state)
            self.assertIs(self.call(c, "vx.window.is_resizable"), False)

if __name__ == "__main__":
    unittest.main()
