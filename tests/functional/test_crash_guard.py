"""The crash marker across real runs: an exam killed with SIGKILL is repaired at the next start
(same TMPDIR); markers of a live instance and symbolic links are left alone or refused."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness

MARKER = "corvane-lockdown-exam.marker"
RESTORING = "[crash_guard] examen précédent interrompu — restauration de l'état système\n"
OTHER_INSTANCE = "[crash_guard] une autre instance est en examen — marqueur laissé en place\n"
LINK_REFUSED = "[crash_guard] marqueur refusé: lien symbolique\n"
FOREIGN = "[crash_guard] marqueur étranger laissé en place: "


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def gone_pid():
    """The id of a process that has ended."""
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


class CrashGuard(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vx-guard-")
        self.dir = self.tmp.name
        self.marker = os.path.join(self.dir, MARKER)
        self.state = os.path.join(self.dir, "muted")
        self.env = {"VX_FAKE_AUDIO_STATE": self.state}
        self.addCleanup(self.tmp.cleanup)  # after the clients' own clean-ups

    def start(self, srv):
        c = harness.Client(srv, tmpdir=self.dir, env=self.env)
        c.start()
        self.addCleanup(c.close)
        return c

    def test_exam_killed_is_repaired_at_the_next_start(self):
        write(self.state, "false\n")
        with harness.Server() as srv:
            first = self.start(srv)
            first.wait_ready()
            first.js("return await window.__VX_IPC__.invoke('enter_exam_mode', %s)"
                     % json.dumps({"req": {"session_id": "killed-session"}}))
            harness.wait_for(lambda: harness.read_text(self.state) == "true\n", what="output muted")
            self.assertEqual(harness.read_text(self.marker), "pid=%d\naudio_initial=unmuted\n" % first.proc.pid)
            first.signal(signal.SIGKILL)
            self.assertEqual(first.wait_exit(10), -signal.SIGKILL)
            first.close()
            self.assertIsNotNone(harness.read_text(self.marker))

            second = self.start(srv)
            second.wait_stderr(RESTORING, 30)
            harness.wait_for(lambda: harness.read_text(self.state) == "false\n", what="output unmuted")
            harness.wait_for(lambda: harness.read_text(self.marker) is None, what="marker removed")
            second.wait_ready()
            self.assertEqual(second.stderr().count(RESTORING), 1)

    def test_markers_at_start(self):
        cases = [
            # name, marker text, output before, restored, output after
            ("muted before the exam", "pid=%d\naudio_initial=muted\n" % gone_pid(), "true\n", True,
             "true\n"),
            ("unreadable state", "pid=%d\naudio_initial=unknown\n" % gone_pid(), "true\n", True,
             "false\n"),
            ("live process", "pid=%d\naudio_initial=unmuted\n" % os.getpid(), "true\n", False,
             "true\n"),
        ]
        with harness.Server() as srv:
            for name, text, before, restored, after in cases:
                with self.subTest(name):
                    write(self.state, before)
                    write(self.marker, text)
                    c = self.start(srv)
                    c.wait_ready()
                    err = c.stderr()
                    if restored:
                        self.assertIn(RESTORING, err)
                        self.assertIsNone(harness.read_text(self.marker))
                    else:
                        self.assertIn(OTHER_INSTANCE, err)
                        self.assertNotIn(RESTORING, err)
                        self.assertEqual(harness.read_text(self.marker), text)
                    self.assertEqual(harness.read_text(self.state), after)
                    c.close()

    def test_foreign_markers_are_left_and_start_up_goes_on(self):
        def chowned(path):
            write(path, "pid=%d\naudio_initial=unmuted\n" % gone_pid())
            os.chown(path, 65534, 65534)

        cases = [
            # name, planting, reason logged
            ("FIFO", lambda p: os.mkfifo(p, 0o600), "pas un fichier ordinaire"),
            ("folder", os.mkdir, "pas un fichier ordinaire"),
            ("another user's file", chowned, "propriétaire uid 65534"),
        ]
        with harness.Server() as srv:
            for name, plant, reason in cases:
                with self.subTest(name):
                    if name == "another user's file" and os.geteuid() != 0:
                        self.skipTest("chown to another user needs root")
                    if os.path.isdir(self.marker):
                        os.rmdir(self.marker)
                    elif os.path.lexists(self.marker):
                        os.unlink(self.marker)
                    write(self.state, "true\n")
                    plant(self.marker)
                    kind = os.lstat(self.marker).st_mode & 0o170000
                    c = self.start(srv)
                    c.wait_stderr(FOREIGN + reason + "\n", 10)
                    c.wait_ready()
                    self.assertNotIn(RESTORING, c.stderr())
                    self.assertEqual(os.lstat(self.marker).st_mode & 0o170000, kind)
                    self.assertEqual(harness.read_text(self.state), "true\n")
                    c.close()

    def test_symbolic_link_is_refused(self):
        target = os.path.join(self.dir, "target")
        write(target, "pid=1\naudio_initial=unmuted\n")
        write(self.state, "true\n")
        os.symlink(target, self.marker)
        with harness.Server() as srv:
            c = self.start(srv)
            c.wait_ready()
            err = c.stderr()
            self.assertIn(LINK_REFUSED, err)
            self.assertNotIn(RESTORING, err)
            self.assertFalse(os.path.lexists(self.marker))
            self.assertEqual(harness.read_text(target), "pid=1\naudio_initial=unmuted\n")
            self.assertEqual(harness.read_text(self.state), "true\n")

            # An exam entry does not write through a link that appears at the path.
            os.symlink(target, self.marker)
            c.js("return await window.__VX_IPC__.invoke('enter_exam_mode', %s)"
                 % json.dumps({"req": {"session_id": "link-session"}}))
            c.wait_stderr("[crash_guard] marqueur non écrit: le marqueur est un lien symbolique\n")
            self.assertTrue(os.path.islink(self.marker))
            self.assertEqual(harness.read_text(target), "pid=1\naudio_initial=unmuted\n")


if __name__ == "__main__":
    unittest.main()
