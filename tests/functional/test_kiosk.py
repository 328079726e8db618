"""The kiosk shape of window "main" on the real window: taken on exam entry, given back at the
exam's end in two stages (fullscreen and the floating level at once, the frame, size, position
and focus 750 ms later). The presentation options' effect on the desktop: during the exam the
window holds the keyboard (another client's grab fails, Alt+Tab stays in the window, a menu of the
page still gets its keys) and stays fullscreen and above; after it both are the desktop's again."""

import ctypes
import ctypes.util
import json
import subprocess
import time
import unittest

import harness

SESSION = "kiosk-session"
TAIL_DELAY = 0.75
SIZE = (720, 540)
CENTRE_TOLERANCE = 40  # pixels: the window manager's frame moves the inner area a little


# XGrabKeyboard's answers.
GRAB_SUCCESS = 0
ALREADY_GRABBED = 1


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


class OtherClient:
    """Another X client, on libX11 through ctypes: tries to grab the keyboard (a grab that succeeds
    is let go at once) and sends window-manager requests about windows."""

    CLIENT_MESSAGE = 33
    SUBSTRUCTURE_MASKS = (1 << 19) | (1 << 20)  # SubstructureNotify, SubstructureRedirect
    STATE_REMOVE, STATE_ADD = 0, 1

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_ulong]
        x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise harness.HarnessError("libX11 cannot open the display")
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None

    def try_grab(self):
        status = self.x.XGrabKeyboard(self.display, self.root, 0, 1, 1, 0)  # async, CurrentTime
        if status == GRAB_SUCCESS:
            self.x.XUngrabKeyboard(self.display, 0)
        self.x.XSync(self.display, 0)
        return status

    def wait_grab(self, expected, what):
        harness.wait_for(lambda: self.try_grab() == expected, what=what)

    def set_state(self, wid, action, state):
        """Asks the window manager to add or remove a _NET_WM_STATE of the window."""
        event = _XEvent()
        message = event.xclient
        message.type = self.CLIENT_MESSAGE
        message.window = int(wid)
        message.message_type = self.x.XInternAtom(self.display, b"_NET_WM_STATE", 0)
        message.format = 32
        message.data[0] = action
        message.data[1] = self.x.XInternAtom(self.display, state.encode(), 0)
        message.data[3] = 1  # a normal application asks
        self.x.XSendEvent(self.display, self.root, 0, self.SUBSTRUCTURE_MASKS, ctypes.byref(event))
        self.x.XSync(self.display, 0)


class OtherWindow:
    """A second top-level window on the display (xmessage), for the window manager to switch to."""

    TITLE = "vx-other-window"

    def __enter__(self):
        self.proc = subprocess.Popen(["xmessage", "-title", self.TITLE, "another window"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        out = harness._run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                            "^%s$" % self.TITLE])
        self.wid = out.stdout.split()[0]
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(5)


def active_window():
    out = harness._run(["xdotool", "getactivewindow"], check=False)
    return int(out.stdout.strip() or 0)


def top_of_stacking():
    """The topmost window the window manager manages (_NET_CLIENT_LIST_STACKING's last)."""
    line = harness._run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"]).stdout
    return int(line.rsplit(",", 1)[-1].split()[-1], 0)


# Page listeners that record the keys the page sees (a modifier pressed alone is left out).
RECORD_KEYS = """
window.__keys = [];
window.addEventListener('keydown', function (e) {
  if (['Control', 'Shift', 'Alt', 'Meta'].indexOf(e.key) < 0) window.__keys.push(e.key);
}, true);
return true;
"""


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

