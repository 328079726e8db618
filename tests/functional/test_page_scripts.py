"""The page scripts of window "main" in the real client's web view, against the local server:
the offline banner and its probes, the read-only lockdown global, the navigation after a login,
the old-engine guard, and none of them in a sub-frame."""

import json
import os
import threading
import time
import unittest
import urllib.parse

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
GUARD_JS = os.path.join(HERE, "..", "..", "src", "lib", "page_scripts", "old_webkit_guard.js")
ORIGIN = harness.ORIGIN
FOREIGN_HOST = urllib.parse.urlsplit(harness.OTHER_ORIGIN).netloc  # another origin, same server
BANNER_TEXT = "Reconnexion en cours\u2026 votre \u00e9preuve continue."

# The page's console warnings go to the server, where they outlive the page.
CAPTURE_WARNINGS = """
console.warn = function (m) { navigator.sendBeacon('/__vx-warn', String(m)); };
return history.length;
"""

CLEAN_STORAGE = """
localStorage.clear();
document.cookie = 'sb-xyz-auth-token=; path=/; max-age=0';
return true;
"""

FLAGS = """
var t = %s;
return [t.__vxLockdownOfflineInstalled, t.__vxFetchPatch, t.__vxAuthWatchdog, t.__vxWebkitGuard,
        t.history.pushState.__vxWrapped, t.history.replaceState.__vxWrapped,
        t.__VX_LOCKDOWN__ === undefined ? null : JSON.stringify(t.__VX_LOCKDOWN__),
        /\[native code\]/.test(String(t.fetch))];
"""


PASSWORD_EXCHANGE = """
await fetch('/auth/v1/token?grant_type=password', { method: 'POST', body: '{}' });
return true;
"""

# A script that tells the server it ran.
PWNED = "navigator.sendBeacon(%s)" % json.dumps(ORIGIN + "/__vx-pwned")

# `next` values that must not take the page off its own origin or run script: (value, the path
# of the own origin where the page ends, or None for any own path).
HOSTILE_NEXT = [
    ("javascript:" + PWNED, "/"),
    ("JavaScript:" + PWNED, "/"),
    ("   javascript:" + PWNED, "/"),
    ("\x01\x1f\tjavascript:" + PWNED, "/"),
    ("java\nscr\tipt:" + PWNED, "/"),
    ("%6Aavascript:" + PWNED, None),  # encoded in the value itself: a relative path
    ("data:text/html,<script>" + PWNED + "</script>", "/"),
    ("blob:" + ORIGIN + "/1b4e28ba-2fa1-11d2-883f-0016d3cca427", "/"),  # its origin is ours
    (harness.OTHER_ORIGIN + "/foreign", "/"),
    ("HTTPS://" + FOREIGN_HOST + "/foreign", "/"),
    ("//" + FOREIGN_HOST + "/foreign", "/"),
    ("/\\" + FOREIGN_HOST + "/foreign", "/"),
    ("\\\\" + FOREIGN_HOST + "/foreign", "/"),
    (" \t" + harness.OTHER_ORIGIN + "/foreign", "/"),
    ("http:" + FOREIGN_HOST + "/foreign", "/"),
    ("https:" + FOREIGN_HOST + "/foreign", "/" + FOREIGN_HOST + "/foreign"),  # a relative path
    ("https://localhost:%d@%s/foreign" % (harness.PORT, FOREIGN_HOST), "/"),
    ("https://other.example/exam", "/"),
]


