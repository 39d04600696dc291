// A scripted language server for the tests of the language-server client:
// it speaks the protocol's framing on standard input and output and behaves
// as the environment tells it.
//
//   FAKE_LSP_LOG        file that gets one line per event: {"argv":[...]} at
//                       start, every message received, {"child":pid}
//   FAKE_LSP_ENCODING   the position encoding named in the handshake result
//   FAKE_LSP_MODIFIED   answer this many position requests with -32801 first
//   FAKE_LSP_HANG_INIT  never answer initialize
//   FAKE_LSP_HANG_QUERIES never answer definition, hover or references
//   FAKE_LSP_CHILD      start a long sleeper in the server's process group
//   FAKE_LSP_REQUESTS   after "initialized", ask workspace/configuration for
//                       three items and register a capability
//   FAKE_LSP_NO_DIAGS   never publish diagnostics
//   FAKE_LSP_NO_VERSION publish diagnostics without a version
//
// Definitions point at the requested position itself; hover answers
// "line=<l> character=<c>"; references give the position and line 0; every
// line of an opened or changed text holding "ERROR" gets one diagnostic.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"

namespace {

// The empty string stands for "no log": logLine drops its line when it gets one.
std::string logPath() {
  const char* p = std::getenv("FAKE_LSP_LOG");
  return p ? p : "";
}

// Opens and closes the file for every line, so each event has left the stream's buffer by the time
// this returns and a test can read the log while the server still runs. Append mode keeps earlier
// lines, including those of a previous start with the same file.
void logLine(const std::string& line) {
  const std::string path = logPath();
  if (path.empty()) return;
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

// Unset, empty and "0" mean off; other values turn the flag on, even "false".
bool flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// Reads header lines up to the blank one, then exactly Content-Length bytes. Returns false at end
// of input, without a usable length, or when the body is cut short; main then leaves its loop.
bool readFrame(std::string& body) {
  long length = -1;
  std::string line;
  for (;;) {
    line.clear();
    // An int, so that EOF stays distinct from every byte value.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // 15 is the length of "Content-Length:"; strtol skips the space after it. Other headers are
    // ignored.
    if (line.rfind("Content-Length:", 0) == 0) length = std::strtol(line.c_str() + 15, nullptr, 10);
  }
  if (length < 0) return false;
  body.resize(static_cast<size_t>(length));
  return std::fread(body.data(), 1, body.size(), stdin) == body.size();
}

// The length counts bytes, not characters. Without the flush a short frame could sit in the stdout
// buffer while the client waits for it.
void send(const std::string& body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  std::fflush(stdout);
}

// The id goes back as its raw JSON text, so a string id keeps its quotes and a number stays a
// number.
void reply(const tw::json::Value& id, const std::string& result) {
  send("{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.Raw()) + ",\"result\":" + result + "}");
}

std::string quote(std::string_view s) {
  return tw::json::Quote(s);
}

std::string location(const std::string& uri, int64_t line, int64_t character) {
  return "{\"uri\":" + quote(uri) + ",\"range\":{\"start\":{\"line\":" + std::to_string(line) +
         ",\"character\":" + std::to_string(character) + "},\"end\":{\"line\":" + std::to_string(line) +
         ",\"character\":" + std::to_string(character + 1) + "}}}";
}

void publish(const std::string& uri, int64_t version, std::string_view text) {
  if (flag("FAKE_LSP_NO_DIAGS")) return;
  std::string diags = "[";
  int64_t line = 0;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (size_t at = l.find("ERROR"); at != std::string_view::npos) {
      if (!first) diags += ",";
      first = false;
      diags += "{\"range\":{\"start\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(at) +
               "},\"end\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(at + 5) +
               "}},\"severity\":1,\"source\":\"fake\",\"message\":\"found ERROR\"}";
    }
    // Tested after the scan, so a last line without a newline is still checked.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++line;
  }
  diags += "]";
  std::string params = "{\"uri\":" + quote(uri);
  if (!flag("FAKE_LSP_NO_VERSION")) params += ",\"version\":" + std::to_string(version);
  params += ",\"diagnostics\":" + diags + "}";
  send("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":" + params + "}");
}

}  // namespace