class KioskDesktop(unittest.TestCase):
    """The presentation options' effect: the window holds the keyboard and stays on top."""

    def setUp(self):
        self.srv = harness.Server()
        self.srv.start()
        self.addCleanup(self.srv.stop)
        self.client = harness.Client(self.srv)
        self.client.start()
        self.addCleanup(self.client.close)
        self.client.wait_ready()
        self.other = OtherClient()
        self.addCleanup(self.other.close)

    def call(self, command, args=None):
        extra = "" if args is None else ", " + json.dumps(args)
        return self.client.js("return await window.__VX_IPC__.invoke(%s%s)"
                              % (json.dumps(command), extra))

    def enter_exam(self):
        self.assertIsNone(self.call("enter_exam_mode", {"req": {"session_id": SESSION}}))
        self.client.wait_window_state(lambda s: s["fullscreen"] and s["above"])

    def alt_tab(self):
        """Alt+Tab as the keyboard sends it, the page's record of keys emptied first."""
        self.client.js("window.__keys = []; return true;")
        harness._run(["xdotool", "key", "--delay", "30", "alt+Tab"])

    def wait_active(self, wid, what):
        harness.wait_for(lambda: active_window() == int(wid), what=what)

    def test_the_exam_holds_the_keyboard_and_alt_tab_stays_in_the_window(self):
        c = self.client
        wid = int(c.window_id())
        self.assertTrue(c.js(RECORD_KEYS))
        with OtherWindow() as other:
            # Before the exam Alt+Tab is the window manager's: the other window becomes active.
            c.focus()
            self.wait_active(wid, "the client's window active")
            self.assertEqual(self.other.try_grab(), GRAB_SUCCESS)
            self.alt_tab()
            self.wait_active(other.wid, "Alt+Tab switching to the other window")
            self.assertNotIn("Tab", c.js("return window.__keys"))

            c.focus()
            self.wait_active(wid, "the client's window active again")
            self.enter_exam()
            self.assertEqual(self.other.try_grab(), ALREADY_GRABBED,
                             "the window holds the keyboard once the exam has begun")
            # Alt+Tab reaches the page, not the window manager: no other window becomes active.
            self.alt_tab()
            harness.wait_for(lambda: "Tab" in c.js("return window.__keys"),
                             what="Alt+Tab reaching the page")
            self.assertEqual(active_window(), wid)
            self.assertEqual(self.other.try_grab(), ALREADY_GRABBED)

            self.assertIsNone(self.call("exit_exam_mode", {"req": {"session_id": SESSION}}))
            self.assertEqual(self.other.try_grab(), GRAB_SUCCESS,
                             "the exam's end lets the keyboard go at once")
            c.wait_window_state(lambda s: s["decorated"] and (s["width"], s["height"]) == SIZE)
            self.wait_active(wid, "the release tail's focus")
            self.alt_tab()
            self.wait_active(other.wid, "Alt+Tab switching again after the exam")
            self.assertNotIn("Tab", c.js("return window.__keys"))
        self.assertNotIn("[kiosk]", c.stderr())

    def test_the_keyboard_is_taken_again_after_the_window_is_unmapped_and_mapped(self):
        c = self.client
        wid = c.window_id()
        self.enter_exam()
        self.assertEqual(self.other.try_grab(), ALREADY_GRABBED)
        harness._run(["xdotool", "windowunmap", "--sync", wid])
        self.other.wait_grab(GRAB_SUCCESS, "an unmapped window holding nothing")
        harness._run(["xdotool", "windowmap", "--sync", wid])
        self.other.wait_grab(ALREADY_GRABBED, "the keyboard taken again once mapped")
        c.wait_window_state(lambda s: s["fullscreen"] and s["above"])

    def test_a_menu_of_the_page_gets_the_keys_then_the_window_holds_them_again(self):
        c = self.client
        c.js("var s = document.createElement('select'); s.id = 'menu';"
             "s.style.cssText = 'position: fixed; left: 100px; top: 100px; font-size: 30px';"
             "['Alpha', 'Beta', 'Gamma'].forEach(function (t) {"
             "  var o = document.createElement('option'); o.textContent = t; s.appendChild(o); });"
             "document.body.appendChild(s); return true;")
        self.enter_exam()
        self.assertEqual(self.other.try_grab(), ALREADY_GRABBED)
        windows = lambda: harness._run(["xdotool", "search", "--onlyvisible", "--pid",
                                        str(c.proc.pid)], check=False).stdout.split()
        harness.click(c, 130, 120)
        harness.wait_for(lambda: len(windows()) > 1, what="the select's menu shown")
        harness._run(["xdotool", "key", "--delay", "50", "Down", "Return"])
        harness.wait_for(lambda: c.js("return document.getElementById('menu').value") == "Beta",
                         what="the menu choosing with the keyboard")
        harness.wait_for(lambda: len(windows()) == 1, what="the menu closed")
        self.other.wait_grab(ALREADY_GRABBED, "the window holding the keyboard again")
        self.assertNotIn("[kiosk]", c.stderr())

    def test_the_window_stays_fullscreen_and_above(self):
        c = self.client
        wid = c.window_id()
        self.enter_exam()
        for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN"):
            with self.subTest(removed=state):
                self.other.set_state(wid, OtherClient.STATE_REMOVE, state)
                c.wait_window_state(lambda s: s["fullscreen"] and s["above"])
        with self.subTest(other="a window above, raised and activated"), OtherWindow() as other:
            self.other.set_state(other.wid, OtherClient.STATE_ADD, "_NET_WM_STATE_ABOVE")
            harness._run(["xdotool", "windowraise", other.wid])
            harness._run(["xdotool", "windowactivate", other.wid], check=False)
            harness.wait_for(lambda: top_of_stacking() == int(wid),
                             what="the client's window on top")
            self.assertEqual(self.other.try_grab(), ALREADY_GRABBED)


if __name__ == "__main__":
    unittest.main()
