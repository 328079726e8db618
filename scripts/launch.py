"""Starts the client, and with --demo-port the demo exam platform before it; ends everything it
started when the client ends, or when it gets SIGINT, SIGTERM or SIGHUP itself.

    python3 scripts/launch.py --client BIN [--demo-port PORT --pki DIR] [--screenshot PNG]
    python3 scripts/launch.py --display-only
    python3 scripts/launch.py --screenshot-now PNG

On the display named by DISPLAY; without one, on an Xvfb server of its own with openbox, where
it writes a screenshot of the screen to PNG once the page has loaded (needs --screenshot).
The demo runs the client on the demo's fake system tools (demo/fake-root), with a temporary
folder of its own for their state. --display-only starts only the Xvfb server with openbox,
prints its DISPLAY (":N") on stdout and keeps them until a signal; --screenshot-now writes the
screen of the current DISPLAY to PNG. Python 3 standard library only.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEMO = os.path.join(ROOT, "demo")
SCREEN = "1280x800x24"
SETTLE_SECONDS = 2  # after the page's first request, for it to be painted
PAGE_WAIT = 60


class Stop(Exception):
    """A signal asked the launcher to end; the exit status is 128 + the signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.status = 128 + signum


def say(text):
    print("[run] " + text, file=sys.stderr, flush=True)


