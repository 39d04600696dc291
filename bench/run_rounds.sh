#!/usr/bin/env bash
# What a long run costs per round: runs the built tarnwick binary (and, side
# by side, a second binary to compare with, run after run in turn) against a
# scripted SSE server on 127.0.0.1 whose model reads a 22 KB file ROUNDS
# times (default "40 400"; with TOOL=bash it runs `cat big.txt` through the
# shell tool instead, a process start a round), then answers, and reports for
# each count the
# median over REPEAT runs (default 3) of
#   - the wall time, and the wall time and CPU time (user + system) per round
#     (aims: 40 rounds <= 1.0 s on a quiet machine; the time per round at 400
#     rounds <= 1.5 x that at 40)
#   - the peak RSS (aim at 400 rounds: <= 40 MB)
#   - the exit tail: from the last byte of the answer on standard output to
#     the process's exit (bench/exit_tail.py; aim: <= 50 ms at any count)
#   - the threads the run started (clone calls, counted by strace -f -c when
#     installed, one run of each count)
# and, with strace, the fsyncs a text answer makes before the first byte of
# its request reaches the socket, and after it (aim: <= 3 before).
# With KEPT_HOME=1, also the peak RSS of 40 rounds in a state home kept
# across 28 runs of 40 rounds and one of 400 rounds, beside a fresh home's
# (aim: within 3 MB of it).
# Usage: bench/run_rounds.sh [path/to/tarnwick [path/to/other/tarnwick]]
#   (default: build/cmd/tarnwick/tarnwick, a release build:
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build tarnwick)
set -euo pipefail
BINS=("$(realpath "${1:-build/cmd/tarnwick/tarnwick}")")
[[ -n ${2:-} ]] && BINS+=("$(realpath "$2")")
ROUNDS=${ROUNDS:-40 400}
REPEAT=${REPEAT:-3}
WORK=$(mktemp -d)
SERVER_PID=
cleanup() { [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

mkdir -p "$WORK/home/.tarnwick" "$WORK/ws" "$WORK/cache"
head -c 16896 /dev/urandom | base64 -w 100 > "$WORK/big.b64"
head -c 22528 "$WORK/big.b64" > "$WORK/ws/big.txt"

# The scenario file holds "<rounds> <run>": each new run counts its requests
# from 0; requests before the last answer with a read_file call.
cat > "$WORK/server.py" <<'PY'
import http.server, json, sys
work = sys.argv[1]
tool = sys.argv[2] if len(sys.argv) > 2 else "read_file"
state = {"n": 0, "scenario": None}
def sse(chunks):
    return "".join("data: %s\n\n" % c for c in chunks).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        line = open(work + "/scenario").read().strip()
        if line != state["scenario"]:
            state["scenario"] = line; state["n"] = 0
        rounds = int(line.split()[0])
        n = state["n"]; state["n"] += 1
        if n < rounds:
            args = {"command": "cat big.txt"} if tool == "bash" else {"path": "big.txt"}
            call = {"index": 0, "id": "call_%d" % n, "type": "function",
                    "function": {"name": tool, "arguments": json.dumps(args)}}
            chunks = [json.dumps({"choices": [{"delta": {"tool_calls": [call]}, "finish_reason": "tool_calls"}]})]
        else:
            chunks = [json.dumps({"choices": [{"delta": {"content": "Done."}, "finish_reason": "stop"}],
                                  "usage": {"prompt_tokens": 150, "completion_tokens": 10, "total_tokens": 160}})]
        body = sse(chunks + ["[DONE]"])
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(work + "/port", "w").write(str(s.server_address[1]))
s.serve_forever()
PY
RUN=0
scenario() { RUN=$((RUN + 1)); echo "$1 $RUN" > "$WORK/scenario"; }
scenario 0
python3 "$WORK/server.py" "$WORK" "${TOOL:-read_file}" & SERVER_PID=$!
for _ in $(seq 50); do [[ -s $WORK/port ]] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
cat > "$WORK/home/.tarnwick/config.toml" <<TOML
default_model = "bench"
[[providers]]
name = "bench"
kind = "openai"
base_url = "http://127.0.0.1:$PORT/v1"
models = ["m"]
api_key_env = "BENCH_API_KEY"
TOML
# A key of a real length: the secret mask is on, as it is for a user.
echo "BENCH_API_KEY=sk-bench-7f3a9c2e1b8d4f6a0c5e" > "$WORK/home/.tarnwick/.env"
export HOME="$WORK/home" TARNWICK_HOME="$WORK/home/.tarnwick" TARNWICK_CACHE_HOME="$WORK/cache"

# One run of <rounds> rounds by binary <b> in a fresh data home on disk;
# appends "<wall s> <cpu s> <peak RSS KB>" to $WORK/r.<b>.<rounds>.
one_run() { # binary index, rounds
  local bin=${BINS[$1]} state
  state=$(mktemp -d "$WORK/state-XXXXXX")
  scenario "$2"
  (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" \
    "$bin" -p --max-steps $(($2 + 5)) "read big.txt again and again" </dev/null >"$WORK/out" 2>"$WORK/err") ||
    { cat "$WORK/err" >&2; exit 1; }
  grep -q "Done." "$WORK/out" || { echo "run of $2 rounds did not finish:" >&2; cat "$WORK/out" "$WORK/err" >&2; exit 1; }
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$WORK/time" >>"$WORK/r.$1.$2"
  rm -rf "$state"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# One untimed run of each binary first: the first run with a fresh cache
# home probes the environment's tool versions (cached for a day), which
# costs it ~200 ms, and the peak RSS that time reports is the largest of
# the process and the children it waited for: a probed tool (node, say)
# can hold more than the run itself.
for b in "${!BINS[@]}"; do
  one_run "$b" 1
  rm -f "$WORK/r.$b.1"
done
# The counts take turns within each repeat, as the binaries do: a machine
# whose speed drifts while the runs go on (a shared host's neighbours) moves
# the runs of every count alike, not the last count's alone.
for _ in $(seq "$REPEAT"); do
  for n in $ROUNDS; do
    for b in "${!BINS[@]}"; do one_run "$b" "$n"; done
  done
done
for b in "${!BINS[@]}"; do
  echo "${BINS[$b]}:"
  for n in $ROUNDS; do
    f="$WORK/r.$b.$n"
    wall=$(cut -d' ' -f1 "$f" | median) cpu=$(cut -d' ' -f2 "$f" | median) rss=$(cut -d' ' -f3 "$f" | median)
    printf "  %4d rounds: wall %.3f s (%.2f ms a round), cpu %.3f s (%.2f ms a round), peak RSS %d KB (median of %d)\n" \
      "$n" "$wall" "$(echo "$wall * 1000 / $n" | bc -l)" "$cpu" "$(echo "$cpu * 1000 / $n" | bc -l)" "$rss" "$REPEAT"
  done
done

# The exit tail, in a state home of its own per run as above.
HERE=$(dirname "$(realpath "$0")")
for b in "${!BINS[@]}"; do
  echo "${BINS[$b]}:"
  for n in $ROUNDS; do
    : >"$WORK/tail.$b.$n"
    for _ in $(seq "$REPEAT"); do
      state=$(mktemp -d "$WORK/state-XXXXXX")
      scenario "$n"
      (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" python3 "$HERE/exit_tail.py" "${BINS[$b]}" -p --max-steps $((n + 5)) \
        "read big.txt again and again" >/dev/null 2>"$WORK/err") || { cat "$WORK/err" >&2; exit 1; }
      awk '$1 == "exit_tail_ms" { print $2 }' "$WORK/err" >>"$WORK/tail.$b.$n"
      rm -rf "$state"
    done
    printf "  %4d rounds: exit tail %.1f ms (median of %d)\n" "$n" "$(median <"$WORK/tail.$b.$n")" "$REPEAT"
  done
done

# 40 rounds in a state home that keeps what earlier runs stored.
if [[ -n ${KEPT_HOME:-} ]]; then
  for b in "${!BINS[@]}"; do
    kept=$(mktemp -d "$WORK/state-XXXXXX")
    for n in $(seq 28) 400; do
      [[ $n != 400 ]] && n=40
      scenario "$n"
      (cd "$WORK/ws" && TARNWICK_STATE_HOME="$kept" "${BINS[$b]}" -p --max-steps $((n + 5)) "read big.txt again and again" \
        </dev/null >/dev/null 2>"$WORK/err") || { cat "$WORK/err" >&2; exit 1; }
    done
    : >"$WORK/kept.$b"
    : >"$WORK/fresh.$b"
    for _ in $(seq "$REPEAT"); do
      for home in fresh kept; do
        state=$kept
        [[ $home == fresh ]] && state=$(mktemp -d "$WORK/state-XXXXXX")
        scenario 40
        (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" /usr/bin/time -f "%M" -o "$WORK/time" "${BINS[$b]}" -p \
          --max-steps 45 "read big.txt again and again" </dev/null >/dev/null 2>"$WORK/err") || { cat "$WORK/err" >&2; exit 1; }
        cat "$WORK/time" >>"$WORK/$home.$b"
        [[ $home == fresh ]] && rm -rf "$state"
      done
    done
    printf "%s:\n  40 rounds: peak RSS %d KB in a kept state home, %d KB in a fresh one (median of %d)\n" "${BINS[$b]}" \
      "$(median <"$WORK/kept.$b")" "$(median <"$WORK/fresh.$b")" "$REPEAT"
    rm -rf "$kept"
  done
fi

command -v strace >/dev/null || { echo "strace not installed: no thread and fsync counts"; exit 0; }
for b in "${!BINS[@]}"; do
  bin=${BINS[$b]}
  echo "${bin}:"
  for n in $ROUNDS; do
    state=$(mktemp -d "$WORK/state-XXXXXX")
    scenario "$n"
    (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" strace -f -c -o "$WORK/c.strace" \
      "$bin" -p --max-steps $((n + 5)) "read big.txt again and again" </dev/null >/dev/null 2>&1)
    clones=$(awk '$NF == "clone" || $NF == "clone3" { s += $4 } END { print s + 0 }' "$WORK/c.strace")
    echo "  $n rounds: $clones threads or processes started ($(echo "scale=1; $clones / $n" | bc) a round)"
    rm -rf "$state"
  done
  # The text answer: fsyncs before the request's first byte reaches the
  # server's socket, and after it.
  state=$(mktemp -d "$WORK/state-XXXXXX")
  scenario 0
  (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" strace -f -y -e trace=fsync,fdatasync,sendto,sendmsg,write,writev,clone,clone3 \
    -o "$WORK/t.strace" "$bin" -p "hello" </dev/null >/dev/null 2>&1)
  # The request's first byte: its "POST" line leaving on a socket (strace
  # shows a socket still connecting without its addresses).
  awk '
    /fsync\(|fdatasync\(/ && $0 !~ /resumed>/ { if (sent) after++; else before++ }
    /clone3?\(/ && $0 !~ /resumed>/ { if (sent) tafter++; else tbefore++ }
    !sent && /(sendto|sendmsg|write|writev)\(/ && index($0, "\"POST /") { sent = 1 }
    END { printf "  text answer: %d fsyncs before the first request byte, %d after; %d threads or processes started before it, %d after\n", before, after, tbefore, tafter }
  ' "$WORK/t.strace"
  rm -rf "$state"
done
