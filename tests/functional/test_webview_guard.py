"""The exam survives its own web view in the real client: during the exam no print dialog opens over
the locked window (the page's print() returns at once, one line per request), and a web process
that ends is replaced by a new one that loads the page again, at most 3 times within any minute,
while the exam goes on."""

import json
import signal
import time
import unittest

import harness

SESSION = "guard-session"
PRINT_REFUSED = "[lockdown] impression refusée en mode examen\n"
ENDED = "[shell] web process ended (reason 0)\n"
RELOADING = "[shell] reloading %s in a new web process\n"
NO_FURTHER = "[shell] web process ended after 3 reloads within 60 s: no further reload\n"
RELOADS, WINDOW = 3, 60  # the bound: reloads within any WINDOW seconds
HANG = 60  # seconds: bounds a hang only

# A frame that, once loaded, prints when its parent asks and then tells it that it went on.
PRINT_FRAME = b"""<!doctype html>
<html><head><meta charset="utf-8"></head><body><p>frame</p><script>
window.addEventListener('message', function (e) {
  if (e.data !== 'print') return;
  window.print();
  parent.postMessage('went on', '*');
});
window.addEventListener('load', function () { parent.postMessage('ready', '*'); });
</script></body></html>"""

FRAME_PRINTS = """
const f = document.createElement('iframe');
const message = () => new Promise(r => window.addEventListener('message', function got(e) {
  if (e.source !== f.contentWindow) return;
  window.removeEventListener('message', got);
  r(e.data);
}));
let next = message();
f.src = %s;
document.body.appendChild(f);
if (await next !== 'ready') throw new Error('the frame did not load');
next = message();
f.contentWindow.postMessage('print', '*');
const answer = await next;
f.remove();
return answer;
"""


def invoke(command, args=None):
    return "return await window.__VX_IPC__.invoke(%s, %s)" % (json.dumps(command), json.dumps(args or {}))


def enter_exam(c):
    c.js(invoke("enter_exam_mode", {"req": {"session_id": SESSION}}))
    c.wait_window_state(lambda s: s["fullscreen"] and s["above"] and not s["decorated"])


def exam_on(c, path):
    """Takes the ready client's window to the page at `path` and enters the exam there; returns
    the page's address."""
    c.wait_ready()
    page = harness.ORIGIN + path
    c.navigate(page)
    enter_exam(c)
    return page


def web_process(c):
    """The client's one web process."""
    harness.wait_for(c.web_processes, timeout=HANG, what="a web process")
    pids = c.web_processes()
    if len(pids) != 1:
        raise harness.HarnessError("web processes %r" % pids)
    return pids[0]


class Printing(unittest.TestCase):
    def test_no_print_dialog_opens_during_the_exam(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            srv.respond("/print-frame", 200, PRINT_FRAME, "text/html; charset=utf-8")
            # The other origin's certificate is let through once a page of it has been the
            # window's: its frames can load afterwards.
            c.wait_ready()
            c.navigate(harness.OTHER_ORIGIN + "/trust")
            exam_on(c, "/exam")
            before = harness.visible_windows()
            cases = [
                ("page", "window.print(); return 'went on';"),
                ("frame", FRAME_PRINTS % json.dumps("/print-frame")),
                ("frame of another origin", FRAME_PRINTS % json.dumps(harness.OTHER_ORIGIN + "/print-frame")),
            ]
            for n, (who, script) in enumerate(cases, 1):
                with self.subTest(who):
                    # print() returned: the script went on.
                    self.assertEqual(c.js(script, timeout=HANG), "went on")
                    harness.wait_for(lambda: c.stderr().count(PRINT_REFUSED) >= n, what="the refusal line")
                    # A round trip through the page after the refusal: a dialog would be up by now.
                    self.assertEqual(c.js(invoke("vx.app.version")), "1.3.0")
                    self.assertEqual(harness.visible_windows() - before, set())
                    self.assertEqual(c.stderr().count(PRINT_REFUSED), n)
            self.assertTrue(c.window_state()["fullscreen"])

    def test_outside_the_exam_the_web_view_prints(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            before = harness.visible_windows()
            # The dialog holds print() until it closes: the script's answer is not awaited.
            srv.run_js("window.print(); return true;", wait=False)
            harness.wait_for(lambda: harness.visible_windows() - before, timeout=HANG, what="the print dialog")
            self.assertNotIn("[lockdown] impression", c.stderr())
        # The dialog ended with the client.


class WebProcessEnd(unittest.TestCase):
    def test_a_killed_web_process_is_replaced_and_the_exam_goes_on(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            page = exam_on(c, "/exam-page?part=2")
            self.assertTrue(c.js("window.__vxBefore = true; return true;"))
            old = web_process(c)
            hellos = srv.hello_count()
            c.kill_web_process(old)
            # The last committed address, served once more, in a new web process.
            self.assertEqual(srv.wait_hello(hellos, HANG, alive=c.alive)["href"], page)
            self.assertEqual(len(srv.requests("/exam-page")), 2)
            c.wait_stderr(ENDED + RELOADING % page)
            self.assertNotEqual(web_process(c), old)
            # A new document with the page scripts and the bridge; the window and the mode are
            # as they were.
            self.assertEqual(c.js("return [window.__vxBefore === undefined, window.__VX_LOCKDOWN__.isLockdown]"),
                             [True, True])
            self.assertEqual(c.js(invoke("vx.app.version")), "1.3.0")
            self.assertTrue(c.js(invoke("vx.window.is_fullscreen")))
            state = c.window_state()
            self.assertTrue(state["fullscreen"] and state["above"] and not state["decorated"], state)
            with self.assertRaises(harness.JsError) as still:
                c.js(invoke("enter_exam_mode", {"req": {"session_id": SESSION}}))
            self.assertEqual(str(still.exception), "already_in_exam")
            self.assertNotIn(NO_FURTHER, c.stderr())
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait_exit(), 128 + signal.SIGTERM)

    def test_a_page_whose_process_ends_at_every_load_is_not_reloaded_for_ever(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            page = exam_on(c, "/every-load")
            kills = []
            while len(kills) < 5 and NO_FURTHER not in c.stderr():
                hellos = srv.hello_count()
                c.kill_web_process(web_process(c))
                kills.append(time.monotonic())
                # The page is served again in a new web process, or the client gives up.
                harness.wait_for(lambda: srv.hello_count() > hellos or NO_FURTHER in c.stderr(),
                                 timeout=HANG, what="a reload or the last line")
            err = c.stderr()
            self.assertEqual(err.count(NO_FURTHER), 1, err)
            self.assertEqual(err.count(ENDED), len(kills))
            self.assertEqual(err.count(RELOADING % page), len(kills) - 1)
            self.assertEqual(len(srv.requests("/every-load")), len(kills))
            # Each kill was reloaded unless 3 reloads came within the minute before it (a second
            # either way for the time the client takes to see an end).
            for j in range(RELOADS, len(kills)):
                span = kills[j] - kills[j - RELOADS]
                if j < len(kills) - 1:
                    self.assertGreater(span, WINDOW - 1, "reloaded with 3 others in %.1f s" % span)
                else:
                    self.assertLess(span, WINDOW + 1, "given up after %.1f s" % span)
            self.assertGreaterEqual(len(kills), RELOADS + 1)
            # The client runs on, and quits as it does during an exam.
            self.assertTrue(c.alive())
            self.assertEqual(c.web_processes(), [])
            c.quit()
            self.assertEqual(c.wait_exit(), 0)
            self.assertIn("[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie\n", c.stderr())


if __name__ == "__main__":
    unittest.main()
