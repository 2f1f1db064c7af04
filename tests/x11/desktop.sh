#!/usr/bin/env bash
# Runs a test program on a headless X desktop of its own: Xvfb on a free display, openbox as the
# window manager and the accessibility bus, all inside a private D-Bus session. Several can run
# at once. When a tool is missing the program still runs, told which in TALVENMIR_X11_MISSING,
# so its tests skip with that reason.
set -u
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for t in Xvfb openbox dbus-run-session xprop; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || missing+=(at-spi-bus-launcher)
if [ ${#missing[@]} -ne 0 ]; then
  TALVENMIR_X11_MISSING="${missing[*]}" exec "$@"
fi
if [ -z "${TALVENMIR_X11_INNER:-}" ]; then
  TALVENMIR_X11_INNER=1 exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY NO_AT_BRIDGE
export XDG_SESSION_TYPE=x11 GDK_BACKEND=x11

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset 5>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.02; done
if [ ! -s "$work/display" ]; then echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; fi
export DISPLAY=:$(head -n1 "$work/display")

openbox --sm-disable --config-file "$here/openbox-rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
"$launcher" --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
    xprop -root AT_SPI_BUS 2>/dev/null | grep -q unix && break
  sleep 0.02
done

"$@"