int main(int argc, char** argv) {
  std::string args = "[";
  for (int i = 0; i < argc; ++i) args += (i ? "," : "") + quote(argv[i]);
  logLine("{\"argv\":" + args + "]}");
  // Forked before any message is read. The sleeper inherits standard input and output and is not
  // waited for, so it can outlive the server and keep the pipes open.
  if (flag("FAKE_LSP_CHILD")) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    logLine("{\"child\":" + std::to_string(child) + "}");
  }
  // One countdown shared by definition, hover and references for the life of the process.
  int modified = 0;
  if (const char* m = std::getenv("FAKE_LSP_MODIFIED")) modified = std::atoi(m);

  std::string body;
  while (readFrame(body)) {
    // Newlines become spaces to keep one log line per message. This happens before parsing, so
    // malformed bodies are logged too.
    std::string one_line = body;
    for (char& c : one_line) {
      if (c == '\n') c = ' ';
    }
    logLine(one_line);
    tw::Result<tw::json::Value> parsed = tw::json::Value::Parse(body);
    if (!parsed.ok()) continue;
    const tw::json::Value& msg = *parsed;
    std::optional<tw::json::Value> method = msg.Find("method");
    std::optional<tw::json::Value> id = msg.Find("id");
    // Messages without a method, such as the client's answers to the requests sent after
    // "initialized", have been logged and need nothing more.
    if (!method) continue;
    const std::string name(method->AsString());
    const tw::json::Value params = msg.Find("params").value_or(tw::json::Value());
    auto doc = [&]() -> std::string {
      std::optional<tw::json::Value> td = params.Find("textDocument");
      if (!td) return "";
      std::optional<tw::json::Value> uri = td->Find("uri");
      return uri ? std::string(uri->AsString()) : "";
    };
    // A missing position or member gives -1, which a test can tell from a real 0.
    auto pos = [&](const char* key) -> int64_t {
      std::optional<tw::json::Value> p = params.Find("position");
      if (!p) return -1;
      std::optional<tw::json::Value> v = p->Find(key);
      return v ? v->AsInt64().value_or(-1) : -1;
    };
    if (name == "initialize" && id) {
      // Only the answer is withheld; the loop goes on reading and logging.
      if (flag("FAKE_LSP_HANG_INIT")) continue;
      std::string caps = "{";
      if (const char* enc = std::getenv("FAKE_LSP_ENCODING")) caps += "\"positionEncoding\":" + quote(enc);
      caps += "}";
      reply(*id, "{\"capabilities\":" + caps + "}");
    } else if (name == "initialized") {
      if (flag("FAKE_LSP_REQUESTS")) {
        // A string id here and numeric ids below make the client answer both forms. The server
        // does not wait for those answers.
        send("{\"jsonrpc\":\"2.0\",\"id\":\"str\",\"method\":\"workspace/configuration\",\"params\":{\"items\":[{}]}}");
        send(
            "{\"jsonrpc\":\"2.0\",\"id\":901,\"method\":\"workspace/configuration\",\"params\":{\"items\":[{},{},{}]}"
            "}");
        send("{\"jsonrpc\":\"2.0\",\"id\":902,\"method\":\"client/registerCapability\",\"params\":{}}");
      }
    } else if (name == "textDocument/didOpen") {
      const tw::json::Value td = params.Find("textDocument").value_or(tw::json::Value());
      publish(std::string(td.Find("uri").value_or(tw::json::Value()).AsString()),
              td.Find("version").value_or(tw::json::Value()).AsInt64().value_or(0),
              td.Find("text").value_or(tw::json::Value()).AsString());
    } else if (name == "textDocument/didChange") {
      const tw::json::Value td = params.Find("textDocument").value_or(tw::json::Value());
      const tw::json::Value changes = params.Find("contentChanges").value_or(tw::json::Value());
      // The first change's text is taken as the whole document, since no text is kept between
      // messages. An empty change list counts as empty text.
      std::string_view text =
          changes.size() > 0 ? changes.At(0).Find("text").value_or(tw::json::Value()).AsString() : std::string_view();
      publish(std::string(td.Find("uri").value_or(tw::json::Value()).AsString()),
              td.Find("version").value_or(tw::json::Value()).AsInt64().value_or(0), text);
    } else if ((name == "textDocument/definition" || name == "textDocument/hover" ||
                name == "textDocument/references") &&
               id) {
      // Checked before the countdown, so hanging queries do not use it up.
      if (flag("FAKE_LSP_HANG_QUERIES")) continue;
      // With FAKE_LSP_MODIFIED=2 the first two queries fail and the third is answered.
      if (modified > 0) {
        --modified;
        send("{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id->Raw()) +
             ",\"error\":{\"code\":-32801,\"message\":\"content modified\"}}");
        continue;
      }
      const int64_t line = pos("line");
      const int64_t character = pos("character");
      if (name == "textDocument/definition") {
        reply(*id, location(doc(), line, character));
      } else if (name == "textDocument/hover") {
        reply(*id, "{\"contents\":{\"kind\":\"plaintext\",\"value\":\"line=" + std::to_string(line) +
                       " character=" + std::to_string(character) + "\"}}");
      } else {
        reply(*id, "[" + location(doc(), line, character) + "," + location(doc(), 0, 0) + "]");
      }
    } else if (name == "shutdown" && id) {
      reply(*id, "null");
    } else if (name == "exit") {
      // Ends the process whether or not "shutdown" came first.
      return 0;
    } else if (id) {
      // Unknown requests get null so that the client is not left waiting; unknown notifications
      // are ignored.
      reply(*id, "null");
    }
  }
  return 0;
}
