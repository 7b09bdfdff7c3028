#!/bin/sh
# Runs a test program against a GNOME Keyring daemon of its own: call it under dbus-run-session,
# which gives the private session bus; the keyring lives in a temporary home and is unlocked
# with a throwaway password.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/vno-keyring.XXXXXX")
trap 'kill "$keyring_pid" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# --unlock reads the password from standard input and makes the login keyring with it; the
# daemon stays in the foreground so that its end is ours.
printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
keyring_pid=$!
# Wait until the service is on the bus.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "the keyring daemon did not start:" >&2
    cat "$home/keyring.log" >&2
    exit 1
  fi
  sleep 0.1
done
VNO_TEST_PRIVATE_KEYRING=1 "$@"
