#!/usr/bin/env bash
# Throughput of --output-format stream-json: one answer of 100,000 text
# deltas from a scripted chat-completions server on 127.0.0.1, read by the
# built binary and written as one JSON line per event to a file.
# Aim: >= 100,000 deltas/s. Prints the load (uptime) beside each run.
# Usage: bench/run_stream_json.sh [path/to/tarnwick] [runs]
#   (default: build/cmd/tarnwick/tarnwick, a Release build; 3 runs)
# With PERF=1 the last run is recorded with `perf record` to
# $WORK_KEEP/perf.data (WORK_KEEP defaults to /tmp/tw-stream-json-perf), with the
# flags PERF_FLAGS (default -g; "--call-graph dwarf -F 499" where frame pointers
# are omitted).
set -euo pipefail
BIN=$(realpath "${1:-build/cmd/tarnwick/tarnwick}")
RUNS=${2:-3}
WORK=$(mktemp -d)
SERVER_PID=
cleanup() { [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/home/.tarnwick" "$WORK/ws" "$WORK/state" "$WORK/cache"

cat > "$WORK/server.py" <<'PY'
import http.server, json, sys
work = sys.argv[1]
chunks = [json.dumps({"choices": [{"delta": {"content": "x"}}]}) for _ in range(99999)]
chunks.append(json.dumps({"choices": [{"delta": {"content": "x"}, "finish_reason": "stop"}],
                          "usage": {"prompt_tokens": 150, "completion_tokens": 10, "total_tokens": 160}}))
chunks.append("[DONE]")
body = "".join("data: %s\n\n" % c for c in chunks).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(work + "/port", "w").write(str(s.server_address[1]))
s.serve_forever()
PY
python3 "$WORK/server.py" "$WORK" & SERVER_PID=$!
for _ in $(seq 100); do [[ -s $WORK/port ]] && break; sleep 0.1; done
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
# A key of a real length, so that the secret mask is active as in real use.
echo "BENCH_API_KEY=sk-bench-0123456789abcdefghijklmnopqrstuv" > "$WORK/home/.tarnwick/.env"
export HOME="$WORK/home" TARNWICK_HOME="$WORK/home/.tarnwick" TARNWICK_STATE_HOME="$WORK/state" TARNWICK_CACHE_HOME="$WORK/cache"

for i in $(seq "$RUNS"); do
  prefix=()
  if [[ ${PERF:-0} == 1 && $i == "$RUNS" ]]; then
    mkdir -p "${WORK_KEEP:=/tmp/tw-stream-json-perf}"
    prefix=(perf record ${PERF_FLAGS:--g} -o "$WORK_KEEP/perf.data" --)
  fi
  start=$(date +%s.%N)
  (cd "$WORK/ws" && "${prefix[@]}" "$BIN" run --output-format stream-json "stream" </dev/null >"$WORK/out" 2>"$WORK/err") ||
    { cat "$WORK/err"; exit 1; }
  end=$(date +%s.%N)
  lines=$(wc -l <"$WORK/out")
  # Text deltas are coalesced into fewer lines by the turn's sink: the rate
  # is that of the 100,000 deltas read.
  echo "stream-json run $i: 100000 deltas in $lines lines in $(echo "$end - $start" | bc) s" \
    "($(echo "100000 / ($end - $start)" | bc) deltas/s); load$(uptime | sed 's/.*load average//')"
done
