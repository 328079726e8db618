"""Downloads in the real client: the file lands in the fresh HOME's Downloads folder under the
URL's name and never over or through an existing entry (the web view's partial file included),
never in the home folder itself nor as a dot file, a name too long for the file system is cut to
fit, the log lines name the URL's file, the notices show the name as text and keep the longest one
on the page, a refused download is not announced, and a large download leaves the client's memory
alone."""

import json
import os
import shutil
import tempfile
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
TOAST_JS = os.path.join(HERE, "..", "..", "src", "downloads", "toast.js")

STARTED = "⬇ Téléchargement de %s démarré…"
DONE = "✓ %s téléchargé — disponible dans votre dossier Téléchargements"
FAILED = "✗ Le téléchargement a échoué. Réessayez."

# Clicks a link with the download attribute, as a page offering a file does.
CLICK = """
var a = document.createElement('a');
a.href = %s;
a.download = '';
document.body.appendChild(a);
a.click();
a.remove();
return true;
"""

TOAST = """
var t = document.getElementById('vx-dl-toast');
if (!t) return null;
var s = getComputedStyle(t);
return { text: t.textContent, children: t.children.length, html: t.innerHTML,
         background: s.backgroundColor, position: s.position, pointer: s.pointerEvents,
         z: s.zIndex, count: document.querySelectorAll('#vx-dl-toast').length };
"""

# Records the text of every notice the page is given from now on.
WATCH_TOASTS = """
window.__vxToasts = [];
new MutationObserver(function (records) {
  records.forEach(function (r) {
    r.addedNodes.forEach(function (n) {
      if (n.id === 'vx-dl-toast') window.__vxToasts.push(n.textContent);
    });
  });
}).observe(document.body, { childList: true });
return true;
"""


def toast_script(message, background, duration_ms):
    """TOAST_SCRIPT filled the way the client fills it."""
    with open(TOAST_JS, encoding="utf-8") as f:
        script = f.read()
    for placeholder, value in (
        ("__VX_MESSAGE__", json.dumps(message, ensure_ascii=False)),
        ("__VX_BACKGROUND__", json.dumps(background)),
        ("__VX_DURATION__", str(duration_ms)),
    ):
        script = script.replace(placeholder, value, 1)
    return script


