#!/usr/bin/env python3
"""Checks of the installer that scripts/make-installer.sh builds, run in a private data folder:
the new tree reaches the disk before the link names it, an install that breaks off leaves the
old version in place and nothing of its own behind, and a failed build leaves no half-written
installer.
    tests/scripts/installer_test.py scripts/make-installer.sh
Prints PASS or FAIL and exits non-zero when a check failed.
"""
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import traceback

MAKE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else None


def make_installer(work, version, body):
    program = os.path.join(work, f"prog-{version}")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\necho {body}\n")
    os.chmod(program, 0o755)
    out = os.path.join(work, f"setup-{version}.run")
    subprocess.run([MAKE, program, version, out], check=True)
    return out


def run_installer(setup, data_home, wrap=()):
    env = dict(os.environ, XDG_DATA_HOME=data_home, HOME=os.path.dirname(data_home))
    return subprocess.run(list(wrap) + ["sh", setup, "/VERYSILENT"], env=env, capture_output=True, text=True)


def entries(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_the_new_tree_is_on_disk_before_the_link_names_it(work):
    data = os.path.join(work, "share")
    setup = make_installer(work, "1.0.1", "eins")
    log = os.path.join(work, "strace.txt")
    r = run_installer(setup, data, ["strace", "-f", "-y", "-qq", "-o", log,
                                    "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2"])
    assert r.returncode == 0, r.stderr
    programs = os.path.join(data, "programs")
    target = os.path.join(programs, "TirvoBrowser")
    tree = os.path.join(programs, os.readlink(target))
    lines = open(log).read().splitlines()
    switch = next(i for i, l in enumerate(lines) if re.search(r"rename\w*\(.*TirvoBrowser-link-\d+.*TirvoBrowser\"", l))
    synced = {name: [i for i, l in enumerate(lines) if re.search(r"f(data)?sync\(\d+<" + re.escape(os.path.join(tree, name) if name else tree) + ">", l)]
              for name in ("tirvo-browser", "tirvo-browser.svg", "VERSION", "")}
    for name, at in synced.items():
        assert at and min(at) < switch, f"{name or 'the tree folder'} was not synced before the switch: {at} / {switch}"
    # The folder that holds the link is synced after the switch.
    assert any(i > switch and re.search(r"fsync\(\d+<" + re.escape(programs) + ">", l) for i, l in enumerate(lines)), \
        "the programs folder was not synced after the switch"
    out = subprocess.run([os.path.join(target, "tirvo-browser")], capture_output=True, text=True).stdout
    assert out.strip() == "eins", out
    assert entries(programs) == sorted(["TirvoBrowser", os.path.basename(tree)]), entries(programs)


def test_an_install_that_breaks_off_leaves_the_old_version_and_nothing_else(work):
    data = os.path.join(work, "share2")
    assert run_installer(make_installer(work, "1.0.1", "alt"), data).returncode == 0
    programs = os.path.join(data, "programs")
    before = entries(programs)
    apps = entries(os.path.join(data, "applications"))
    good = make_installer(work, "1.0.2", "neu")
    size = os.path.getsize(good)
    cases = {
        # The archive ends early, as a download cut short or a full disk leaves it.
        "truncated": lambda p: os.truncate(p, size - 200),
        # The archive's bytes are damaged.
        "damaged": lambda p: damage(p, size - 400),
    }
    for what, spoil in cases.items():
        broken = os.path.join(work, f"broken-{what}.run")
        shutil.copy(good, broken)
        spoil(broken)
        r = run_installer(broken, data)
        assert r.returncode != 0, (what, "a broken installer reported success")
        assert entries(programs) == before, (what, entries(programs), before)
        assert entries(os.path.join(data, "applications")) == apps, what
        out = subprocess.run([os.path.join(programs, "TirvoBrowser", "tirvo-browser")], capture_output=True, text=True).stdout
        assert out.strip() == "alt", (what, out)
    # A whole installer afterwards replaces the old version and removes its folder.
    assert run_installer(good, data).returncode == 0
    assert len(entries(programs)) == 2 and os.path.basename(os.readlink(os.path.join(programs, "TirvoBrowser"))) not in before


def damage(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(b"\0" * 64)


def test_a_failed_build_leaves_no_half_written_installer(work):
    # The disk fills while the installer is written: files may not grow past the program's size
    # and a little, so the program itself is staged but the installer (stub, archive) is not.
    program = os.path.join(work, "gross")
    size = 200 * 1024
    with open(program, "wb") as f:
        f.write(os.urandom(size))
    out = os.path.join(work, "voll.run")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size + 1024, size + 1024))

    r = subprocess.run([MAKE, program, "1.0.0", out], capture_output=True, preexec_fn=small_files)
    assert r.returncode != 0, "a failed build reported success"
    assert not os.path.exists(out) and not os.path.exists(out + ".tmp"), entries(work)
    r = subprocess.run([MAKE, os.path.join(work, "fehlt"), "1.0.0", out], capture_output=True)
    assert r.returncode != 0
    assert not os.path.exists(out) and not os.path.exists(out + ".tmp"), entries(work)


def main():
    if not MAKE:
        print("usage: installer_test.py MAKE_INSTALLER", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="tirvo-installer-")
    try:
        test_the_new_tree_is_on_disk_before_the_link_names_it(work)
        test_an_install_that_breaks_off_leaves_the_old_version_and_nothing_else(work)
        test_a_failed_build_leaves_no_half_written_installer(work)
        print("PASS")
        return 0
    except Exception:
        print("FAIL")
        traceback.print_exc()
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
