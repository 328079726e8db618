"""The system-tool commands run in the real client on one worker per command, named after it: while
their fake ps hangs, the window's other calls answer and the pending call then settles; calls of
different commands each get their command's answer, a command's in call order; listings sent while
ps hangs are answered by at most two runs of ps; a flood of listings does not hold up a quick
call; a page that navigated away and a client that quits while a call is pending are unharmed.
The fake ps waits while a hold file exists; the fake kill never signals anything."""

import hashlib
import json
import os
import shlex
import tempfile
import unittest

import harness

ZOOM_PID = 900000042  # above every system's pid limit: no process has it
LISTING = "    1 /sbin/launchd\n%d /Applications/zoom.us.app/Contents/MacOS/zoom.us\n" % ZOOM_PID
ZOOM_LISTED = [{"pid": ZOOM_PID, "name": "zoom"}]
FAKE_DEVICE = "5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40"  # what the default fake ioreg prints

# Every run adds a line to ps.started, its pid and the name of the client's thread that started
# it (the thread whose children it is among), then waits while the hold file exists (at most
# 30 s) and lists as the default fake ps.
HELD_PS = """
dir="${TMPDIR:-/tmp}"
thread=""
for task in /proc/$PPID/task/*; do
  if grep -qw "$$" "$task/children" 2>/dev/null; then read -r thread <"$task/comm"; fi
done
echo "$$ $thread" >>"$dir/ps.started"
i=0
while [ -e "$dir/ps.hold" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
exec %s "$@"
"""

# Starts a call of one command for each key in the page without awaiting them:
# window.__calls[key] becomes {done, ok, value|error, at} once it settles (at: its rank among the
# settled calls).
START = """
window.__calls = window.__calls || {};
window.__settled = window.__settled || 0;
for (const key of %s) {
  window.__calls[key] = { done: false };
  window.__VX_IPC__.invoke(%s).then(
      v => { window.__calls[key] = { done: true, ok: true, value: v, at: window.__settled++ }; },
      e => { window.__calls[key] = { done: true, ok: false, error: String(e),
                                     at: window.__settled++ }; });
}
return true;
"""

# Calls each command in turn; for each: the answer, its round trip in ms and the pending calls.
QUICK = """
const out = [];
for (const command of %s) {
  const t = performance.now();
  const value = await window.__VX_IPC__.invoke(command);
  const ms = performance.now() - t;
  const pending = Object.keys(window.__calls).filter(k => !window.__calls[k].done);
  out.push({ command: command, value: value, ms: ms, pending: pending });
}
return out;
"""


