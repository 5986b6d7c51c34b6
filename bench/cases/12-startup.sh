# Exec to accepting: the headless bridge against nginx set up to answer one fixed text, each
# started fresh, N times, taking turns. Timed by `http_probe accepting` from just before the
# spawn to the first TCP connect to its port that succeeds (a bare connect every 50 us).
startup_runs=${STARTUP_RUNS:-15}
stop_bridge
# A paired bridge's start, which skips the registration (see the rest case).
mark_paired
nginx_spec=$(fixed_nginx_spec)
# Both run in the bridge's clean environment (nginx reads none of it): the identity the first
# start wrote is on disk, as on every start after the first, and the cloud is the stand-in.
bridge_env "$probe" accepting "$startup_runs" "$bridge_port INT $build/nimo-bridge" "$nginx_spec" \
  > "$work/startup.out" 2> "$work/startup.err" || { cat "$work/startup.err" >&2; exit 1; }
su_b=$(sed -n 's/^0 //p' "$work/startup.out"); su_n=$(sed -n 's/^1 //p' "$work/startup.out")
field() { sed -n "s/.*$1=\([0-9.,]*\).*/\1/p" <<< "$2"; }
su_p50_b=$(field p50_ms "$su_b"); su_p50_n=$(field p50_ms "$su_n")
su_ratio=$(calc 'b / n' -v b="$su_p50_b" -v n="$su_p50_n")

# What each start does before its main: the dynamic loader's own counts, from one start each
# (env sets LD_DEBUG for the program alone, not for the probe).
mkdir -p "$work/ld"
bridge_env "$probe" accepting 1 \
  "$bridge_port INT /usr/bin/env LD_DEBUG=statistics LD_DEBUG_OUTPUT=$work/ld/bridge $build/nimo-bridge" \
  "$(sed "s|^\([0-9]* TERM\) |\1 /usr/bin/env LD_DEBUG=statistics LD_DEBUG_OUTPUT=$work/ld/nginx |" <<< "$nginx_spec")" \
  > /dev/null 2>> "$work/startup.err" || true
read -r ld_rel_b ld_rrel_b < <(loader_stats "$work/ld/bridge")
read -r ld_rel_n ld_rrel_n < <(loader_stats "$work/ld/nginx")

# Where the start's CPU time goes, when perf can sample here: one start profiled up to
# accepting, the samples summed by object (the dynamic loader, the kernel, everything else).
su_profile=
if command -v perf > /dev/null; then
  bridge_vars
  perf record -q -F 10000 -o "$work/startup.perf" -- env -i "${bridge_vars[@]}" "$build/nimo-bridge" \
    > "$work/startup-perf.log" 2>&1 &
  perf_pid=$!
  for _ in $(seq 500); do
    kill -0 "$perf_pid" 2> /dev/null || break
    curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$bridge_port/health" && break
    sleep 0.01
  done
  perf_child=$(pgrep -P "$perf_pid" || true)
  [ -n "$perf_child" ] && kill -INT "$perf_child"
  wait "$perf_pid" 2> /dev/null || true
  su_profile=$(perf report -i "$work/startup.perf" --sort dso --stdio 2> /dev/null | awk '
    /^ +[0-9.]+%/ { share = $1 + 0
                    if ($2 ~ /^ld-linux/) ld += share; else if ($2 ~ /kernel/) k += share; else rest += share }
    END { if (ld + k + rest > 0)
            printf "%.0f %% in the dynamic loader, %.0f %% in the kernel (exec, mapping, page faults), %.0f %% in the bridge and its libraries", ld, k, rest }')
fi
start_bridge
libs_b=$(mapped_files "$bridge_pid")
libs_n=$(mapped_files "$nginx_pid")
su_cause="the dynamic loader: $libs_b mapped files against nginx's $libs_n, $ld_rel_b symbol + $ld_rrel_b relative relocations against $ld_rel_n + $ld_rrel_n${su_profile:+; of the CPU time of a start: $su_profile}"
echo "exec to accepting: bridge $su_b; nginx $su_n; ratio $su_ratio"
if awk "BEGIN { exit !($su_ratio <= 2) }"; then su_met=yes; else su_met="**no**: $su_cause"; fi
summary_row "exec to accepting, headless (median of $startup_runs, interleaved)" "$su_p50_b ms" "$su_p50_n ms (nginx)" "${su_ratio}×" "≤ 2×" "$su_met"
section <<MD
## Exec to accepting (headless)

From exec to the first TCP connection the port accepts, $startup_runs starts of each after one
untimed round, bridge and nginx taking turns (the order flips every round); each run is stopped
(SIGINT for the bridge, SIGTERM for nginx) and reaped before the next starts. The bridge runs
headless with its identity already on disk and the cloud stand-in on loopback; nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')
runs from a prefix of its own with a configuration as a user would write it (\`return 200 "ok"\`
on port $fixed_nginx_port, $nginx_workers workers, in the foreground so that the program started is the
master that binds the port).

| | p50 | min | max |
|---|---|---|---|
| bridge | **$su_p50_b ms** | $(field min_ms "$su_b") ms | $(field max_ms "$su_b") ms |
| nginx \`return 200 "ok"\` | **$su_p50_n ms** | $(field min_ms "$su_n") ms | $(field max_ms "$su_n") ms |

Ratio of the medians: **${su_ratio}×** (target ≤ 2×): $su_met.
Each run (ms): bridge $(field runs_ms "$su_b" | sed 's/,/, /g'); nginx $(field runs_ms "$su_n" | sed 's/,/, /g').

Before \`main\` (\`LD_DEBUG=statistics\`, one start each): the bridge maps $libs_b files and its
loader does $ld_rel_b symbol and $ld_rrel_b relative relocations; nginx maps $libs_n files, and
$ld_rel_n and $ld_rrel_n relocations. ${su_profile:+One start of the bridge profiled up to accepting (\`perf record\`, samples summed by object): $su_profile.}
The loader's own cycle count is not used: its time-stamp counter need not tick at wall-clock
rate on a virtual machine.

How it is timed: \`http_probe accepting\` (bench/http_probe.cpp), a C++ helper built with the bench,
starts both programs itself with \`posix_spawn\` and then tries a bare \`connect\` to 127.0.0.1
every 50 µs (timer slack at 1 ns while it polls, back at its default before each spawn so that
the programs never inherit it). The tries come from 127.0.0.2: from 127.0.0.1, one of the
thousands of tries would sooner or later take the probed port as its own source and connect
to itself, with nothing listening. On loopback a refused connect returns at once, so one try costs
a few microseconds and the figure's resolution is about 0.1 ms, the same for both sides; a
python loop would add its interpreter's start and scheduling noise to a figure of a few ms.
MD
