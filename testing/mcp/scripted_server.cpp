// A scripted MCP server on standard input and output, for the faults a real
// server will not show on demand. Run as
//
//   tw_mcp_scripted_server '<script JSON>'
//
// Script members (all optional):
//   "protocolVersion"  the revision answered to "initialize" (default "2026-07-28")
//   "initialize"       "answer" (default) or "exit": exit without answering
//   "exitAfterInitialize"  exit once "notifications/initialized" arrives
//   "stderrBytes"      write that many bytes ("x") to standard error at start
//   "stderrText"       then this text
//   "ignoreEOF"        keep running after the end of input
//   "pidFile"          a file that gets this process's id, one line per start
//   "grandchild"       start `sleep 1000` holding standard output; its pid
//                      goes to the file "grandchildPidFile"
//   "log"              a file that gets one line per request received
//                      ("<method>" or "tools/call <tool>") and per
//                      cancellation ("cancelled <id>")
//   "toolsPages"       answer "tools/list" in that many pages (one tool each)
//   "toolsFile"        answer "tools/list" with the JSON array in this file,
//                      read again at every listing
//   "slowTools"        names of tools that, like "slow", are never answered
//   "extensions"       an object answered as the "extensions" capability
//   "results"          tool name -> the result object "tools/call" answers
//   "argsLog"          a file that gets "<tool> <arguments JSON>" per call
//                      ("<tool> absent" without arguments)
//   "idSpelling"       how answers write a request's integer id, as peers
//                      whose numbers are doubles do: "fraction" (1 as 1.0),
//                      "exponent" (1 as 1e0) or "escaped" (1 as "\u0031")
//   "codeSpelling"     how error codes are written: "fraction" (-32601.0)
//                      or "exponent" (-3.2601e4)
//
// Tools ("tools/call" by name): "echo" answers "Echo: <message>"; "die" exits
// without answering; "endless" answers with a line that never ends (64 KiB
// writes of "x" until the client stops reading); "slow" never answers;
// "roots" asks the client for its
// roots and answers with their JSON; "progress" sends "steps" progress
// notifications for the call's token and then answers "done". Other methods
// answer -32601.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "base/json.h"

