#!/usr/bin/env bash
# How quillmere holds many connections, next to nginx, lighttpd and h2o, on
# loopback and one generated document root. Writes bench/CONNECTIONS.md.
#
#   sudo bash bench/connections.sh                  # build/quillmere, 3 rounds (about 45 min)
#   QM_BENCH_QUICK=1 sudo bash bench/connections.sh   # a short trial (about 10 min)
#   QM_BIN=/tmp/x/quillmere QM_BENCH_ROWS="sweep idle" sudo bash bench/connections.sh
#
# Rows (QM_BENCH_ROWS picks some, in this order):
#   sweep   keep-alive small.html at 1 ... 10 000 connections: req/s, p99, errors,
#           and server CPU and context switches per request
#   perreq  Connection: close and 16 MiB downloads (plain, TLS): CPU per request;
#           system calls per request under strace (first round only)
#   polls   200 clients polling every 0.5 s beside 64 looping 16 MiB downloads
#   fair    h2load -c 100 on a mixed set of files: per-client request rates
#   idle    10 000 idle keep-alive connections (half TLS) held while wrk runs
#   slow    256 downloads of a 64 MiB file at 2 MiB/s, checked; a probe a second
#   stall   64 clients that never read, then a fresh client's latency
#
# Environment (defaults; QM_BENCH_QUICK=1 picks the smaller ones in brackets):
#   QM_BIN                  quillmere binary to copy and run (build/quillmere)
#   QM_BENCH_RESULTS        output file (bench/CONNECTIONS.md)
#   QM_BENCH_PORT           first of 7 ports (18380)
#   QM_BENCH_ROUNDS         rounds; each figure is the median (3 [1])
#   QM_BENCH_SECONDS        seconds per wrk / h2load run (5 [2])
#   QM_BENCH_LEVELS         sweep connection counts ("1 16 64 128 256 1024 10000")
#   QM_BENCH_SERVERS        servers to run ("quillmere nginx lighttpd h2o")
#   QM_BENCH_POLL_SECONDS   polls row duration (20 [10])
#   QM_BENCH_IDLE           idle connections, half of them TLS (10000 [2000])
#   QM_BENCH_IDLE_SECONDS   how long the idle set is held (60 [15])
#   QM_BENCH_SLOW_COUNT     slow downloads (256 [32])
#   QM_BENCH_SLOW_MB        size of the slow download file in MiB (64 [8])
#   QM_BENCH_SLOW_RATE      curl --limit-rate per download (2M)
#   QM_BENCH_MAX_CONNECTIONS  quillmere's max_connections (16384)
#   QM_BENCH_KEEP=1         keep the temp folder (configs, logs, raw outputs)
#
# Runs as root. Everything but the results file lives in one temp folder;
# every process it starts is stopped on exit, whatever happens.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
bin="${QM_BIN:-$repo/build/quillmere}"
results="${QM_BENCH_RESULTS:-$here/CONNECTIONS.md}"
clients_py="$here/connections.py"
quick="${QM_BENCH_QUICK:-}"
q() { if [ -n "$quick" ]; then echo "$2"; else echo "$1"; fi; }  # full quick
base_port="${QM_BENCH_PORT:-18380}"
rounds="${QM_BENCH_ROUNDS:-$(q 3 1)}"
secs="${QM_BENCH_SECONDS:-$(q 5 2)}"
levels="${QM_BENCH_LEVELS:-1 16 64 128 256 1024 10000}"
poll_secs="${QM_BENCH_POLL_SECONDS:-$(q 20 10)}"
idle_count="${QM_BENCH_IDLE:-$(q 10000 2000)}"
idle_secs="${QM_BENCH_IDLE_SECONDS:-$(q 60 15)}"
slow_count="${QM_BENCH_SLOW_COUNT:-$(q 256 32)}"
slow_mb="${QM_BENCH_SLOW_MB:-$(q 64 8)}"
slow_rate="${QM_BENCH_SLOW_RATE:-2M}"
max_conns="${QM_BENCH_MAX_CONNECTIONS:-16384}"
rows="${QM_BENCH_ROWS:-sweep perreq polls fair idle slow stall}"
read -r -a servers <<<"${QM_BENCH_SERVERS:-quillmere nginx lighttpd h2o}"
py="$(command -v python3 || true)"

die() { echo "!! $*" >&2; exit 1; }
say() { echo ":: $(date +%H:%M:%S) $*"; }
[ "$(id -u)" = 0 ] || die "run as root (sudo bash bench/connections.sh)"
[ -x "$bin" ] || die "$bin missing; build it: cmake --build build -j2 --target quillmere"
[ -n "$py" ] || die "python3 missing"
[ -f "$clients_py" ] || die "$clients_py missing"

# --- tools, installed only when missing --------------------------------------
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v h2load >/dev/null || need+=(nghttp2-client)
command -v nginx >/dev/null || need+=(nginx-light)
command -v lighttpd >/dev/null || need+=(lighttpd)
[ -e /usr/lib/lighttpd/mod_openssl.so ] || need+=(lighttpd-mod-openssl)
command -v h2o >/dev/null || need+=(h2o)
command -v strace >/dev/null || need+=(strace)
command -v curl >/dev/null || need+=(curl)
command -v openssl >/dev/null || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; } || die "apt-get failed"
fi

