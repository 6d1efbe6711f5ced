#!/usr/bin/env bash
# What the access log costs: a 1 KiB page with the log to a file, against
# the same page without a log, on loopback.
#
#   sudo bash bench/access_log.sh          # uses build/quillmere
#   QM_BIN=... QM_BENCH_ROUNDS=9 QM_BENCH_SECONDS=5 QM_BENCH_CONNECTIONS=64 bash bench/access_log.sh
#
# Two servers run side by side, one with access_log=off and one with
# access_log=access.log; wrk loads one at a time, in interleaved rounds
# (off, on, then on, off, ...), so that a noisy machine treats both alike.
# Each round reads the rate wrk saw and the CPU time the loaded server
# spent (utime + stime of /proc/PID/stat), and the medians over the rounds
# are printed as a Markdown table, with the cost of the log in CPU per
# request and in rate.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bin="${QM_BIN:-$repo/build/quillmere}"
rounds="${QM_BENCH_ROUNDS:-9}"
secs="${QM_BENCH_SECONDS:-5}"
conns="${QM_BENCH_CONNECTIONS:-64}"
port_off="${QM_BENCH_PORT:-18480}"
port_on=$((port_off + 1))

[ -x "$bin" ] || { echo "!! $bin missing: cmake --build build -j2 --target quillmere" >&2; exit 1; }
command -v wrk >/dev/null || { echo "!! wrk missing: apt-get install wrk" >&2; exit 1; }

tmp="$(mktemp -d /tmp/qm-alog-bench.XXXXXX)"
chmod 755 "$tmp"  # served as nobody when started as root
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${QM_BENCH_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

mkdir -p "$tmp/root"
head -c 1024 /dev/zero | tr '\0' 'q' >"$tmp/root/small.html"
chmod -R a+rX "$tmp/root"

# start NAME PORT ACCESS_LOG: a server of its own folder; its pid.
start() {
  local dir="$tmp/$1"
  mkdir -p "$dir"
  chmod 755 "$dir"
  cp "$bin" "$dir/quillmere"
  printf 'root=%s\nport=%s\naccess_log=%s\n' "$tmp/root" "$2" "$3" >"$dir/quillmere.ini"
  (cd "$dir" && exec ./quillmere </dev/null >"$dir/out.txt" 2>&1) &
  pids+=($!)
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$2/small.html" && return 0
    sleep 0.1
  done
  echo "!! the server on port $2 did not start:" >&2
  cat "$dir/out.txt" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start off "$port_off" off
pid_off="${pids[-1]}"
start on "$port_on" access.log
pid_on="${pids[-1]}"
ticks_per_s="$(getconf CLK_TCK)"

# round NAME PORT PID: "rate cpu_us_per_request" of one wrk run.
round() {
  local before after out requests
  before="$(cpu_ticks "$3")"
  out="$(wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$2/small.html")"
  after="$(cpu_ticks "$3")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  awk -v r="$requests" -v s="$secs" -v t=$((after - before)) -v hz="$ticks_per_s" \
    'BEGIN { printf "%.0f %.2f\n", r / s, (t / hz) * 1e6 / r }'
}

: >"$tmp/off.txt"
: >"$tmp/on.txt"
for i in $(seq 1 "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then order="off on"; else order="on off"; fi
  for which in $order; do
    if [ "$which" = off ]; then round off "$port_off" "$pid_off" >>"$tmp/off.txt"
    else round on "$port_on" "$pid_on" >>"$tmp/on.txt"; fi
  done
  echo ":: round $i/$rounds  off: $(tail -1 "$tmp/off.txt")  on: $(tail -1 "$tmp/on.txt")  (req/s, CPU µs/req)" >&2
done

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
rate_off="$(cut -d' ' -f1 "$tmp/off.txt" | median)"
rate_on="$(cut -d' ' -f1 "$tmp/on.txt" | median)"
cpu_off="$(cut -d' ' -f2 "$tmp/off.txt" | median)"
cpu_on="$(cut -d' ' -f2 "$tmp/on.txt" | median)"
lines="$(wc -l <"$tmp/on/access.log")"

echo
echo "| 1 KiB page, wrk -t2 -c$conns, ${rounds} interleaved rounds of ${secs} s, medians | req/s | server CPU µs/request |"
echo "|---|---|---|"
echo "| without access log | $rate_off | $cpu_off |"
echo "| with access log to a file | $rate_on | $cpu_on |"
awk -v ro="$rate_off" -v rn="$rate_on" -v co="$cpu_off" -v cn="$cpu_on" \
  'BEGIN { printf "| cost of the log | %+.1f %% | %+.1f %% |\n", (rn - ro) * 100 / ro, (cn - co) * 100 / co }'
echo
echo "($lines lines written by the logging server; machine: $(nproc) CPUs, $(uname -r))"
