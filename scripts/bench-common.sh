# Shared by scripts/bench-scale and scripts/bench-http (sourced, not run):
# the cached generated chains, and one node started from such a chain inside
# the private network namespace, its PID tracked so only it is ever killed.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build directory: VARNAK_BUILD_DIR, else build/ in the checkout.
build="${VARNAK_BUILD_DIR:-$here/build}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/varnak-bench"
node_pid=""
node_dir=""
node_port=""
node_log=""

bench_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# VARNAK_BENCH_NO_SHA_EXTENSIONS=1 measures this machine as a processor
# without the SHA extensions: OpenSSL is told they are missing (its
# OPENSSL_ia32cap mask, leaf 7 EBX bit 29), so that it runs the AVX2/SSSE3
# code it takes on such a processor, and the node and the benchmarks are
# forced onto OpenSSL's block function, their engine there.
if [ "${VARNAK_BENCH_NO_SHA_EXTENSIONS:-}" = "1" ]; then
  export OPENSSL_ia32cap=":~0x20000000"
  export VARNAK_SHA256=openssl
fi

# Runs the calling script again inside the loopback-only namespace; there,
# the first script of a run prints the processor its figures come from.
bench_enter_netns() {
  if [ "${VARNAK_NETNS:-}" != "1" ]; then
    exec "$here/scripts/netns" "$0" "$@"
  fi
  if [ -z "${VARNAK_BENCH_PROCESSOR_SHOWN:-}" ]; then
    bench_processor
    export VARNAK_BENCH_PROCESSOR_SHOWN=1
  fi
}

# The processor's model, whether it has the SHA extensions and AVX2, and the
# SHA-256 engine the node and the benchmarks take on it (the SHA extensions
# where present, else OpenSSL's; VARNAK_SHA256 forces one, as in the node,
# which logs its own choice as "SHA-256 motoru: ...").
bench_processor() {
  local model flags sha avx2 engine
  model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  flags=$(awk -F': ' '/^flags/ {print $2; exit}' /proc/cpuinfo)
  sha=no
  avx2=no
  [[ " $flags " == *" sha_ni "* ]] && sha=yes
  [ "$sha" = yes ] && [ "${VARNAK_BENCH_NO_SHA_EXTENSIONS:-}" = "1" ] &&
    sha="yes, masked from OpenSSL (VARNAK_BENCH_NO_SHA_EXTENSIONS)"
  [[ " $flags " == *" avx2 "* ]] && avx2=yes
  if [ -n "${VARNAK_SHA256:-}" ]; then
    engine="$VARNAK_SHA256 (forced by VARNAK_SHA256)"
  elif [ "$sha" = yes ]; then
    engine=sha-extensions
  else
    engine=openssl
  fi
  echo "processor: ${model:-unknown}, $(nproc) cores; SHA extensions: $sha; AVX2: $avx2; SHA-256 engine: $engine"
}

bench_build() {
  [ -d "$build" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null || bench_die "build failed: $*"
}

# The economy fork lies above every block the chain has or a benchmark mines
# on it, so all of them follow the leading-zero rules at difficulty 1.
bench_economy_fork() {
  local n=$1
  local fork=$((n + 1000))
  [ "$fork" -lt 52000 ] && fork=52000
  echo "$fork"
}

# Prints the path of a cached chain of N blocks, generating it on first use
# (a cut generation leaves only FILE.tmp, never a half file under the name).
# Its generator summary (addresses, balances, timing) is FILE.summary.
bench_chain() {
  local n=$1
  mkdir -p "$cache"
  local file="$cache/chain-$n.json"
  if [ ! -s "$file" ] || [ ! -s "$file.summary" ]; then
    echo "generating a chain of $n blocks into $file" >&2
    VARNAK_ECONOMY_FORK_HEIGHT=$(bench_economy_fork "$n") \
      "$build/varnak-genchain" -blocks "$n" -out "$file" >"$file.summary.tmp" 2>/dev/null ||
      bench_die "varnak-genchain failed for $n blocks"
    mv "$file.summary.tmp" "$file.summary"
    echo "  $(cat "$file.summary")" >&2
  fi
  echo "$file"
}

# One field of a flat JSON object on stdin.
bench_json_field() {
  python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}

# True when nothing listens on the loopback port.
bench_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

bench_free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if bench_port_free "$p" && bench_port_free $((p + 1000)); then
      echo "$p"
      return 0
    fi
  done
  bench_die "no free port from $1"
}

# Starts a node on a copy of the chain file given, in a fresh data directory
# beside the cache. A copy, not a link: the node appends mined blocks to its
# chain file in place, which must not reach the cached chain. Sets node_pid, node_port,
# node_dir, node_log, and node_started (seconds, from date +%s.%N). The node's
# metrics listener is on node_port + 2000.
bench_start_node() {
  local chain=$1 n=$2
  node_port=$(bench_free_port "${3:-21000}")
  node_dir=$(mktemp -d "$cache/node.XXXXXX")
  node_log="$node_dir/node.log"
  cp --reflink=auto "$chain" "$node_dir/blockchain_$node_port.json"
  # On disk before the node starts: the node's first save syncs the file, and
  # would otherwise pay for writing back the copy this script just made.
  sync "$node_dir/blockchain_$node_port.json"
  node_started=$(date +%s.%N)
  VARNAK_ECONOMY_FORK_HEIGHT=$(bench_economy_fork "$n") \
    "$build/varnakchain" -data-dir "$node_dir" -dns=false -bootstrap= -node-bind 127.0.0.1 \
    -blockchain-port "$node_port" -wallet-port $((node_port + 1000)) \
    -metrics-bind "127.0.0.1:$((node_port + 2000))" 2>"$node_log" &
  node_pid=$!
}

# Waits (bounded by $1 seconds) until the node answers GET /status; prints the
# seconds from start to that answer.
bench_wait_answer() {
  local limit=$1 deadline now
  deadline=$(($(date +%s) + limit))
  while :; do
    if curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$node_port/status"; then
      now=$(date +%s.%N)
      python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$node_started" "$now"
      return 0
    fi
    kill -0 "$node_pid" 2>/dev/null || { tail -5 "$node_log" >&2; bench_die "the node ended before answering"; }
    [ "$(date +%s)" -lt "$deadline" ] || bench_die "the node did not answer within $limit s"
    sleep 0.01
  done
}

# Peak resident memory of the node so far, kB.
bench_node_peak_kb() {
  awk '/^VmHWM:/ {print $2}' "/proc/$node_pid/status"
}

# Stops the node started last (by its PID only) and removes its directory.
bench_stop_node() {
  [ -n "$node_pid" ] || return 0
  kill -TERM "$node_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=""
  [ -n "$node_dir" ] && rm -rf "$node_dir"
  node_dir=""
}
