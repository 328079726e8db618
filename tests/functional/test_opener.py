"""The external-URL opener in the real client: links and vx.opener.open_url reach the system's
default handler (the fake xdg-open, which logs the address) in setup and after the exam, and
nothing reaches it during the exam."""

import json
import os
import unittest

import harness

SESSION = "opener-session"
REFUSED = "external opening refused in exam mode"

# Three links side by side at the top left of the page, each 200 x 80: the first opens in a new
# window, the others are ordinary links. The page records whether each click was cancelled.
LINKS = """
window.__clicks = [];
document.querySelectorAll('a.vx-opener-test').forEach(a => a.remove());
%s.forEach(function (link, i) {
  const a = document.createElement('a');
  a.className = 'vx-opener-test';
  a.href = link.href;
  if (link.blank) a.target = '_blank';
  a.textContent = link.href;
  a.style.cssText = 'position:fixed;top:0;left:' + (i * 200) + 'px;width:200px;height:80px;' +
                    'display:block;background:#8cf;z-index:10';
  document.body.appendChild(a);
});
if (!window.__clicksRecorded) {
  window.__clicksRecorded = true;
  window.addEventListener('click', e => window.__clicks.push(e.defaultPrevented));
}
return true;
"""

OPEN_URL = """
try {
  return 'ok:' + JSON.stringify(await window.__VX_IPC__.invoke('vx.opener.open_url', { url: %s }));
} catch (e) {
  return 'rejected:' + e;
}
"""


def cases(mode):
    """(how, address) of the five ways to the default handler, with addresses of the mode."""
    return [
        ("blank link", "https://help.example/blank-%s" % mode),
        ("ctrl click", "https://help.example/ctrl-%s" % mode),
        ("shift click", "https://help.example/shift-%s" % mode),
        ("open_url", "http://help.example/command-%s" % mode),
        ("open_url", "mailto:desk@exam.example?subject=%s&attach=/etc/passwd" % mode),
    ]


class Opener(unittest.TestCase):
    def use(self, c, mode):
        """Follows every case of `mode`; returns what the page saw of each."""
        links = cases(mode)[:3]
        c.js(LINKS % json.dumps([{"href": url, "blank": how == "blank link"} for how, url in links]))
        for i, (how, _) in enumerate(links):
            harness.click(c, i * 200 + 100, 40, {"ctrl click": "ctrl", "shift click": "shift"}.get(how))
        harness.wait_for(lambda: len(c.js("return window.__clicks")) == 3, what="three clicks")
        seen = ["cancelled" if cancelled else "followed" for cancelled in c.js("return window.__clicks")]
        for how, url in cases(mode)[3:]:
            seen.append(c.js(OPEN_URL % json.dumps(url)))
        return seen

    def test_nothing_reaches_the_default_handler_during_the_exam(self):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            opened = os.path.join(c.tmpdir, "vx-fake-open.log")
            handed = lambda: (harness.read_text(opened) or "").splitlines()
            invoke = "return await window.__VX_IPC__.invoke(%s, {req: {session_id: %s}})"
            expected = []
            for mode in ("setup", "exam", "post_exam"):
                with self.subTest(mode=mode):
                    if mode == "exam":
                        c.js(invoke % (json.dumps("enter_exam_mode"), json.dumps(SESSION)))
                        c.wait_window_state(lambda s: s["fullscreen"] and s["above"])
                    elif mode == "post_exam":
                        c.js(invoke % (json.dumps("exit_exam_mode"), json.dumps(SESSION)))
                        c.wait_window_state(lambda s: not s["fullscreen"] and s["decorated"])
                    seen = self.use(c, mode)
                    refused = mode == "exam"
                    # The page's link clicks are cancelled in every mode; the command answers.
                    self.assertEqual(seen, ["cancelled"] * 3 + (
                        ["rejected:" + REFUSED] * 2 if refused else ["ok:null"] * 2))
                    if refused:
                        # One line per refused address; the refusal comes before any hand-over.
                        for _, url in cases(mode):
                            c.wait_stderr("[opener] %s: %s\n" % (REFUSED, url))
                    else:
                        expected += [url for _, url in cases(mode)]
                        harness.wait_for(lambda: sorted(handed()) == sorted(expected),
                                         what="the %s addresses handed over" % mode)
            self.assertEqual(sorted(handed()), sorted(expected))
            self.assertEqual(c.stderr().count("[opener] "), 5)
            # The window stayed on the page throughout.
            self.assertTrue(c.js("return document.getElementById('vx-driver') !== null"))


if __name__ == "__main__":
    unittest.main()
