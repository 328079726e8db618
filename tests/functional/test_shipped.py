"""The shipped executable (the release build, no test seams) in a real window: its production
paths run as they are, with the real system tools, the built-in periods and the default exam
origin, in a network namespace of its own without any network, with a private HOME and TMPDIR.

VX_BINARY names the shipped executable (CTest gives it: ctest -L shipped). Nothing drives the
client: no page of its origin loads, so no command reaches it; a harmless process named like a
forbidden application (a copy of /bin/sleep named Discord) is announced and never ended.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness

TITLE = "Corvane Examen"
FAIL_OPEN = "[updater] latest-version injoignable (fail-open): "
DETECTED = "[lockdown] processus interdit détecté: "
TERMINATED = "[lockdown] signal de terminaison recu - exit\n"
WAIT = 60  # the first scan comes at start-up; the update check's client gives up after 10 s


class _NoServer:
    """The harness client's server, for a client that never reaches one."""

    def hello_count(self):
        return 0


def _namespace_command():
    """The unshare command that gives a new network namespace here (as root, or through a user
    namespace), or None."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    for argv in ([unshare, "--net"], [unshare, "--map-root-user", "--net"]):
        try:
            done = subprocess.run(argv + ["true"], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return argv
    return None


class ShippedExecutable(unittest.TestCase):
    def setUp(self):
        if not harness.BINARY or not os.access(harness.BINARY, os.X_OK):
            self.fail("VX_BINARY does not name the shipped executable: %r" % harness.BINARY)
        self.namespace = _namespace_command()
        if self.namespace is None:
            self.skipTest("no network namespace can be made here (unshare --net)")
        tmp = tempfile.TemporaryDirectory(prefix="vx-shipped-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start_discord(self):
        """A copy of /bin/sleep named Discord: Linux's ps lists it by that short name."""
        path = os.path.join(self.dir, "Discord")
        shutil.copy2("/bin/sleep", path)
        proc = subprocess.Popen([path, "600"], stdin=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end, proc)
        comm = harness.read_text("/proc/%d/comm" % proc.pid)
        self.assertEqual(comm, "Discord\n")
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)

    def wrapper(self):
        """The shipped executable started in a network namespace of its own: exec all the way,
        so that the client keeps the process that the harness started."""
        path = os.path.join(self.dir, "vx-lockdown-offline")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec %s -- %s\n" % (
                " ".join(self.namespace), harness.BINARY))
        os.chmod(path, 0o700)
        return path

    def test_opens_its_window_checks_for_updates_announces_forbidden_apps_and_ends_on_sigterm(self):
        discord = self.start_discord()
        with harness.Client(_NoServer(), binary=self.wrapper()) as c:
            wid = c.window_id(WAIT)
            name = harness._run(["xdotool", "getwindowname", wid]).stdout.strip()
            self.assertEqual(name, TITLE)
            titled = harness._run(["xdotool", "search", "--name", "^%s$" % TITLE]).stdout.split()
            self.assertIn(wid, titled)

            c.wait_stderr(FAIL_OPEN, WAIT)
            err = c.wait_stderr(DETECTED, WAIT)
            line = err[err.index(DETECTED):].split("\n", 1)[0] + "\n"
            if line != DETECTED + "discord\n":
                self.skipTest("a forbidden application runs on this machine: %r" % line)

            self.assertIsNone(discord.poll(), "the client ended the Discord copy")
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait_exit(30), 128 + signal.SIGTERM)
            err = c.stderr()
            self.assertIn(TERMINATED, err)
            self.assertEqual(err.count(FAIL_OPEN), 1, err)
            for closing in ("[lockdown] app interdite fermée: ", "[lockdown] échec fermeture "):
                self.assertNotIn(closing, err)
        self.assertIsNone(discord.poll(), "the Discord copy did not outlive the client")


if __name__ == "__main__":
    unittest.main()
