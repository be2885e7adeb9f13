#!/usr/bin/env python3
"""End to end: the sound of a tab reaches the desktop's mixer under the browser's name.

The test starts a PulseAudio daemon of its own (a null sink, its own runtime, state and socket
folder, anonymous access), points the browser at it with PULSE_SERVER, opens a page of a local
test site that plays a tone through WebAudio and through an <audio> element, and reads the
streams with pactl. The daemon is ended whatever happens; it never touches a user's daemon.

Run under an X display (scripts/with-display.sh):
    tests/e2e/audio_name_e2e.py BROWSER_EXECUTABLE
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import ctypes
import http.server
import io
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import traceback
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_e2e import wait_for  # noqa: E402

BROWSER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None
CLIENT_NAME = "Tirvo Browser"
# Generous: under a parallel test run the engine's first web processes take their time.
STREAM_LIMIT_S = 90


def tone_wav(seconds=1.0, rate=22050, hz=440):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(int(seconds * rate))))
    return out.getvalue()


PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Ton</title></head><body>
<audio id="a" src="/tone.wav" loop autoplay></audio>
<script>
// The tone keeps playing until the browser ends, so that the stream stays for the test to see.
const ctx = new AudioContext();
const osc = ctx.createOscillator();
const gain = ctx.createGain();
gain.gain.value = 0.05;
osc.connect(gain).connect(ctx.destination);
osc.start();
</script></body></html>"""
FILES = {"/tone.html": (PAGE, "text/html; charset=utf-8"), "/tone.wav": (tone_wav(), "audio/wav")}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = FILES.get(self.path.split("?")[0])
        if found is None:
            self.send_response(404)
            self.end_headers()
            return
        body, kind = found
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def end_with_parent():
    """Runs in the child before exec: it gets SIGTERM when the test process dies, however."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class SoundServer:
    """A private PulseAudio daemon with one null sink, reached only through its own socket."""

    def __init__(self, root):
        self.root = root
        self.socket = os.path.join(root, "native")
        for sub in ("runtime", "state", "home"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        client_conf = os.path.join(root, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        # What every client of this daemon gets: the daemon's socket, and none of the user's
        # client settings or cookie.
        self.client_env = {
            "PULSE_SERVER": "unix:" + self.socket,
            "PULSE_CLIENTCONFIG": client_conf,
            "PULSE_COOKIE": os.path.join(root, "cookie"),
        }
        env = dict(os.environ, PULSE_RUNTIME_PATH=os.path.join(root, "runtime"),
                   PULSE_STATE_PATH=os.path.join(root, "state"), HOME=os.path.join(root, "home"),
                   XDG_CONFIG_HOME=os.path.join(root, "home"), **self.client_env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log = open(os.path.join(root, "pulseaudio.log"), "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=no", "--disallow-exit", "--disallow-module-loading", "--log-target=stderr",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", "module-null-sink sink_name=tirvo_test_sink"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=end_with_parent)
        wait_for(self._ready, 30, "the sound server")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"pulseaudio ended with {self.proc.returncode}: {self.log_text()}")
        out = self.pactl("list", "short", "sinks")
        return out is not None and "tirvo_test_sink" in out

    def pactl(self, *args):
        env = dict(os.environ, **self.client_env)
        done = subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=20)
        return done.stdout if done.returncode == 0 else None

    def sink_inputs(self):
        """Each playing stream's properties, as a dict per stream."""
        out = self.pactl("list", "sink-inputs") or ""
        streams, props = [], None
        for line in out.splitlines():
            if line.startswith("Sink Input #"):
                props = {}
                streams.append(props)
            elif props is not None and " = " in line and line.startswith("\t\t"):
                key, _, value = line.strip().partition(" = ")
                props[key] = value.strip('"')
        return streams

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.root, "pulseaudio.log"), errors="replace") as f:
            return f.read()[-2000:]

    def close(self):
        stop(self.proc)
        self.log.close()


def test_streams_of_a_tab_carry_the_browsers_name(base, root):
    sound = SoundServer(os.path.join(root, "pulse"))
    data = os.path.join(root, "data")
    os.makedirs(data, mode=0o700)
    browser = None
    try:
        with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
            json.dump({"workspaces": [{"id": 1, "name": "Ton",
                                       "tabs": [{"url": base + "/tone.html", "title": ""}]}]}, f)
        env = dict(os.environ, TIRVO_DATA_DIR=data, **sound.client_env)
        # Whatever name a caller's environment gave, the browser sets its own.
        env["PULSE_PROP_application.name"] = "Fremder Name"
        stderr = open(os.path.join(data, "stderr.txt"), "wb")
        browser = subprocess.Popen([BROWSER], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=end_with_parent)
        stderr.close()

        # The WebAudio stream and the media element's stream, each from a web process. The sink
        # that GStreamer picks first opens a short probe stream; it is not what plays.
        def both_streams():
            if browser.poll() is not None:
                raise AssertionError(f"the browser ended with {browser.returncode}")
            streams = [s for s in sound.sink_inputs()
                       if s.get("application.process.binary") == "WebKitWebProcess"
                       and s.get("media.name") != "pulsesink probe"]
            roles = {s.get("media.role") for s in streams}
            return streams if {"webaudio", "music"} <= roles else None

        try:
            streams = wait_for(both_streams, STREAM_LIMIT_S, "the tab's two sound streams")
        except AssertionError:
            print(json.dumps(sound.sink_inputs(), indent=1), file=sys.stderr)
            raise
        for s in streams:
            assert s.get("application.name") == CLIENT_NAME, s
        # Every stream this daemon has, the browser's own pages' included, is the browser's.
        assert all(s.get("application.name") == CLIENT_NAME for s in sound.sink_inputs())
    finally:
        stop(browser)
        sound.close()


def main():
    if not BROWSER or not os.path.exists(BROWSER):
        print("usage: audio_name_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    if not os.environ.get("DISPLAY"):
        print("audio_name_e2e.py needs an X display (scripts/with-display.sh)", file=sys.stderr)
        return 2
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{site.server_address[1]}"
    tests = [test_streams_of_a_tab_carry_the_browsers_name]
    passed = failed = 0
    for test in tests:
        root = tempfile.mkdtemp(prefix="tirvo-audio-")
        try:
            test(base, root)
            passed += 1
            print(f"ok   {test.__name__}")
        except Exception:
            failed += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
        finally:
            shutil.rmtree(root, ignore_errors=True)
    site.shutdown()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
