"""Start-up figures of the client beside the floor program (one window, one web view).

For each program and run: the time from just before the process is started to the arrival of
the POST that the start page sends from its load event, and the peak resident set (VmHWM) of
the program's own process, plus the sum over its web helper processes. Runs alternate between
the two programs. Prints the medians.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "functional"))
import harness  # noqa: E402

START_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>Corvane Examen</title></head>
<body><h1>Examen</h1><p>Page de d\xc3\xa9part.</p>
<script>
window.addEventListener('load', function () {
  fetch('/loaded', { method: 'POST', cache: 'no-store', body: String(performance.now()) });
});
</script></body></html>
"""


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    children = []
    try:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    except OSError:
        pass
    return children + [g for c in children for g in descendants(c)]


def run_once(srv, argv, env, timeout):
    before = len(srv.requests("/loaded"))
    tmp = tempfile.mkdtemp(prefix="vx-bench-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    run_env = dict(env, TMPDIR=tmp, HOME=home, XDG_CACHE_HOME=home + "/.cache",
                   XDG_DATA_HOME=home + "/.local/share", XDG_CONFIG_HOME=home + "/.config")
    start = time.time()
    proc = subprocess.Popen(argv, env=run_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        loaded = srv.wait_request("/loaded", before + 1, timeout)[-1]
        elapsed = loaded["time"] - start
        time.sleep(0.5)  # let the first paint and the page's start-up work settle
        own = vm_hwm_kib(proc.pid)
        helpers = sum(vm_hwm_kib(p) for p in descendants(proc.pid))
        return elapsed, own, own + helpers
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(10)
        subprocess.run(["rm", "-rf", tmp])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--pki", required=True)
    ap.add_argument("--fake-root", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    env = {k: v for k, v in os.environ.items() if not k.startswith(("VX_", "WEBKIT_", "XDG_"))}
    env.update({"VX_TEST_TOOL_ROOT": args.fake_root, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1"})
    programs = {"client": [args.client], "floor": [args.floor, harness.ORIGIN + "/"]}
    samples = {name: [] for name in programs}
    with harness.Server(pki_dir=args.pki) as srv:
        srv.respond("/", 200, START_PAGE, "text/html; charset=utf-8")
        for name, argv in programs.items():  # one warm-up run each (page cache, fonts)
            run_once(srv, argv, env, args.timeout)
        for _ in range(args.runs):
            for name, argv in programs.items():
                samples[name].append(run_once(srv, argv, env, args.timeout))

    def med(name, i):
        return statistics.median(s[i] for s in samples[name])

    print("runs: %d each (after one warm-up run)" % args.runs)
    print("%-8s %14s %16s %22s" % ("", "load (ms)", "own peak RSS (MB)", "with web helpers (MB)"))
    for name in programs:
        print("%-8s %14.0f %16.1f %22.1f"
              % (name, med(name, 0) * 1000, med(name, 1) / 1024, med(name, 2) / 1024))
    ratio = med("client", 0) / med("floor", 0)
    extra = (med("client", 1) - med("floor", 1)) / 1024
    extra_tree = (med("client", 2) - med("floor", 2)) / 1024
    print("client/floor time: %.2fx (target <= 1.20x); memory: %+.1f MB own, %+.1f MB with web "
          "helpers (target <= +15 MB)" % (ratio, extra, extra_tree))


if __name__ == "__main__":
    main()
