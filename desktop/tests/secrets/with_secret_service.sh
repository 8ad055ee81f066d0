#!/bin/sh
# Runs a command against a fresh, unlocked gnome-keyring on a private session bus, with HOME
# and the XDG folders in a scratch folder so that the user's own keyring is never touched.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring.XXXXXX")
trap 'rm -rf "$scratch" 2>/dev/null || true' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" MORVANE_TEST_SECRET_SERVICE=1
unset DISPLAY WAYLAND_DISPLAY

# What the bus's services print goes nowhere: a keyring the bus starts while the first one takes
# its name says so on its output, without a newline, in front of the suite's own summary line.
printf '#!/bin/sh\nexec dbus-daemon "$@" >/dev/null\n' >"$scratch/bus-daemon"
chmod +x "$scratch/bus-daemon"

# The daemon does not always leave with the bus, so it is stopped by the pid that owns the name.
dbus-run-session --dbus-daemon="$scratch/bus-daemon" -- sh -c '
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  status=0
  "$@" || status=$?
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
        | sed -n "s/^ *uint32 //p")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit $status' sh "$@"
