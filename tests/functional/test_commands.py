"""The eight native commands called by the page in window "main" of the real client: results,
the commands' own error texts and every kind of argument refusal."""

import hashlib
import json
import re
import tempfile
import unittest

import harness

SESSION_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"


def refused(key, command, detail):
    return "invalid args `%s` for command `%s`: %s" % (key, command, detail)


def allowed(detail):
    return refused("allowed", "set_capture_allowed", detail)


def req(command, detail):
    return refused("req", command, detail)


BYTES = object()  # stands for a raw-bytes payload (a Uint8Array)

# (command, argument, ("ok", value) or ("error", text)).
CASES = [
    # focus_window: no argument, whatever the payload.
    ("focus_window", None, ("ok", None)),
    ("focus_window", {"req": 1, "allowed": "x"}, ("ok", None)),
    ("focus_window", BYTES, ("ok", None)),
    # set_capture_allowed.
    ("set_capture_allowed", {"allowed": True}, ("ok", None)),
    ("set_capture_allowed", {"allowed": False, "extra": [1]}, ("ok", None)),
    ("set_capture_allowed", {"allowed": 1},
     ("error", allowed("invalid type: integer `1`, expected a boolean"))),
    ("set_capture_allowed", {"allowed": -5},
     ("error", allowed("invalid type: integer `-5`, expected a boolean"))),
    ("set_capture_allowed", {"allowed": 1.5},
     ("error", allowed("invalid type: floating point `1.5`, expected a boolean"))),
    ("set_capture_allowed", {"allowed": "true"},
     ("error", allowed('invalid type: string "true", expected a boolean'))),
    ("set_capture_allowed", {"allowed": None},
     ("error", allowed("invalid type: null, expected a boolean"))),
    ("set_capture_allowed", {"allowed": [True]},
     ("error", allowed("invalid type: sequence, expected a boolean"))),
    ("set_capture_allowed", {"allowed": {}},
     ("error", allowed("invalid type: map, expected a boolean"))),
    ("set_capture_allowed", {},
     ("error", allowed("command set_capture_allowed missing required key allowed"))),
    ("set_capture_allowed", None,
     ("error", allowed("command set_capture_allowed missing required key allowed"))),
    ("set_capture_allowed", BYTES,
     ("error", allowed("command set_capture_allowed expected a value for key allowed but the "
                       "IPC call used a bytes payload"))),
    # The refusal carries the page's string as data, escaped.
    ("set_capture_allowed", {"allowed": '</script>");alert(1);//\n\u00e9'},
     ("error", allowed('invalid type: string "</script>\\");alert(1);//\\n\u00e9", '
                       "expected a boolean"))),
    # enter_exam_mode: arguments are refused before the command; good ones reach it.
    ("enter_exam_mode", {"req": None},
     ("error", req("enter_exam_mode", "invalid type: null, expected struct EnterExamRequest"))),
    ("enter_exam_mode", {"req": "s1"},
     ("error", req("enter_exam_mode",
                   'invalid type: string "s1", expected struct EnterExamRequest'))),
    ("enter_exam_mode", {"req": {"session_id": "s1", "session_token": 7}},
     ("error", req("enter_exam_mode", "invalid type: integer `7`, expected a string"))),
    ("enter_exam_mode", {"req": {}},
     ("error", req("enter_exam_mode", "missing field `session_id`"))),
    ("enter_exam_mode", {"req": []},
     ("error", req("enter_exam_mode",
                   "invalid length 0, expected struct EnterExamRequest with 2 elements"))),
    ("enter_exam_mode", {"req": ["a", "b", "c"]},
     ("error", req("enter_exam_mode", "invalid length 3, expected fewer elements in array"))),
    ("enter_exam_mode", {},
     ("error", req("enter_exam_mode", "command enter_exam_mode missing required key req"))),
    ("enter_exam_mode", BYTES,
     ("error", req("enter_exam_mode", "command enter_exam_mode expected a value for key req but "
                   "the IPC call used a bytes payload"))),
    ("enter_exam_mode", {"req": {"session_id": "  ", "session_token": None}},
     ("error", "session_id_required")),
    ("enter_exam_mode", {"req": [" \t"]}, ("error", "session_id_required")),
    # exit_exam_mode.
    ("exit_exam_mode", {"req": {"session_id": 5}},
     ("error", req("exit_exam_mode", "invalid type: integer `5`, expected a string"))),
    ("exit_exam_mode", {"req": {}},
     ("error", req("exit_exam_mode", "missing field `session_id`"))),
    ("exit_exam_mode", {"req": []},
     ("error", req("exit_exam_mode",
                   "invalid length 0, expected struct ExitExamRequest with 1 element"))),
    ("exit_exam_mode", {"req": ["s1", "t1"]},
     ("error", req("exit_exam_mode", "invalid length 2, expected fewer elements in array"))),
    ("exit_exam_mode", {"req": {"session_id": "s1", "extra": True}}, ("error", "not_in_exam")),
    ("exit_exam_mode", {"req": ["s1"]}, ("error", "not_in_exam")),
    # arm_native_heartbeat: the request's values reach the heartbeat, which checks them.
    ("arm_native_heartbeat", {"req": {"session_id": "s1", "session_token": None}},
     ("error", req("arm_native_heartbeat", "invalid type: null, expected a string"))),
    ("arm_native_heartbeat", {"req": {"session_id": "s1"}},
     ("error", req("arm_native_heartbeat", "missing field `session_token`"))),
    ("arm_native_heartbeat", {"req": {}},
     ("error", req("arm_native_heartbeat", "missing field `session_id`"))),
    ("arm_native_heartbeat", {"req": []},
     ("error", req("arm_native_heartbeat",
                   "invalid length 0, expected struct ArmHeartbeatRequest with 2 elements"))),
    ("arm_native_heartbeat", {"req": ["s1"]},
     ("error", req("arm_native_heartbeat",
                   "invalid length 1, expected struct ArmHeartbeatRequest with 2 elements"))),
    ("arm_native_heartbeat", {"req": ["a", "b", "c"]},
     ("error", req("arm_native_heartbeat", "invalid length 3, expected fewer elements in array"))),
    ("arm_native_heartbeat", {"req": {"session_id": "s1", "session_token": "t1"}},
     ("error", "invalid_session_id")),
    ("arm_native_heartbeat", {"req": [SESSION_ID, "short"]}, ("error", "invalid_session_token")),
    # The scanner's commands never read their payload; the default fake ps lists harmless names.
    ("list_forbidden_apps", BYTES, ("ok", [])),
    ("close_forbidden_apps", {"req": None}, ("ok", {"killed": [], "remaining": []})),
    # Names outside the eight (byte for byte) stop at the gate.
    ("foo", {}, ("error", "Command foo not allowed by ACL")),
    ("Focus_window", None, ("error", "Command Focus_window not allowed by ACL")),
    ("focus_window ", None, ("error", "Command focus_window  not allowed by ACL")),
]


