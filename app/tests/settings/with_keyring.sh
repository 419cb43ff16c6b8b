#!/bin/sh
# Runs a test program on a private session bus with an unlocked keyring of its own, so the real
# Secret Service path is exercised without touching a developer's keyring.
set -e
XDG_RUNTIME_DIR=$(mktemp -d)
HOME=$(mktemp -d)
export XDG_RUNTIME_DIR HOME
printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
status=0
"$@" || status=$?
rm -rf "$XDG_RUNTIME_DIR" "$HOME"
exit $status
