# Sourced by scripts/test and scripts/run: a private X display (Xvfb with openbox, for EWMH lists
# and focus), a private PulseAudio daemon with null sinks and a virtual microphone, and a private
# session bus with an accessibility bus, an unlocked keyring and a desktop-notices service that
# records what it is sent (to $TOVRIN_TEST_NOTICES). Never a developer's own display, sound server
# or bus. harness_stop ends what harness_start started, by pid (with the children they spawned).

harness_pids=()
harness_tmp=""

harness_log() { echo "harness: $*" >&2; }

harness_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

harness_wait() {  # harness_wait <seconds> <command...>
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.1
  done
}

harness_has_name() {  # harness_has_name <bus name>: true once someone owns it on the session bus
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q 'boolean true'
}

harness_descendants() {  # harness_descendants <pid>: the pids of its children, theirs, and so on
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    harness_descendants "$child"
    echo "$child"
  done
}

harness_start() {
  harness_tmp=$(mktemp -d /tmp/tovrin-harness.XXXXXX)
  chmod 700 "$harness_tmp"

  # X display: let Xvfb pick a free number and tell it on a file descriptor.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$harness_tmp/display" \
    >"$harness_tmp/xvfb.log" 2>&1 &
  harness_pids+=($!)
  harness_wait 15 test -s "$harness_tmp/display" || { harness_log "Xvfb did not start"; cat "$harness_tmp/xvfb.log" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$harness_tmp/display")"
  harness_wait 15 xdpyinfo || { harness_log "display $DISPLAY does not answer"; return 1; }
  openbox --sm-disable >"$harness_tmp/openbox.log" 2>&1 &
  harness_pids+=($!)
  # openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
  harness_wait 15 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || harness_log "openbox did not come up; EWMH lists may be missing"

  # A session bus of our own that starts no services. Without one, every Qt program under test
  # launches a bus itself by forking, and under the sanitizers such a child can spin for good.
  cat >"$harness_tmp/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:path=$harness_tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$harness_tmp/bus.conf" --nofork --nopidfile >"$harness_tmp/bus.log" 2>&1 &
  harness_pids+=($!)
  harness_wait 15 test -S "$harness_tmp/bus" || harness_log "session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$harness_tmp/bus"

  # The accessibility bus, as a desktop session has it: screen readers and the user-level tests
  # read the programs' widgets through it. Accessibility stays off for programs that do not ask.
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$harness_tmp/a11y.log" 2>&1 &
  harness_pids+=($!)
  harness_wait 15 harness_has_name org.a11y.Bus || harness_log "the accessibility bus did not start"

  # An unlocked keyring (the desktop's Secret Service) with its own home, so a login is kept
  # without the keyring asking for a password.
  mkdir -p "$harness_tmp/keyring-home" "$harness_tmp/keyring"
  printf 'test' | HOME="$harness_tmp/keyring-home" XDG_DATA_HOME="$harness_tmp/keyring-home/.local/share" \
    XDG_CONFIG_HOME="$harness_tmp/keyring-home/.config" \
    gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$harness_tmp/keyring" \
    >"$harness_tmp/keyring.log" 2>&1 &
  harness_pids+=($!)
  harness_wait 15 harness_has_name org.freedesktop.secrets || harness_log "the keyring did not start"

  # Desktop notices go to a file the tests read.
  export TOVRIN_TEST_NOTICES="$harness_tmp/notices.jsonl"
  /usr/bin/python3 "$harness_root/tests/user/notices_service.py" "$TOVRIN_TEST_NOTICES" \
    >"$harness_tmp/notices.log" 2>&1 &
  harness_pids+=($!)
  harness_wait 15 harness_has_name org.freedesktop.Notifications || harness_log "the notices service did not start"

  # Sound server of our own.
  export XDG_RUNTIME_DIR="$harness_tmp/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  export PULSE_COOKIE="$harness_tmp/pulse-cookie"
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
    --log-target="file:$harness_tmp/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=test_sink" \
    --load="module-always-sink" >/dev/null 2>&1 || harness_log "pulseaudio did not start"
  if harness_wait 15 pactl info; then
    [ -f "$XDG_RUNTIME_DIR/pulse/pid" ] && harness_pids+=("$(cat "$XDG_RUNTIME_DIR/pulse/pid")")
    pactl load-module module-null-sink sink_name=mic_src >/dev/null
    pactl load-module module-remap-source source_name=virtual_mic master=mic_src.monitor >/dev/null
    pactl set-default-sink test_sink
    pactl set-default-source virtual_mic
  else
    harness_log "sound server does not answer; audio tests will fail"
  fi
  harness_log "display $DISPLAY, sound server $PULSE_SERVER, bus $DBUS_SESSION_BUS_ADDRESS"
}

harness_stop() {
  local pid
  local all=()
  # Children first (the accessibility bus's own bus daemon and registry), then what we started.
  for pid in "${harness_pids[@]}"; do
    all+=($(harness_descendants "$pid"))
  done
  harness_pids=("${all[@]}" "${harness_pids[@]}")
  for pid in "${harness_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${harness_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  harness_pids=()
  [ -n "$harness_tmp" ] && rm -rf "$harness_tmp"
  harness_tmp=""
}