class Downloads(harness.ClientTestCase):
    routes = (
        ("/files/report.pdf", 200, b"%PDF-1.4 first\n", "application/pdf"),
        ("/files/%3Cb%3Ex.txt", 200, b"markup in the name\n", "text/plain"),
        ("/files/report%20final.pdf", 200, b"spaces\n", "application/pdf"),
    )

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = os.path.join(cls.client.tmpdir, "home")
        cls.folder = os.path.join(cls.home, "Downloads")
        os.makedirs(cls.folder, exist_ok=True)
        # The server's own name for a file is never used.
        cls.srv.respond("/files/report.pdf", 200, b"%PDF-1.4 first\n", "application/pdf",
                        headers={"content-disposition": 'attachment; filename="server.pdf"'})

    def setUp(self):
        self.client.navigate(harness.ORIGIN + "/downloads")

    def download(self, path, success=True, name=None, timeout=30):
        """Starts a download of `path` from the page and waits for its end's log line."""
        name = name or os.path.basename(path)
        end = "[downloads] terminé (success=%s) : %s\n" % ("true" if success else "false", name)
        before = self.client.stderr().count(end)
        self.assertTrue(self.client.js(CLICK % json.dumps(path)))
        harness.wait_for(lambda: self.client.stderr().count(end) > before, timeout,
                         "end of the download of %s" % path)

    def toast(self):
        return self.client.js(TOAST)

    def wait_toast(self, text, timeout=10):
        harness.wait_for(lambda: (self.toast() or {}).get("text") == text, timeout,
                         "notice %r" % text)
        return self.toast()

    def listing(self):
        return sorted(os.listdir(self.folder))

    def test_the_urls_name_then_the_seconds_suffix_then_a_further_free_name(self):
        shutil.rmtree(self.folder)
        os.makedirs(self.folder)
        started = "[downloads] démarré : report.pdf\n"
        earlier = self.client.stderr().count(started)

        self.download("/files/report.pdf")
        self.assertEqual(self.listing(), ["report.pdf"])
        with open(os.path.join(self.folder, "report.pdf"), "rb") as f:
            self.assertEqual(f.read(), b"%PDF-1.4 first\n")
        err = self.client.stderr()
        self.assertEqual(err.count(started), earlier + 1)
        self.assertLess(err.rindex(started), err.rindex("[downloads] terminé (success=true) : report.pdf\n"))
        self.wait_toast(DONE % "report.pdf")

        # The same file again: the seconds of the moment go before the extension.
        with open(os.path.join(self.folder, "report.pdf"), "wb") as f:
            f.write(b"kept")
        lo = int(time.time())
        self.download("/files/report.pdf")
        hi = int(time.time())
        second = [e for e in self.listing() if e != "report.pdf"]
        self.assertEqual(len(second), 1, self.listing())
        secs = int(second[0][len("report-"):-len(".pdf")])
        self.assertEqual(second[0], "report-%d.pdf" % secs)
        self.assertTrue(lo <= secs <= hi, (lo, secs, hi))
        with open(os.path.join(self.folder, "report.pdf"), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        # Notices and log lines name the URL's file, not the one on disk.
        self.wait_toast(DONE % "report.pdf")
        self.assertEqual(self.client.stderr().count(started), earlier + 2)

        # Within the same second the suffixed name is taken too: a further free name.
        now = int(time.time())
        taken = ["report-%d.pdf" % s for s in range(now, now + 60)]
        for entry in taken:
            with open(os.path.join(self.folder, entry), "wb") as f:
                f.write(b"taken")
        lo = int(time.time())
        self.download("/files/report.pdf")
        hi = int(time.time())
        third = [e for e in self.listing() if e not in taken and e != "report.pdf" and e != second[0]]
        self.assertEqual(len(third), 1, self.listing())
        self.assertRegex(third[0], r"^report-\d+-1\.pdf$")
        self.assertTrue(lo <= int(third[0].split("-")[1]) <= hi)
        for entry in taken:
            with open(os.path.join(self.folder, entry), "rb") as f:
                self.assertEqual(f.read(), b"taken", entry)

    def test_a_name_too_long_for_the_file_system_is_cut_and_saved(self):
        # 304 bytes once decoded; cut to 216 on a character boundary with its extension kept, so
        # that its collision names and the web view's partial file fit in 255 bytes too.
        path = "/dl/" + "%C3%A9" * 150 + ".txt"
        name = "é" * 106 + ".txt"
        self.srv.respond(path, 200, b"long name\n", "text/plain")
        for entry in self.listing():
            if entry.startswith("é"):
                os.remove(os.path.join(self.folder, entry))
        self.assertTrue(self.client.js(WATCH_TOASTS))
        self.download(path, name=name)
        self.assertIn("[downloads] démarré : %s\n" % name, self.client.stderr())
        self.wait_toast(DONE % name)
        self.assertEqual(self.client.js("return window.__vxToasts"), [STARTED % name, DONE % name])
        with open(os.path.join(self.folder, name), "rb") as f:
            self.assertEqual(f.read(), b"long name\n")

        # Again: saved under its collision name, the seconds before the kept extension.
        self.download(path, name=name)
        self.wait_toast(DONE % name)
        saved = sorted(e for e in self.listing() if e.startswith("é"))
        self.assertEqual(len(saved), 2, saved)
        self.assertRegex(saved[0], r"^é{106}-\d+\.txt$")
        self.assertLessEqual(len(saved[0].encode()), 255 - len(".wkdownload~"))

    def test_a_notice_for_the_longest_name_stays_on_the_page(self):
        # The widest name there is: 217 bytes of capitals with no blank to break the line at.
        path = "/dl/" + "W" * 300 + ".pdf"
        name = "W" * 213 + ".pdf"
        self.srv.respond(path, 200, b"wide\n", "text/plain")
        self.download(path, name=name)
        self.wait_toast(DONE % name)
        box = self.client.js("""
            var t = document.getElementById('vx-dl-toast'), r = t.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom,
                     width: innerWidth, height: innerHeight,
                     scroll: t.scrollWidth, client: t.clientWidth };""")
        shots = os.environ.get("VX_SCREENSHOT_DIR")
        if shots:
            harness.screenshot(os.path.join(shots, "download-notice-long-name.png"))
        self.assertGreaterEqual(box["left"], 0, box)
        self.assertLessEqual(box["right"], box["width"], box)
        self.assertGreaterEqual(box["top"], 0, box)
        self.assertLessEqual(box["bottom"], box["height"], box)
        self.assertLessEqual(box["scroll"], box["client"], box)  # the text stays inside the notice
        os.remove(os.path.join(self.folder, name))

    def test_a_folder_in_the_way_and_a_decoded_name(self):
        os.makedirs(os.path.join(self.folder, "report final.pdf"), exist_ok=True)
        self.download("/files/report%20final.pdf", name="report final.pdf")
        made = [e for e in self.listing() if e.startswith("report final-")]
        self.assertEqual(len(made), 1, self.listing())
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "report final.pdf")))
        self.assertIn("[downloads] démarré : report final.pdf\n", self.client.stderr())

    def test_an_entry_in_the_way_is_never_touched(self):
        # A link to nothing counts as an entry: the web view, which never writes over an entry,
        # would fail the download and then delete the link.
        outside = os.path.join(self.client.tmpdir, "outside.txt")
        link = os.path.join(self.folder, "dangling.txt")
        os.symlink(outside, link)
        self.srv.respond("/files/dangling.txt", 200, b"through the link?\n", "text/plain")
        self.download("/files/dangling.txt")
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.exists(outside))
        saved = [e for e in self.listing() if e.startswith("dangling-")]
        self.assertEqual(len(saved), 1, self.listing())

        # With every name taken the download is refused: nothing is written or deleted.
        self.srv.respond("/files/full.txt", 200, b"no room\n", "text/plain")
        now = int(time.time())
        taken = ["full.txt"] + ["full-%d%s.txt" % (s, "-%d" % n if n else "")
                                for s in range(now, now + 10) for n in range(0, 1001)]
        for entry in taken:
            with open(os.path.join(self.folder, entry), "wb") as f:
                f.write(b"taken")
        self.download("/files/full.txt", success=False)
        self.wait_toast(FAILED)
        left = set(self.listing())
        self.assertEqual([e for e in taken if e not in left], [])
        self.assertEqual([e for e in left if e.startswith("full") and e not in taken], [])
        for entry in taken:
            os.remove(os.path.join(self.folder, entry))

    def test_notices_show_the_name_as_text(self):
        self.assertTrue(self.client.js(CLICK % json.dumps("/files/%3Cb%3Ex.txt")))
        self.client.wait_stderr("[downloads] démarré : <b>x.txt\n")
        self.client.wait_stderr("[downloads] terminé (success=true) : <b>x.txt\n")
        toast = self.wait_toast(DONE % "<b>x.txt")
        self.assertEqual(toast["children"], 0)
        self.assertEqual(toast["count"], 1)
        self.assertEqual(toast["background"], "rgb(20, 83, 45)")
        self.assertEqual(toast["position"], "fixed")
        self.assertEqual(toast["pointer"], "none")
        self.assertEqual(toast["z"], "2147483647")
        with open(os.path.join(self.folder, "<b>x.txt"), "rb") as f:
            self.assertEqual(f.read(), b"markup in the name\n")
        shots = os.environ.get("VX_SCREENSHOT_DIR")
        if shots:
            harness.screenshot(os.path.join(shots, "download-notice.png"))

    def test_a_later_notice_outlives_an_earlier_notices_timer(self):
        # Evaluated as the client evaluates it, with short durations.
        self.client.js(toast_script('first "<i>" \\ \n', "#0b1020", 200) + "\nreturn true;")
        self.assertEqual(self.toast()["text"], 'first "<i>" \\ \n')
        self.client.js(toast_script("second", "#14532d", 3000) + "\nreturn true;")
        time.sleep(1.0)
        toast = self.toast()
        self.assertEqual((toast["text"], toast["count"]), ("second", 1))
        harness.wait_for(lambda: self.toast() is None, 10, "the second notice's own timer")

    def test_a_download_that_fails_shows_the_failure_notice(self):
        # The Downloads folder is never created: without it the download is refused, and not
        # announced as started.
        os.rename(self.folder, self.folder + ".away")
        try:
            self.assertTrue(self.client.js(WATCH_TOASTS))
            started = self.client.stderr().count("[downloads] démarré : report.pdf\n")
            self.download("/files/report.pdf", success=False)
            self.wait_toast(FAILED)
            self.assertEqual(self.client.js("return window.__vxToasts"), [FAILED])
            self.assertEqual(self.client.stderr().count("[downloads] démarré : report.pdf\n"),
                             started)
            self.assertFalse(os.path.exists(self.folder))
        finally:
            os.rename(self.folder + ".away", self.folder)

    def test_entries_at_the_web_views_partial_paths_are_never_written_through(self):
        # WebKitGTK writes "<destination>.wkdownload" (and a "~" backup of what was there) and
        # follows a link there: the client has it write in a private folder of its own instead.
        outside = os.path.join(self.client.tmpdir, "outside-partial.txt")
        kept = os.path.join(self.client.tmpdir, "kept.txt")
        with open(kept, "wb") as f:
            f.write(b"original")
        planted = {"partial.txt.wkdownload": outside, "partial.txt.wkdownload~": kept,
                   "other.txt.wkdownload~": outside}
        for name, target in planted.items():
            os.symlink(target, os.path.join(self.folder, name))
        with open(os.path.join(self.folder, "other.txt.wkdownload"), "wb") as f:
            f.write(b"keep")
        self.srv.respond("/files/partial.txt", 200, b"through the link?\n", "text/plain")
        self.srv.respond("/files/other.txt", 200, b"over the file?\n", "text/plain")
        self.download("/files/partial.txt")
        self.download("/files/other.txt")

        self.assertFalse(os.path.lexists(outside))
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"original")
        for name, target in planted.items():
            self.assertEqual(os.readlink(os.path.join(self.folder, name)), target, name)
        with open(os.path.join(self.folder, "other.txt.wkdownload"), "rb") as f:
            self.assertEqual(f.read(), b"keep")
        for name, body in (("partial.txt", b"through the link?\n"),
                           ("other.txt", b"over the file?\n")):
            path = os.path.join(self.folder, name)
            self.assertFalse(os.path.islink(path), name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), body)
        # Nothing else is left behind: no staging folder, no backup of the web view's.
        self.assertEqual(
            sorted(e for e in self.listing() if e.startswith(("partial", "other", "."))),
            sorted(list(planted) + ["other.txt", "other.txt.wkdownload", "partial.txt"]))
        for name in list(planted) + ["other.txt", "other.txt.wkdownload", "partial.txt"]:
            os.remove(os.path.join(self.folder, name))

    def test_a_200_mb_download_leaves_the_clients_memory_alone(self):
        size = 200 * 1024 * 1024
        self.srv.respond("/files/big.bin", 200, b"\0" * size, "application/octet-stream")
        self.download("/files/report.pdf")  # the download machinery is warm
        time.sleep(1)
        pid = self.client.proc.pid
        before = harness.rss_kib(pid)
        peak = before
        end = "[downloads] terminé (success=true) : big.bin\n"
        self.assertTrue(self.client.js(CLICK % json.dumps("/files/big.bin")))
        deadline = time.monotonic() + 120
        while end not in self.client.stderr():
            self.assertLess(time.monotonic(), deadline, "the 200 MB download did not end")
            peak = max(peak, harness.rss_kib(pid) or 0)
            time.sleep(0.05)
        after = harness.rss_kib(pid)
        peak = max(peak, after)
        self.assertEqual(os.path.getsize(os.path.join(self.folder, "big.bin")), size)
        print("\n[figure] client RSS before %d KiB, peak %d KiB (+%d), after %d KiB"
              % (before, peak, peak - before, after), flush=True)
        self.assertLessEqual(peak - before, 20 * 1024)


