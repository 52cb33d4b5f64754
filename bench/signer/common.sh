# Shared by the signer and verifier benchmarks: pinned cores, a fast
# upstream (HAProxy answering 200 by itself), free ports, clean-up by pid.
# Sourced, not run.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
binary="$repo/build/release/cmd/sealpost/sealpost"
python=/usr/bin/python3

# Core sets: the proxy under test gets PROXY_CORES; the load generator and
# the upstream get cores of their own so that they never compete with it.
proxy_cores="${PROXY_CORES:-2-3}"
wrk_cores="${WRK_CORES:-6-9}"
upstream_cores="${UPSTREAM_CORES:-11-12}"
wrk_threads="${WRK_THREADS:-4}"
wrk_connections="${WRK_CONNECTIONS:-64}"
duration="${DURATION:-10}"

count_cores() {  # "2-3,5" -> 3
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
proxy_threads="$(count_cores "$proxy_cores")"

work="$(mktemp -d /tmp/sealpost-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # host:port
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on $1" >&2
  exit 1
}

# An upstream that answers every request with a short 200 by itself.
start_upstream() {  # port
  cat >"$work/upstream.cfg" <<CFG
global
    nbthread 2
    maxconn 4000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend upstream
    bind 127.0.0.1:$1
    http-request return status 200 content-type text/plain string "hello, world"
CFG
  taskset -c "$upstream_cores" /usr/sbin/haproxy -db -f "$work/upstream.cfg" >"$work/upstream.log" 2>&1 &
  pids+=($!)
  wait_for "127.0.0.1:$1"
}

# Runs wrk pinned to its cores; prints its RESULT line.
run_wrk() {  # script url [script args...]
  local script="$1" url="$2"
  shift 2
  taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$wrk_connections" -d"${duration}s" --latency \
    -s "$script" "$url" -- "$@" | grep '^RESULT'
}

field() {  # RESULT-line key
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"
}
