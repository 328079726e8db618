"""The exam survives its own web view in the real client: no print dialog opens in any mode (the
page's print() returns at once, one line per page load), and a web process that ends is replaced
by a new one that loads the view's current address again, at most 3 times within any minute and
the next time as soon as the oldest of those is a minute old, while the exam goes on."""

import json
import os
import re
import signal
import unittest

import harness

SESSION = "guard-session"
PRINT_REFUSED = "[lockdown] impression refusée\n"
ENDED = "[shell] web process ended (reason 0)\n"
RELOADING = "[shell] reloading %s in a new web process\n"
LATER = re.compile(r"\[shell\] web process ended after 3 reloads within 60 s: next reload in (\d+) s\n")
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

PRINTS = "for (let i = 0; i < %d; ++i) window.print(); return 'went on';"


def print_lines(c):
    """The lines the client logged about printing."""
    return [l for l in c.stderr().splitlines(True) if l.startswith("[lockdown] impression")]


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


def kill_and_wait_reload(c, srv):
    """Kills the client's web process; returns the driver page that the new one loads."""
    hellos = srv.hello_count()
    c.kill_web_process(web_process(c))
    return srv.wait_hello(hellos, HANG, alive=c.alive)


class Printing(unittest.TestCase):
    def assert_printed_nothing(self, c, before):
        """No window has opened since `before`, and the page still answers."""
        # A round trip through the page after the requests: a dialog would be up by now.
        self.assertEqual(c.js(invoke("vx.app.version")), "1.3.0")
        self.assertEqual(harness.visible_windows() - before, set())

    def assert_prints_nothing(self, c, before, times, lines):
        """The page calls print() `times` times, each returning at once; nothing opens, and the
        client has logged `lines` refusals in all."""
        self.assertEqual(c.js(PRINTS % times, timeout=HANG), "went on")
        self.assert_printed_nothing(c, before)
        self.assertEqual(print_lines(c), [PRINT_REFUSED] * lines)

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
            for who, script in cases:
                with self.subTest(who):
                    # print() returned: the script went on.
                    self.assertEqual(c.js(script, timeout=HANG), "went on")
                    self.assert_printed_nothing(c, before)
                    # One line for the page, its frames included.
                    self.assertEqual(print_lines(c), [PRINT_REFUSED] * 1)
            self.assertTrue(c.window_state()["fullscreen"])

    def test_no_print_dialog_opens_outside_the_exam_either(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            before = harness.visible_windows()
            # In setup.
            self.assert_prints_nothing(c, before, 1, 1)
            shots = os.environ.get("VX_SCREENSHOT_DIR")
            if shots:
                harness.screenshot(os.path.join(shots, "print-in-setup.png"))
            # After the exam, on a page of its own.
            enter_exam(c)
            c.js(invoke("exit_exam_mode", {"req": {"session_id": SESSION}}))
            c.navigate(harness.ORIGIN + "/after-the-exam")
            self.assert_prints_nothing(c, before, 1, 2)

    def test_a_page_that_prints_in_a_loop_logs_one_line_a_load(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            exam_on(c, "/loop")
            before = harness.visible_windows()
            self.assert_prints_nothing(c, before, 1000, 1)
            # The next load of the page is a page of its own.
            c.navigate(harness.ORIGIN + "/loop?again")
            self.assert_prints_nothing(c, before, 1000, 2)

    def test_a_print_before_the_exam_leaves_nothing_over_the_reloaded_exam(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            page = harness.ORIGIN + "/before-the-exam"
            c.navigate(page)
            before = harness.visible_windows()
            self.assert_prints_nothing(c, before, 1, 1)
            # The candidate kills the web process; the reloaded page enters the exam.
            self.assertEqual(kill_and_wait_reload(c, srv)["href"], page)
            enter_exam(c)
            self.assert_printed_nothing(c, before)
            state = c.window_state()
            self.assertTrue(state["fullscreen"] and state["above"] and not state["decorated"], state)
            self.assertEqual(print_lines(c), [PRINT_REFUSED] * 1)


class WebProcessEnd(unittest.TestCase):
    def test_a_killed_web_process_is_replaced_and_the_exam_goes_on(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            page = exam_on(c, "/exam-page?part=2")
            self.assertTrue(c.js("window.__vxBefore = true; return true;"))
            old = web_process(c)
            hellos = srv.hello_count()
            c.kill_web_process(old)
            # The page's address, served once more, in a new web process.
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
            self.assertIsNone(LATER.search(c.stderr()))
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait_exit(), 128 + signal.SIGTERM)

    def test_the_page_comes_back_where_it_was(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            exam_on(c, "/app")
            # A single-page application moved on without loading a document.
            moved = harness.ORIGIN + "/app/question/3?x=1"
            self.assertEqual(c.js("history.pushState({}, '', '/app/question/3?x=1'); return location.href"), moved)
            self.assertEqual(kill_and_wait_reload(c, srv)["href"], moved)
            self.assertEqual([r["path"] for r in srv.requests("/app")], ["/app", "/app/question/3?x=1"])
            c.wait_stderr(ENDED + RELOADING % moved)
            # During a load, the address being loaded.
            held = harness.hold(srv, "/slow")
            try:
                srv.run_js("location.href = '/slow?q=2'; return true;", wait=False)
                srv.wait_request("/slow", timeout=HANG)
                hellos = srv.hello_count()
                c.kill_web_process(web_process(c))
                srv.wait_request("/slow", 2, timeout=HANG)
                c.wait_stderr(RELOADING % (harness.ORIGIN + "/slow?q=2"))
            finally:
                held.release()
            self.assertEqual(srv.wait_hello(hellos, HANG, alive=c.alive)["href"], harness.ORIGIN + "/slow?q=2")
            self.assertEqual([r["path"] for r in srv.requests("/app")], ["/app", "/app/question/3?x=1"])
            self.assertTrue(c.js(invoke("vx.window.is_fullscreen")))

    def test_a_page_whose_process_ends_at_every_load_comes_back_within_the_minute(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            page = exam_on(c, "/every-load")
            # Each load's web process is killed once the page has loaded: the first load and
            # three reloads come at once, the fourth once the first reload is a minute old.
            for load in range(1, 5):
                hellos = srv.hello_count()
                c.kill_web_process(web_process(c))
                if load < 4:
                    srv.wait_hello(hellos, HANG, alive=c.alive)
            # The window is not left dead (the time-out bounds a hang only).
            srv.wait_request("/every-load", 5, timeout=90)
            self.assertEqual(srv.wait_hello(hellos, HANG, alive=c.alive)["href"], page)
            later = LATER.search(c.stderr())
            self.assertIsNotNone(later, c.stderr())
            self.assertLessEqual(int(later.group(1)), 60)
            loads = [r["time"] for r in srv.requests("/every-load")]
            self.assertEqual(len(loads), 5)
            # At most 3 reloads within any minute: the fifth load comes after the second's
            # minute, so a minute after the first load.
            self.assertLessEqual(len([t for t in loads if t - loads[0] < 50]), 4)
            self.assertGreater(loads[4] - loads[0], 60)
            err = c.stderr()
            self.assertEqual(err.count(ENDED), 4)
            self.assertEqual(err.count(RELOADING % page), 4)
            self.assertEqual(len(LATER.findall(err)), 1)
            # The exam goes on in the page that came back.
            self.assertTrue(c.js(invoke("vx.window.is_fullscreen")))
            c.quit()
            self.assertEqual(c.wait_exit(), 0)
            self.assertIn("[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie\n", c.stderr())


if __name__ == "__main__":
    unittest.main()
