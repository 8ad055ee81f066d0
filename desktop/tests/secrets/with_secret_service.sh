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
dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "$@"' sh "$@"
