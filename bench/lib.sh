# Shared helpers of the benchmark scripts; sourced by bench/run.sh, never run on its own.
# Expects: $build (build folder), $work (temporary folder), $here (bench folder).

bridge_port=47711
nginx_port=47780
probe="$build/http_probe"

ns_now() { date +%s%N; }
ms_since() { echo $(( ($(ns_now) - $1) / 1000000 )); }

# awk arithmetic on the command line: calc 'a / b' a=1 b=2
calc() { local expr="$1"; shift; awk "$@" "BEGIN { printf \"%.2f\", $expr }"; }

say() { echo "[bench] $*" >&2; }

# --- result collection -------------------------------------------------------------------
# summary_row WHAT BRIDGE BASELINE RATIO TARGET MET
summary_row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@" >> "$work/summary.md"; }
# Appends a section (markdown read from stdin) to the detailed results.
section() { cat >> "$work/sections.md"; echo >> "$work/sections.md"; }
met() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo "**no**"; fi; }

# --- process helpers ---------------------------------------------------------------------
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Resets the peak resident size the kernel keeps for a process.
reset_hwm() { echo 5 > "/proc/$1/clear_refs" 2>/dev/null || true; }

# Where a process's resident memory is, from /proc/PID/smaps_rollup:
# "rss_kib anonymous_kib file_kib pss_file_kib" (file: Rss less Anonymous, i.e. pages of mapped
# files, shared memory included).
smaps_totals() {
  awk '/^Rss:/ {r = $2} /^Anonymous:/ {a = $2} /^Pss_File:/ {pf = $2}
       END { print r, a, r - a, pf }' "/proc/$1/smaps_rollup"
}
# The N biggest mappings by resident size, the pieces of one file (or [heap], [stack], ...)
# summed and unnamed anonymous mappings as "[anonymous]":
# "rss_kib anonymous_kib mappings name" per line, biggest first.
smaps_biggest() {
  awk '
    $1 ~ /^[0-9a-f]+-[0-9a-f]+$/ {
      name = ""
      for (i = 6; i <= NF; i++) name = name (i > 6 ? " " : "") $i
      if (name == "") name = "[anonymous]"
      count[name]++
      next
    }
    /^Rss:/ { rss[name] += $2 }
    /^Anonymous:/ { anon[name] += $2 }
    END { for (n in rss) printf "%d %d %d %s\n", rss[n], anon[n], count[n], n }' "/proc/$1/smaps" |
    sort -k1,1nr | head -n "$2"
}
# Anonymous pages split by where they lie: "in_files_kib elsewhere_kib" (the written data and
# relocations inside mapped files' own pieces, against the heap, thread stacks, malloc arenas).
smaps_anon_split() {
  awk '$1 ~ /^[0-9a-f]+-[0-9a-f]+$/ { in_file = ($6 ~ /^\//); next }
       /^Anonymous:/ { if (in_file) f += $2; else o += $2 }
       END { print f + 0, o + 0 }' "/proc/$1/smaps"
}
# How many distinct files a process maps (its executable, the shared libraries, locale data).
mapped_files() { awk '$6 ~ /^\// {print $6}' "/proc/$1/maps" | sort -u | wc -l; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

# The dynamic loader's own counts for a start (LD_DEBUG=statistics written to FILE.PID):
# "relocations relative_relocations", from the first report in the files.
loader_stats() {
  cat "$1".* 2>/dev/null | awk '
    /number of relocations:/ && !r { r = $NF }
    /number of relative relocations/ && !rr { rr = $NF }
    END { print (r ? r : 0), (rr ? rr : 0) }'
}

# --- the local upstream (nginx) ----------------------------------------------------------
# nginx runs from a private prefix with $nginx_workers workers; /health answers the bridge's
# own /health bytes with `return 200`, /files/ serves $work/www, and the registration
# endpoint stands in for the cloud.
nginx_workers="${NGINX_WORKERS:-$(nproc)}"
# What every nginx of the suite is: in the foreground, one worker per core, everything it
# writes (pid, log, temporary folders, never the system's) under its own prefix, no access log.
# Prints the configuration up to the inside of its http block: nginx_conf_head PREFIX CONNECTIONS
nginx_conf_head() {
  cat <<CONF
worker_processes $nginx_workers;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections $2; }
http {
  access_log off;
  client_body_temp_path $1/tmp/body;
CONF
  local kind
  for kind in proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $1/tmp/$kind;"; done
}

write_nginx_conf() {
  local health_body="$1"
  local prefix="$work/nginx"
  mkdir -p "$prefix/tmp" "$work/www"
  cat > "$prefix/nginx.conf" <<CONF
$(nginx_conf_head "$prefix" 8192)
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$nginx_port reuseport backlog=4096;
    location = /health { default_type application/json; return 200 '$health_body'; }
    location = /api/bridges/register {
      default_type application/json;
      return 200 '{"bridge_id":"br_bench","pairing_code":"PAIR-BENCH"}';
    }
    location /files/ { alias $work/www/; }
    location / { return 404; }
  }
}
CONF
}