class HomeAsDownloadsFolder(unittest.TestCase):
    """The desktop's user directories name the home folder itself as the Downloads folder, as
    their update tool writes it once the Downloads folder is gone: a page's dot file never lands
    in the home folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vx-dl-home-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/"\n')

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_dot_file_lands_in_downloads_without_its_dots_or_is_refused(self):
        profile = os.path.join(self.home, ".bash_profile")
        folder = os.path.join(self.home, "Downloads")
        end = "[downloads] terminé (success=%s) : bash_profile\n"
        with harness.Server() as srv, harness.Client(srv, tmpdir=self.dir) as c:
            srv.respond("/files/.bash_profile", 200, b"echo owned\n", "text/plain")
            c.wait_ready()
            home_before = sorted(os.listdir(self.home))

            # No Downloads folder: refused, with the failure notice alone.
            self.assertTrue(c.js(WATCH_TOASTS))
            self.assertTrue(c.js(CLICK % json.dumps("/files/.bash_profile")))
            c.wait_stderr("[downloads] terminé", 30)
            self.assertFalse(os.path.lexists(profile))
            self.assertEqual(sorted(os.listdir(self.home)), home_before)
            self.assertIn(end % "false", c.stderr())
            harness.wait_for(lambda: c.js("return window.__vxToasts") == [FAILED], 10,
                             "the failure notice")
            self.assertNotIn("[downloads] démarré", c.stderr())

            # With one: the file lands there, without its leading dot.
            os.mkdir(folder)
            self.assertTrue(c.js(CLICK % json.dumps("/files/.bash_profile")))
            c.wait_stderr(end % "true", 30)
            self.assertIn("[downloads] démarré : bash_profile\n", c.stderr())
            self.assertFalse(os.path.lexists(profile))
            self.assertEqual(sorted(os.listdir(self.home)), sorted(home_before + ["Downloads"]))
            self.assertEqual(os.listdir(folder), ["bash_profile"])
            with open(os.path.join(folder, "bash_profile"), "rb") as f:
                self.assertEqual(f.read(), b"echo owned\n")


if __name__ == "__main__":
    unittest.main()
