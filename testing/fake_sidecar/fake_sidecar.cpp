// A fake extension sidecar: the runtime program of the test plug-in
// packages. It speaks the extension protocol on standard input and output,
// one JSON message per line, as a scenario file tells it to. The scenario's
// path comes from the environment variable FAKE_SIDECAR_SCENARIO (set by the
// package manifest's "env").
//
// Scenario members (all optional):
//   "log"                  a file that gets one JSON line per event:
//                            {"start":{"pid","argv","env","grandchild"}}
//                            {"in":"<line as read>"} {"out":"<line as written>"}
//                            {"read":<bytes read through host/content/read>}
//                            {"eof":true}
//   "stderrBytes"          write that many bytes to standard error at start,
//                          byte i being 'a' + i % 26
//   "stderr"               then this text
//   "exitAtStart"          exit with this status right after that
//   "grandchild"           fork a child that sleeps (in this process group)
//   "ignoreEof"            keep running after the end of input
//   "exitAfterInitialized" exit 0 once "extension/initialized" arrives
//   "beforeInitialize"     frames (objects) written before "extension/initialize"
//                          is answered
//   "afterInitialized"     frames written once "extension/initialized" arrives
//   "holdInitialize"       a path: "extension/initialize" is answered only
//                          once that file exists (so a test can see how many
//                          sidecars are starting at once)
//   "beforeShutdown"       {"method","params"}: a request sent to the host, its
//                          answer waited for, before "extension/shutdown" is
//                          answered
//   "initialize"           members written over the default initialize result
//   "silent"               methods, or interception points, never answered
//   "streamChunks"         chunk objects sent, once "extension/provider/stream/open"
//                          is answered, as "extension/provider/stream/chunk"
//                          notifications numbered from 1 for the opened
//                          stream, followed by its "extension/provider/stream/end"
//                          (lastSeq: their count)
//   "streamEnd"            members written over that end's params
//   "answers"              by method, or by "extension/intercept:<point>" and
//                          "extension/event:<point>": {"result":...},
//                          {"error":...} or {"echoRef":true} (read the
//                          externalised payload back through host/content/read
//                          and answer "replace" naming the same content);
//                          an answer with "whenContains": "<text>" stands
//                          only for requests whose params hold that text,
//                          the others get the usual result; an answer with
//                          "hostRequest": {"method","params"} first sends that
//                          request to the host and waits for its answer, its
//                          params' "sessionId" and "generation" being those
//                          "extension/initialize" gave unless they are set
//
// Requests without an answer get their method's usual result.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

json scenario = json::object();
int log_fd = -1;
pid_t grandchild = 0;
std::string in_buf;
std::deque<std::string> queued;  // frames read while waiting for an answer
int next_request = 0;
json init_session = json::object();  // the session "extension/initialize" gave

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void logLine(const json& entry) {
  if (log_fd < 0) return;
  writeAll(log_fd, entry.dump() + "\n");
}