start_nginx() {
  write_nginx_conf '{"status":"ok"}'
  # Workers may run as another user: let them read the served files.
  chmod a+rx "$work" "$work/www"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" > "$work/nginx/stdout.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/health" && return 0
    sleep 0.05
  done
  say "nginx did not start:"; cat "$work/nginx/error.log" >&2; return 1
}

# A second nginx for the start-up comparison, set up as a user would to answer one fixed text,
# from a prefix and port of its own. Prints its start spec for `http_probe accepting`: it runs
# in the foreground (daemon off) so that the program started is the master that binds the port,
# and SIGTERM stops it.
fixed_nginx_port=47781
fixed_nginx_spec() {
  local prefix="$work/nginx-fixed"
  mkdir -p "$prefix/tmp"
  cat > "$prefix/nginx.conf" <<CONF
$(nginx_conf_head "$prefix" 1024)
  server {
    listen 127.0.0.1:$fixed_nginx_port;
    location / { default_type text/plain; return 200 "ok"; }
  }
}
CONF
  echo "$fixed_nginx_port TERM $(command -v nginx) -p $prefix -e $prefix/error.log -c $prefix/nginx.conf"
}

# Answers the same /health body as the bridge (taken from a running bridge).
nginx_health_like_bridge() {
  local body
  body=$(curl -s --noproxy '*' "http://127.0.0.1:$bridge_port/health")
  write_nginx_conf "$body"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -s reload
  for _ in $(seq 100); do
    [ "$(curl -s --noproxy '*' "http://127.0.0.1:$nginx_port/health")" = "$body" ] && { sleep 0.3; return 0; }
    sleep 0.05
  done
  say "nginx did not take the new /health body"; return 1
}

# --- the bridge --------------------------------------------------------------------------
# A clean environment: a private home, the cloud stand-in, and a dead proxy for any address
# that is not loopback (loopback never goes through a proxy).
bridge_vars() {
  bridge_vars=(PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 NO_COLOR=1 NIMO_BRIDGE_NO_WINDOW=1
    TAVRA_CLOUD_URL="http://127.0.0.1:$nginx_port"
    http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9)
}
bridge_env() { bridge_vars; env -i "${bridge_vars[@]}" "$@"; }

# The identity as a paired bridge holds it (registered, the pairing code used up, registered
# just now): its starts skip the registration, as every start of a bridge in use does.
mark_paired() {
  python3 - "$work/home/.local/share/tavra/state.json" <<'PY'
import datetime, json, sys
path = sys.argv[1]
with open(path) as f:
    identity = json.load(f)
identity["pairing_code"] = None
identity["registered_at"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
with open(path, "w") as f:
    json.dump(identity, f, indent=2)
PY
}

start_bridge() {
  stop_bridge
  mkdir -p "$work/home"
  bridge_vars
  # Started straight from this shell (not through a function), so that $! is the bridge itself.
  env -i "${bridge_vars[@]}" "$build/nimo-bridge" > "$work/bridge.log" 2>&1 &
  bridge_pid=$!
  for _ in $(seq 200); do
    grep -q "listening on" "$work/bridge.log" 2>/dev/null && return 0
    kill -0 "$bridge_pid" 2>/dev/null || break
    sleep 0.05
  done
  say "the bridge did not start:"; cat "$work/bridge.log" >&2; return 1
}

stop_bridge() {
  if [ -n "${bridge_pid:-}" ]; then
    kill -INT "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
    bridge_pid=
  fi
}

post() {
  curl -s --noproxy '*' -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$bridge_port/cmd/$1"
}

# --- load tools --------------------------------------------------------------------------
# wrk_run URL SECONDS → "requests_per_s p50_ms p99_ms" (keep-alive, 64 connections, 4 threads)
wrk_run() {
  local out
  out=$(wrk -t4 -c64 -d"$2"s --latency "$1")
  echo "$out" >> "$work/wrk.log"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    END { printf "%s %.3f %.3f%s\n", rps, p50, p99, (errors ? " ERR" : "") }' <<< "$out"
}

# median of the numbers on stdin
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { sort -g | head -1; }
highest() { sort -g | tail -1; }
