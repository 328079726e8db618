"""Camera and microphone in the real client: granted to an allowed host without a prompt,
denied to another, every other permission denied. Test builds capture from WebKit's mock
devices.

Each case has a client of its own: the web view asks the client only for devices not yet
granted to the origin in that web view, a stream played aloud under Xvfb (no sound server) can
stall its web process, and a stream that plays stays on until its client ends."""

import contextlib
import unittest

import harness

GET_MEDIA = """
const s = await navigator.mediaDevices.getUserMedia(%s);
const kinds = s.getTracks().map(t => t.kind + ':' + t.readyState).sort();
s.getTracks().forEach(t => t.stop());
return kinds;
"""

DENIED = """
try { await navigator.mediaDevices.getUserMedia(%s); return 'granted'; }
catch (e) { return e.name; }
"""


GRANT_CAMERA = "[media] auto-grant Camera pour localhost"

# The camera's stream in a <video> of the page, played without a user gesture, step by step
# (harness.STEP_RECORDER); the frames count as shown once the video has a size and its time goes
# on past where playback started.
PLAY_CAMERA = """
(async () => {
  const request = navigator.mediaDevices.getUserMedia({video: true});
  __vxStep('capture request sent');
  const stream = await request;
  __vxStep('stream obtained', stream.getTracks().map(t => t.kind + ':' + t.readyState));
  const v = document.createElement('video');
  v.srcObject = stream;
  document.body.appendChild(v);
  await v.play();
  __vxStep('playback started');
  const start = v.currentTime;
  while (!(v.videoWidth > 0 && v.currentTime > start))
    await new Promise(resolve => setTimeout(resolve, 50));
  __vxStep('frames shown', [v.videoWidth, v.videoHeight]);
})().catch(e => __vxStep('error', e.name + ': ' + e.message));
return true;
"""


class MediaCapture(unittest.TestCase):
    @contextlib.contextmanager
    def client(self, origin=harness.ORIGIN):
        with harness.Server() as srv, harness.Client(srv) as c:
            c.wait_ready()
            if origin != harness.ORIGIN:
                self.assertEqual(c.navigate(origin + "/")["href"], origin + "/")
            yield c

    def media_lines(self, c):
        return [l for l in c.stderr().splitlines() if l.startswith("[media] ")]

    def test_an_allowed_host_is_granted_every_capture_type(self):
        cases = (("{video: true, audio: true}", ["audio:live", "video:live"], "Camera+Microphone"),
                 ("{video: true}", ["video:live"], "Camera"),
                 ("{audio: true}", ["audio:live"], "Microphone"))
        for constraints, kinds, label in cases:
            with self.subTest(label), self.client() as c:
                self.assertEqual(c.js(GET_MEDIA % constraints, timeout=45), kinds)
                c.wait_stderr("[media] auto-grant %s pour localhost\n" % label)
                self.assertEqual(self.media_lines(c), ["[media] auto-grant %s pour localhost" % label])

    def test_another_host_is_denied(self):
        with self.client(harness.OTHER_ORIGIN) as c:
            self.assertEqual(c.js(DENIED % "{video: true, audio: true}", timeout=45),
                             "NotAllowedError")
            line = '[media] DENY Camera+Microphone pour origine non autorisée: "127.0.0.1"'
            c.wait_stderr(line + "\n")
            self.assertEqual(self.media_lines(c), [line])

    def test_media_features_are_on(self):
        with self.client() as c:
            self.assertEqual(c.js("return typeof navigator.mediaDevices.getUserMedia"), "function")
            self.assertIs(c.js("return document.fullscreenEnabled"), True)
            # A captured camera stream plays without a user gesture (no microphone: see the
            # module's note on sound under Xvfb). The stream stays on until the client ends:
            # stopping its track while WebKitGTK's pipeline of the <video> is still starting can
            # deadlock the web process on a busy machine.
            c.js(harness.STEP_RECORDER + PLAY_CAMERA)
            harness.wait_steps(
                [harness.page_step(c, "capture request sent"),
                 ("grant line logged", lambda: GRANT_CAMERA + "\n" in c.stderr()),
                 harness.page_step(c, "stream obtained"),
                 harness.page_step(c, "playback started"),
                 harness.page_step(c, "frames shown")],
                45, "camera playback")
            steps = harness.page_steps(c)
            self.assertEqual(steps["stream obtained"], ["video:live"])
            self.assertEqual(steps["frames shown"], [640, 480])
            self.assertEqual(self.media_lines(c), [GRANT_CAMERA])

    def test_other_permission_requests_are_denied(self):
        with self.client() as c:
            self.assertEqual(c.js("return await Notification.requestPermission()"), "denied")
            self.assertEqual(c.js("""
                return await new Promise(resolve => navigator.geolocation.getCurrentPosition(
                    () => resolve('granted'), e => resolve(e.code), {timeout: 5000}));
            """, timeout=45), 1)  # PERMISSION_DENIED
            # Screen sharing, asked from a real click (it needs a user gesture).
            c.js("""
                const b = document.createElement('button');
                b.style = 'position: fixed; left: 0; top: 0; width: 100vw; height: 100vh';
                window.__share = 'pending';
                b.onclick = () => navigator.mediaDevices.getDisplayMedia({video: true}).then(
                    () => { window.__share = 'granted'; }, e => { window.__share = e.name; });
                document.body.appendChild(b);
            """)
            harness.click(c, 100, 100)
            harness.wait_for(lambda: c.js("return window.__share") != "pending", 10, "an answer")
            self.assertEqual(c.js("return window.__share"), "NotAllowedError")
            self.assertEqual(self.media_lines(c), [])


if __name__ == "__main__":
    unittest.main()
