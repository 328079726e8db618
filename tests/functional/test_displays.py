"""The display watcher and the environment checks after an exam entry, in the real client on an X
server with several monitors: two monitors announced after entry and counted in the heartbeat, a
monitor plugged in during the exam reported once as a violation, and the virtual-machine verdict
of a Mac whose kernel says it runs under a hypervisor."""

import json
import os
import shutil
import tempfile
import time
import unittest

import harness

SESSION = "5d0c9a7e-3b21-4f6a-9e8d-1c2b3a4f5e6d"
TOKEN = "FuncT0kenAbcdefGhijklmnOpqrstUvwxyz123456"
BEAT = "/api/lockdown/native-heartbeat"
MULTI = "lockdown://multi-screen-detected"
VIOLATION = "lockdown://violation"
VM = "lockdown://vm-detected"

# A kernel that reports a hypervisor; the other values are a plain Mac's.
VM_SYSCTL = """#!/bin/sh
[ "$#" -eq 2 ] && [ "$1" = -n ] || exit 2
case "$2" in
  kern.hv_vmm_present) echo 1 ;;
  hw.model) echo "MacBookPro16,1" ;;
  machdep.cpu.brand_string) echo "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz" ;;
  *) echo "sysctl: unknown oid '$2'" >&2; exit 1 ;;
esac
"""


def enter(c, token=None):
    req = {"session_id": SESSION}
    if token:
        req["session_token"] = token
    return c.js("return await window.__VX_IPC__.invoke('enter_exam_mode', %s)" % json.dumps({"req": req}))


class Displays(unittest.TestCase):
    def vm_tool_root(self):
        root = tempfile.mkdtemp(prefix="vx-vm-root-")
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree(harness.FAKE_ROOT, root, dirs_exist_ok=True)
        sysctl = os.path.join(root, "usr/sbin/sysctl")
        with open(sysctl, "w") as f:
            f.write(VM_SYSCTL)
        os.chmod(sysctl, 0o755)
        return root

    def test_two_monitors_are_announced_after_entry_and_counted_in_the_heartbeat(self):
        with harness.MultiHeadDisplay(monitors=2) as display, harness.Server() as srv, \
                harness.Client(srv) as c:
            self.assertEqual(display.monitors(), 2)
            c.wait_ready()
            harness.record_events(c, MULTI, VIOLATION)
            started = time.monotonic()
            self.assertIsNone(enter(c, TOKEN))

            beat = json.loads(srv.wait_request(BEAT, 1, timeout=15)[0]["body"])
            self.assertEqual(beat["displays"], 2)
            # About 3 s after the entry: nothing in the first 2 s, then within a loaded machine's
            # slack.
            time.sleep(max(0, started + 2 - time.monotonic()))
            self.assertEqual(harness.recorded_events(c, MULTI), [])
            announced = harness.wait_events(c, MULTI, timeout=10)[0]
            self.assertEqual(announced["payload"], {"count": 2, "is_multi": True})
            # Starting with two screens is no violation, and the announcement is made once.
            time.sleep(6)
            self.assertEqual(len(harness.recorded_events(c, MULTI)), 1)
            self.assertEqual(harness.recorded_events(c, VIOLATION), [])
            self.assertNotIn("second écran", c.stderr())

    def test_a_monitor_plugged_in_during_the_exam_is_one_violation(self):
        with harness.MultiHeadDisplay(monitors=1) as display, harness.Server() as srv, \
                harness.Client(srv, tool_root=self.vm_tool_root()) as c:
            c.wait_ready()
            harness.record_events(c, MULTI, VIOLATION, VM)
            self.assertIsNone(enter(c))

            # The re-emission pass: the verdict first, then the screen count (one: no event).
            verdict = harness.wait_events(c, VM, timeout=20)[0]["payload"]
            self.assertEqual(list(verdict), ["is_vm", "strong", "signals"])
            self.assertIs(verdict["is_vm"], True)
            self.assertIs(verdict["strong"], True)
            self.assertIn("sysctl:kern.hv_vmm_present", verdict["signals"])
            self.assertNotIn("integrity:sip_disabled", verdict["signals"])
            c.wait_stderr("[lockdown] VM détectée: [%s] (fort: true)\n"
                          % ", ".join('"%s"' % s for s in verdict["signals"]))
            time.sleep(3)
            self.assertEqual(harness.recorded_events(c, MULTI), [])

            display.plug(1)
            self.assertEqual(display.monitors(), 2)
            violation = harness.wait_events(c, VIOLATION, timeout=20)[0]["payload"]
            self.assertEqual(violation["kind"], "second_display_connected")
            self.assertEqual(violation["message"], "2 écrans détectés")
            c.wait_stderr("[lockdown] second écran branché: 2 écrans\n")
            # Later passes see the same two screens: nothing more.
            time.sleep(11)
            self.assertEqual(len(harness.recorded_events(c, VIOLATION)), 1)
            self.assertEqual(c.stderr().count("[lockdown] second écran branché"), 1)


if __name__ == "__main__":
    unittest.main()
