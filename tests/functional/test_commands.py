"""The eight native commands called by the page in window "main" of the real client: results,
the commands' own error texts and every kind of argument refusal."""

import json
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
    # Not part of this build yet; it never reads its payload.
    ("attestation_context", None, ("error", "not_implemented")),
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

if __name__ == "__main__":
    unittest.main()
