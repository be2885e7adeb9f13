#!/usr/bin/env python3
"""One browser per data directory, checked with the real program under X: a second start on a
data directory in use is refused, and a start made while the running instance ends (a restart)
waits for it and comes up.

Run under an X display with a window manager (scripts/with-display.sh does both):
    tests/e2e/single_instance_e2e.py BROWSER_EXECUTABLE
Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_e2e import (  # noqa: E402
    BROWSER, WINDOW_TITLE, Browser, read_state, run_each, wait_for, write_state)

REFUSED = "Tirvo Browser läuft bereits mit diesem Datenordner: "

# No agent server, so that no port is bound; closing the window quits at once.
STATE = {"settings": {"mcp_enabled": False, "session_mode": "restore"}}


def start_second(data_dir, stderr_path):
    env = dict(os.environ, TIRVO_DATA_DIR=data_dir)
    with open(stderr_path, "wb") as err:
        return subprocess.Popen([BROWSER], env=env, stdout=subprocess.DEVNULL, stderr=err)


def has_open(pid, path):
    """Whether the process holds a descriptor of the file at path."""
    fd_dir = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) == path:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def windows_of(pid):
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                           WINDOW_TITLE], capture_output=True, text=True).stdout.split()


def test_a_second_start_on_the_same_data_directory_is_refused():
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    err_path = data + ".second-stderr.txt"
    write_state(data, STATE)
    first = Browser(data)
    try:
        wait_for(lambda: read_state(data), 30, "the first instance's first save")
        second = start_second(data, err_path)
        # It waits a few seconds for the first instance, then gives up and says so in a dialog
        # too, for a user who started it from the desktop; it ends once the dialog is closed.
        dialog = wait_for(lambda: windows_of(second.pid) or second.poll() is not None, 60,
                          "the refused start's dialog")
        assert second.poll() is None, f"the refused start ended without a dialog: {second.returncode}"
        assert len(dialog) == 1, dialog
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", dialog[0]],
                                  capture_output=True, text=True).stdout
        width = int(next(line for line in geometry.splitlines() if line.startswith("WIDTH=")).split("=")[1])
        assert width < 900, f"the refused start opened a window of {width} px, not a dialog"
        with open(err_path, encoding="utf-8") as f:
            assert REFUSED + data in f.read()  # written before the dialog shows
        subprocess.run(["xdotool", "windowactivate", "--sync", dialog[0]], timeout=20)
        subprocess.run(["xdotool", "key", "Return"], timeout=20)
        code = second.wait(30)
        with open(err_path, encoding="utf-8") as f:
            err = f.read()
        assert code == 1, f"exit code {code}, stderr {err!r}"
        assert REFUSED + data in err, err
        # The refused start loaded nothing, so it set nothing aside, and the first one runs on.
        assert not os.path.exists(os.path.join(data, "state.defekt.json"))
        assert first.proc.poll() is None, "the first instance ended"
        first.close_window()
        assert first.wait_exit() == 0
    finally:
        first.stop()
        shutil.rmtree(data, ignore_errors=True)
        if os.path.exists(err_path):
            os.remove(err_path)


def test_a_start_while_the_running_instance_ends_comes_up_after_it():
    data = tempfile.mkdtemp(prefix="tirvo-e2e-")
    err_path = data + ".second-stderr.txt"
    lock = os.path.join(os.path.realpath(data), "instance.lock")
    write_state(data, STATE)
    first = Browser(data)
    second = None
    try:
        wait_for(lambda: read_state(data), 30, "the first instance's first save")
        second = start_second(data, err_path)
        # The new instance has reached the lock and waits there, before any window.
        wait_for(lambda: has_open(second.pid, lock) or second.poll() is not None, 20,
                 "the second instance to wait for the lock")
        assert second.poll() is None, f"the second instance ended with {second.returncode}"
        assert not windows_of(second.pid), "the second instance did not wait"
        # The old instance quits, as at a restart; the new one takes over the data directory.
        first.close_window()
        assert first.wait_exit() == 0
        saved_by_first = os.stat(os.path.join(data, "state.json")).st_ino
        window = wait_for(lambda: windows_of(second.pid) or second.poll() is not None, 30,
                          "the second instance's window")
        with open(err_path, encoding="utf-8") as f:
            err = f.read()
        assert second.poll() is None, f"the second instance ended with {second.returncode}: {err!r}"
        assert REFUSED not in err, err
        # It saves on its own now; every save puts a new file in place.
        wait_for(lambda: os.stat(os.path.join(data, "state.json")).st_ino != saved_by_first, 30,
                 "the second instance's first save")
        state = read_state(data)
        assert [t["url"] for t in state["workspaces"][0]["tabs"]] == ["tirvo://app/newtab.html"], state
        subprocess.run(["xdotool", "windowactivate", "--sync", window[0]], timeout=20)
        subprocess.run(["xdotool", "key", "alt+F4"], timeout=20)
        assert second.wait(20) == 0
    finally:
        first.stop()
        if second and second.poll() is None:
            second.kill()
            second.wait()
        shutil.rmtree(data, ignore_errors=True)
        if os.path.exists(err_path):
            os.remove(err_path)


def main():
    if not BROWSER or not os.access(BROWSER, os.X_OK):
        print("usage: single_instance_e2e.py BROWSER_EXECUTABLE", file=sys.stderr)
        return 2
    return run_each([v for k, v in sorted(globals().items()) if k.startswith("test_")])


if __name__ == "__main__":
    sys.exit(main())