def answer(status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
    """A programmed answer that writes one fixed response."""
    return lambda handler, _body: handler._send(status, body, content_type, headers)


def driver_page(handler, _body):
    handler._send(200, harness.DRIVER_PAGE, "text/html; charset=utf-8")


class PageScriptTest(harness.ClientTestCase):
    routes = (
        ("/frame.html", 200, b"<!doctype html><p>frame</p>", "text/html; charset=utf-8"),
    )

    def tearDown(self):
        for key in list(getattr(self.srv, "_programs", {})):
            harness.program(self.srv, key[0], key[1], None)

    # -- helpers --
    def fresh(self, path):
        """A new document at `path`, with no session in storage."""
        hello = self.client.navigate(ORIGIN + path)
        self.assertTrue(self.client.js(CLEAN_STORAGE))
        return hello

    def requests(self, path, method="GET"):
        return [r for r in self.srv.requests(path) if r["method"] == method]

    def warnings(self, since):
        return [r["body"].decode() for r in self.srv.requests("/__vx-warn") if r["time"] >= since]

    def wait_page(self, before, path_prefix, timeout=30):
        """Waits for a driver page beyond the first `before` ones whose address starts with
        ORIGIN + `path_prefix`."""
        deadline = time.monotonic() + timeout
        while True:
            hello = self.srv.wait_hello(before, max(deadline - time.monotonic(), 0.1),
                                        alive=self.client.alive)
            if hello["href"].startswith(ORIGIN + path_prefix):
                return hello
            before = self.srv.hello_count()

    def quiet_for(self, seconds, path):
        """Nothing navigates for `seconds` and `path` is never requested."""
        before = self.srv.hello_count()
        time.sleep(seconds)
        self.assertEqual(self.srv.hello_count(), before, self.srv.pages()[-1])
        self.assertEqual(self.requests(path), [])
        self.assertIsNone(self.client.js("return window.__vxGoing === undefined ? null : true;"))


class LockdownGlobalAndFrames(PageScriptTest):
    def test_the_global_is_frozen_and_read_only(self):
        self.fresh("/global")
        result = self.client.js("""
        var g = window.__VX_LOCKDOWN__;
        window.__VX_LOCKDOWN__ = { isLockdown: false };
        var deleted = delete window.__VX_LOCKDOWN__;
        g.version = '9.9.9';
        var strict = (function () {
          'use strict';
          try { window.__VX_LOCKDOWN__ = 1; return 'assigned'; } catch (e) { return e.name; }
        })();
        var redefined;
        try { Object.defineProperty(window, '__VX_LOCKDOWN__', { value: 2 }); redefined = 'yes'; }
        catch (e) { redefined = e.name; }
        var d = Object.getOwnPropertyDescriptor(window, '__VX_LOCKDOWN__');
        return { same: window.__VX_LOCKDOWN__ === g, deleted: deleted, strict: strict,
                 redefined: redefined, frozen: Object.isFrozen(g), keys: Object.keys(g),
                 values: [g.version, g.platform, g.isLockdown],
                 writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
                 listed: Object.keys(window).indexOf('__VX_LOCKDOWN__') >= 0 };
        """)
        self.assertEqual(result, {
            "same": True, "deleted": False, "strict": "TypeError", "redefined": "TypeError",
            "frozen": True, "keys": ["version", "platform", "isLockdown"],
            "values": ["1.3.0", "macos", True], "writable": False, "configurable": False,
            "enumerable": True, "listed": True,
        })

    def test_every_script_in_the_main_frame_and_none_in_a_sub_frame(self):
        self.fresh("/frames")
        main = self.client.js(FLAGS % "window")
        self.assertEqual(main, [True, True, True, True, True, True,
                                '{"version":"1.3.0","platform":"macos","isLockdown":true}', False])
        frame = self.client.js("""
        var f = document.createElement('iframe');
        await new Promise(function (resolve) { f.onload = resolve; f.src = '/frame.html';
                                               document.body.appendChild(f); });
        var w = f.contentWindow;
        var flags = (function () { %s })();
        var banner = w.document.getElementById('__vx_offline_banner__');
        f.remove();
        return flags.concat([banner === null]);
        """ % (FLAGS % "w"))
        self.assertEqual(frame, [None, None, None, None, None, None, None, True, True])
        # A new document of the main frame gets everything again.
        self.fresh("/frames-again")
        self.assertEqual(self.client.js(FLAGS % "window"), main)


class OldEngineGuard(PageScriptTest):
    routes = PageScriptTest.routes + (
        ("/back", 200, harness.DRIVER_PAGE, "text/html; charset=utf-8"),
    )

    def test_nothing_on_this_engine(self):
        self.fresh("/guard")
        time.sleep(0.5)
        self.assertEqual(self.client.js(
            "return [window.__vxWebkitGuard, document.getElementById('__vx_oldwebkit__')];"),
            [True, None])

    def test_nothing_under_a_policy_that_forbids_eval(self):
        page = b"""<!doctype html><html><head><meta charset="utf-8"></head><body><p>csp</p>
<script>
setTimeout(function () {
  var evalRefused;
  try { eval('1'); evalRefused = false; } catch (e) { evalRefused = e.name; }
  fetch('/__vx-report', { method: 'POST', body: JSON.stringify({
    guard: window.__vxWebkitGuard === true, evalRefused: evalRefused,
    notice: document.getElementById('__vx_oldwebkit__') !== null }) })
    .finally(function () { location.href = '/back'; });
}, 600);
</script></body></html>"""
        harness.program(self.srv, "GET", "/csp.html", answer(
            200, page, "text/html; charset=utf-8",
            {"content-security-policy": "script-src 'unsafe-inline'; connect-src 'self'"}))
        self.fresh("/guard-csp")
        before = self.srv.hello_count()
        self.srv.run_js("location.href = '/csp.html';", wait=False)
        report = self.srv.wait_request("/__vx-report", timeout=20)[-1]
        self.assertEqual(json.loads(report["body"]),
                         {"guard": True, "evalRefused": "EvalError", "notice": False})
        self.wait_page(before, "/back")

    def test_an_engine_that_cannot_parse_the_test_gets_the_notice(self):
        # The guard's own text, run where eval reports a syntax error as an old engine does.
        with open(GUARD_JS, encoding="utf-8") as f:
            source = f.read()
        self.fresh("/guard-old")
        notice = self.client.js("""
        var realEval = window.eval;
        window.__vxWebkitGuard = false;
        window.eval = function () { throw new SyntaxError('Unexpected token'); };
        try { new Function(%s)(); } finally { window.eval = realEval; }
        await new Promise(function (r) { setTimeout(r, 400); });
        var n = document.getElementById('__vx_oldwebkit__');
        var s = getComputedStyle(n);
        return { count: document.querySelectorAll('#__vx_oldwebkit__').length,
                 blocks: Array.prototype.map.call(n.children, function (c) { return c.textContent; }),
                 z: s.zIndex, position: s.position, background: s.backgroundColor,
                 covers: n.offsetWidth === innerWidth && n.offsetHeight === innerHeight,
                 pageKept: document.getElementById('vx-driver') !== null };
        """ % json.dumps(source))
        self.assertEqual(notice["blocks"], [
            "\u26a0", "Version de macOS trop ancienne",
            "Cette version de macOS est trop ancienne pour passer l'examen. Veuillez mettre \u00e0 "
            "jour macOS (Ventura 13 ou plus r\u00e9cent), puis relancer l'application."])
        self.assertEqual((notice["count"], notice["z"], notice["position"], notice["background"]),
                         (1, "2147483647", "fixed", "rgb(11, 16, 32)"))
        self.assertTrue(notice["covers"] and notice["pageKept"])
        shots = os.environ.get("VX_SCREENSHOT_DIR")
        if shots:
            harness.screenshot(os.path.join(shots, "old-engine-notice.png"))

        # Another error of the test (a policy's EvalError) shows nothing.
        self.fresh("/guard-eval-error")
        self.assertIsNone(self.client.js("""
        var realEval = window.eval;
        window.__vxWebkitGuard = false;
        window.eval = function () { throw new EvalError('refused'); };
        try { new Function(%s)(); } finally { window.eval = realEval; }
        await new Promise(function (r) { setTimeout(r, 300); });
        return document.getElementById('__vx_oldwebkit__');
        """ % json.dumps(source)))


class OfflineBanner(PageScriptTest):
    """Each probe is held until the test has looked at the page, then answered as the test
    says: the page's state between two probes is then exact, whatever the machine's load."""

    BANNER = """
    var b = document.getElementById('__vx_offline_banner__');
    if (!b) return null;
    var s = getComputedStyle(b);
    return { text: b.textContent, z: s.zIndex, position: s.position, top: s.top,
             background: s.backgroundColor, count: document.querySelectorAll('#__vx_offline_banner__').length };
    """

    def setUp(self):
        self.plan = []  # what each probe gets: "drop" (a network error), "hold", or a status
        self.looked = []  # one Event per probe, set once the test has looked at the page
        self.answered = []  # monotonic time at which each probe was answered or dropped
        self.lock = threading.Lock()
        harness.program(self.srv, "HEAD", "/favicon.ico", self.probe)

    def probe(self, handler, _body):
        with self.lock:
            index = len(self.looked)
            looked = threading.Event()
            self.looked.append(looked)
            mode = self.plan[index] if index < len(self.plan) else 200
        looked.wait(4)  # below the probe's own 5 s time-out
        if mode == "hold":
            time.sleep(7)  # the page gives up after 5 s
        elif mode == "drop":
            # Not HTTP: a network error for the page. (A connection closed without any answer
            # would make the network layer send the request again.)
            handler.wfile.write(b"not http\r\n\r\n")
        else:
            handler._send(mode)
        with self.lock:
            self.answered.append(time.monotonic())

    def arrivals(self):
        return [r["time"] for r in self.requests("/favicon.ico", "HEAD")]

    def next_probe(self, index, timeout=20, shot=None):
        """Waits for probe `index` (0-based) to arrive; returns the banner as the page shows it
        then (and takes the screenshot `shot`), and lets the probe be answered."""
        self.srv.wait_request("/favicon.ico", count=index + 1 + self.probes_before, timeout=timeout)
        harness.wait_for(lambda: len(self.looked) > index, 5, "probe %d handled" % index)
        banner = self.client.js(self.BANNER)
        shots = os.environ.get("VX_SCREENSHOT_DIR")
        if shot and shots:
            harness.screenshot(os.path.join(shots, shot))
        self.looked[index].set()
        return banner

    def start(self, plan):
        self.plan = plan
        self.fresh("/exam")
        with self.lock:
            self.looked.clear()
            self.answered.clear()
            self.probes_before = len(self.requests("/favicon.ico", "HEAD"))
        loaded = self.requests("/exam")[-1]["time"]
        return loaded

    def test_two_failures_show_it_one_success_removes_it(self):
        loaded = self.start(["drop", "drop", 404, "drop", "drop", 500])
        expected = [None, None, "shown", None, None, "shown", None]
        seen = []
        for index, state in enumerate(expected):
            banner = self.next_probe(index, shot="offline-banner.png" if index == 2 else None)
            seen.append(banner and "shown")
            if state == "shown":
                self.assertEqual(banner["text"], BANNER_TEXT)
                self.assertEqual((banner["z"], banner["position"], banner["top"], banner["count"]),
                                 ("2147483646", "fixed", "0px", 1))
                self.assertEqual(banner["background"], "rgb(58, 47, 0)")
        self.assertEqual(seen, expected)

        probes = self.arrivals()[self.probes_before:]
        first = probes[0] - loaded
        self.assertGreaterEqual(first, 4.9)
        # 2 s after a failure, 5 s after a success (404 and 500 count as successes): each wait
        # lasts at least its time, and every wait after a failure is shorter than every wait
        # after a success.
        gaps = [probes[i + 1] - (self.answered[i] - time.monotonic() + time.time())
                for i in range(len(expected) - 1)]
        afters = ["drop", "drop", 404, "drop", "drop", 500]
        for gap, after in zip(gaps, afters):
            self.assertGreaterEqual(gap, 1.9 if after == "drop" else 4.9, (after, gaps))
        after_failure = [g for g, a in zip(gaps, afters) if a == "drop"]
        after_success = [g for g, a in zip(gaps, afters) if a != "drop"]
        self.assertLess(max(after_failure), min(after_success), gaps)

    def test_an_unanswered_probe_fails_after_5_seconds(self):
        self.start(["hold", "hold", 200])
        self.assertIsNone(self.next_probe(0))
        self.assertIsNone(self.next_probe(1, timeout=20))
        shown = self.next_probe(2, timeout=20)
        self.assertEqual(shown["text"], BANNER_TEXT)
        self.assertIsNone(self.next_probe(3, timeout=20))
        probes = self.arrivals()[self.probes_before:]
        # A held probe fails at its 5 s time-out; the next one follows 2 s later.
        for gap in (probes[1] - probes[0], probes[2] - probes[1]):
            self.assertTrue(6.9 <= gap <= 11, (gap, probes))


class LoginNavigation(PageScriptTest):
    def counted(self, path, redirects, final=driver_page):
        """GET `path`: the first `redirects` requests are sent back to the login page."""
        count = {"n": 0}

        def serve(handler, body):
            count["n"] += 1
            if count["n"] <= redirects:
                handler._send(302, b"", headers={"location": "/login?from=" + path})
            else:
                final(handler, body)

        harness.program(self.srv, "GET", path, serve)

    def polls_and_loads(self, path):
        """The poll requests (fetch) and the page loads (navigations) of `path`."""
        polls, loads = [], []
        for r in self.requests(path):
            (loads if "text/html" in r["headers"].get("accept", "") else polls).append(r["time"])
        return polls, loads

    def test_a_password_exchange_waits_for_the_destination_then_replaces_the_page(self):
        harness.program(self.srv, "POST", "/auth/v1/token", answer(200, b"{}", "application/json"))
        self.counted("/exam/home", redirects=2)
        self.fresh("/login?next=%2Fexam%2Fhome")
        length = self.client.js(CAPTURE_WARNINGS)
        since = time.time()
        before = self.srv.hello_count()
        self.client.js("""
        var r = await fetch('/auth/v1/token?grant_type=password', { method: 'POST', body: '{}' });
        return r.status;
        """)
        hello = self.wait_page(before, "/exam/home")
        self.assertEqual(hello["href"], ORIGIN + "/exam/home")
        token = [r["time"] for r in self.requests("/auth/v1/token", "POST")][-1]
        polls, loads = self.polls_and_loads("/exam/home")
        self.assertEqual((len(polls), len(loads)), (3, 1), (polls, loads))
        self.assertTrue(0.19 <= polls[0] - token <= 3, polls[0] - token)
        for a, b in zip(polls, polls[1:]):
            self.assertTrue(0.24 <= b - a <= 3, (a, b))
        self.assertGreater(loads[0], polls[-1])
        # Replaced without a history entry; the new document starts afresh.
        self.assertEqual(self.client.js("return [history.length, window.__vxGoing || null];"),
                         [length, None])
        harness.wait_for(lambda: len(self.warnings(since)) >= 2, 5, "two warnings")
        self.assertEqual(self.warnings(since), [
            "[vx-login] auth ok (fetch) \u2014 attente synchro cookie\u2026",
            "[vx-login] cookie synchro -> " + ORIGIN + "/exam/home",
        ])

    def test_after_40_polls_the_destination_itself(self):
        harness.program(self.srv, "POST", "/auth/v1/token", answer(200, b"{}", "application/json"))
        self.counted("/exam/never", redirects=10 ** 6)
        self.fresh("/login?next=/exam/never")
        self.client.js(CAPTURE_WARNINGS)
        since = time.time()
        before = self.srv.hello_count()
        # A request object is watched through its url property.
        self.client.js("""
        await fetch(new Request('/auth/v1/token?grant_type=password', { method: 'POST' }));
        return true;
        """)
        self.wait_page(before, "/login?from=/exam/never", timeout=60)
        polls, loads = self.polls_and_loads("/exam/never")
        self.assertEqual((len(polls), len(loads)), (40, 1))
        self.assertGreater(loads[0], polls[-1])
        harness.wait_for(lambda: len(self.warnings(since)) >= 2, 5, "two warnings")
        self.assertEqual(self.warnings(since), [
            "[vx-login] auth ok (fetch) \u2014 attente synchro cookie\u2026",
            "[vx-login] timeout synchro cookie, fallback " + ORIGIN + "/exam/never",
        ])

    def foreign_requests(self, since):
        return [r["path"] for r in self.srv.requests()
                if r["time"] >= since and r["headers"].get("host") == FOREIGN_HOST]

    def test_a_hostile_next_ends_on_the_own_origin_without_running_script(self):
        harness.program(self.srv, "POST", "/auth/v1/token", answer(200, b"{}", "application/json"))
        for value, landing in HOSTILE_NEXT:
            with self.subTest(next=value):
                self.fresh("/login?next=" + urllib.parse.quote(value, safe=""))
                since = time.time()
                before = self.srv.hello_count()
                self.client.js(PASSWORD_EXCHANGE)
                try:
                    href = self.srv.wait_hello(before, 30, alive=self.client.alive)["href"]
                except harness.HarnessError:
                    href = None
                # No script ran; neither the polls nor the page went to the other origin.
                ran = [r for r in self.requests("/__vx-pwned", "POST") if r["time"] >= since]
                self.assertEqual(len(ran), 0, "the destination ran script")
                self.assertEqual(self.foreign_requests(since), [])
                self.assertIsNotNone(href, "no page loaded")
                if landing is None:
                    self.assertTrue(href.startswith(ORIGIN + "/"), href)
                else:
                    self.assertEqual(href, ORIGIN + landing)

    def test_the_polls_final_address_is_followed_on_the_own_origin_only(self):
        harness.program(self.srv, "POST", "/auth/v1/token", answer(200, b"{}", "application/json"))
        # Readable by the page from any origin, so that the poll gets an ok answer there.
        harness.program(self.srv, "GET", "/landing", answer(
            200, harness.DRIVER_PAGE, "text/html; charset=utf-8",
            {"access-control-allow-origin": "*"}))
        # A navigation makes the web view trust the other origin's test certificate; a fetch
        # alone would not.
        self.client.navigate(harness.OTHER_ORIGIN + "/trust")
        cases = [
            # (redirect target, where the page ends, the requests of the other origin)
            (harness.OTHER_ORIGIN + "/landing", ORIGIN + "/", ["/landing"]),
            ("//" + FOREIGN_HOST + "/landing?from=relative", ORIGIN + "/",
             ["/landing?from=relative"]),
            ("/landing?from=here", ORIGIN + "/landing?from=here", []),
        ]
        for location, landing, foreign in cases:
            with self.subTest(location=location):
                harness.program(self.srv, "GET", "/exam/moved",
                                answer(302, headers={"location": location}))
                self.fresh("/login?next=/exam/moved")
                self.client.js(CAPTURE_WARNINGS)
                since = time.time()
                before = self.srv.hello_count()
                self.client.js(PASSWORD_EXCHANGE)
                hello = self.srv.wait_hello(before, 30, alive=self.client.alive)
                self.assertEqual(hello["href"], landing)
                # The poll followed the redirect and got its answer there; the page did not.
                self.assertEqual(self.foreign_requests(since), foreign)
                harness.wait_for(lambda: len(self.warnings(since)) >= 2, 5, "two warnings")
                self.assertEqual(self.warnings(since)[1], "[vx-login] cookie synchro -> " + landing)

    def test_exchanges_that_are_not_watched(self):
        harness.program(self.srv, "POST", "/auth/v1/token", answer(200, b"{}", "application/json"))
        harness.program(self.srv, "POST", "/auth/v1/refused", answer(401, b"{}", "application/json"))
        self.fresh("/login?next=/exam/unwatched")
        self.client.js("""
        await fetch(new URL('/auth/v1/token?grant_type=password', location.href), { method: 'POST' });
        await fetch('/auth/v1/token?grant_type=refresh_token', { method: 'POST' });
        return true;
        """)
        self.quiet_for(1.0, "/exam/unwatched")
        # Off the login page a password exchange changes nothing either.
        self.fresh("/account?next=/exam/unwatched")
        self.client.js("""
        await fetch('/auth/v1/token?grant_type=password', { method: 'POST' });
        return true;
        """)
        self.quiet_for(1.0, "/exam/unwatched")

    def test_history_changes_on_the_login_page(self):
        self.counted("/exam/left", redirects=0)
        # Leaving the login page by history: its path is no longer /login when the timer fires.
        self.fresh("/login?next=/exam/next")
        self.client.js("history.pushState({}, '', '/exam/left'); return true;")
        self.quiet_for(1.0, "/exam/left")
        # A new address that keeps the login page: nothing either.
        self.fresh("/login")
        self.client.js("history.pushState({}, '', '/login?step=2'); return true;")
        self.quiet_for(0.6, "/exam/left")

        # Staying on the login page with an empty address, or one that is not a text: "/".
        for call, reason in (("history.replaceState({}, '')", "history.replaceState"),
                             ("history.pushState({}, '', new URL(location.href))",
                              "history.pushState")):
            with self.subTest(call=call):
                self.fresh("/login?next=/exam/unused")
                self.client.js(CAPTURE_WARNINGS)
                since = time.time()
                before = self.srv.hello_count()
                self.client.js(call + "; return true;")
                hello = self.wait_page(before, "/")
                self.assertEqual(hello["href"], ORIGIN + "/")
                harness.wait_for(lambda: len(self.warnings(since)) >= 2, 5, "warnings")
                self.assertEqual(self.warnings(since)[0],
                                 "[vx-login] auth ok (%s) \u2014 attente synchro cookie\u2026" % reason)

    def test_history_functions_replaced_by_the_page_are_wrapped_again_at_load(self):
        page = b"""<!doctype html><html><head><meta charset="utf-8"><script>
var before = history.pushState.__vxWrapped === true;
history.pushState = function () {};
var replaced = history.pushState.__vxWrapped === true;
addEventListener('load', function () { setTimeout(function () {
  fetch('/__vx-report', { method: 'POST', body: JSON.stringify({ before: before,
    replaced: replaced, afterLoad: history.pushState.__vxWrapped === true }) })
    .finally(function () { location.href = '/back'; });
}, 0); });
</script></head><body>replaced</body></html>"""
        harness.program(self.srv, "GET", "/replaced.html",
                        answer(200, page, "text/html; charset=utf-8"))
        harness.program(self.srv, "GET", "/back", driver_page)
        self.fresh("/history")
        before = self.srv.hello_count()
        self.srv.run_js("location.href = '/replaced.html';", wait=False)
        report = self.srv.wait_request("/__vx-report", timeout=20)[-1]
        self.assertEqual(json.loads(report["body"]),
                         {"before": True, "replaced": False, "afterLoad": True})
        self.wait_page(before, "/back")

    def test_watchdog_triggers_on_a_new_session_only(self):
        self.counted("/exam/w", redirects=0)
        # A session written while the login page is shown.
        self.fresh("/login?next=/exam/w")
        self.client.js(CAPTURE_WARNINGS)
        since = time.time()
        before = self.srv.hello_count()
        self.client.js("localStorage.setItem('sb-abc-auth-token', '{}'); return true;")
        hello = self.wait_page(before, "/exam/w")
        self.assertEqual(hello["href"], ORIGIN + "/exam/w")
        polls, _ = self.polls_and_loads("/exam/w")
        self.assertTrue(0 <= polls[0] - since <= 3, polls[0] - since)
        harness.wait_for(lambda: self.warnings(since), 5, "warning")
        self.assertEqual(self.warnings(since)[0],
                         "[vx-login] auth ok (watchdog) \u2014 attente synchro cookie\u2026")

        # A stale token at load does not trigger; a new one after it is gone does.
        self.counted("/exam/s", redirects=0)
        self.client.navigate(ORIGIN + "/login?next=/exam/s")  # the token is still stored
        self.assertTrue(self.client.js("return localStorage.getItem('sb-abc-auth-token') !== null;"))
        self.quiet_for(1.5, "/exam/s")
        self.client.js("localStorage.removeItem('sb-abc-auth-token'); return true;")
        time.sleep(1.0)
        self.quiet_for(0, "/exam/s")
        before = self.srv.hello_count()
        self.client.js("localStorage.setItem('sb-abc-auth-token', '{}'); return true;")
        self.wait_page(before, "/exam/s")

        # A session cookie counts too; off the login page nothing is watched.
        self.counted("/exam/c", redirects=0)
        self.fresh("/elsewhere?next=/exam/c")
        self.client.js("document.cookie = 'sb-xyz-auth-token=1; path=/'; return true;")
        self.quiet_for(1.0, "/exam/c")
        self.fresh("/login?next=/exam/c")  # the cookie was there at load: stale
        time.sleep(1.0)  # the watchdog sees it gone
        before = self.srv.hello_count()
        self.client.js("document.cookie = 'sb-xyz-auth-token=1; path=/'; return true;")
        self.wait_page(before, "/exam/c")
        self.client.js(CLEAN_STORAGE)


if __name__ == "__main__":
    unittest.main()