namespace {

using tw::json::Value;

std::string g_log;

void logLine(const std::string& line) {
  if (g_log.empty()) return;
  std::ofstream out(g_log, std::ios::app);
  out << line << "\n";
}

void send(const std::string& message) {
  std::string line = message + "\n";
  if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

std::string quote(std::string_view s) {
  return tw::json::Quote(s);
}

std::string text(const Value& v, std::string_view key) {
  std::optional<Value> m = v.Find(key);
  return m && m->IsString() ? std::string(m->AsString()) : std::string();
}

std::string g_id_spelling;
std::string g_code_spelling;

// An integer id as "idSpelling" writes it; other ids as they came.
std::string spelledID(std::string_view id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return std::string(id);
  if (g_id_spelling == "fraction") return std::string(id) + ".0";
  if (g_id_spelling == "exponent") return std::string(id) + "e0";
  if (g_id_spelling == "escaped") {
    std::string out = "\"";
    for (char c : id) out += "\\u003" + std::string(1, c);
    return out + "\"";
  }
  return std::string(id);
}

std::string spelledCode(int code) {
  if (g_code_spelling == "fraction") return std::to_string(code) + ".0";
  if (g_code_spelling == "exponent") {
    const std::string digits = std::to_string(code < 0 ? -code : code);
    return (code < 0 ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + "e" +
           std::to_string(digits.size() - 1);
  }
  return std::to_string(code);
}

void result(std::string_view id, const std::string& body) {
  send("{\"jsonrpc\":\"2.0\",\"id\":" + spelledID(id) + ",\"result\":" + body + "}");
}

void error(std::string_view id, int code, std::string_view message) {
  send("{\"jsonrpc\":\"2.0\",\"id\":" + spelledID(id) + ",\"error\":{\"code\":" + spelledCode(code) +
       ",\"message\":" + tw::json::Quote(message) + "}}");
}

std::string textContent(const std::string& t) {
  return "{\"content\":[{\"type\":\"text\",\"text\":" + quote(t) + "}]}";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  tw::Result<Value> parsed = Value::Parse(argc > 1 ? argv[1] : "{}");
  if (!parsed.ok()) {
    std::fprintf(stderr, "scripted server: bad script: %s\n", parsed.error().Message().c_str());
    return 2;
  }
  const Value script = *parsed;
  auto flag = [&](std::string_view key) {
    std::optional<Value> m = script.Find(key);
    return m && m->AsBool();
  };
  auto number = [&](std::string_view key) -> int64_t {
    std::optional<Value> m = script.Find(key);
    if (!m || !m->IsNumber()) return 0;
    return m->AsInt64().value_or(0);
  };
  g_log = text(script, "log");
  g_id_spelling = text(script, "idSpelling");
  g_code_spelling = text(script, "codeSpelling");
  const std::string protocol = script.Find("protocolVersion") ? text(script, "protocolVersion") : "2026-07-28";

  if (int64_t n = number("stderrBytes"); n > 0) {
    std::string bytes(static_cast<size_t>(n), 'x');
    (void)!::write(2, bytes.data(), bytes.size());
  }
  if (std::string t = text(script, "stderrText"); !t.empty()) (void)!::write(2, t.data(), t.size());

  if (std::string f = text(script, "pidFile"); !f.empty()) std::ofstream(f, std::ios::app) << ::getpid() << "\n";

  if (flag("grandchild")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::ofstream(text(script, "grandchildPidFile")) << pid << "\n";
  }

  const int64_t pages = number("toolsPages");
  const std::string tools_file = text(script, "toolsFile");
  auto isSlow = [&](const std::string& name) {
    std::optional<Value> slow = script.Find("slowTools");
    if (!slow || !slow->IsArray()) return false;
    for (const Value& v : slow->Elements()) {
      if (v.IsString() && v.AsString() == name) return true;
    }
    return false;
  };
  // Calls waiting for the client's answer to our own request, by its id.
  std::map<std::string, std::string> awaiting_roots;
  int next_request = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    tw::Result<Value> m = Value::Parse(line);
    if (!m.ok() || !m->IsObject()) continue;
    const std::string method = text(*m, "method");
    std::optional<Value> id_value = m->Find("id");
    const std::string id = id_value ? std::string(id_value->Raw()) : std::string();

    if (method.empty()) {
      // An answer to one of our requests.
      auto it = awaiting_roots.find(id);
      if (it == awaiting_roots.end()) continue;
      std::optional<Value> r = m->Find("result");
      result(it->second, textContent(r ? std::string(r->Raw()) : "no roots"));
      awaiting_roots.erase(it);
      continue;
    }
    if (method == "notifications/initialized") {
      if (flag("exitAfterInitialize")) return 0;
      continue;
    }
    if (method == "notifications/cancelled") {
      std::optional<Value> p = m->Find("params");
      std::optional<Value> rid = p ? p->Find("requestId") : std::nullopt;
      logLine("cancelled " + (rid ? std::string(rid->Raw()) : std::string("?")));
      continue;
    }
    if (id.empty()) continue;  // another notification

    const std::optional<Value> params = m->Find("params");
    if (method == "tools/call") {
      const std::string tool = params ? text(*params, "name") : "";
      logLine("tools/call " + tool);
      std::optional<Value> args = params ? params->Find("arguments") : std::nullopt;
      if (std::string path = text(script, "argsLog"); !path.empty()) {
        std::ofstream(path, std::ios::app) << tool << " " << (args ? std::string(args->Raw()) : "absent") << "\n";
      }
      std::optional<Value> results = script.Find("results");
      std::optional<Value> scripted = results && results->IsObject() ? results->Find(tool) : std::nullopt;
      if (scripted) {
        result(id, std::string(scripted->Raw()));
      } else if (tool == "echo") {
        result(id, textContent("Echo: " + (args ? text(*args, "message") : std::string())));
      } else if (tool == "die") {
        return 1;
      } else if (tool == "endless") {
        const std::string head =
            "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
        if (::write(1, head.data(), head.size()) < 0) return 3;
        const std::string chunk(64 << 10, 'x');
        while (::write(1, chunk.data(), chunk.size()) >= 0) {
        }
        return 3;
      } else if (tool == "slow" || isSlow(tool)) {
        // Never answered.
      } else if (tool == "roots") {
        std::string rid = "\"srv-" + std::to_string(++next_request) + "\"";
        awaiting_roots[rid] = id;
        send("{\"jsonrpc\":\"2.0\",\"id\":" + rid + ",\"method\":\"roots/list\"}");
      } else if (tool == "progress") {
        std::optional<Value> meta = params ? params->Find("_meta") : std::nullopt;
        std::optional<Value> token = meta ? meta->Find("progressToken") : std::nullopt;
        const int64_t steps = args && args->Find("steps") ? args->Find("steps")->AsInt64().value_or(1) : 1;
        for (int64_t i = 1; token && i <= steps; ++i) {
          send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":" +
               std::string(token->Raw()) + ",\"progress\":" + std::to_string(i) +
               ",\"total\":" + std::to_string(steps) + ",\"message\":\"step\"}}");
        }
        result(id, textContent("done"));
      } else {
        error(id, -32602, "unknown tool");
      }
      continue;
    }
    logLine(method);
    if (method == "initialize") {
      if (text(script, "initialize") == "exit") return 1;
      std::optional<Value> ext = script.Find("extensions");
      const std::string extensions = ext ? ",\"extensions\":" + std::string(ext->Raw()) : std::string();
      result(id, "{\"protocolVersion\":" + quote(protocol) + ",\"capabilities\":{\"tools\":{\"listChanged\":true}" +
                     extensions + "},\"serverInfo\":{\"name\":\"scripted\",\"version\":\"1\"}}");
    } else if (method == "ping") {
      result(id, "{}");
    } else if (method == "tools/list" && !tools_file.empty()) {
      std::ifstream in(tools_file);
      std::string tools((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      result(id, "{\"tools\":" + (tools.empty() ? std::string("[]") : tools) + "}");
    } else if (method == "tools/list") {
      const int64_t total = pages > 0 ? pages : 1;
      int64_t page = 0;
      std::optional<Value> cursor = params ? params->Find("cursor") : std::nullopt;
      if (cursor && cursor->IsString()) page = std::atoll(std::string(cursor->AsString()).c_str());
      std::string body =
          "{\"tools\":[{\"name\":\"tool-" + std::to_string(page) + "\",\"inputSchema\":{\"type\":\"object\"}}]";
      if (page + 1 < total) body += ",\"nextCursor\":" + quote(std::to_string(page + 1));
      result(id, body + "}");
    } else {
      error(id, -32601, "Method not found");
    }
  }
  if (flag("ignoreEOF")) {
    for (;;) ::pause();
  }
  return 0;
}
