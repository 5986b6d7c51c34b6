# The desktop start: the bridge with its window on a virtual display (Xvfb) and a session bus
# of its own (dbus-run-session), timed by bench/paint_probe.py from exec to the window mapped
# and to the page painted in it. Reported, no target. Skipped when the display tools are missing.
desktop_runs=${DESKTOP_RUNS:-5}
desktop_missing=()
for tool in Xvfb dbus-run-session python3; do
  command -v "$tool" > /dev/null || desktop_missing+=("$tool")
done
python3 -c 'import ctypes.util, sys; sys.exit(0 if ctypes.util.find_library("X11") else 1)' 2> /dev/null ||
  desktop_missing+=(libX11)
desktop_status=0
if [ ${#desktop_missing[@]} -eq 0 ]; then
  stop_bridge
  mkdir -p "$work/desktop-runtime"; chmod 700 "$work/desktop-runtime"
  # The bridge's clean environment without NIMO_BRIDGE_NO_WINDOW; the web view cannot
  # composite on Xvfb.
  env -i PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 NO_COLOR=1 \
    XDG_RUNTIME_DIR="$work/desktop-runtime" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    TAVRA_CLOUD_URL="http://127.0.0.1:$nginx_port" \
    http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
    dbus-run-session -- python3 "$here/paint_probe.py" "$desktop_runs" "NIMO Bridge" "#0C0C0C" \
    "$build/nimo-bridge" > "$work/desktop.out" 2> "$work/desktop.err" || desktop_status=$?
  start_bridge
fi
desktop_how="From exec to two moments, polled every 2 ms through libX11 (ctypes) on the virtual display:
the top-level window \"NIMO Bridge\" viewable, and a capture of it (\`XGetImage\`) showing the page,
i.e. mostly the page's background #0C0C0C with at least 0.1 % of its pixels another colour (its
text) rather than the toolkit's blank window. One untimed start first (it fills the web view's
caches in the bench's HOME), then $desktop_runs timed starts, each stopped with SIGTERM and its process
group (the web view's helper processes) ended before the next. Xvfb (1280×800×24) and the session
bus are started once, outside the timing. The window and the page are whatever the binary in the
build folder loads at run time. \`WEBKIT_DISABLE_COMPOSITING_MODE=1\` is set: the web view cannot
composite on Xvfb."
if [ ${#desktop_missing[@]} -gt 0 ] || [ "$desktop_status" -eq 3 ]; then
  if [ ${#desktop_missing[@]} -gt 0 ]; then why="missing: ${desktop_missing[*]}"; else why=$(tail -1 "$work/desktop.err"); fi
  echo "desktop start: skipped ($why)"
  summary_row "desktop start under Xvfb: exec to the page painted" "skipped ($why)" "—" "—" "reported" "—"
  section <<MD
## Desktop start under Xvfb

Skipped: the display tools are not all here ($why). $desktop_how
MD
elif [ "$desktop_status" -ne 0 ]; then
  why=$(grep -v '^dbus-daemon\|^SpiRegistry' "$work/desktop.err" | tail -1)
  echo "desktop start failed: $why" >&2
  summary_row "desktop start under Xvfb: exec to the page painted" "failed ($why)" "—" "—" "reported" "—"
  section <<MD
## Desktop start under Xvfb

The measurement failed: $why. $desktop_how
MD
else
  dfield() { sed -n "s/^$1 .*$2=\([0-9.,]*\).*/\1/p" "$work/desktop.out"; }
  echo "desktop start: $(tr '\n' ';' < "$work/desktop.out")"
  summary_row "desktop start under Xvfb: exec to the page painted (median of $desktop_runs)" "$(dfield page p50_ms) ms" "—" "—" "reported" "—"
  section <<MD
## Desktop start under Xvfb

| exec to | p50 | min | max |
|---|---|---|---|
| the window viewable | $(dfield mapped p50_ms) ms | $(dfield mapped min_ms) ms | $(dfield mapped max_ms) ms |
| the page painted | **$(dfield page p50_ms) ms** | $(dfield page min_ms) ms | $(dfield page max_ms) ms |

Each run (ms), page painted: $(dfield page runs_ms | sed 's/,/, /g'). One capture and check takes
$(dfield poll p50_ms) ms (median): that and the 2 ms pause are the resolution of the page figure.

$desktop_how
MD
fi
