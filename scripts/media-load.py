#!/usr/bin/python3
"""Load for the functional tests beside it: other WebKitGTK clients with camera and microphone
on a display of their own, their web processes killed again and again, and a CPU hog.

    /usr/bin/python3 scripts/media-load.py        until Ctrl+C or SIGTERM

Each client is one WebKitGTK window on WebKit's mock capture devices whose page takes a stream
(camera, or camera and microphone), plays it muted in a <video>, stops it and starts again. Each
starts on a fresh HOME (so GStreamer builds its plugin registry again) and is replaced after
VX_LOAD_RESTART seconds; every VX_LOAD_KILL seconds or so one client's web process is killed
(SIGKILL through a pidfd, only a WebKitWebProcess child of a client started here), and the
client loads its page again. A client whose page has not started a stream for
VX_LOAD_STALL seconds while its web process lives counts as stalled: the stacks of its web
process go to VX_LOAD_DIR/stall-<pid>.txt (eu-stack) and the count is printed.

Environment: VX_LOAD_CLIENTS (4), VX_LOAD_CPU (stress-ng CPU workers, 3), VX_LOAD_DISPLAY (the
Xvfb display started here, :269), VX_LOAD_RESTART (30), VX_LOAD_KILL (3), VX_LOAD_STALL (8),
VX_LOAD_DIR (a temporary folder). Needs python3-gi, gir1.2-webkit2-4.1, stress-ng, elfutils and
Xvfb (scripts/setup.sh installs them).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PAGE = """<!doctype html><html><body><video id=v muted></video><script>
(async () => {
  for (let i = 0;; ++i) {
    try {
      const s = await navigator.mediaDevices.getUserMedia({video: true, audio: i % 2 == 0});
      const v = document.getElementById('v');
      v.srcObject = s;
      await v.play();
      document.title = 'played ' + i;
      await new Promise(r => setTimeout(r, 300 + Math.random() * 700));
      s.getTracks().forEach(t => t.stop());
      v.srcObject = null;
    } catch (e) { await new Promise(r => setTimeout(r, 200)); }
  }
})();
</script></body></html>"""


def client(beat_path):
    """One client window; touches `beat_path` each time its page has started a stream."""
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    def load(view):
        view.load_html(PAGE, "http://localhost/")

    def beat(*_):
        with open(beat_path, "a"):
            os.utime(beat_path)

    def granted(_view, request):
        request.allow()
        return True

    window = Gtk.Window()
    window.set_default_size(320, 240)
    view = WebKit2.WebView()
    settings = view.get_settings()
    settings.set_enable_media_stream(True)
    settings.set_enable_mock_capture_devices(True)
    settings.set_media_playback_requires_user_gesture(False)
    view.connect("permission-request", granted)
    view.connect("notify::title", beat)
    view.connect("web-process-terminated", lambda v, _: GLib.timeout_add(100, lambda: load(v)))
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    load(view)
    Gtk.main()


def children(pid, program):
    """The pids of the children of `pid` whose program's name is `program`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                name = os.path.basename(f.read().split(b"\0", 1)[0]).decode("utf-8", "replace")
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid and name == program:
            found.append(int(entry))
    return found


class Client:
    def __init__(self, display, out_dir):
        self.home = tempfile.mkdtemp(prefix="vx-media-load-")
        self.beat = os.path.join(self.home, "beat")
        self.started = time.monotonic()
        self.dumped = False
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "VX_"))}
        env.update(HOME=self.home, TMPDIR=self.home, XDG_CACHE_HOME=self.home + "/.cache",
                   DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        with open(os.path.join(out_dir, os.path.basename(self.home) + ".log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", os.path.abspath(__file__), "--client", self.beat], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)

    def web_processes(self):
        return children(self.proc.pid, "WebKitWebProcess")

    def kill_web_process(self):
        for pid in self.web_processes():
            try:
                fd = os.pidfd_open(pid)
            except ProcessLookupError:
                continue
            try:
                if pid in self.web_processes():
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
            finally:
                os.close(fd)

    def idle_for(self):
        """Seconds since the page last started a stream (or since the client started)."""
        try:
            return time.time() - os.stat(self.beat).st_mtime
        except FileNotFoundError:
            return time.monotonic() - self.started

    def end(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def main():
    count = int(os.environ.get("VX_LOAD_CLIENTS", "4"))
    cpu = int(os.environ.get("VX_LOAD_CPU", "3"))
    display = os.environ.get("VX_LOAD_DISPLAY", ":269")
    restart = float(os.environ.get("VX_LOAD_RESTART", "30"))
    kill_every = float(os.environ.get("VX_LOAD_KILL", "3"))
    stall = float(os.environ.get("VX_LOAD_STALL", "8"))
    out_dir = os.environ.get("VX_LOAD_DIR") or tempfile.mkdtemp(prefix="vx-media-load-out-")
    os.makedirs(out_dir, exist_ok=True)
    print("media load: %d clients on %s, %d CPU workers; stalls in %s" % (count, display, cpu, out_dir),
          flush=True)

    helpers = [subprocess.Popen(["/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)]
    if cpu:
        helpers.append(subprocess.Popen(["/usr/bin/stress-ng", "--cpu", str(cpu), "--quiet"],
                                        start_new_session=True))
    clients = []

    def stop(*_):
        for c in clients:
            c.end()
        for p in helpers:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            p.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    time.sleep(1)
    clients.extend(Client(display, out_dir) for _ in range(count))
    stalls = 0
    while True:
        time.sleep(kill_every * random.uniform(0.5, 1.5))
        for i, c in enumerate(clients):
            if time.monotonic() - c.started > restart or c.proc.poll() is not None:
                c.end()
                clients[i] = Client(display, out_dir)
            elif c.idle_for() <= stall:
                c.dumped = False
            elif not c.dumped:
                for pid in c.web_processes():
                    out = subprocess.run(["/usr/bin/eu-stack", "-m", "-p", str(pid)],
                                         capture_output=True, text=True, timeout=60)
                    with open(os.path.join(out_dir, "stall-%d.txt" % pid), "w") as f:
                        f.write("stalled %.1f s\n%s%s" % (c.idle_for(), out.stdout, out.stderr))
                    c.dumped = True
                if c.dumped:
                    stalls += 1
                    print("stalled clients: %d" % stalls, flush=True)
        random.choice(clients).kill_web_process()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--client":
        client(sys.argv[2])
    else:
        main()
