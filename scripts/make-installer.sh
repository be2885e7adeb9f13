#!/usr/bin/env bash
# Packs a built browser into one self-contained installer: a shell stub with a gzip'd tar archive
# appended (the program, the module of its web processes, its icon and its version).
#   scripts/make-installer.sh PROGRAM VERSION OUTPUT.run
# The module is taken from the folder web-process/ beside PROGRAM, where the build puts it and
# where the installed program looks for it.
# The installer puts the browser into $XDG_DATA_HOME/programs/TirvoBrowser (default
# ~/.local/share) and writes its desktop entry and icon under $XDG_DATA_HOME. Its switches:
#   /VERYSILENT         no output           /CLOSEAPPLICATIONS  waits until the old browser ended
#   /RELAUNCH           starts the browser when done
#   /SUPPRESSMSGBOXES, /NORESTART, /SP-   accepted; this installer shows no boxes and never
#                                         restarts the computer
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 PROGRAM VERSION OUTPUT.run" >&2
    exit 2
fi
program=$1 version=$2 output=$3
here="$(cd "$(dirname "$0")/.." && pwd)"
case $version in
    *[!0-9A-Za-z.+-]* | "") echo "invalid version: $version" >&2; exit 2 ;;
esac

stage="$(mktemp -d)"
tmp="$output.tmp"
# Neither the staging folder nor a half-written installer stays, however this ends.
trap 'rm -rf "$stage"; rm -f "$tmp"' EXIT
install -m 0755 "$program" "$stage/tirvo-browser"
files=(tirvo-browser tirvo-browser.svg VERSION)
module="$(dirname "$program")/web-process/libtirvo-web-process.so"
if [ -f "$module" ]; then
    install -d -m 0755 "$stage/web-process"
    install -m 0644 "$module" "$stage/web-process/libtirvo-web-process.so"
    files+=(web-process)
else
    echo "note: no web-process module beside $program; the installed browser runs without it" >&2
fi
install -m 0644 "$here/ui/icon.svg" "$stage/tirvo-browser.svg"
printf '%s\n' "$version" >"$stage/VERSION"

{
    sed "s/@VERSION@/$version/g" <<'STUB'
#!/bin/sh
# Tirvo Browser @VERSION@ – installer. Run it, or see the switches with --help.
set -eu
version='@VERSION@'
silent=0 relaunch=0 close_apps=0
for arg in "$@"; do
    case $arg in
        /VERYSILENT | /SILENT) silent=1 ;;
        /CLOSEAPPLICATIONS) close_apps=1 ;;
        /RELAUNCH) relaunch=1 ;;
        /SUPPRESSMSGBOXES | /NORESTART | /SP-) ;;
        --help | -h)
            echo "Tirvo Browser $version installieren. Schalter: /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /CLOSEAPPLICATIONS /RELAUNCH"
            exit 0 ;;
        *) echo "Unbekannter Schalter: $arg" >&2; exit 2 ;;
    esac
done
say() { [ "$silent" = 1 ] || echo "$@"; }

# The per-user data folder of the XDG rules: a relative $XDG_DATA_HOME does not count.
data_home=${XDG_DATA_HOME:-}
case $data_home in
    /*) ;;
    *) data_home="${HOME:?HOME ist nicht gesetzt}/.local/share" ;;
esac
programs="$data_home/programs"
target="$programs/TirvoBrowser"
say "Tirvo Browser $version wird installiert nach $target …"
mkdir -p "$programs"

# The new version goes into a folder of its own next to the old one. TirvoBrowser is a link to
# the folder in use, replaced in one rename, so an install that breaks off at any point leaves
# the old version working.
new=$(mktemp -d "$programs/.TirvoBrowser-$version-XXXXXX")
trap 'rm -rf "$new" "$programs/.TirvoBrowser-link-$$"' EXIT INT TERM HUP
line=$(awk '/^__TIRVO_ARCHIVE__$/ { print NR + 1; exit }' "$0")
tail -n +"$line" "$0" | tar -xzf - -C "$new"
chmod 0755 "$new"
# Every file and folder of the new tree reaches the disk before the link names it: after a
# power cut the link leads to the old tree or to a whole new one, never to a half-written one.
find "$new" -exec sync -- {} +

old=""
if [ -L "$target" ]; then
    old=$(readlink -f "$target" || true)
fi

if [ "$close_apps" = 1 ] && [ -n "$old" ]; then
    # Waits, at most 60 seconds, until no process runs the old program any more.
    waited=0
    while [ "$waited" -lt 600 ]; do
        busy=0
        for exe in /proc/[0-9]*/exe; do
            if [ "$(readlink "$exe" 2>/dev/null || true)" = "$old/tirvo-browser" ]; then
                busy=1
                break
            fi
        done
        [ "$busy" = 0 ] && break
        sleep 0.1
        waited=$((waited + 1))
    done
fi

if [ -e "$target" ] && [ ! -L "$target" ]; then
    # A folder put there by other means is set aside; its place becomes the link.
    mv -T "$target" "$programs/.TirvoBrowser-replaced-$$"
    old="$programs/.TirvoBrowser-replaced-$$"
fi
ln -s "$(basename "$new")" "$programs/.TirvoBrowser-link-$$"
mv -T "$programs/.TirvoBrowser-link-$$" "$target"
trap - EXIT INT TERM HUP
# The switch itself is durable only with the folder that holds the link.
sync -- "$programs" || true
# Folders of earlier versions and of installs that broke off.
for dir in "$programs"/.TirvoBrowser-*; do
    [ -e "$dir" ] || continue
    [ "$dir" = "$new" ] && continue
    rm -rf "$dir"
done

# The icon and the desktop entry, each put in place by a rename.
icons="$data_home/icons/hicolor/scalable/apps"
apps="$data_home/applications"
trap 'rm -f "$icons/.tirvo-browser.svg.tmp" "$apps/.tirvo-browser.desktop.tmp"' EXIT INT TERM HUP
mkdir -p "$icons" "$apps"
cp "$target/tirvo-browser.svg" "$icons/.tirvo-browser.svg.tmp"
mv -f "$icons/.tirvo-browser.svg.tmp" "$icons/tirvo-browser.svg"
cat >"$apps/.tirvo-browser.desktop.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tirvo Browser
GenericName=Webbrowser
Comment=Im Web surfen
Exec="$target/tirvo-browser"
Icon=tirvo-browser
Terminal=false
Categories=Network;WebBrowser;
StartupWMClass=tirvo-browser
ENTRY
mv -f "$apps/.tirvo-browser.desktop.tmp" "$apps/tirvo-browser.desktop"
trap - EXIT INT TERM HUP
say "Tirvo Browser $version ist installiert."

if [ "$relaunch" = 1 ]; then
    # Started apart from this script, with nothing of ours open, so it outlives the installer.
    (cd / && exec setsid "$target/tirvo-browser" </dev/null >/dev/null 2>&1 &)
fi
exit 0
__TIRVO_ARCHIVE__
STUB
    tar -czf - -C "$stage" "${files[@]}"
} >"$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$output"