// One line of standard input without its line feed; nothing at the end.
std::optional<std::string> readLine() {
  for (;;) {
    size_t nl = in_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = in_buf.substr(0, nl);
      in_buf.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    in_buf.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> nextFrame() {
  if (!queued.empty()) {
    std::string f = std::move(queued.front());
    queued.pop_front();
    return f;
  }
  std::optional<std::string> line = readLine();
  if (line) logLine({{"in", *line}});
  return line;
}

void send(const json& frame) {
  std::string line = frame.dump();
  logLine({{"out", line}});
  writeAll(1, line + "\n");
}

void sendAll(const char* member) {
  if (!scenario.contains(member)) return;
  for (const json& f : scenario[member]) send(f);
}

[[noreturn]] void endOfInput() {
  logLine({{"eof", true}});
  if (scenario.value("ignoreEof", false)) {
    for (;;) pause();
  }
  std::exit(0);
}

bool isSilent(const std::string& key) {
  if (!scenario.contains("silent")) return false;
  for (const json& s : scenario["silent"]) {
    if (s == key) return true;
  }
  return false;
}

const json* answerFor(const std::string& key) {
  if (!scenario.contains("answers")) return nullptr;
  const json& a = scenario["answers"];
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

json defaultResult(const std::string& method) {
  if (method == "extension/initialize") {
    json r = {{"protocolVersion", "2"}, {"name", "fake"}, {"version", "1.0.0"}, {"stateSchemaVersion", 0}};
    if (scenario.contains("initialize")) {
      for (auto& [k, v] : scenario["initialize"].items()) r[k] = v;
    }
    return r;
  }
  if (method == "extension/intercept") return {{"decision", "continue"}};
  if (method == "extension/shutdown") return {{"accepted", true}};
  if (method == "extension/ui/action") return {{"accepted", true}, {"message", "ok"}};
  if (method == "extension/ui/submit") return {{"accepted", true}};
  if (method == "extension/provider/catalog") return {{"providers", json::array()}};
  if (method == "extension/provider/stream/open") return {{"accepted", true}};
  if (method == "extension/provider/stream/cancel") return {{"cancelled", true}};
  return nullptr;
}

int b64value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string b64decode(const std::string& in) {
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : in) {
    int v = b64value(c);
    if (v < 0) continue;  // padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The answer to a content read, taken apart without a full parse: its
// Base64 text is most of the line, and has no escapes. Anything else, or
// any surprise, goes through the parser.
std::optional<json> contentAnswer(const std::string& line, const std::string& id) {
  const std::string want_id = "\"id\":\"" + id + "\"";
  const std::string data_key = "\"dataBase64\":\"";
  if (line.find(want_id) == std::string::npos || line.find("\"method\"") != std::string::npos) return std::nullopt;
  const size_t at = line.find(data_key);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + data_key.size();
  const size_t end = line.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  json result = json::object();
  result["dataBase64"] = line.substr(begin, end - begin);
  const std::string next_key = "\"nextOffset\":";
  const size_t next = line.find(next_key, end);
  if (next != std::string::npos) result["nextOffset"] = std::stoll(line.substr(next + next_key.size()));
  return json{{"id", id}, {"result", result}};
}

// Sends a request to the host and waits for its answer; other frames that
// arrive meanwhile are kept for later.
json hostRequest(const std::string& method, const json& params) {
  std::string id = "fake-" + std::to_string(++next_request);
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  for (;;) {
    std::optional<std::string> line = readLine();
    if (!line) endOfInput();
    logLine({{"in", *line}});
    if (std::optional<json> fast = contentAnswer(*line, id)) return *fast;
    json f = json::parse(*line, nullptr, false);
    if (f.is_object() && f.contains("id") && f["id"] == id && !f.contains("method")) return f;
    queued.push_back(*line);
  }
}

// Reads the content named by the payload's descriptor and answers
// "replace" naming the same content.
json echoByReference(const json& params) {
  const json* desc = nullptr;
  if (params.contains("externalized")) {
    for (const json& d : params["externalized"]) {
      if (d.value("jsonPointer", "") == "/payload") desc = &d;
    }
  }
  if (desc == nullptr) return {{"decision", "continue"}};
  std::string data;
  int64_t offset = 0;
  for (;;) {
    json answer = hostRequest("host/content/read", {{"contentRef", (*desc)["contentRef"]}, {"offset", offset}});
    if (!answer.contains("result")) break;
    const json& r = answer["result"];
    data += b64decode(r.value("dataBase64", ""));
    if (!r.contains("nextOffset")) break;
    offset = r["nextOffset"].get<int64_t>();
  }
  logLine({{"read", data.size()}});
  json ext = {{"jsonPointer", "/replacement"},
              {"contentRef", (*desc)["contentRef"]},
              {"totalBytes", (*desc)["totalBytes"]},
              {"sha256", (*desc)["sha256"]}};
  return {{"decision", "replace"}, {"replacement", nullptr}, {"externalized", json::array({ext})}};
}

void handle(const json& frame) {
  if (!frame.is_object() || !frame.contains("method")) return;  // an answer nobody waits for
  const std::string method = frame["method"].get<std::string>();
  const json params = frame.value("params", json::object());
  std::string key = method;
  if ((method == "extension/intercept" || method == "extension/event") && params.contains("event")) {
    key = method + ":" + params["event"].get<std::string>();
  }
  if (!frame.contains("id")) {  // a notification
    if (method == "extension/initialized") {
      sendAll("afterInitialized");
      if (scenario.value("exitAfterInitialized", false)) std::exit(0);
    }
    return;
  }
  if (method == "extension/initialize") {
    if (scenario.contains("holdInitialize")) {
      const std::string hold = scenario["holdInitialize"].get<std::string>();
      const struct timespec step = {0, 5'000'000};
      while (::access(hold.c_str(), F_OK) != 0) ::nanosleep(&step, nullptr);
    }
    sendAll("beforeInitialize");
    init_session = params.value("session", json::object());
  }
  if (method == "extension/shutdown" && scenario.contains("beforeShutdown")) {
    const json& r = scenario["beforeShutdown"];
    (void)hostRequest(r.value("method", ""), r.value("params", json::object()));
  }
  if (isSilent(method) || (key != method && isSilent(params["event"].get<std::string>()))) return;
  json answer = {{"jsonrpc", "2.0"}, {"id", frame["id"]}};
  const json* scripted = answerFor(key);
  if (scripted == nullptr) scripted = answerFor(method);
  if (scripted != nullptr && scripted->contains("whenContains") &&
      params.dump().find((*scripted)["whenContains"].get<std::string>()) == std::string::npos) {
    scripted = nullptr;
  }
  if (scripted != nullptr && scripted->contains("hostRequest")) {
    const json& r = (*scripted)["hostRequest"];
    json p = r.value("params", json::object());
    for (const char* k : {"sessionId", "generation"}) {
      if (!p.contains(k) && init_session.contains(k)) p[k] = init_session[k];
    }
    (void)hostRequest(r.value("method", ""), p);
  }
  if (scripted != nullptr && scripted->value("echoRef", false)) {
    answer["result"] = echoByReference(params);
  } else if (scripted != nullptr && scripted->contains("error")) {
    answer["error"] = (*scripted)["error"];
  } else if (scripted != nullptr && scripted->contains("result")) {
    answer["result"] = (*scripted)["result"];
  } else {
    json r = defaultResult(method);
    if (r.is_null()) {
      answer["error"] = {{"code", -32601}, {"message", "method not found"}};
    } else {
      answer["result"] = r;
    }
  }
  send(answer);
  if (method == "extension/provider/stream/open" && scenario.contains("streamChunks")) {
    const json id = params.value("streamId", json(""));
    int64_t seq = 0;
    for (const json& chunk : scenario["streamChunks"]) {
      send({{"jsonrpc", "2.0"},
            {"method", "extension/provider/stream/chunk"},
            {"params", {{"streamId", id}, {"seq", ++seq}, {"chunk", chunk}}}});
    }
    json end = {{"streamId", id}, {"lastSeq", seq}};
    if (scenario.contains("streamEnd")) {
      for (auto& [k, v] : scenario["streamEnd"].items()) end[k] = v;
    }
    send({{"jsonrpc", "2.0"}, {"method", "extension/provider/stream/end"}, {"params", end}});
  }
}

void loadScenario() {
  const char* path = std::getenv("FAKE_SIDECAR_SCENARIO");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  json s = json::parse(ss.str(), nullptr, false);
  if (s.is_object()) scenario = std::move(s);
}

}  // namespace

int main(int argc, char** argv) {
  loadScenario();
  if (scenario.contains("log")) {
    log_fd = ::open(scenario["log"].get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (scenario.value("grandchild", false)) {
    grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
  }
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  logLine({{"start", {{"pid", ::getpid()}, {"argv", args}, {"env", env}, {"grandchild", grandchild}}}});

  if (scenario.contains("stderrBytes")) {
    const int64_t n = scenario["stderrBytes"].get<int64_t>();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    writeAll(2, bytes);
  }
  if (scenario.contains("stderr")) writeAll(2, scenario["stderr"].get<std::string>());
  if (scenario.contains("exitAtStart")) return scenario["exitAtStart"].get<int>();

  for (;;) {
    std::optional<std::string> line = nextFrame();
    if (!line) endOfInput();
    json frame = json::parse(*line, nullptr, false);
    handle(frame);
  }
}