# --- descriptors: as many as this process may have ---------------------------
ulimit -Hn 1048576 2>/dev/null || ulimit -Hn 262144 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nofile=$(ulimit -n)
[ "$nofile" -ge 24000 ] || echo "!! descriptor limit is $nofile: the 10 000-connection rows may be cut short by it" >&2

# --- temp folder, and a trap that stops everything this script started -------
tmp="$(mktemp -d /tmp/qmconn.XXXXXX)"
chmod 755 "$tmp"  # the servers read the root as nobody
root="$tmp/root"
raw="$tmp/raw"
mkdir -p "$root/dir" "$raw"

descendants() {  # pid: every process below it, deepest last
  local kids k
  kids=$(pgrep -P "$1" 2>/dev/null || true)
  for k in $kids; do echo "$k"; descendants "$k"; done
}
cleanup() {
  trap - EXIT INT TERM
  local mine p
  mine=$(descendants $$)
  for p in $mine; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do  # up to 5 s for an orderly stop
    local alive=0
    for p in $mine; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in $mine $(descendants $$); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${QM_BENCH_KEEP:-}" ]; then echo ":: kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- document root: fixed contents, the same on every run --------------------
make_root() {
  local line head_html tail_html i
  line='quillmere bench 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ'
  head_html='<!doctype html><html><head><title>bench</title></head><body><pre>'
  tail_html='</pre></body></html>'
  { printf '%s\n' "$head_html"
    yes "$line" | head -c $((1024 - ${#head_html} - ${#tail_html} - 2))
    printf '%s\n' "$tail_html"; } >"$root/small.html"
  yes "var x = '$line';" | head -c 102400 >"$root/script.js"
  yes "$line" | head -c 1048576 >"$root/1m.bin"
  yes "$line" | head -c 16777216 >"$root/16m.bin"
  yes "$line" | head -c 67108864 >"$root/64m.bin"
  if [ "$slow_mb" = 64 ]; then ln "$root/64m.bin" "$root/slow.bin"
  else yes "$line" | head -c $((slow_mb * 1048576)) >"$root/slow.bin"; fi
  for i in $(seq -w 1 200); do echo "file $i $line" >"$root/dir/file$i.txt"; done
  chmod -R a+rX "$root"
}
make_root
slow_sum=$(sha256sum "$root/slow.bin" | awk '{print $1}')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes \
  -keyout "$tmp/key.pem" -out "$tmp/cer.pem" -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1 ||
  die "openssl could not make a certificate"
chmod 644 "$tmp/key.pem" "$tmp/cer.pem"  # a throwaway key, read again as nobody

# --- servers: each from its own config in the temp folder ---------------------
# quillmere answers HTTP and TLS on one port; the peers use two. Every peer
# keeps idle keep-alive connections 300 s, as quillmere does, so that the idle
# row measures holding connections rather than a timeout setting.
declare -A HTTP_PORT HTTPS_PORT PID
HTTP_PORT=([quillmere]=$base_port [nginx]=$((base_port + 1)) [lighttpd]=$((base_port + 3)) [h2o]=$((base_port + 5)))
HTTPS_PORT=([quillmere]=$base_port [nginx]=$((base_port + 2)) [lighttpd]=$((base_port + 4)) [h2o]=$((base_port + 6)))
for p in $(seq "$base_port" $((base_port + 6))); do
  ss -Hltn "sport = :$p" | grep -q . && die "port $p is taken; pick another base with QM_BENCH_PORT"
done
fds_per_worker=$((nofile < 65536 ? nofile : 65536))

write_configs() {
  mkdir -p "$tmp/quillmere" "$tmp/nginx" "$tmp/lighttpd" "$tmp/h2o"
  cp "$bin" "$tmp/quillmere/quillmere"
  printf 'root=%s\nport=%s\nlist_directories=1\ntls_cer=%s\ntls_key=%s\nmax_connections=%s\n' \
    "$root" "${HTTP_PORT[quillmere]}" "$tmp/cer.pem" "$tmp/key.pem" "$max_conns" >"$tmp/quillmere/quillmere.ini"

  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile $fds_per_worker;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections $((fds_per_worker - 512)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { text/html html; application/javascript js; text/plain txt; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${HTTP_PORT[nginx]} backlog=4096;
    listen 127.0.0.1:${HTTPS_PORT[nginx]} ssl backlog=4096;
    ssl_certificate $tmp/cer.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
    autoindex on;
  }
}
EOF

  cat >"$tmp/lighttpd/lighttpd.conf" <<EOF
server.modules = ("mod_openssl", "mod_dirlisting")
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = ${HTTP_PORT[lighttpd]}
server.max-worker = 2
server.network-backend = "sendfile"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
server.max-fds = $fds_per_worker
server.max-connections = $((fds_per_worker / 2))
server.listen-backlog = 4096
server.pid-file = "$tmp/lighttpd/lighttpd.pid"
server.errorlog = "$tmp/lighttpd/error.log"
server.username = "nobody"
server.groupname = "nogroup"
dir-listing.activate = "enable"
mimetype.assign = (".html" => "text/html", ".js" => "application/javascript", ".txt" => "text/plain", "" => "application/octet-stream")
\$SERVER["socket"] == "127.0.0.1:${HTTPS_PORT[lighttpd]}" {
  ssl.engine = "enable"
  ssl.pemfile = "$tmp/cer.pem"
  ssl.privkey = "$tmp/key.pem"
  ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2", "MaxProtocol" => "TLSv1.3")
}
EOF
  chown nobody:nogroup "$tmp/lighttpd"  # lighttpd opens its log after dropping to nobody

  cat >"$tmp/h2o/h2o.conf" <<EOF
num-threads: 2
max-connections: $((fds_per_worker - 512))
error-log: $tmp/h2o/error.log
http1-request-timeout: 300
user: nobody
listen:
  host: 127.0.0.1
  port: ${HTTP_PORT[h2o]}
listen:
  host: 127.0.0.1
  port: ${HTTPS_PORT[h2o]}
  ssl:
    certificate-file: $tmp/cer.pem
    key-file: $tmp/key.pem
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
file.mime.addtypes:
  text/html: .html
  application/javascript: .js
  text/plain: .txt
  application/octet-stream: .bin
hosts:
  default:
    paths:
      /:
        file.dir: $root
        file.dirlisting: ON
EOF
}

start_server() {  # name
  case $1 in
    quillmere) (cd "$tmp/quillmere" && exec ./quillmere </dev/null >"$tmp/quillmere/out.log" 2>&1) & ;;
    nginx) nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' \
             </dev/null >"$tmp/nginx/out.log" 2>&1 & ;;
    lighttpd) lighttpd -D -f "$tmp/lighttpd/lighttpd.conf" </dev/null >"$tmp/lighttpd/out.log" 2>&1 & ;;
    h2o) h2o -c "$tmp/h2o/h2o.conf" </dev/null >"$tmp/h2o/out.log" 2>&1 & ;;
  esac
  PID[$1]=$!
}