def binary_digest():
    with open(harness.BINARY, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CommandThreads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kill = os.path.join(harness.FAKE_ROOT, "bin", "kill") if harness.FAKE_ROOT else ""
        text = harness.read_text(kill) if kill else None
        if not text or "it never signals anything" not in text:
            raise unittest.SkipTest("no fake kill in VX_FAKE_ROOT=%r" % harness.FAKE_ROOT)
        cls.tmp = tempfile.TemporaryDirectory(prefix="vx-command-threads-")
        ps = shlex.quote(os.path.join(harness.FAKE_ROOT, "bin", "ps"))
        cls.root = harness.make_tool_root(cls.tmp.name, {"/bin/ps": HELD_PS % ps})

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.srv = harness.Server().__enter__()
        self.addCleanup(self.srv.__exit__, None, None, None)
        self.client_dir = tempfile.mkdtemp(prefix="client-", dir=self.tmp.name)
        self.write("vx-fake-ps.listing", LISTING)
        self.client = self.start_client()

    def start_client(self):
        c = harness.Client(self.srv, tmpdir=self.client_dir, tool_root=self.root)
        self.addCleanup(c.close)
        self.addCleanup(self.release)  # first: the held ps runs end on their own
        c.start()
        c.wait_ready()
        return c

    def path(self, name):
        return os.path.join(self.client_dir, name)

    def write(self, name, text):
        with open(self.path(name) + ".next", "w") as f:
            f.write(text)
        os.replace(self.path(name) + ".next", self.path(name))

    def hold(self):
        self.write("ps.hold", "")

    def release(self):
        if os.path.exists(self.path("ps.hold")):
            os.remove(self.path("ps.hold"))

    def ps_starts(self, thread=None):
        """The ps runs so far, as (pid, thread name) pairs; only those of `thread` if given (the
        kernel keeps 15 bytes of a name)."""
        lines = (harness.read_text(self.path("ps.started")) or "").splitlines()
        runs = [tuple(line.split(" ", 1)) if " " in line else (line, "") for line in lines]
        return [r for r in runs if thread is None or r[1] == thread[:15]]

    def worker_threads(self, command):
        """The client's threads named after `command` (the kernel keeps 15 bytes of a name)."""
        names = []
        task = "/proc/%d/task" % self.client.proc.pid
        for tid in os.listdir(task):
            name = harness.read_text(os.path.join(task, tid, "comm"))
            if name and name.strip() == command[:15]:
                names.append(tid)
        return names

    def start(self, key, command):
        self.start_all([key], command)

    def start_all(self, keys, command):
        self.client.js(START % (json.dumps(keys), json.dumps(command)))

    def calls(self):
        return self.client.js("return window.__calls")

    def wait_calls(self, keys, timeout=20):
        harness.wait_for(lambda: all(self.calls()[k]["done"] for k in keys), timeout,
                         "answers of %s" % ", ".join(keys))
        return self.calls()

    def start_held_listing(self, on_worker=True):
        """Starts list_forbidden_apps with ps held and waits until a ps is held (one the call's
        worker started, unless `on_worker` is false) and then, unless `on_worker` is false, until
        the call's worker runs."""
        self.hold()
        thread = "list_forbidden_apps" if on_worker else None
        before = len(self.ps_starts(thread))
        self.start("slow", "list_forbidden_apps")
        harness.wait_for(lambda: len(self.ps_starts(thread)) > before, 10, "a held ps")
        if on_worker:
            harness.wait_for(lambda: self.worker_threads("list_forbidden_apps"), 10,
                             "the call's worker")

    def test_other_calls_answer_while_ps_hangs_and_the_call_then_settles(self):
        self.start_held_listing(on_worker=False)
        # Long enough for a UI thread held by ps until the tool's bound: the order then fails.
        quick = self.client.js(QUICK % json.dumps(
            ["vx.app.version", "focus_window", "vx.window.label", "vx.app.version"]), timeout=40)
        print("\nanswered while ps hangs: " +
              ", ".join("%s %.1f ms" % (q["command"], q["ms"]) for q in quick))
        self.assertEqual([q["value"] for q in quick], ["1.3.0", None, "main", "1.3.0"])
        for q in quick:
            with self.subTest(command=q["command"]):
                self.assertEqual(q["pending"], ["slow"], "answered while the listing is pending")
        self.assertTrue(self.worker_threads("list_forbidden_apps"))

        self.release()
        slow = self.wait_calls(["slow"])["slow"]
        self.assertEqual((slow["ok"], slow.get("value")), (True, ZOOM_LISTED))

    def test_concurrent_calls_each_get_their_own_answer(self):
        # The kill fails for the pid, so that every listing sees the same processes.
        self.write("vx-fake-kill.log.fail", "%d\n" % ZOOM_PID)
        self.hold()
        order = [("list1", "list_forbidden_apps"), ("attest1", "attestation_context"),
                 ("close", "close_forbidden_apps"), ("list2", "list_forbidden_apps"),
                 ("attest2", "attestation_context")]
        for key, command in order:
            self.start(key, command)
        # The attestations run no ps: they answer while the listings wait for it.
        calls = self.wait_calls(["attest1", "attest2"])
        for key in ("list1", "close", "list2"):
            self.assertFalse(calls[key]["done"], key)
        self.release()
        calls = self.wait_calls([key for key, _ in order])
        attestation = {"device_id": FAKE_DEVICE, "binary_hash": binary_digest()}
        expected = {"list1": ZOOM_LISTED, "list2": ZOOM_LISTED, "attest1": attestation,
                    "attest2": attestation, "close": {"killed": [], "remaining": ["zoom"]}}
        for key, value in expected.items():
            with self.subTest(call=key):
                self.assertEqual((calls[key]["ok"], calls[key].get("value")), (True, value))
        self.assertEqual(harness.read_text(self.path("vx-fake-kill.log")), "-9 %d\n" % ZOOM_PID)
        self.assertLess(calls["list1"]["at"], calls["list2"]["at"], "a command's calls in order")
        self.assertEqual(len(self.worker_threads("list_forbidden_apps")), 1,
                         "one worker for both listings")

    def test_a_quick_call_answers_during_a_flood_of_listings(self):
        flood = 300
        keys = ["list%d" % i for i in range(flood)]
        self.hold()
        self.start_all(keys, "list_forbidden_apps")
        quick = self.client.js(QUICK % json.dumps(["vx.app.version"]), timeout=40)[0]
        print("\nvx.app.version during a flood of %d listings: %.1f ms" % (flood, quick["ms"]))
        self.assertEqual(quick["value"], "1.3.0")
        self.assertGreater(len(quick["pending"]), flood // 2, "most of the flood is pending")

        self.release()
        calls = self.wait_calls(keys, timeout=120)
        for key in keys:
            with self.subTest(call=key):
                self.assertEqual((calls[key]["ok"], calls[key].get("value")), (True, ZOOM_LISTED))
        self.assertEqual([calls[key]["at"] for key in keys], sorted(calls[k]["at"] for k in keys),
                         "settled in call order")
        self.assertEqual(len(self.worker_threads("list_forbidden_apps")), 1)

    def test_listings_sent_while_ps_is_held_are_settled_by_at_most_two_runs(self):
        keys = ["list%d" % i for i in range(5)]
        self.hold()
        self.start_all(keys, "list_forbidden_apps")
        harness.wait_for(lambda: self.ps_starts("list_forbidden_apps"), 10, "a held ps")
        self.release()
        calls = self.wait_calls(keys)
        runs = self.ps_starts("list_forbidden_apps")
        print("\nps runs for 5 listings sent while ps was held: %d" % len(runs))
        self.assertIn(len(runs), (1, 2), runs)
        for key in keys:
            with self.subTest(call=key):
                self.assertEqual((calls[key]["ok"], calls[key].get("value")), (True, ZOOM_LISTED))
        self.assertEqual([calls[key]["at"] for key in keys], sorted(calls[k]["at"] for k in keys),
                         "settled in call order")

    def test_a_page_that_navigated_away_is_not_answered_by_its_late_call(self):
        self.start_held_listing()
        page = self.client.navigate(harness.ORIGIN + "/next")
        self.assertTrue(page["href"].endswith("/next"))
        self.assertTrue(self.worker_threads("list_forbidden_apps"),
                        "the earlier document's call is still pending")
        self.assertEqual(self.client.js("return await window.__VX_IPC__.invoke('vx.app.version')"),
                         "1.3.0")
        self.start("own", "list_forbidden_apps")
        self.release()
        own = self.wait_calls(["own"])["own"]
        self.assertEqual((own["ok"], own["value"]), (True, ZOOM_LISTED))
        # The earlier document's call ran before it on the same worker; its answer was dropped.
        self.assertEqual(len(self.worker_threads("list_forbidden_apps")), 1)
        self.assertEqual(self.client.js("return await window.__VX_IPC__.invoke('focus_window')"),
                         None)
        self.assertTrue(self.client.alive())

    def test_the_client_quits_while_a_call_is_pending(self):
        self.start_held_listing()
        self.client.quit()
        self.assertEqual(self.client.wait_exit(30), 0)
        err = self.client.stderr()
        for text in ("panicked", "threading contract", "command ended without a reply"):
            self.assertNotIn(text, err)


if __name__ == "__main__":
    unittest.main()
