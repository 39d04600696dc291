// The line reader under an MCP session's stdio stream: whatever the sizes
// of the reads, it returns exactly the complete lines of the stream, split
// at "\n" with a "\r" before it dropped, and keeps the unterminated rest;
// under a line limit it returns the lines before the first one over it and
// then reports the overlong line, and within Room never holds more than the
// limit and a terminator after the last line it returned.
// Each line then decodes into JSON-RPC messages or fails, and a decoded
// message is well formed for its kind; a response's id names the request
// whose number equals the id's value, however it is spelled, and an error
// code is the integer its number is.

#include <cmath>
#include <cstring>

#include "base/json.h"
#include "fuzz.h"
#include "mcpwire/conn.h"
#include "mcpwire/jsonrpc.h"

namespace tw::fuzz {
namespace {

// The reference value: a number of at most 15 significant digits below
// 2^53 reads as a double without being rounded onto another such number, so
// the double is an integer exactly when the number is.
std::optional<int64_t> exactInteger(const json::Value& v) {
  const std::string_view lit = v.NumberText();
  std::string digits;
  for (char c : lit.substr(0, lit.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  const size_t last = digits.find_last_not_of('0');
  if (first != std::string::npos && last - first + 1 > 15) return std::nullopt;
  Result<double> d = v.AsDouble();
  if (!d.ok() || std::fabs(*d) >= 9007199254740992.0 || *d != std::floor(*d)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

void checkID(std::string_view raw) {
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok()) return;
  const std::optional<int64_t> id = mcpwire::ResponseID(raw);
  if (v->IsNumber()) {
    if (std::optional<int64_t> want = exactInteger(*v)) {
      TW_FUZZ_CHECK(id == want, "the id " + Show(raw) + " does not name request " + std::to_string(*want));
    }
    if (id && std::llabs(*id) < (int64_t{1} << 53)) {
      TW_FUZZ_CHECK(exactInteger(*v) == id, "the id " + Show(raw) + " named a request it does not equal");
    }
  } else if (v->IsString() && id) {
    TW_FUZZ_CHECK_EQ(std::to_string(*id), std::string(v->AsString()), "a string id read as another number");
  }
  if (id) TW_FUZZ_CHECK(mcpwire::SameID(raw, std::to_string(*id)), "an id unlike its own value");
}

// The error code of a decoded error response is the value of the number
// the line wrote.
void checkCodes(std::string_view line) {
  Result<json::Value> v = json::Value::Parse(line);
  if (!v.ok()) return;
  std::vector<json::Value> items = v->IsArray() ? v->Elements() : std::vector<json::Value>{*v};
  Result<std::vector<mcpwire::Message>> messages = mcpwire::DecodeMessages(line);
  for (const json::Value& item : items) {
    std::optional<json::Value> error = item.IsObject() ? item.Find("error") : std::nullopt;
    std::optional<json::Value> code = error && error->IsObject() ? error->Find("code") : std::nullopt;
    if (!code || !code->IsNumber()) continue;
    const std::optional<int64_t> want = exactInteger(*code);
    if (!want || !messages.ok()) continue;
    bool found = false;
    for (const mcpwire::Message& m : *messages) found = found || (m.error && m.error->code == *want);
    TW_FUZZ_CHECK(found || item.Find("method"), "the error code " + Show(code->Raw()) + " was not read");
  }
}

TW_FUZZ_TARGET(mcp_lines) {
  const std::string_view body = in.Text();
  Rng rng(body);
  const size_t limit = rng.Next() & 1 ? SIZE_MAX : rng.Below(64);

  std::vector<std::string> want;
  size_t rest = 0;
  bool overlong = false;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) {
      rest = body.size() - at;
      const size_t known = rest > 0 && body.back() == '\r' ? rest - 1 : rest;
      overlong = known > limit;
      break;
    }
    std::string_view line = body.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > limit) {
      overlong = true;
      break;
    }
    want.emplace_back(line);
    at = nl + 1;
  }

  mcpwire::LineReader reader(limit);
  std::vector<std::string> got;
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(body.size() - at, 1 + rng.Below(rng.Next() & 1 ? 8 : 4096));
    if (rng.Next() & 1) {
      reader.Feed(body.substr(at, n));
    } else {
      const size_t room = n + rng.Below(64);
      std::memcpy(reader.Space(room), body.data() + at, n);
      reader.Commit(n);
    }
    at += n;
    while (std::optional<std::string_view> line = reader.Next()) got.emplace_back(*line);
  }
  TW_FUZZ_CHECK_EQ(got.size(), want.size(), "number of lines");
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) TW_FUZZ_CHECK_EQ(got[i], want[i], "line text");
  TW_FUZZ_CHECK_EQ(reader.Overlong(), overlong, "overlong line");
  if (!overlong) TW_FUZZ_CHECK_EQ(reader.Pending(), rest, "bytes after the last line");
  if (!overlong && limit != SIZE_MAX) TW_FUZZ_CHECK(reader.Room() >= 1, "no room before the line is settled");

  for (const std::string& line : got) {
    checkCodes(line);
    Result<std::vector<mcpwire::Message>> messages = mcpwire::DecodeMessages(line);
    if (!messages.ok()) continue;
    TW_FUZZ_CHECK(!messages->empty() || (!line.empty() && line.find('[') != std::string::npos), "no message");
    for (const mcpwire::Message& m : *messages) {
      switch (m.kind) {
        case mcpwire::Message::Kind::kRequest:
          TW_FUZZ_CHECK(!m.method.empty() && !m.id.empty(), "request without method or id");
          break;
        case mcpwire::Message::Kind::kNotification:
          TW_FUZZ_CHECK(!m.method.empty(), "notification without method");
          break;
        case mcpwire::Message::Kind::kResponse:
          TW_FUZZ_CHECK(m.method.empty() && !m.id.empty(), "response without id");
          TW_FUZZ_CHECK(m.error.has_value() != !m.result.empty(), "response with both or neither outcome");
          checkID(m.id);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