wait_up() {  # name: both ports answer within 5 s
  local u i
  for u in "http://127.0.0.1:${HTTP_PORT[$1]}/small.html" "https://127.0.0.1:${HTTPS_PORT[$1]}/small.html"; do
    for i in $(seq 1 50); do
      curl -ksf --http1.1 --max-time 2 -o /dev/null "$u" && continue 2
      sleep 0.1
    done
    echo "!! $1 does not answer $u" >&2
    tail -n 20 "$tmp/$1"/*.log >&2 2>/dev/null
    return 1
  done
}

write_configs
for s in "${servers[@]}"; do start_server "$s"; done
for s in "${servers[@]}"; do wait_up "$s" || die "$s did not start"; done
sleep 1
qm_banner=$(grep -E 'bind\(|OpenSSL' "$tmp/quillmere/out.log" 2>/dev/null | tr -s ' ' | paste -sd ';' | sed 's/;/; /g')

# --- reading a server's counters from /proc ----------------------------------
server_pids() { echo "$1"; descendants "$1"; }  # pid
cpu_ticks() {  # utime + stime of the server and its children, clock ticks
  local p t=0 v
  for p in $(server_pids "$1"); do
    v=$(sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}')
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
switches() {  # "voluntary involuntary", summed over every thread
  local p
  for p in $(server_pids "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + 0, n + 0}'
}
hz=$(getconf CLK_TCK)
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# --- results store ----------------------------------------------------------
declare -A V  # V[server,key] = values of the rounds, space-separated
declare -A R  # R[server,key] = median
declare -A SYS  # SYS[server,syscall] = calls per request (first round)
declare -A ROWTIME  # seconds spent per row, summed over rounds and servers
warnings=()
loads=()
add() { V[$1,$2]="${V[$1,$2]:-} $3"; }  # server key value
warn() { warnings+=("$*"); echo "!! $*" >&2; }
is_num() { [[ "$1" =~ ^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$ ]]; }
add_pairs() {  # server prefix file: "key value" lines from connections.py
  local k v
  while read -r k v; do
    is_num "$v" && add "$1" "${2}_$k" "$v"
  done <"$3"
}
per() { awk -v a="$1" -v n="$2" -v f="$3" 'BEGIN {if (n > 0) printf f, a / n; else print "nan"}'; }

alive() {  # server: still running? If not, say so once.
  kill -0 "${PID[$1]}" 2>/dev/null && return 0
  if [ -z "${DEAD[$1]:-}" ]; then
    DEAD[$1]=1
    warn "$1 is no longer running (last lines of its log: $(tail -n 3 "$tmp/$1"/*.log 2>/dev/null | tr '\n' ' '))"
  fi
  return 1
}
declare -A DEAD

# counters before and after a load; n = requests; key prefix
declare -A C0
count_begin() { C0[$1]="$(cpu_ticks "${PID[$1]}") $(switches "${PID[$1]}")"; }
count_end() {  # server key requests
  local t0 v0 n0 t1 v1 n1
  read -r t0 v0 n0 <<<"${C0[$1]}"
  read -r t1 v1 n1 <<<"$(cpu_ticks "${PID[$1]}") $(switches "${PID[$1]}")"
  is_num "${3:-}" && [ "$3" -gt 0 ] || return 0
  add "$1" "${2}_cpu_us" "$(awk -v a="$t0" -v b="$t1" -v n="$3" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) * 1e6 / hz / n}')"
  add "$1" "${2}_vcs" "$(awk -v a="$v0" -v b="$v1" -v n="$3" 'BEGIN {printf "%.4f", (b - a) / n}')"
  add "$1" "${2}_ics" "$(awk -v a="$n0" -v b="$n1" -v n="$3" 'BEGIN {printf "%.4f", (b - a) / n}')"
}

to_ms() {  # 1.23ms | 500.00us | 1.20s | 2.00m -> ms
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else print "nan" }'
}

# wrk_run server key conns url [header...]: one wrk run with the server's
# counters read around it. Results: key_rps, key_p99_ms, key_errors, key_n and
# the per-request counters. The raw output stays in $raw.
wrk_run() {
  local s=$1 key=$2 conns=$3 url=$4; shift 4
  local hdrs=() h log="$raw/wrk_${s}_${key}_r$round.txt" threads=2
  for h in "$@"; do hdrs+=(-H "$h"); done
  [ "$conns" -lt 2 ] && threads=1
  alive "$s" || return 1
  count_begin "$s"
  timeout -k 5 $((secs + 60)) wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 5s --latency "${hdrs[@]}" "$url" \
    >"$log" 2>&1 || warn "$s $key: wrk exited with $? ($(tail -n 1 "$log"))"
  local n; n=$(awk '/requests in/ {print $1}' "$log")
  count_end "$s" "$key" "${n:-0}"
  wrk_parse "$s" "$key" "$log"
}
wrk_parse() {  # server key log
  local n errs
  n=$(awk '/requests in/ {print $1}' "$3")
  is_num "${n:-}" || { warn "$1 $2: no result from wrk"; return 1; }
  add "$1" "${2}_n" "$n"
  add "$1" "${2}_rps" "$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$3")"
  add "$1" "${2}_p99_ms" "$(to_ms "$(awk '$1 == "99%" {print $2}' "$3")")"
  errs=$(awk '/Socket errors:/ {gsub(",", ""); s += $4 + $6 + $8 + $10} /Non-2xx/ {s += $NF} END {print s + 0}' "$3")
  add "$1" "${2}_errors" "$errs"
  [ "$errs" -gt 0 ] && warn "$1 $2 (round $round): $(grep -E 'Socket errors|Non-2xx' "$3" | tr -s ' ' | paste -sd ';')"
  return 0
}

# h2load_sweep server key conns url: h2load --h1 for the largest counts
# (wrk's latency histogram and connect phase suit them less); p99 from the
# per-request log.
h2load_run() {
  local s=$1 key=$2 conns=$3 url=$4 log="$raw/h2load_${1}_${2}_r$round.txt" reqlog="$tmp/h2load_req.log"
  alive "$s" || return 1
  rm -f "$reqlog"
  count_begin "$s"
  timeout -k 5 $((secs + 90)) h2load --h1 -t 2 -c "$conns" -D "$secs" --warm-up-time=1 \
    --log-file="$reqlog" "$url" >"$log" 2>&1 || warn "$s $key: h2load exited with $?"
  local n errs
  n=$(awk '/^requests:/ {print $8}' "$log")  # succeeded
  count_end "$s" "$key" "${n:-0}"
  is_num "${n:-}" || { warn "$s $key: no result from h2load ($(tail -n 2 "$log" | tr '\n' ' '))"; return 1; }
  add "$s" "${key}_n" "$n"
  add "$s" "${key}_rps" "$(awk '/^finished in/ {printf "%.0f", $4}' "$log")"
  add "$s" "${key}_p99_ms" "$(awk -F'\t' '{print $3}' "$reqlog" 2>/dev/null | sort -n |
    awk '{v[NR] = $1} END {if (NR) {r = int(NR * 0.99); if (r < NR * 0.99) r++; printf "%.3f", v[r] / 1000} else print "nan"}')"
  errs=$(awk '/^requests:/ {print $10 + 0}' "$log")  # failed: errored, timed out or not 2xx/3xx
  add "$s" "${key}_errors" "$errs"
  [ "$errs" -gt 0 ] && warn "$s $key (round $round): $(grep -E '^requests:|^status codes:' "$log" | paste -sd ';')"
  rm -f "$reqlog"
  return 0
}

http_url() { echo "http://127.0.0.1:${HTTP_PORT[$1]}$2"; }
https_url() { echo "https://127.0.0.1:${HTTPS_PORT[$1]}$2"; }
settle() { sleep "${1:-1}"; }

# --- the rows ---------------------------------------------------------------
row_sweep() {  # server
  local c
  for c in $levels; do
    if [ "$c" -ge 4096 ]; then h2load_run "$1" "sw$c" "$c" "$(http_url "$1" /small.html)"
    else wrk_run "$1" "sw$c" "$c" "$(http_url "$1" /small.html)" "Connection: keep-alive"; fi
    settle $((c >= 1024 ? 3 : 1))
  done
}

row_perreq() {  # server
  local s=$1
  wrk_run "$s" close 64 "$(http_url "$s" /small.html)" "Connection: close"; settle 2
  wrk_run "$s" big 8 "$(http_url "$s" /16m.bin)" "Connection: keep-alive"; settle
  wrk_run "$s" bigtls 8 "$(https_url "$s" /16m.bin)" "Connection: keep-alive"; settle
  [ "$round" = 1 ] && strace_run "$s"
  return 0
}

# System calls of a short keep-alive run (64 connections, small.html) with
# strace attached to every thread of the server and its children.
strace_run() {
  local s=$1 out="$raw/strace_$1.txt" log="$raw/wrk_${1}_strace.txt" args=() p st n
  alive "$s" || return 1
  for p in $(server_pids "${PID[$s]}"); do args+=(-p "$p"); done
  strace -f -c -q -o "$out" "${args[@]}" 2>"$raw/strace_${s}_err.txt" &
  st=$!
  sleep 2  # attaching to a hundred threads takes a moment
  timeout -k 5 $((secs + 60)) wrk -t 2 -c 64 -d "${secs}s" --timeout 5s -H "Connection: keep-alive" \
    "$(http_url "$s" /small.html)" >"$log" 2>&1
  kill -INT "$st" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$st" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$st" 2>/dev/null && warn "$s: strace did not detach in 10 s"
  wait "$st" 2>/dev/null
  n=$(awk '/requests in/ {print $1}' "$log")
  if ! is_num "${n:-}" || [ "$n" -eq 0 ] || [ ! -s "$out" ]; then warn "$s: no strace result"; return 1; fi
  SYS[$s,_requests]=$n
  # rows: % time, seconds, usecs/call, calls, [errors], syscall
  while read -r name calls; do
    SYS[$s,$name]=$(per "$calls" "$n" "%.3f")
  done < <(awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {print $NF, $4}' "$out")
  settle 2
}

row_polls() {  # server
  local s=$1 out="$raw/polls_${1}_r$round.txt"
  alive "$s" || return 1
  timeout -k 5 $((poll_secs + 90)) "$py" "$clients_py" polls --port "${HTTP_PORT[$s]}" --seconds "$poll_secs" \
    >"$out" 2>"$out.err" || warn "$s polls: client exited with $? ($(tail -n 1 "$out.err"))"
  add_pairs "$s" polls "$out"
  settle 2
}

row_fair() {  # server
  local s=$1 log="$raw/fair_${1}_r$round.txt" uris="$tmp/uris_$1.txt" i
  alive "$s" || return 1
  { http_url "$s" /small.html; http_url "$s" /script.js
    for i in $(seq -w 1 20); do http_url "$s" "/dir/file0$i.txt"; done
    http_url "$s" /1m.bin; } >"$uris"
  count_begin "$s"
  timeout -k 5 $((secs + 60)) h2load --h1 -t 2 -c 100 -D "$secs" -i "$uris" >"$log" 2>&1 ||
    warn "$s fair: h2load exited with $?"
  local n; n=$(awk '/^requests:/ {print $8}' "$log")
  count_end "$s" fair "${n:-0}"
  is_num "${n:-}" || { warn "$s fair: no result from h2load"; return 1; }
  add "$s" fair_rps "$(awk '/^finished in/ {printf "%.0f", $4}' "$log")"
  # req/s : min max mean sd +/-sd, over the clients
  read -r mn mx mean sd <<<"$(awk '/^req\/s/ {print $3, $4, $5, $6}' "$log")"
  add "$s" fair_min "$mn"; add "$s" fair_max "$mx"; add "$s" fair_mean "$mean"; add "$s" fair_sd "$sd"
  add "$s" fair_minmax "$(awk -v a="$mn" -v b="$mx" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "nan"}')"
  add "$s" fair_errors "$(awk '/^requests:/ {print $10 + 0}' "$log")"
  settle 2
}

row_idle() {  # server
  local s=$1 out="$raw/idle_${1}_r$round.txt" wlog="$raw/wrk_${1}_idlewith_r$round.txt" n
  alive "$s" || return 1
  wrk_run "$s" idlewithout 64 "$(http_url "$s" /small.html)" "Connection: keep-alive"
  settle 2
  timeout -k 5 $((idle_secs + secs + 300)) "$py" "$clients_py" idle --port "${HTTP_PORT[$s]}" \
    --tls-port "${HTTPS_PORT[$s]}" --rss-pid "${PID[$s]}" --count "$idle_count" --hold "$idle_secs" \
    --command-out "$wlog" -- \
    wrk -t 2 -c 64 -d "${secs}s" --timeout 5s --latency -H "Connection: keep-alive" "$(http_url "$s" /small.html)" \
    >"$out" 2>"$out.err" || warn "$s idle: client exited with $? ($(tail -n 1 "$out.err"))"
  wrk_parse "$s" idlewith "$wlog"
  add_pairs "$s" idle "$out"
  local a b
  a=$(awk '/^Requests\/sec:/ {print $2}' "$raw/wrk_${s}_idlewithout_r$round.txt" 2>/dev/null)
  b=$(awk '/^Requests\/sec:/ {print $2}' "$wlog" 2>/dev/null)
  is_num "${a:-}" && is_num "${b:-}" && add "$s" idle_keep "$(per "$b" "$a" "%.3f")"
  settle 3
}

row_slow() {  # server
  local s=$1 d="$tmp/slow" i url stop probe_out="$raw/slowprobe_${1}_r$round.txt" max_time
  alive "$s" || return 1
  rm -rf "$d"; mkdir -p "$d"
  stop="$d/stop"
  max_time=$(awk -v mb="$slow_mb" -v r="$slow_rate" 'BEGIN {
    m = r; u = 1; if (m ~ /[kK]$/) u = 1/1024; if (m ~ /[mM]$/) u = 1; if (m ~ /[gG]$/) u = 1024
    sub(/[kKmMgG]$/, "", m); printf "%d", mb / (m * u) * 3 + 60 }')
  timeout -k 5 $((max_time + 60)) "$py" "$clients_py" probe --port "${HTTP_PORT[$s]}" --stop-file "$stop" \
    --max-seconds $((max_time + 30)) >"$probe_out" 2>"$probe_out.err" &
  local probe=$!
  local t0=$SECONDS
  for i in $(seq 1 "$slow_count"); do
    if [ $((i % 2)) = 0 ]; then url=$(https_url "$s" /slow.bin); else url=$(http_url "$s" /slow.bin); fi
    ( curl -sk --http1.1 --limit-rate "$slow_rate" --max-time "$max_time" "$url" | sha256sum >"$d/sum.$i"
      echo "${PIPESTATUS[0]}" >"$d/rc.$i" ) &
  done
  wait_for_files "$d" rc "$slow_count" $((max_time + 30))
  local took=$((SECONDS - t0))
  touch "$stop"
  wait "$probe" 2>/dev/null
  local ok=0 wrong=0 dropped=0 rc sum
  for i in $(seq 1 "$slow_count"); do
    rc=$(cat "$d/rc.$i" 2>/dev/null || echo none)
    sum=$(awk '{print $1}' "$d/sum.$i" 2>/dev/null)
    if [ "$rc" != 0 ]; then dropped=$((dropped + 1))
    elif [ "$sum" = "$slow_sum" ]; then ok=$((ok + 1))
    else wrong=$((wrong + 1)); fi
  done
  [ "$dropped" -gt 0 ] && warn "$s slow (round $round): $dropped of $slow_count downloads dropped; curl exit codes: $(cat "$d"/rc.* 2>/dev/null | sort | uniq -c | tr -s ' ' | paste -sd ',')"
  add "$s" slow_ok "$ok"; add "$s" slow_wrong "$wrong"; add "$s" slow_dropped "$dropped"; add "$s" slow_s "$took"
  add_pairs "$s" slowprobe "$probe_out"
  settle 2
}
wait_for_files() {  # dir prefix count seconds
  local end=$((SECONDS + $4))
  while [ $SECONDS -lt $end ]; do
    [ "$(find "$1" -name "$2.*" | wc -l)" -ge "$3" ] && return 0
    sleep 1
  done
  warn "downloads still running after $4 s"
  return 1
}

row_stall() {  # server
  local s=$1 out="$raw/stall_${1}_r$round.txt"
  alive "$s" || return 1
  timeout -k 5 600 "$py" "$clients_py" stall --port "${HTTP_PORT[$s]}" --big /64m.bin --probes 20 \
    >"$out" 2>"$out.err" || warn "$s stall: client exited with $? ($(tail -n 1 "$out.err"))"
  add_pairs "$s" stall "$out"
  settle 2
}

# --- rounds: every row runs the servers back to back, in an order that turns
# round by round, so that a noisy minute hits all of them alike ---------------
started=$SECONDS
say "servers up; $rounds round(s), rows: $rows; temp folder $tmp"
for round in $(seq 1 "$rounds"); do
  loads+=("round $round: $(loadavg)")
  say "round $round of $rounds, load $(loadavg)"
  shift_by=$(((round - 1) % ${#servers[@]}))
  order=("${servers[@]:$shift_by}" "${servers[@]:0:$shift_by}")
  for r in $rows; do
    declare -F "row_$r" >/dev/null || { warn "no row named $r"; continue; }
    for s in "${order[@]}"; do
      say "  $r: $s"
      t=$SECONDS
      "row_$r" "$s" || warn "row $r failed for $s (round $round)"
      ROWTIME[$r]=$((${ROWTIME[$r]:-0} + SECONDS - t))
    done
  done
done
loads+=("end: $(loadavg)")
elapsed=$((SECONDS - started))

median() { printf '%s\n' "$@" | grep -v '^$' | grep -v nan | sort -g |
  awk '{v[NR] = $1} END {if (NR) {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m}}'; }
for k in "${!V[@]}"; do
  # shellcheck disable=SC2086
  R[$k]=$(median ${V[$k]})
done
# Memory per idle connection comes from the first round only: a server
# keeps the heap its first idle set grew, and later sets reuse it.
for s in "${servers[@]}"; do
  for k in idle_bytes_per_plain idle_bytes_per_tls idle_rss_before; do
    read -r first _ <<<"${V[$s,$k]:-}"
    [ -n "${first:-}" ] && R[$s,$k]=$first
  done
done
for s in "${servers[@]}"; do  # a download's CPU in ms
  for k in big bigtls; do
    [ -n "${R[$s,${k}_cpu_us]:-}" ] && R[$s,${k}_cpu_ms]=$(awk -v v="${R[$s,${k}_cpu_us]}" 'BEGIN {printf "%.2f", v / 1000}')
  done
done

# --- CONNECTIONS.md -----------------------------------------------------------
fmt() {  # a value with few digits
  awk -v v="$1" 'BEGIN {
    if (v == "") { print "–"; exit }
    a = v < 0 ? -v : v
    if (a == int(a) && a < 1e7) printf "%d", v
    else if (a >= 100) printf "%.0f", v
    else if (a >= 10) printf "%.1f", v
    else if (a >= 1) printf "%.2f", v
    else printf "%.3g", v }'
}
ratio() {  # key higher_is_better: quillmere / best peer
  local k=$1 hib=$2 s vals=""
  for s in nginx lighttpd h2o; do vals="$vals ${R[$s,$k]:-}"; done
  awk -v q="${R[quillmere,$k]:-}" -v vals="$vals" -v hib="$hib" 'BEGIN {
    n = split(vals, v, " "); best = ""
    for (i = 1; i <= n; i++) if (best == "" || (hib ? v[i] > best : v[i] < best)) best = v[i]
    if (q == "" || best == "" || best == 0) { print "–"; exit }
    printf "%.2f", q / best }'
}
line() {  # label key higher_is_better(1/0/-: no ratio)
  local s cells=""
  for s in quillmere nginx lighttpd h2o; do cells="$cells | $(fmt "${R[$s,$2]:-}")"; done
  local r="–"; [ "$3" != - ] && r=$(ratio "$2" "$3")
  echo "| $1$cells | $r |"
}
table_head() {
  echo "| measure | quillmere | nginx | lighttpd | h2o | quillmere / best peer |"
  echo "|---|---|---|---|---|---|"
}
has_row() { [[ " $rows " == *" $1 "* ]]; }

syscall_table() {
  local s name names
  names=$(for s in "${servers[@]}"; do
      for k in "${!SYS[@]}"; do [[ $k == "$s,"* && $k != *,_requests ]] && echo "${SYS[$k]} ${k#*,} $s"; done |
        sort -gr | head -n 6 | awk '{print $2}'
    done | sort -u)
  [ -n "$names" ] || { echo "(no strace result)"; return; }
  echo "| system call (calls per request) | quillmere | nginx | lighttpd | h2o | quillmere / best peer |"
  echo "|---|---|---|---|---|---|"
  local total
  for s in "${servers[@]}"; do
    total=0
    for k in "${!SYS[@]}"; do [[ $k == "$s,"* && $k != *,_requests ]] && total=$(awk -v a="$total" -v b="${SYS[$k]}" 'BEGIN {print a + b}'); done
    R[$s,sys_total]=$total
  done
  line "all system calls" sys_total 0
  for name in $names; do
    for s in "${servers[@]}"; do R[$s,sys_$name]=${SYS[$s,$name]:-0}; done
    line "\`$name\`" "sys_$name" 0
  done
}

mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
qm_rev="$(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?')"
{
  echo "# Connections: quillmere, nginx, lighttpd, h2o"
  echo
  if [ -n "$quick" ]; then
    echo "**Quick trial** (QM_BENCH_QUICK=1): smaller loads and shorter runs than the full benchmark; a check that the script works, not figures to compare with a full run."
    echo
  fi
  echo "Written by \`bench/connections.sh\`; \`bench/README.md\` says what each row measures."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); run took $((elapsed / 60)) min $((elapsed % 60)) s"
  echo "- Machine: $(nproc) cores ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), $((mem_kb / 1024)) MiB RAM, kernel $(uname -r); clients and servers share the cores; descriptor limit $nofile"
  echo "- quillmere: $(basename "$bin") from \`$bin\` (sha256 $(sha256sum "$bin" | cut -c1-12), repository at $qm_rev); it printed: $qm_banner"
  echo "- Peers: $(nginx -v 2>&1 | sed 's/^nginx version: //') (2 workers), $(lighttpd -v 2>&1 | head -1 | awk '{print $1}') (2 workers), $(h2o --version 2>&1 | head -1 | sed 's/ version /\//') (2 threads); keep-alive idle timeouts 300 s"
  echo "- Rounds: $rounds, servers interleaved (order turned each round), medians; $secs s per wrk/h2load run"
  echo "- Load average (1, 5, 15 min): $(printf '%s; ' "${loads[@]}" | sed 's/; $//')"
  echo "- Row times, all rounds and servers: $(for r in $rows; do printf '%s %s s; ' "$r" "${ROWTIME[$r]:-0}"; done | sed 's/; $//')"
  echo
  echo "For rates a ratio above 1 favours quillmere; for latency, CPU, switches, calls, memory, errors a ratio below 1 does. – is no figure (or a best peer of 0)."
  if has_row sweep; then
    echo
    echo "## 1. Concurrency sweep"
    echo
    echo "\`small.html\` (1 KiB) on keep-alive connections: wrk -t 2 (h2load --h1 -t 2 from 4 096 connections on). Errors: wrk's socket errors (connect, read, write, timeout over 5 s) and non-2xx replies; h2load's failed requests (errors, time-outs and replies other than 2xx/3xx)."
    echo
    table_head
    for c in $levels; do
      line "$c conns: requests/s" "sw${c}_rps" 1
      line "$c conns: p99 latency (ms)" "sw${c}_p99_ms" 0
      line "$c conns: errors" "sw${c}_errors" 0
    done
  fi
  if has_row sweep || has_row perreq; then
    echo
    echo "## 2. Per request"
    echo
    echo "Server CPU (user + system time of the server and its child processes) and context switches (every thread's) from /proc, read before and after each run and divided by the requests the client counted."
    echo
    table_head
    for c in 1 16 64 256; do
      if ! has_row sweep || [[ " $levels " != *" $c "* ]]; then continue; fi
      line "$c conns: CPU per request (µs)" "sw${c}_cpu_us" 0
      line "$c conns: voluntary switches per request" "sw${c}_vcs" 0
      line "$c conns: involuntary switches per request" "sw${c}_ics" 0
    done
    if has_row perreq; then
      line "new connection per request (64 conns): requests/s" close_rps 1
      line "new connection per request: CPU per request (µs)" close_cpu_us 0
      line "new connection per request: switches per request" close_vcs 0
      line "16 MiB file, 8 conns: CPU per download (ms)" big_cpu_ms 0
      line "16 MiB file over TLS, 8 conns: CPU per download (ms)" bigtls_cpu_ms 0
      echo
      echo "System calls of one keep-alive run (64 connections, small.html, $secs s) under \`strace -f -c\` attached to every process and thread of the server, divided by the requests wrk counted (first round; strace slows the server, the counts per request stay). The top six calls of each server:"
      echo
      syscall_table
    fi
  fi
  if has_row polls; then
    echo
    echo "## 3. Polls beside downloads"
    echo
    echo "200 keep-alive clients fetch small.html every 0.5 s for $poll_secs s while 64 clients download 16m.bin over and over (keep-alive). A poll whose connection the server had closed is made again on a new connection (its latency includes that)."
    echo
    table_head
    line "polls answered" polls_polls 1
    line "polls whose connection the server closed" polls_closed 0
    line "polls failed (no answer in 5 s)" polls_failed 0
    line "poll p50 (ms)" polls_p50_ms 0
    line "poll p99 (ms)" polls_p99_ms 0
    line "poll max (ms)" polls_max_ms 0
    line "16 MiB downloads completed" polls_dl_completed 1
    line "downloads reset or cut inside a reply" polls_dl_resets 0
    line "download connections closed between replies" polls_dl_closed_between 0
    line "downloads stalled 5 s or malformed" polls_dl_errors 0
  fi
  if has_row fair; then
    echo
    echo "## 4. Fairness"
    echo
    echo "h2load --h1 -t 2 -c 100 for $secs s, every client walking the same list: small.html, script.js (100 KiB), 20 files of dir/, 1m.bin. h2load prints the clients' request rates as min, max, mean and standard deviation (no median)."
    echo
    table_head
    line "all clients: requests/s" fair_rps 1
    line "slowest client: requests/s" fair_min 1
    line "mean client: requests/s" fair_mean 1
    line "fastest client: requests/s" fair_max -
    line "standard deviation over clients" fair_sd 0
    line "slowest / fastest" fair_minmax 1
    line "CPU per request (µs)" fair_cpu_us 0
    line "errors" fair_errors 0
  fi
  if has_row idle; then
    echo
    echo "## 5. Idle connections"
    echo
    echo "$idle_count keep-alive connections, each after one request of small.html: the first half plain, then the second half TLS (8 client threads), held $idle_secs s from the moment all are open, while wrk -c 64 runs $secs s on small.html. Memory: VmRSS summed over the server's processes, 1 s after each half, divided by that half's count, from the first round (a server keeps the heap its first idle set grew, and later rounds reuse it). quillmere cuts its connection table at start (one record and its 1 KiB head buffer per connection), so that part is in its RSS before."
    echo
    table_head
    line "idle connections opened" idle_opened_plain -
    line "idle TLS connections opened" idle_opened_tls -
    line "idle connections that could not be opened" idle_failed_open 0
    line "seconds to open the plain half" idle_open_plain_s 0
    line "seconds to open the TLS half" idle_open_tls_s 0
    line "idle ones the server closed while held" idle_closed 0
    line "wrk -c 64 requests/s without the idle set" idlewithout_rps 1
    line "wrk -c 64 requests/s with the idle set" idlewith_rps 1
    line "with / without" idle_keep 1
    line "wrk p99 with the idle set (ms)" idlewith_p99_ms 0
    line "wrk errors with the idle set" idlewith_errors 0
    line "RSS before (bytes)" idle_rss_before 0
    line "RSS bytes per idle plain connection" idle_bytes_per_plain 0
    line "RSS bytes per idle TLS connection" idle_bytes_per_tls 0
  fi
  if has_row slow; then
    echo
    echo "## 6. Slow downloads"
    echo
    echo "$slow_count downloads of a $slow_mb MiB file at the same time, curl --limit-rate $slow_rate each, every second one over TLS, each checked with sha256sum; meanwhile a fresh client fetches small.html once a second (a probe is slow above 50 ms)."
    echo
    table_head
    line "downloads complete and correct" slow_ok 1
    line "downloads complete but wrong" slow_wrong 0
    line "downloads dropped (curl failed)" slow_dropped 0
    line "seconds for all downloads" slow_s 0
    line "probes" slowprobe_probes -
    line "probes slow (> 50 ms) or failed" slowprobe_over_limit 0
    line "probe p50 (ms)" slowprobe_p50_ms 0
    line "probe p99 (ms)" slowprobe_p99_ms 0
  fi
  if has_row stall; then
    echo
    echo "## 7. The 65th client"
    echo
    echo "64 connections (receive buffer 4 KiB) request 64m.bin and never read; 2 s later, 20 fresh clients in turn fetch small.html (a new connection each, 10 s limit)."
    echo
    table_head
    line "fresh client latency, median of 20 (ms)" stall_p50_ms 0
    line "fresh client latency, worst of 20 (ms)" stall_max_ms 0
    line "fresh clients without an answer in 10 s" stall_failed 0
    line "never-reading clients the server dropped" stall_stallers_dropped -
  fi
  if [ ${#warnings[@]} -gt 0 ]; then
    echo
    echo "## Warnings"
    echo
    for w in "${warnings[@]}"; do echo "- $w"; done
  fi
} >"$results"
say "wrote $results ($((elapsed / 60)) min $((elapsed % 60)) s)"
