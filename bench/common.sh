# Shared by the shell benchmarks: pinned cores, a fast upstream, free ports,
# clean-up by pid, the proxy's own CPU time over a timed window, paired-round
# statistics and the rows that bench/all gathers into its table. Sourced, not run.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$repo/build/release/cmd/sealpost/sealpost"
python=/usr/bin/python3
haproxy=/usr/sbin/haproxy

# The core layout, laid out within the CPU set this process may use (a
# taskset or cgroup mask is honoured, not only the machine's core count), in
# its order: up to 4 cores for the proxy under test, then as many for the
# load generator and for the upstream, then the rest for helpers (Redis, the
# token minting, a metrics scraper). With 14 or more cores the first is left
# to the machine. No two roles share a core.
expand_cpus() {  # "2-3,5" -> "2 3 5"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
allowed_cpus() { awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status; }
join_cpus() { local IFS=,; echo "$*"; }
layout_cpus=($(expand_cpus "$(allowed_cpus)"))
layout_size=${#layout_cpus[@]}
if ((layout_size >= 13)); then layout_max=4
elif ((layout_size >= 7)); then layout_max=2
elif ((layout_size >= 4)); then layout_max=1
else
  echo "bench: needs at least 4 allowed cores (proxy, load, upstream, helper), has ${layout_size}" >&2
  exit 1
fi
layout_skip=0
((layout_size >= 14)) && layout_skip=1
layout_take() {  # first count -> comma list of layout cores first..first+count-1
  join_cpus "${layout_cpus[@]:$((layout_skip + $1)):$2}"
}
layout_proxy="$(layout_take 0 "$layout_max")"
proxy_set() { layout_take 0 "$1"; }  # the first N of the proxy's cores
layout_wrk="$(layout_take "$layout_max" "$layout_max")"
layout_upstream="$(layout_take $((2 * layout_max)) "$layout_max")"
layout_helpers="$(join_cpus "${layout_cpus[@]:$((layout_skip + 3 * layout_max))}")"

# Core sets: the proxy under test gets PROXY_CORES; the load generator and
# the upstream get cores of their own so that they never compete with it.
proxy_cores="${PROXY_CORES:-$(proxy_set 1)}"
wrk_cores="${WRK_CORES:-$layout_wrk}"
upstream_cores="${UPSTREAM_CORES:-$layout_upstream}"
helper_cores="${HELPER_CORES:-$layout_helpers}"
# Minting runs while nothing is measured: every core but the proxy's.
mint_cores="${MINT_CORES:-$(join_cpus $(expand_cpus "$wrk_cores,$upstream_cores,$helper_cores"))}"
wrk_threads="${WRK_THREADS:-4}"
wrk_connections="${WRK_CONNECTIONS:-64}"
duration="${DURATION:-2}"
rounds="${ROUNDS:-5}"
count_cores() { local cpus=($(expand_cpus "$1")); echo "${#cpus[@]}"; }  # "2-3,5" -> 3
proxy_threads="$(count_cores "$proxy_cores")"
upstream_threads="$(count_cores "$upstream_cores")"

work="$(mktemp -d /tmp/sealpost-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "${BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

build_release() {  # ninja targets
  (cd "$repo" && scripts/build release -j5 "$@" >/dev/null)
}

# Helpers (token minting, key set-up) run pinned too, away from the proxy's cores.
helper() { taskset -c "$mint_cores" "$@"; }

# Distinct RS256 tokens signed by $work/keys/signer.key (issuer and kid
# "bench"), one file per load thread for each prefix: see make_tokens.py.
mint_tokens() {  # audience tokens-per-file prefix...
  local aud="$1" count="$2"
  shift 2
  helper "$python" "$repo/bench/verifier/make_tokens.py" "$work/keys/signer.key" bench bench "$aud" "$count" \
    "$wrk_threads" "$@"
}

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

stop_pid() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# An upstream that answers every request with a short 200 by itself; rules
# given (HAProxy http-request lines) come first and may refuse a request,
# further sections (a stick table's backend) after.
start_upstream() {  # port [rules [sections]]
  cat >"$work/upstream.cfg" <<CFG
global
    nbthread $upstream_threads
    maxconn 9000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend upstream
    bind 127.0.0.1:$1
${2:-}
    http-request return status 200 content-type text/plain string "hello, world"
${3:-}
CFG
  taskset -c "$upstream_cores" "$haproxy" -db -f "$work/upstream.cfg" >"$work/upstream.log" 2>&1 &
  pids+=($!)
  wait_for "127.0.0.1:$1"
}

# HAProxy rules that refuse a request unless it carries a bearer token for
# the audience, RS256, unexpired and signed by $work/keys/signer.pub.
haproxy_token_rules() {  # audience
  cat <<RULES
    http-request set-var(txn.bearer) http_auth_bearer
    http-request deny unless { var(txn.bearer) -m found }
    http-request deny unless { var(txn.bearer),jwt_header_query('\$.alg') -m str RS256 }
    http-request set-var(txn.exp) var(txn.bearer),jwt_payload_query('\$.exp','int')
    http-request set-var(txn.now) date
    http-request deny unless { var(txn.exp),sub(txn.now) gt 0 }
    http-request deny unless { var(txn.bearer),jwt_payload_query('\$.aud') -m str "$1" }
    http-request deny unless { var(txn.bearer),jwt_verify(RS256,"$work/keys/signer.pub") -m int 1 }
RULES
}

# The real binary's plain proxying paths, started on the proxy's cores with
# the given thread count; each sets started_pid. The verifier forwards
# every path without a token check (unauthenticated_paths), the signer
# forwards plain HTTP, signing each request with $work/keys/signer.key.
start_plain_verifier() {  # name listen-port upstream-url
  cat >"$work/$1.yaml" <<YAML
sealpost:
  signer_proxy:
    enabled: false
  verifier_proxy:
    listen_addr: 127.0.0.1:$2
    verifier:
      upstream: $3
      audience: http://127.0.0.1:$2
      key_server:
        type: preshared
        options:
          issuer: bench
          key_id: bench
          public_key_path: $work/keys/signer.pub
      claims_verifiers: []
      unauthenticated_paths: [/, /*]
YAML
  start_sealpost "$1" "$2"
}
start_signer() {  # name listen-port
  cat >"$work/$1.yaml" <<YAML
sealpost:
  signer_proxy:
    listen_addr: 127.0.0.1:$2
    signer:
      issuer: bench
      private_key:
        type: preshared
        options:
          key_id: bench
          private_key_path: $work/keys/signer.key
  verifier_proxy:
    enabled: false
YAML
  start_sealpost "$1" "$2"
}
start_sealpost() {  # name listen-port: runs $work/NAME.yaml
  taskset -c "$proxy_cores" "$binary" -config "$work/$1.yaml" -log-level warn 2>"$work/$1.log" &
  started_pid=$!
  pids+=("$started_pid")
  wait_for "127.0.0.1:$2"
}

# User plus system CPU time of a whole process (all its threads), in clock ticks.
cpu_ticks() {  # pid -> "user system"
  # The command name in field 2 may hold spaces; the counters follow its ")".
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12, $13}'
}
ticks_per_second="$(getconf CLK_TCK)"

# One timed round of wrk against the process PID: prints wrk's RESULT line
# with the process's CPU time over the round appended (cpu_s, cpu_us per
# request, the kernel's share of it sys_share), and "failed=1" when any
# answer was not 2xx or a socket failed.
round() {  # pid script url [script args...]
  local pid="$1" script="$2" url="$3" out
  shift 3
  local user0 sys0 user1 sys1
  read -r user0 sys0 < <(cpu_ticks "$pid")
  out="$(taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$wrk_connections" -d"${duration}s" --latency \
    -s "$script" "$url" -- "$@" | grep '^RESULT')"
  read -r user1 sys1 < <(cpu_ticks "$pid")
  awk -v line="$out" -v user=$((user1 - user0)) -v sys=$((sys1 - sys0)) -v hz="$ticks_per_second" 'BEGIN {
    n = split(line, kv, /[ =]/); for (i = 2; i < n; i += 2) v[kv[i]] = kv[i + 1]
    cpu = (user + sys) / hz
    sys_share = (user + sys > 0) ? sys / (user + sys) : 0
    per = (v["requests"] > 0) ? cpu * 1e6 / v["requests"] : 0
    bad = (v["requests"] == 0 || v["non2xx"] > 0 || v["sockerr"] > 0) ? 1 : 0
    printf "%s cpu_s=%.2f cpu_us=%.2f sys_share=%.2f failed=%d\n", line, cpu, per, sys_share, bad
  }'
}

# Tokens each load thread needs for a timed round of the verifier: as many
# as the proxy's cores could verify in the round at the warm-up's CPU time
# per request, twice over. A quieter machine can cut the CPU per request by
# half (77 us in a round after 130 us in its warm-up, seen at 2 cores), and
# a round that runs out of tokens fails; one set serves all the rounds, so
# the room is cheap.
tokens_per_thread() {  # warm-up RESULT line
  awk -v cpu="$(field "$1" cpu_us)" -v n="$proxy_threads" -v d="$duration" -v t="$wrk_threads" \
    'BEGIN {printf "%d", n * d * 1e6 / (cpu > 0 ? cpu : 20) * 2 / t + 200}'
}

field() {  # RESULT-line key
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"
}

# "CPU us/request (sys share)" of a RESULT line, for the round tables.
cpu_cell() { echo "$(field "$1" cpu_us) (sys $(field "$1" sys_share))"; }

# Tells why a round failed, on stderr; true when it did.
round_failed() {  # side round-number RESULT-line
  [[ "$(field "$3" failed)" == 1 ]] || return 1
  local why="$(field "$3" non2xx) answers not 2xx, $(field "$3" sockerr) socket errors"
  if [[ "$(field "$3" exhausted)" != "" && "$(field "$3" exhausted)" != 0 ]]; then
    why="$why; $(field "$3" exhausted) load threads ran out of tokens"
  fi
  echo "bench: $1 round $2 FAILED: $why" >&2
}

# `openssl speed` RSA-2048 on the given cores, one process per core:
# prints "sign/s verify/s cpu_share", the rates summed over the processes,
# and the share of those cores' time the processes had (their CPU time
# over cores x the run's wall time). The rates are of wall time, so on a
# shared machine 1e6 x cores / rate x cpu_share is the CPU time of one
# operation, and 1e6 x cores / rate without it overstates that.
openssl_speed() {  # cores
  local n multi=() began out
  n="$(count_cores "$1")"
  ((n > 1)) && multi=(-multi "$n")
  began=$(date +%s%N)
  out="$({
    taskset -c "$1" openssl speed -mr -seconds 1 "${multi[@]}" rsa2048 2>/dev/null |
      awk -F: '/^\+F2:/ {printf "%.0f %.0f\n", $4, $5}'
    times
  })"
  awk -v n="$n" -v wall="$(( $(date +%s%N) - began ))" 'NR == 1 {rates = $0}
    NR == 3 {split($1 " " $2, t, /[ms ]/); cpu = t[1] * 60 + t[2] + t[4] * 60 + t[5]}
    END {printf "%s %.3f\n", rates, (wall > 0) ? cpu / (n * wall / 1e9) : 1}' <<<"$out"
}
# CPU microseconds of one RSA operation from openssl_speed's rate and share.
operation_us() {  # rate cores cpu_share
  awk -v r="$1" -v n="$2" -v s="$3" 'BEGIN {printf "%.1f", (r > 0) ? 1e6 * n / r * s : 0}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b == 0) ? 0 : a / b}'; }
# "median (lowest-highest)" of a list of numbers.
spread() { printf '%.3f (%.3f-%.3f)' "$(median "$@")" "$(lowest "$@")" "$(highest "$@")"; }

# One row of bench/all's table, appended to $BENCH_ROWS when it is set:
# figure | sealpost | peer or limit | ratio | target ("<= 0.77", ">= 1.2" or
# "0.99 to 1.01") | met. A ratio of "-" (nothing measured) never meets its target.
row() {  # figure sealpost peer ratio target [failed rounds]
  local met
  met="-"
  [[ "$5" != - ]] && met="$(awk -v r="$4" -v t="$5" 'BEGIN {
    split(t, p, " "); measured = r ~ /^[0-9]/; r += 0
    if (p[1] == "<=") ok = r <= p[2]; else if (p[1] == ">=") ok = r >= p[2]; else ok = r >= p[1] && r <= p[3]
    if (!measured) ok = 0  # "-": nothing was measured
    print ok ? "yes" : "no"}')"
  [[ "${6:-0}" != 0 ]] && met="$met, $6 rounds failed"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "$met"
  if [[ -n "${BENCH_ROWS:-}" ]]; then
    printf '%s|%s|%s|%s|%s|%s\n' "$1" "$2" "$3" "$4" "$5" "$met" >>"$BENCH_ROWS"
  fi
}
