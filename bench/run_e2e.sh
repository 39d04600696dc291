#!/usr/bin/env bash
# Runs the built tarnwick binary against a scripted SSE server on 127.0.0.1
# and reports wall time and peak RSS (/usr/bin/time -v) for:
#   1. a one-request text answer   (aim: <= 50 ms wall, <= 30 MB peak RSS),
#      with the number of tools its request offers and their schemas' bytes
#   2. 40 tool rounds, each reading a 22 KB file
#      (aim: RSS growth over (1) <= 2x the 880 KB of tool output read, the
#      median of the exact peaks' growth that RSS_REPEAT prints)
#   3. stream-json throughput of one 100,000-delta answer (aim: >= 100k deltas/s)
# and, counted with strace -f -c (when strace is installed), the fsyncs and
# system calls of (1) (aim: <= 12 fsyncs for creating a session and answering;
# <= 3 of them before the first byte of the request)
# and per tool round of (2) (aim: <= 4 fsyncs), and the wall time of (2) with
# the data home on disk and on tmpfs (/dev/shm; aim on disk: <= 1.0 s;
# ROUNDS_REPEAT=<n> runs each n times and prints the median and range;
# BUSY=<n> measures the wall time of (2) once more beside n busy processes;
# RSS_REPEAT=<n> measures the RSS growth of n alternated pairs, with its
# median and the split of each peak into anonymous and file-backed pages, and
# the growth of the 40 rounds over a run of one round, and where a C
# compiler is installed the exact peaks and their growth (bench/rss_trace.c);
# RSS_ONLY=1 stops after them, RSS_SMAPS=<dir> keeps each peak's smaps).
# With PERF_DATA=<file> set, (2) runs once more under perf record (flags
# PERF_FLAGS, default -g; "--call-graph dwarf -F 499" where frame pointers are
# omitted) into it. With HEAPTRACK_DATA=<file> set, (2) runs once more under
# heaptrack, its data written to <file>.zst (HEAPTRACK_ROUND=1: the run of
# one round instead; HEAPTRACK_TEXT=1: the text answer). With
# TEXT_ORDER=<file> set, the script writes the linker's function order
# instead of measuring (see below).
# Usage: bench/run_e2e.sh [path/to/tarnwick]   (default: build/cmd/tarnwick/tarnwick,
# a release build: cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build --target tarnwick)
set -euo pipefail
BIN=$(realpath "${1:-build/cmd/tarnwick/tarnwick}")
WORK=$(mktemp -d)
SERVER_PID=
BUSY_PIDS=()
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null
  ((${#BUSY_PIDS[@]})) && kill "${BUSY_PIDS[@]}" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
# STRACE_TRACE=<file>: the traced runs also log their fsync, fdatasync and mkdir calls there.

mkdir -p "$WORK/home/.tarnwick" "$WORK/ws" "$WORK/state" "$WORK/cache"
# Through a file: a pipe into `head -c` can end base64 with SIGPIPE, which
# pipefail turns into a silent exit of the whole script.
head -c 16896 /dev/urandom | base64 -w 100 > "$WORK/big.b64"
head -c 22528 "$WORK/big.b64" > "$WORK/ws/big.txt"

# The scripted server: the scenario file names what each POST answers.
cat > "$WORK/server.py" <<'PY'
import http.server, json, sys, threading
work = sys.argv[1]
state = {"n": 0, "scenario": None}
def sse(chunks):
    return "".join("data: %s\n\n" % c for c in chunks).encode()
def answer(text, deltas=1):
    out = [json.dumps({"choices": [{"delta": {"content": text}}]}) for _ in range(deltas - 1)]
    out.append(json.dumps({"choices": [{"delta": {"content": text}, "finish_reason": "stop"}],
                           "usage": {"prompt_tokens": 150, "completion_tokens": 10, "total_tokens": 160}}))
    return out + ["[DONE]"]
def read_call(i):
    call = {"index": 0, "id": "call_%d" % i, "type": "function",
            "function": {"name": "read_file", "arguments": json.dumps({"path": "big.txt"})}}
    return [json.dumps({"choices": [{"delta": {"tool_calls": [call]}, "finish_reason": "tool_calls"}]}), "[DONE]"]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The body leaves with the headers: without TCP_NODELAY the small body
    # waits for the client's delayed acknowledgement of the headers (40 ms a
    # request on loopback), a cost of this server, not of the program measured.
    disable_nagle_algorithm = True
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", 0)))
        # "<kind> <run>": each new run starts counting requests at 0.
        line = open(work + "/scenario").read().strip()
        if line != state["scenario"]:
            state["scenario"] = line; state["n"] = 0
        scenario = line.split()[0]
        n = state["n"]; state["n"] += 1
        if scenario == "text":
            if n == 0:
                # The tools the first request offers: their number, the
                # bytes of the "tools" member (compact) and of the whole body.
                tools = json.loads(raw).get("tools", [])
                open(work + "/tools", "w").write("%d %d %d\n" % (
                    len(tools), len(json.dumps(tools, separators=(",", ":"))), len(raw)))
            body = sse(answer("Done."))
        elif scenario == "rounds":
            body = sse(read_call(n) if n % 41 < 40 else answer("Done."))
        elif scenario == "round":
            body = sse(read_call(n) if n == 0 else answer("Done."))
        else:
            body = sse(answer("x", 100000))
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
RUN=0
scenario() { RUN=$((RUN + 1)); echo "$1 $RUN" > "$WORK/scenario"; }
scenario text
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
export HOME="$WORK/home" TARNWICK_HOME="$WORK/home/.tarnwick" TARNWICK_STATE_HOME="$WORK/state" TARNWICK_CACHE_HOME="$WORK/cache"

# TEXT_ORDER=<file>: instead of measuring, runs the program's common paths
# under callgrind (the text answer, the 40 tool rounds, a stream-json answer
# and the chat answering one prompt on a pseudo-terminal), the text answer
# and the rounds at full speed under perf (their page faults), and writes
# every function of the binary they execute, one mangled name a line, to
# <file>: cmd/tarnwick/text-order.txt, which optimised builds link first,
# side by side (cmake/TwTextOrder.cmake). Regenerate it from a Release build
# (whose link map, <binary>.map, it reads) when the start-up or answer path
# has changed much; names that no longer exist are skipped by the linker,
# and the measuring runs report how many there are.
if [[ -n ${TEXT_ORDER:-} ]]; then
  command -v valgrind >/dev/null || { echo "TEXT_ORDER needs valgrind" >&2; exit 1; }
  grind() { # name, args...
    local name=$1; shift
    (cd "$WORK/ws" && valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$WORK/cg.$name" \
      "$BIN" "$@" </dev/null >/dev/null 2>&1) || true
  }
  scenario text
  grind text -p "hello"
  scenario rounds
  # All 40 rounds: the publications that follow a long log run too.
  grind rounds -p --max-steps 45 "read big.txt forty times"
  scenario text
  grind stream run --output-format stream-json "hello"
  scenario text
  # The chat: type a prompt once the composer is drawn, quit after the answer.
  (cd "$WORK/ws" && TERM=xterm-256color TARNWICK_TELEMETRY=off python3 - "$WORK/cg.chat" "$BIN" <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("valgrind", ["valgrind", "-q", "--tool=callgrind", "--demangle=no",
                           "--callgrind-out-file=" + sys.argv[1], sys.argv[2]])
out = b""
def wait_for(text, limit):
    global out
    end = time.time() + limit
    while text not in out and time.time() < end:
        if select.select([fd], [], [], 0.5)[0]:
            try: out += os.read(fd, 65536)
            except OSError: return
wait_for("\u203a".encode(), 120)
time.sleep(2)
os.write(fd, b"hello\r")
wait_for(b"Done.", 120)
time.sleep(2)
os.write(fd, b"/quit\r")
end = time.time() + 120
while time.time() < end and os.waitpid(pid, os.WNOHANG) == (0, 0):
    if select.select([fd], [], [], 0.5)[0]:
        try: os.read(fd, 65536)
        except OSError: pass
PY
  )
  # The text answer and the 40 rounds again at full speed under perf, which
  # records the address of every page fault: the function at a fault in the
  # program's code is one the run executes (the first it enters in that
  # 64 KiB block). They add what the slow runs under valgrind miss because
  # it depends on timing: there a tool round takes longer than the interval
  # between the log's publications, so no publication covers more than one
  # part of the rounds' operations.
  if command -v perf >/dev/null; then
    faults() { # name, args...
      local name=$1; shift
      (cd "$WORK/ws" && perf record -q -e page-faults -c 1 -d -o "$WORK/pf.$name" "$BIN" "$@" \
        </dev/null >/dev/null 2>&1) || rm -f "$WORK/pf.$name"
    }
    for i in 1 2 3; do
      scenario text
      faults "text.$i" -p "hello"
      scenario rounds
      faults "rounds.$i" -p --max-steps 45 "read big.txt forty times"
    done
  else
    echo "perf not installed: the order holds the functions valgrind saw only" >&2
  fi
  # Every function the runs executed that the binary defines, by name.
  python3 - "$BIN" "$TEXT_ORDER" "$WORK" "$0" <<'PY'
import bisect, glob, os, re, subprocess, sys
binary, order_out, work = sys.argv[1:4]
runs = {}  # function: the kinds of run (text, rounds, stream, chat) that executed it
for path in glob.glob(work + "/cg.*"):
    names, seen = {}, set()
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m: continue
        if m.group(3): names[m.group(2)] = m.group(3)
        if m.group(1) == "fn": seen.add(m.group(2))
    for n in {names[i] for i in seen if i in names}: runs.setdefault(n, set()).add(path.rsplit(".", 1)[-1])
kinds = set().union(*runs.values())
nm = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
funcs = sorted((int(f[0], 16), int(f[1], 16), f[3]) for f in (l.split() for l in nm.splitlines())
               if len(f) == 4 and f[2] in "tTwW")
# (crtbegin's functions carry no size)
text = {f[-1] for f in (l.split() for l in nm.splitlines()) if len(f) in (3, 4) and f[-2] in "tTwW"}
# The C runtime's start, which every run executes: valgrind names _start
# "(below main)" and does not report crtbegin's registration helpers.
for n in ("_start", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux", "frame_dummy"):
    if n in text: runs.setdefault(n, set()).update(kinds)
# The functions at the instruction fetches that faulted in the runs under
# perf (their file offsets taken back to the addresses of the binary).
segments = [(int(f[1], 16), int(f[2], 16), int(f[4], 16)) for f in (l.split() for l in subprocess.run(
    ["readelf", "-lW", binary], capture_output=True, text=True, check=True).stdout.splitlines())
    if len(f) >= 7 and f[0] == "LOAD"]
starts = [f[0] for f in funcs]
def function_at(vaddr):
    i = bisect.bisect_right(starts, vaddr) - 1
    return funcs[i][2] if i >= 0 and vaddr < funcs[i][0] + funcs[i][1] else None
native = {}
windows = {}  # kind: the file ranges of the 64 KiB windows the kernel maps around its faults
exe = os.path.realpath(binary)
for path in glob.glob(work + "/pf.*"):
    kind = path.split(".")[-2]
    out = subprocess.run(["perf", "script", "-i", path, "--show-mmap-events", "-F", "pid,ip,addr"],
                         capture_output=True, text=True).stdout
    code = {}  # pid: (start, length, file offset) of its mapping of the program's code
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+) PERF_RECORD_MMAP2 .*\[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ (0x[0-9a-f]+|0) .*\]: r-xp (.*)$", line)
        if m:
            if os.path.realpath(m.group(5)) == exe:
                code[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
            continue
        f = line.split()
        if len(f) != 3 or f[0] not in code or f[1] != f[2]: continue
        start, length, offset = code[f[0]]
        addr = int(f[1], 16)
        if not start <= addr < start + length: continue
        low = max(addr & ~0xffff, start)
        windows.setdefault(kind, set()).add((offset + low - start, offset + min(low + 0x10000, start + length) - start))
        offset += addr - start
        for seg_offset, seg_vaddr, seg_size in segments:
            if seg_offset <= offset < seg_offset + seg_size:
                n = function_at(offset - seg_offset + seg_vaddr)
                if n and kind not in runs.get(n, ()):
                    native.setdefault(n, set()).add(kind)
for n, k in native.items(): runs.setdefault(n, set()).update(k)
if native: print("text order: %d functions found by the page faults of the runs at full speed" % len(native))
# A fault shows only the first function a run enters in a block: one found
# so in an earlier order lies among code that faults before it now. So the
# functions of the order the program was linked with that valgrind did not
# see are kept for the runs whose faults mapped the code they lie in.
previous = os.path.join(os.path.dirname(os.path.realpath(sys.argv[4])), "..", "cmd", "tarnwick", "text-order.txt")
if windows and os.path.exists(previous):
    where = {}
    for vaddr, size, n in funcs:
        for seg_offset, seg_vaddr, seg_size in segments:
            if seg_vaddr <= vaddr < seg_vaddr + seg_size:
                where.setdefault(n, []).append((vaddr - seg_vaddr + seg_offset, size))
    kept = 0
    for n in (l.strip() for l in open(previous)):
        if n in runs or n not in where: continue
        k = {kind for kind, w in windows.items() for off, size in where[n]
             if any(low < off + max(size, 1) and off < high for low, high in w)}
        if k: runs[n] = k; kept += 1
    print("text order: %d functions of %s kept that only faults can tell the runs enter" % (kept, previous))
# A name that several objects define locally orders every section that holds
# it; in an archive built without function sections that section is the
# whole code of an object (zstd's ZSTD_count_2segments pulls in the lazy and
# optimal match finders a level-1 compression never runs). Such a name is
# left out when none of its sections holds it alone and one of them is not
# needed by a name of its own (one in a section of its own would be left
# among the code no run executes); the link map says which sections hold
# which functions.
hot = {n for n in runs if n in text}
mapfile = binary + ".map"
if os.path.exists(mapfile):
    where, functions_in = {}, []  # name: sections; section: its distinct function addresses
    out_section = None
    for line in open(mapfile, errors="replace"):
        m = re.match(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+\d+ (\S.*|\s{8}\S.*|\s{16}\S.*)$", line.rstrip("\n"))
        if not m: continue
        entry = m.group(2)
        if not entry.startswith(" "):
            out_section = entry
        elif not entry.startswith(" " * 9):
            functions_in.append(set())
        elif out_section == ".text" and functions_in:
            functions_in[-1].add(m.group(1))
            where.setdefault(entry.strip(), set()).add(len(functions_in) - 1)
    needed = {i for n in hot if len(where.get(n, ())) == 1 for i in where[n]}
    pulling = {n for n in hot if len(where.get(n, ())) > 1 and all(len(functions_in[i]) > 1 for i in where[n]) and
               any(i not in needed for i in where[n])}
    if pulling: print("text order: %d names that would pull in whole objects left out: %s" %
                      (len(pulling), " ".join(sorted(pulling))))
    hot -= pulling
else:
    print("text order: no link map %s; names defined by several objects are kept" % mapfile)
# What every run executes first, then what the text answer runs with the
# tool rounds, then what only one of the two runs (the text answer's own,
# then the rounds' own), then the rest; within each part, what more runs
# execute first, the functions of the same runs side by side. The code the
# rounds add to a text answer then lies in pages of its own, and each run's
# code in as few pages as the others' leave it.
def part(n):
    if runs[n] == kinds: return 0
    if {"text", "rounds"} <= runs[n]: return 1
    if "text" in runs[n]: return 2
    if "rounds" in runs[n]: return 3
    return 4
hot = sorted(hot, key=lambda n: (part(n), -len(runs[n]), sorted(runs[n]), n))
for k, label in enumerate(("every run", "text and rounds", "text, not rounds", "rounds, not text", "others")):
    print("text order part %d (%s): %d functions" % (k, label, sum(1 for n in hot if part(n) == k)))
open(order_out, "w").write("".join(n + "\n" for n in hot))
print("text order: %d functions from %d runs written to %s" % (len(hot), len(kinds), order_out))
PY
  exit 0
fi

measure() { # name, args...
  local name=$1; shift
  (cd "$WORK/ws" && /usr/bin/time -v "$BIN" "$@" </dev/null >"$WORK/out" 2>"$WORK/time") || { cat "$WORK/time"; exit 1; }
  local wall rss
  wall=$(grep "Elapsed (wall clock)" "$WORK/time" | awk '{print $NF}')
  rss=$(grep "Maximum resident set size" "$WORK/time" | awk '{print $NF}')
  echo "$name: wall $wall, peak RSS ${rss} KB"
  eval "${name//-/_}_rss=$rss"
}

# The peak RSS of one run (the kernel's high-water mark, from wait4) and how
# the largest sample of /proc/<pid>/smaps_rollup, read every 2 ms, splits into
# anonymous pages (heap, stacks, the allocator's slack) and file-backed ones
# (code, read-only data, libraries), and of those the program's own code
# (its r-xp mapping), and that sample's whole RSS:
# "<peak KB> <anon KB> <file KB> <code KB> <sampled KB>". On kernels that
# keep a process's RSS in per-CPU counters the high-water mark is taken from
# their approximate sum whenever memory is unmapped, and it runs a few hundred
# kilobytes away from the exact figure, above it or below (the text answer's
# mark is often below what the process held at its exit); the largest exact
# sample misses only spikes shorter than its interval. Where a C compiler is
# installed, each run goes under bench/rss_trace.c, which stops the program
# at each system call that can shrink it and as each thread exits and reads
# its exact resident set there: a sixth figure, the exact peak (0 where no
# compiler is).
RSS_TRACER=
if command -v cc >/dev/null && cc -O2 -o "$WORK/rss_trace" "$(dirname "$0")/rss_trace.c"; then
  RSS_TRACER=$WORK/rss_trace
fi
cat > "$WORK/rss.py" <<'PY'
import os, subprocess, sys, time
keep, tracer = sys.argv[1], sys.argv[2]  # where the whole smaps of the largest sample goes ("" for none)
exe = os.path.realpath(sys.argv[3])
args, peak_out = sys.argv[3:], ""
if tracer:
    peak_out = os.path.join(os.path.dirname(tracer), "peak.%d" % os.getpid())
    args = [tracer, peak_out] + args
p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def measured():  # the program's pid: the tracer's child under the tracer
    if not tracer:
        return p.pid
    try:
        children = open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split()
        return int(children[0]) if children else None
    except OSError:
        return None
best = (0, 0, 0, 0)
kept = ""
def code_kb(smaps):  # the Rss of the program's executable mapping
    kb, inside = 0, False
    for line in smaps.splitlines():
        parts = line.split()
        if len(parts) >= 5 and "-" in parts[0] and ":" in parts[3]:
            inside = parts[1].startswith("r-x") and len(parts) >= 6 and os.path.realpath(parts[5]) == exe
        elif inside and parts[:1] == ["Rss:"]:
            kb += int(parts[1])
    return kb
while True:
    try:
        prog = measured()
        if prog is None:
            raise OSError
        fields, text = {}, open("/proc/%d/%s" % (prog, "smaps" if keep else "smaps_rollup")).read()
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = fields.get(parts[0].rstrip(":"), 0) + int(parts[1])
        rss = fields.get("Rss", 0)
        if rss > best[0] and not keep:
            # The whole smaps only when the sample is the largest so far,
            # its figures from that one read.
            fields, text = {}, open("/proc/%d/smaps" % prog).read()
            for line in text.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = fields.get(parts[0].rstrip(":"), 0) + int(parts[1])
            rss = fields.get("Rss", 0)
        if rss > best[0]:
            anon = fields.get("Anonymous", 0)
            best, kept = (rss, anon, rss - anon, code_kb(text)), text
    except (OSError, ValueError):
        pass
    pid, status, usage = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    time.sleep(0.002)
if status != 0: sys.exit("run failed: status %d" % status)
if keep: open(keep, "w").write(kept)
exact = 0
if peak_out:
    try:
        words = open(peak_out).read().split()
        os.unlink(peak_out)
        exact = int(words[0])
        if words[1:]:
            sys.stderr.write("rss_trace: this kernel's VmRSS is approximate, and so is the exact peak\n")
    except (OSError, ValueError):
        pass
print(usage.ru_maxrss, best[1], best[2], best[3], best[0], exact)
PY
# RSS_SMAPS=<dir>: the whole /proc/<pid>/smaps of each run's largest sample
# is kept there (text-<i>, rounds-<i>), mapping by mapping.
peak_split() { # name, args...: "<peak KB> <anon KB> <file KB> <code KB> <sampled KB> <exact KB>" of one run
  local keep=${RSS_SMAPS:+$RSS_SMAPS/$1}; shift
  (cd "$WORK/ws" && python3 "$WORK/rss.py" "$keep" "$RSS_TRACER" "$BIN" "$@")
}
# The names of the linked function order the program does not define: the
# linker skips them without a word, and the functions they were (renamed,
# new) lie among the code no run executes, each in blocks of its own, until
# the order is written again (TEXT_ORDER= above).
order_file=$(dirname "$0")/../cmd/tarnwick/text-order.txt
if [[ -f $order_file ]]; then
  nm --defined-only "$BIN" | awk -v order="$order_file" 'NF == 3 { defined[$3] = 1 }
    END { while ((getline name < order) > 0) { n++; if (!(name in defined)) missing++ }
          printf "text order: %d of the %d names of %s not in the program\n", missing, n, order }'
fi
# One untimed answer first: the first run with a fresh cache home probes
# the environment's tool versions (cached for a day), and the peak RSS that
# time reports is the largest of the run and the children it waited for (a
# probed node holds more than the answer).
scenario text
(cd "$WORK/ws" && "$BIN" -p "hello" </dev/null >/dev/null 2>&1) || true
scenario text
measure text-answer -p "hello"
read -r ntools tool_bytes request_bytes < "$WORK/tools"
echo "text-answer request: $ntools tools, ${tool_bytes} bytes of tool schemas in a ${request_bytes}-byte body"
scenario rounds
measure tool-rounds-40 -p --max-steps 45 "read big.txt forty times"
growth=$((tool_rounds_40_rss - text_answer_rss))
# The kernel's high-water mark is approximate (see peak_split): the aim is
# judged on the medians of the exact peaks that RSS_REPEAT prints.
echo "RSS growth over the text answer by the kernel's high-water mark: ${growth} KB for $((40 * 22)) KB of tool output read"
# RSS_REPEAT=<n>: n more runs of each, alternated, each peak split into
# anonymous and file-backed pages at its largest sample; the growth's median
# and range over the n pairs (one run's figure moves by a megabyte or more
# with the machine's load).
if [[ ${RSS_REPEAT:-0} -gt 0 ]]; then
  # The program's pages leave the page cache first, so that its code is read
  # as a run reads it: a binary just linked or copied is cached in the
  # writer's larger folios, which the kernel maps whole around a fault, and
  # its resident code would not compare with another binary's.
  python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$BIN"
  : > "$WORK/rss-pairs"
  for i in $(seq "$RSS_REPEAT"); do
    scenario text
    read -r t_peak t_anon t_file t_code t_sampled t_exact < <(peak_split "text-$i" -p "hello")
    scenario rounds
    read -r r_peak r_anon r_file r_code r_sampled r_exact < <(peak_split "rounds-$i" -p --max-steps 45 "read big.txt forty times")
    scenario round
    read -r o_peak o_anon o_file o_code o_sampled o_exact < <(peak_split "round-$i" -p --max-steps 45 "read big.txt once")
    echo "$((r_peak - t_peak)) $((r_anon - t_anon)) $((r_file - t_file)) $t_peak $r_peak" \
      "$o_peak $((r_peak - o_peak)) $((r_anon - o_anon)) $((r_file - o_file)) $t_code $o_code $r_code" \
      "$((r_sampled - t_sampled)) $((r_exact - t_exact)) $t_exact $r_exact $((r_exact - o_exact))" >> "$WORK/rss-pairs"
  done
  median_of() { # column of rss-pairs: "<median> (<min>-<max>)"
    awk -v c="$1" '{ print $c }' "$WORK/rss-pairs" | sort -g | awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%d (%d-%d)", m, v[1], v[NR] }'
  }
  echo "RSS over $RSS_REPEAT runs each (median, range; KB): text answer peak $(median_of 4)," \
    "40 rounds peak $(median_of 5)"
  echo "RSS growth over the text answer, median of $RSS_REPEAT: $(median_of 1) KB;" \
    "at the largest sample anonymous $(median_of 2) KB, file-backed $(median_of 3) KB"
  echo "growth of the largest sampled RSS over the text answer's, median of $RSS_REPEAT: $(median_of 13) KB"
  if [[ -n $RSS_TRACER ]]; then
    echo "exact peak RSS (read before each call that can shrink it; median, range; KB): text answer $(median_of 15)," \
      "40 rounds $(median_of 16); growth of the exact peak over the text answer's, median of $RSS_REPEAT: $(median_of 14) KB," \
      "over one round's: $(median_of 17) KB"
  fi
  # One round runs the same code as forty (the tool, its result's path, the
  # publications): what forty hold beyond one is what 39 more reads cost.
  echo "RSS growth of 40 rounds over one round, median of $RSS_REPEAT: $(median_of 7) KB" \
    "for $((39 * 22)) KB more tool output read (one round's peak $(median_of 6) KB);" \
    "anonymous $(median_of 8) KB, file-backed $(median_of 9) KB"
  # The program's own code resident at the largest sample (its r-xp pages):
  # what the code the rounds run adds, in the 64 KiB blocks the kernel maps.
  echo "resident code at the largest sample, median of $RSS_REPEAT (KB): text answer $(median_of 10)," \
    "one round $(median_of 11), 40 rounds $(median_of 12)"
fi
# RSS_ONLY=1: stop after the RSS figures.
[[ -n ${RSS_ONLY:-} ]] && exit 0

# Wall time of the 40 rounds with the data home on the given directory.
rounds_wall() { # state dir
  mkdir -p "$1"
  scenario rounds
  local start end
  start=$(date +%s.%N)
  (cd "$WORK/ws" && TARNWICK_STATE_HOME="$1" "$BIN" -p --max-steps 45 "read big.txt forty times" </dev/null >"$WORK/out")
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
# ROUNDS_REPEAT=<n> (default 1): n runs each, a fresh data home every run,
# reported as the median and the range (a loaded machine's spread is wide).
wall_stats() { # "<median> (<min>-<max>, n runs)" of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    if (NR == 1) printf "%.3f", v[1]; else printf "%.3f (%.3f-%.3f, %d runs)", m, v[1], v[NR], NR }'
}
repeat=${ROUNDS_REPEAT:-1}
disk=$(for i in $(seq "$repeat"); do rounds_wall "$WORK/state-disk-$i"; done | wall_stats)
if [[ -d /dev/shm ]]; then
  SHM=$(mktemp -d /dev/shm/tw-bench-XXXXXX)
  tmpfs=$(for i in $(seq "$repeat"); do rounds_wall "$SHM/state-$i"; done | wall_stats)
  rm -rf "$SHM"
  echo "tool-rounds-40 wall: disk ${disk} s, tmpfs ${tmpfs} s"
else
  echo "tool-rounds-40 wall: disk ${disk} s (no /dev/shm)"
fi
# BUSY=<n>: the rounds again beside n processes that keep a core busy each
# (a loaded machine; compare with another agent run the same way).
if [[ -n ${BUSY:-} ]]; then
  for _ in $(seq "$BUSY"); do
    (while :; do :; done) &
    BUSY_PIDS+=($!)
  done
  loaded=$(for i in $(seq "$repeat"); do rounds_wall "$WORK/state-busy-$i"; done | wall_stats)
  kill "${BUSY_PIDS[@]}" 2>/dev/null
  wait "${BUSY_PIDS[@]}" 2>/dev/null || true
  BUSY_PIDS=()
  echo "tool-rounds-40 wall beside $BUSY busy processes: disk ${loaded} s"
fi

# System calls counted by strace -f -c: "<calls> <errors>" of one call name.
syscall_count() { # strace summary, name
  awk -v n="$2" '$NF == n { if (NF == 6) print $4, $5; else print $4, 0 }' "$1"
}
traced() { # name, args...
  local name=$1; shift
  (cd "$WORK/ws" && strace -f -c -o "$WORK/$name.strace" "$BIN" "$@" </dev/null >"$WORK/out" 2>/dev/null)
  if [[ -n ${STRACE_TRACE:-} ]]; then
    (cd "$WORK/ws" && strace -f -y -e trace=fsync,fdatasync,mkdir -o "$STRACE_TRACE.$name" "$BIN" "$@" \
      </dev/null >"$WORK/out" 2>/dev/null)
  fi
  local fsync fdatasync mkdir total
  fsync=$(syscall_count "$WORK/$name.strace" fsync); fsync=${fsync%% *}
  fdatasync=$(syscall_count "$WORK/$name.strace" fdatasync); fdatasync=${fdatasync%% *}
  mkdir=$(syscall_count "$WORK/$name.strace" mkdir)
  total=$(awk '$NF == "total" { print $4 }' "$WORK/$name.strace")
  eval "${name//-/_}_fsyncs=$(( ${fsync:-0} + ${fdatasync:-0} ))"
  eval "${name//-/_}_calls=${total:-0}"
  echo "$name: $(( ${fsync:-0} + ${fdatasync:-0} )) fsyncs, ${total:-0} system calls, mkdir calls/failures ${mkdir:-0 0}"
}
if command -v strace >/dev/null; then
  scenario text
  traced text-answer -p "hello"
  # The order of the text answer's fsyncs and the request's first byte (its
  # "POST" line leaving on a socket): aim <= 3 before it.
  scenario text
  (cd "$WORK/ws" && strace -f -e trace=fsync,fdatasync,sendto,sendmsg,write,writev -o "$WORK/first.strace" "$BIN" \
    -p "hello" </dev/null >/dev/null 2>&1)
  awk '/fsync\(|fdatasync\(/ && $0 !~ /resumed>/ { if (sent) after++; else before++ }
       !sent && /(sendto|sendmsg|write|writev)\(/ && index($0, "\"POST /") { sent = 1 }
       END { printf "text-answer: %d fsyncs before the first request byte, %d after\n", before, after }' "$WORK/first.strace"
  scenario rounds
  traced tool-rounds-40 -p --max-steps 45 "read big.txt forty times"
  echo "per tool round: $(echo "scale=1; ($tool_rounds_40_fsyncs - $text_answer_fsyncs) / 40" | bc) fsyncs," \
    "$(echo "scale=0; ($tool_rounds_40_calls - $text_answer_calls) / 40" | bc) system calls"
else
  echo "strace not installed: no system call counts"
fi
if [[ -n ${PERF_DATA:-} ]]; then
  scenario rounds
  (cd "$WORK/ws" && perf record ${PERF_FLAGS:--g} -o "$PERF_DATA" "$BIN" -p --max-steps 45 "read big.txt forty times" \
    </dev/null >"$WORK/out" 2>/dev/null)
  echo "perf data of the 40 rounds: $PERF_DATA"
fi
if [[ -n ${HEAPTRACK_DATA:-} ]]; then
  # HEAPTRACK_ROUND=1: the run of one round instead, to tell what grows with
  # the rounds from what any run holds at its peak; HEAPTRACK_TEXT=1: the
  # text answer.
  ht_kind=rounds ht_prompt="read big.txt forty times" ht_what="the 40 rounds"
  [[ -n ${HEAPTRACK_ROUND:-} ]] && ht_kind=round ht_prompt="read big.txt once" ht_what="one round"
  [[ -n ${HEAPTRACK_TEXT:-} ]] && ht_kind=text ht_prompt="hello" ht_what="the text answer"
  scenario "$ht_kind"
  (cd "$WORK/ws" && heaptrack -o "$HEAPTRACK_DATA" "$BIN" -p --max-steps 45 "$ht_prompt" \
    </dev/null >"$WORK/out" 2>/dev/null)
  echo "heaptrack data of $ht_what: $HEAPTRACK_DATA.zst"
fi
scenario stream
start=$(date +%s.%N)
(cd "$WORK/ws" && "$BIN" run --output-format stream-json "stream" </dev/null >"$WORK/out")
end=$(date +%s.%N)
lines=$(wc -l <"$WORK/out")
# The turn's sink coalesces text deltas into fewer lines, so the rate that
# compares with the aim is that of the 100,000 deltas read from the stream.
echo "stream-json: 100000 deltas in $lines lines in $(echo "$end - $start" | bc) s" \
  "($(echo "100000 / ($end - $start)" | bc) deltas/s)"
