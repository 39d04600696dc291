#!/usr/bin/env bash
# What one large file write costs the session store: runs the built tarnwick
# binary against a scripted SSE server on 127.0.0.1 with one write_file call
# of a SIZE_MB (default 5) MB file, then one answer, and reports
#   - the growth of the session store (the data home's "sessions" tree, with
#     its content store and file checkpoints) against a run that writes a
#     small file; aim: <= 2 x the file's size plus the checkpoint's before
#     and after copies (here the file is new, so the after copy only)
#   - the breakdown by place: the log, the content store, the checkpoints
#   - the time from the tool call to the next request (the result reported),
#     against the small write; the rename itself is the same in both; and
#     the time from the file getting its name to the next request
# With EDIT=1 the call is instead an edit_file of one line of an existing
# SIZE_MB file (the same bytes reach the disk, the arguments are small), and
# only the times are reported: what the large arguments cost a write_file's
# result beyond that is the difference of the two "name to next request"
# figures.
# Usage: bench/run_session_size.sh [path/to/tarnwick]   (default: build/cmd/tarnwick/tarnwick,
# a release build: cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build tarnwick)
set -euo pipefail
BIN=$(realpath "${1:-build/cmd/tarnwick/tarnwick}")
SIZE_MB=${SIZE_MB:-5}
WORK=$(mktemp -d)
SERVER_PID=
cleanup() { [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null; [[ -n ${KEEP:-} ]] && echo "kept $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/home/.tarnwick" "$WORK/ws" "$WORK/cache"

cat > "$WORK/server.py" <<'PY'
import http.server, json, os, sys, threading, time
work = sys.argv[1]
state = {"n": 0, "run": None}
def sse(chunks):
    return "".join("data: %s\n\n" % c for c in chunks).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        line = open(work + "/scenario").read().split()
        if line != state["run"]:
            state["run"] = line; state["n"] = 0
        n = state["n"]; state["n"] += 1
        if n == 0:
            size = int(line[0])
            # Lines of 100 bytes, as a source or data file has them.
            line = ("abcdefghij" * 10)[:99] + "\n"
            content = (line * (size // 100 + 1))[:size]
            # The arguments stream in 64 KB pieces, as a model sends them.
            if os.environ.get("EDIT"):
                args = json.dumps({"path": "big.txt", "old_string": "MARK", "new_string": "XYZ"})
            else:
                args = json.dumps({"path": "big.txt", "content": content})
            chunks = []
            for i in range(0, len(args), 65536):
                call = {"index": 0, "function": {"arguments": args[i:i + 65536]}}
                if i == 0:
                    call.update({"id": "call_w", "type": "function"})
                    call["function"]["name"] = "edit_file" if os.environ.get("EDIT") else "write_file"
                chunks.append(json.dumps({"choices": [{"delta": {"tool_calls": [call]}}]}))
            chunks.append(json.dumps({"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}))
            chunks.append("[DONE]")
            open(work + "/t_call", "w").write("%.6f" % time.time())
            # When the file gets its name (it appears whole: an atomic
            # rename or link; an edited file is a new inode under the old
            # name), polled every millisecond.
            before = os.stat(work + "/ws/big.txt").st_ino if os.environ.get("EDIT") else None
            def named():
                while (os.stat(work + "/ws/big.txt").st_ino == before) if before else not os.path.exists(work + "/ws/big.txt"):
                    time.sleep(0.001)
                open(work + "/t_named", "w").write("%.6f" % time.time())
            threading.Thread(target=named, daemon=True).start()
        else:
            open(work + "/t_result", "w").write("%.6f" % time.time())
            chunks = [json.dumps({"choices": [{"delta": {"content": "Done."}, "finish_reason": "stop"}],
                                  "usage": {"prompt_tokens": 10, "completion_tokens": 1, "total_tokens": 11}}), "[DONE]"]
        body = sse(chunks)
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
echo "0 0" > "$WORK/scenario"
python3 "$WORK/server.py" "$WORK" & SERVER_PID=$!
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
echo "BENCH_API_KEY=k" > "$WORK/home/.tarnwick/.env"
export HOME="$WORK/home" TARNWICK_HOME="$WORK/home/.tarnwick" TARNWICK_CACHE_HOME="$WORK/cache"

# One run writing a file of the given size into a fresh data home; prints
# "<store bytes> <log bytes> <content bytes> <checkpoint bytes> <call-to-result s>".
one_run() { # size, run number
  local state="$WORK/state-$2"
  rm -f "$WORK/ws/big.txt" "$WORK/t_call" "$WORK/t_result" "$WORK/t_named"
  if [[ -n ${EDIT:-} ]]; then # the file to edit: a marked first line, then lines of 100 bytes
    python3 -c 'import sys; n = int(sys.argv[2]); l = ("abcdefghij" * 10)[:99] + "\n"
open(sys.argv[1], "w").write("MARK\n" + (l * (n // 100 + 1))[:n])' "$WORK/ws/big.txt" "$1"
  fi
  echo "$1 $2" > "$WORK/scenario"
  (cd "$WORK/ws" && TARNWICK_STATE_HOME="$state" "$BIN" run --permission-mode danger-full-access "write it" \
    </dev/null >"$WORK/out" 2>"$WORK/err") || { cat "$WORK/err" >&2; exit 1; }
  [[ -s $WORK/ws/big.txt ]] || { echo "the run wrote no file:" >&2; cat "$WORK/out" "$WORK/err" >&2; exit 1; }
  local total log content checkpoints
  total=$(du -sb "$state" | cut -f1)
  log=$(find "$state" -name events.frames -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  content=$(find "$state" -path '*.content-v1/objects/*' -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  checkpoints=$(find "$state" -path '*file-checkpoints*' -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  echo "$total $log $content $checkpoints $(echo "$(cat "$WORK/t_result") - $(cat "$WORK/t_call")" | bc)" \
    "$(echo "$(cat "$WORK/t_result") - $(cat "$WORK/t_named")" | bc)"
}
big=$((SIZE_MB * 1048576))
read -r s_total s_log s_content s_ckpt s_time s_named < <(one_run 1000 1)
read -r b_total b_log b_content b_ckpt b_time b_named < <(one_run "$big" 2)
if [[ -n ${EDIT:-} ]]; then
  echo "edit_file of one line in a ${SIZE_MB} MB file:"
  echo "tool call to the next request: ${b_time} s (in a 1000-byte file: ${s_time} s)"
  echo "the file's name to the next request: ${b_named} s (in a 1000-byte file: ${s_named} s)"
  exit 0
fi
growth=$((b_total - s_total))
aim=$((2 * big + b_ckpt - s_ckpt))
echo "write_file of ${SIZE_MB} MB: session store grows by $((growth / 1024)) KB over a 1000-byte write" \
  "(aim <= $((aim / 1024)) KB: 2 x the file plus its checkpoint copies)"
echo "  log $(((b_log - s_log) / 1024)) KB, content store $(((b_content - s_content) / 1024)) KB," \
  "checkpoints $(((b_ckpt - s_ckpt) / 1024)) KB, other $(((growth - (b_log - s_log) - (b_content - s_content) - (b_ckpt - s_ckpt)) / 1024)) KB"
echo "tool call to the next request: ${b_time} s (a 1000-byte write: ${s_time} s)"
echo "the file's name to the next request: ${b_named} s (a 1000-byte write: ${s_named} s)"
[[ $growth -le $aim ]] || { echo "aim missed"; exit 2; }
