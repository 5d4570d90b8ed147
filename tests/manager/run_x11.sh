#!/bin/sh
# run_x11.sh PROGRAM [ARGS...]: runs PROGRAM on a fresh X server with a system tray host, and
# ends both afterwards. Fails when either can't be started.
set -u
for tool in Xvfb trayer xdotool xwininfo import tesseract; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing tool: $tool"; exit 1; }
done
work=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
tries=0
# A loaded machine can take long to start it: up to 60 s.
while [ ! -s "$work/display" ] && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start within 60 s:"; cat "$work/xvfb.log"; kill $xvfb 2>/dev/null; rm -rf "$work"; exit 1
fi
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY
trayer --edge top --align right --widthtype pixel --width 200 --height 40 \
    --SetDockType true --expand false >"$work/trayer.log" 2>&1 &
tray=$!
export QT_QPA_PLATFORM=xcb
# tesseract's OpenMP threads spin for CPU: on a loaded machine one reading then takes minutes.
export OMP_THREAD_LIMIT=1
# No session bus: the tray is the X one, and nothing starts a bus for the display.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
"$@"
rc=$?
kill $tray 2>/dev/null
kill $xvfb 2>/dev/null
wait $tray 2>/dev/null
wait $xvfb 2>/dev/null
rm -rf "$work"
exit $rc