class Commands(harness.ClientTestCase):
    def outcomes(self, cases):
        """Runs the calls one after the other in the page; ["ok", value] or ["error", text]."""
        calls = [[c, "bytes" if a is BYTES else ("none" if a is None else "json"), a]
                 for c, a, _ in cases]
        calls = [[c, kind, None if kind != "json" else a] for c, kind, a in calls]
        body = """
        const out = [];
        for (const [command, kind, args] of %s) {
          const call = kind === 'none' ? window.__VX_IPC__.invoke(command)
              : window.__VX_IPC__.invoke(command, kind === 'bytes' ? new Uint8Array([123, 125]) : args);
          try { out.push(['ok', await call]); }
          catch (e) { out.push(['error', String(e && e.message !== undefined ? e.message : e)]); }
        }
        return out;
        """ % json.dumps(calls)
        return [tuple(o) for o in self.client.js(body, timeout=60)]

    def test_results_and_texts(self):
        got = self.outcomes(CASES)
        self.assertEqual(len(got), len(CASES))
        for (command, args, expected), outcome in zip(CASES, got):
            with self.subTest(command=command, args="bytes" if args is BYTES else args):
                self.assertEqual(outcome, expected)
        self.assertNotIn("invalid args", self.client.stderr(), "argument refusals are not logged")


# The hardware UUID that the default fake ioreg prints.
FAKE_DEVICE = "5F3C2A9E-0B4D-4E61-9A7C-2D8E1F6B3C40"
ATTEST = """
const r = await window.__VX_IPC__.invoke('attestation_context'%s);
return [Object.keys(r), r];
"""


def binary_digest():
    with open(harness.BINARY, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Attestation(harness.ClientTestCase):
    def test_the_registry_uuid_then_the_binarys_digest(self):
        expected = [["device_id", "binary_hash"],
                    {"device_id": FAKE_DEVICE, "binary_hash": binary_digest()}]
        for payload in ("", ", new Uint8Array([1])", ", { req: 1 }"):
            with self.subTest(payload=payload):
                self.assertEqual(self.client.js(ATTEST % payload), expected)

    def test_without_a_registry_value_a_new_random_identity_each_call(self):
        with tempfile.TemporaryDirectory(prefix="vx-no-ioreg-") as root, \
                harness.Client(self.srv, tool_root=root) as c:
            c.wait_ready()
            first, second = (c.js(ATTEST % "")[1] for _ in range(2))
        v4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(first["device_id"], v4)
        self.assertRegex(second["device_id"], v4)
        self.assertNotEqual(first["device_id"], second["device_id"])
        self.assertEqual(first["binary_hash"], binary_digest())


if __name__ == "__main__":
    unittest.main()
