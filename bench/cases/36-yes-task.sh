# A background task that writes without pause: shell_task_start of `yes` through the port, then
# the bridge's processor time (user + system, /proc/PID/stat) over YES_SECS seconds while the
# task runs, as cores used. The task's own write rate (wchar of /proc/PID/io of `yes`) shows how
# much output the bridge took in that time.
yes_secs="${YES_SECS:-5}"
start_bridge
sleep 0.3
tick_hz=$(getconf CLK_TCK)
# utime + stime of a process, in clock ticks
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# The `yes` the task's shell runs (the shell may have become it, or be its parent).
yes_pid() {
  local pid
  for pid in $(ps -o pid= --ppid "$bridge_pid") $(ps -o pid= --ppid "$(ps -o pid= --ppid "$bridge_pid" | head -1)" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = yes ] && { echo "$pid"; return; }
  done
}
wchar() { awk '/^wchar/ { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0; }

yes_id=$(post shell_task_start '{"command":"yes"}' | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
sleep 0.5
ypid=$(yes_pid)
c0=$(cpu_ticks "$bridge_pid"); w0=$(wchar "${ypid:-0}"); t0=$(ns_now)
sleep "$yes_secs"
c1=$(cpu_ticks "$bridge_pid"); w1=$(wchar "${ypid:-0}"); elapsed_ms=$(ms_since "$t0")
tail_len=$(post shell_task_status "{\"id\":\"$yes_id\"}" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["output_tail"]))')
post shell_task_kill "{\"id\":\"$yes_id\"}" > /dev/null
yes_cores=$(calc '(c1 - c0) / hz / (ms / 1000)' -v c1="$c1" -v c0="$c0" -v hz="$tick_hz" -v ms="$elapsed_ms")
yes_rate=$(calc '(w1 - w0) / 1048576 / (ms / 1000)' -v w1="$w1" -v w0="$w0" -v ms="$elapsed_ms")
echo "yes task: $yes_cores cores over $elapsed_ms ms; yes wrote $yes_rate MiB/s; tail $tail_len bytes"
summary_row "background \`yes\` task: bridge processor use" "$yes_cores cores" "—" "—" "≤ 0.3 core" "$(met "$yes_cores <= 0.3 && $tail_len == 65536")"
section <<MD
## A background task that writes without pause (shell_task_start of \`yes\`, $yes_secs s)

The bridge's user + system time while the task ran: **$yes_cores cores** ($(( c1 - c0 )) ticks of
1/$tick_hz s in $elapsed_ms ms). \`yes\` wrote $yes_rate MiB/s into the task's pipe meanwhile (wchar of
its /proc/PID/io); shell_task_status then reported a tail of $tail_len bytes.
MD
