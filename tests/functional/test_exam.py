"""Exam mode in the real client: the window's exam shape, keys swallowed before the page, the
sound muted through the fake osascript, and everything given back at the end."""

import json
import os
import tempfile
import time
import unittest

import harness

SESSION = "func-session"
MARKER = "corvane-lockdown-exam.marker"

# Page listeners that record the keys the page itself sees (a modifier pressed alone is an
# ordinary key-down and is left out).
RECORD_KEYS = """
window.__keys = [];
var record = function (where) {
  return function (e) {
    if (['Control', 'Shift', 'Alt', 'Meta'].indexOf(e.key) < 0) window.__keys.push(where + ':' + e.key);
  };
};
window.addEventListener('keydown', record('window'));
document.addEventListener('keydown', record('document'));
document.addEventListener('keydown', record('document-capture'), true);
return true;
"""


def invoke(command, args):
    return "return await window.__VX_IPC__.invoke(%s, %s)" % (json.dumps(command), json.dumps(args))


class ExamMode(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vx-exam-")
        self.state = os.path.join(self.tmp.name, "muted")
        with open(self.state, "w") as f:
            f.write("false\n")
        self.addCleanup(self.tmp.cleanup)

    def test_exam_locks_the_window_swallows_keys_and_gives_everything_back(self):
        env = {"VX_FAKE_AUDIO_STATE": self.state}
        with harness.Server() as srv, harness.Client(srv, env=env) as c:
            c.wait_ready()
            before = c.window_state()
            self.assertFalse(before["fullscreen"])
            self.assertTrue(c.js(RECORD_KEYS))

            self.assertIsNone(c.js(invoke("enter_exam_mode", {"req": {"session_id": SESSION}})))
            c.wait_window_state(lambda s: s["fullscreen"] and s["above"] and not s["decorated"])
            c.wait_stderr("[lockdown] mode EXAM activé pour session %s\n" % SESSION)
            harness.wait_for(lambda: harness.read_text(self.state) == "true\n", what="output muted")
            marker = harness.read_text(os.path.join(c.tmpdir, MARKER))
            self.assertEqual(marker, "pid=%d\naudio_initial=unmuted\n" % c.proc.pid)
            with self.assertRaises(harness.JsError) as refused:
                c.js(invoke("enter_exam_mode", {"req": {"session_id": SESSION}}))
            self.assertEqual(str(refused.exception), "already_in_exam")

            for key in ("Escape", "F5", "ctrl+w", "a", "XF86AudioRaiseVolume"):
                c.key(key)
            harness.wait_for(lambda: "window:a" in c.js("return window.__keys"), what="'a' reaches the page")
            time.sleep(0.3)
            self.assertEqual(
                sorted(c.js("return window.__keys")), ["document-capture:a", "document:a", "window:a"]
            )
            err = c.stderr()
            self.assertIn("[lockdown] touche avalée keyCode=53 cmd=false\n", err)
            self.assertIn("[lockdown] touche avalée keyCode=96 cmd=false\n", err)
            self.assertIn("[lockdown] touche avalée keyCode=13 cmd=true\n", err)
            self.assertEqual(err.count("[lockdown] aux-key avalée code=0\n"), 2)  # press, release

            # The page's own filter: an Escape made in the page never reaches its listeners.
            self.assertTrue(c.js("return window.__vxLockdownKeyboardInstalled === true"))
            c.js(
                "window.__keys = [];"
                "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'b'}));"
                "return true;"
            )
            self.assertEqual(sorted(c.js("return window.__keys")), ["document-capture:b", "document:b"])

            self.assertIsNone(c.js(invoke("exit_exam_mode", {"req": {"session_id": SESSION}})))
            c.wait_stderr("[lockdown] mode POST_EXAM activé pour session %s\n" % SESSION)
            c.wait_window_state(
                lambda s: not s["fullscreen"] and not s["above"] and s["decorated"]
                and (s["width"], s["height"]) == (720, 540)
            )
            self.assertEqual(harness.read_text(self.state), "false\n")
            self.assertIsNone(harness.read_text(os.path.join(c.tmpdir, MARKER)))

            # Outside the exam the keys reach the page again.
            c.js("window.__keys = []; return true;")
            c.key("F2")
            harness.wait_for(lambda: "window:F2" in c.js("return window.__keys"), what="F2 reaches the page")
            self.assertNotIn("keyCode=120", c.stderr())

    def test_quit_during_exam_releases_and_exits(self):
        env = {"VX_FAKE_AUDIO_STATE": self.state}
        with harness.Server() as srv, harness.Client(srv, env=env) as c:
            c.wait_ready()
            c.js(invoke("enter_exam_mode", {"req": {"session_id": SESSION}}))
            harness.wait_for(lambda: harness.read_text(self.state) == "true\n", what="output muted")
            c.quit()
            self.assertEqual(c.wait_exit(20), 0)
            err = c.stderr()
            self.assertIn("[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie\n", err)
            self.assertNotIn("en mode EXAM — relâche options OS", err)
            self.assertEqual(harness.read_text(self.state), "false\n")
            self.assertIsNone(harness.read_text(os.path.join(c.tmpdir, MARKER)))


if __name__ == "__main__":
    unittest.main()