def client_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(vx_lockdown VERSION ([0-9.]+)", f.read(), re.M)
    return found.group(1)


def group_members(pgid):
    """The live processes (zombies left out) of process group `pgid`."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as f:
                state, _, pgrp = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, IndexError, ValueError):
            continue
        if int(pgrp) == pgid and state != "Z":
            members.append(int(name))
    return members


def end_group(proc, grace=10):
    """Ends `proc` (SIGTERM, then SIGKILL after `grace` s) and whatever is left in its process
    group (the web view's helper processes)."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not group_members(proc.pid):
            return
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            return
        deadline = time.monotonic() + 5
        while group_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)


def wait_until(predicate, timeout, what, alive=()):
    deadline = time.monotonic() + timeout
    while not predicate():
        for proc, name in alive:
            if proc.poll() is not None:
                raise RuntimeError("%s ended (%d) before the %s" % (name, proc.returncode, what))
        if time.monotonic() > deadline:
            raise RuntimeError("no %s in %d s" % (what, timeout))
        time.sleep(0.1)


def read(path):
    """A file's text as far as it is written (a character cut short is replaced)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def check_window(argv, env=None):
    """The window that `xprop ARGV` gives as _NET_SUPPORTING_WM_CHECK, or None."""
    out = subprocess.run(argv + ["_NET_SUPPORTING_WM_CHECK"], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10)
    if out.returncode != 0 or "window id # " not in out.stdout:
        return None
    return out.stdout.split("window id # ", 1)[1].split()[0].strip(",")


def wm_running(env=None):
    """Whether an EWMH window manager runs: the root names a check window that names itself. A
    server that does not reset keeps the root's property after its window manager has ended."""
    wid = check_window(["xprop", "-root"], env)
    return wid is not None and check_window(["xprop", "-id", wid], env) == wid


def screenshot(path, env=None):
    """The whole X screen as a PNG at `path` (xwd, then ImageMagick's convert)."""
    fd, xwd = tempfile.mkstemp(prefix="vx-screen-", suffix=".xwd")
    os.close(fd)
    try:
        subprocess.run(["xwd", "-root", "-silent", "-out", xwd], env=env, check=True,
                       stdin=subprocess.DEVNULL, timeout=30)
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        subprocess.run(["convert", xwd, path], env=env, check=True, stdin=subprocess.DEVNULL,
                       timeout=60)
    finally:
        os.remove(xwd)
    return path


class Launch:
    def __init__(self, args):
        self.args = args
        self.run_dir = tempfile.mkdtemp(prefix="vx-demo-" if args.demo_port else "vx-run-")
        self.procs = []  # (name, process), in start order
        self.display = os.environ.get("DISPLAY") or None
        self.env = dict(os.environ)

    def start(self, name, argv, env=None, **kw):
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                start_new_session=True, **kw)
        self.procs.append((name, proc))
        return proc

    def start_display(self):
        read_end, write_end = os.pipe()
        xvfb = self.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                                   "-nolisten", "tcp"],
                          pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(self.run_dir, "xvfb.log"), "wb"))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start (%d): %s"
                               % (xvfb.wait(), read(os.path.join(self.run_dir, "xvfb.log"))))
        self.display = ":" + number
        self.env["DISPLAY"] = self.display
        # No GPU under Xvfb.
        self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        wm = self.start("openbox", ["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        wait_until(lambda: wm_running(self.env), 20, "window manager", [(wm, "openbox")])

    def start_demo_platform(self):
        log = os.path.join(self.run_dir, "server.log")
        server = self.start("demo platform", [
            sys.executable, os.path.join(DEMO, "server.py"), "--port", str(self.args.demo_port),
            "--pki", self.args.pki, "--version", client_version(), "--fake-tools", "--log", log,
        ])
        wait_until(lambda: "listening on" in read(log), 20, "listening demo platform",
                   [(server, "the demo platform")])
        say("demo platform on https://localhost:%d (log: %s)" % (self.args.demo_port, log))
        return log

    def start_client(self):
        env = dict(self.env)
        if self.args.demo_port:
            env["TMPDIR"] = self.run_dir  # the fake tools' state
            env["VX_TEST_TOOL_ROOT"] = os.path.join(DEMO, "fake-root")
        return self.start("client", [self.args.client], env=env)

    def screenshot(self, page_loaded):
        path = self.args.screenshot
        wait_until(page_loaded, PAGE_WAIT, "page load", [(self.client, "the client")])
        time.sleep(SETTLE_SECONDS)
        screenshot(path, self.env)
        say("screenshot of the screen: %s" % path)

    def run(self):
        if self.args.display_only:
            self.start_display()
            print(self.display, flush=True)
            return self.procs[0][1].wait()
        own_display = self.display is None
        if own_display:
            self.start_display()
        log = self.start_demo_platform() if self.args.demo_port else None
        self.client = self.start_client()
        if own_display:
            say("no window is visible: the client runs under Xvfb (display %s); Ctrl+C ends it"
                % self.display)
            if self.args.screenshot:
                if log:
                    loaded = lambda: "GET /demo/beats " in read(log)
                else:
                    started = time.monotonic()
                    loaded = lambda: time.monotonic() - started > 8
                self.screenshot(loaded)
        return self.client.wait()

    def stop(self):
        for name, proc in reversed(self.procs):
            end_group(proc)
        shutil.rmtree(self.run_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Starts the client (and the demo platform)")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--client")
    what.add_argument("--display-only", action="store_true",
                      help="an Xvfb server with openbox: prints its DISPLAY, ends on a signal")
    what.add_argument("--screenshot-now", metavar="PNG", help="the current DISPLAY's screen")
    parser.add_argument("--demo-port", type=int)
    parser.add_argument("--pki", help="the demo platform's certificate folder")
    parser.add_argument("--screenshot", help="PNG written under Xvfb once the page has loaded")
    args = parser.parse_args()
    if args.demo_port and not args.pki:
        parser.error("--demo-port needs --pki")
    if args.screenshot_now:
        try:
            screenshot(args.screenshot_now)
        except (OSError, subprocess.SubprocessError) as e:
            say("error: %s" % e)
            sys.exit(1)
        return

    def stop(signum, frame):
        raise Stop(signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    launch = Launch(args)
    status = 1
    try:
        status = launch.run()
    except Stop as e:
        status = e.status
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        say("error: %s" % e)
    finally:
        # A second signal must not cut the clean-up short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        launch.stop()
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
