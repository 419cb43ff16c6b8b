#!/bin/sh
# Runs a test program on a private session bus with an unlocked keyring of its own, so the real
# Secret Service path is exercised without touching a developer's keyring.
set -e
XDG_RUNTIME_DIR=$(mktemp -d)
HOME=$(mktemp -d)
export XDG_RUNTIME_DIR HOME
# No display: a keyring that asks for a password would put its prompt on the display the other
# tests share, and wait there for a person.
unset DISPLAY WAYLAND_DISPLAY
printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
# The daemon may take the bus name after it returns; a request before that would start a second,
# locked keyring through the bus's activation.
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
tries=0
until owned; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    echo "with_keyring: the keyring never took its bus name" >&2
    exit 1
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
rm -rf "$XDG_RUNTIME_DIR" "$HOME"
exit $status
