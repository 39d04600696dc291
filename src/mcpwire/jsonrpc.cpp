/*
 * Decodes received JSON-RPC text into classified Message values and builds the texts the client
 * sends. DecodeMessages parses a line once and passes the value, or each member of a batch, to
 * decodeOne. Ids, params and results stay raw JSON throughout; ResponseID and SameID interpret an
 * id only when it has to be matched. The encoders join strings and keep no state, so raw arguments
 * must already be valid JSON, while method names and error messages are quoted here.
 */
#include "mcpwire/jsonrpc.h"

#include <charconv>

#include "base/json.h"
#include "mcpwire/protocol.h"

namespace tw::mcpwire {

Error NewRPCError(int64_t code, std::string message, std::string data) {
  // Copied before message is moved into the payload, because the error needs it twice: as its text
  // and inside RPCError.
  std::string text = message;
  return Error::Typed(RPCError{code, std::move(message), std::move(data)}, std::move(text));
}

namespace {

Result<Message> decodeOne(const json::Value& v) {
  if (!v.IsObject()) return Error::New("jsonrpc: message is not an object");
  wireMessage w;
  TW_TRY(json::UnmarshalValue(v, w));
  Message m;
  m.id = w.id.str();
  m.method = std::move(w.method);
  m.params = w.params.str();
  if (!m.method.empty()) {
    // A method with "id": null counts as a notification, just like one without an id, so no reply
    // is owed.
    m.kind = m.id.empty() || m.id == "null" ? Message::Kind::kNotification : Message::Kind::kRequest;
    return m;
  }
  // A response with only an id is refused, since neither outcome could be reported to the waiting
  // call.
  if (m.id.empty() || (w.result.empty() && !w.error)) {
    return Error::New("jsonrpc: message is neither a request, a notification nor a response");
  }
  m.kind = Message::Kind::kResponse;
  // When a peer sends both "error" and "result", the error wins and the result is dropped.
  if (w.error) {
    // Peers whose numbers are all doubles write "-32000.0" or "1e3".
    int64_t code = 0;
    const std::string_view code_text = w.error->code.str();
    if (!code_text.empty() && code_text != "null") {
      std::optional<int64_t> integral = json::IntegralValue(code_text);
      if (!integral) return Errorf("jsonrpc: error code %s is not an integer", std::string(code_text));
      code = *integral;
    }
    m.error = RPCError{code, std::move(w.error->message), w.error->data.str()};
  } else {
    m.result = w.result.str();
  }
  return m;
}

}  // namespace

std::optional<int64_t> ResponseID(std::string_view raw) {
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok()) return std::nullopt;
  if (v->IsNumber()) return json::IntegralValue(v->NumberText());
  if (!v->IsString()) return std::nullopt;
  // The text of the string once unescaped, compared as text: the decimal
  // text of an id as this client writes it ("01" is not "1").
  const std::string_view text = v->AsString();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Writing the number back and comparing rejects spellings that parse but differ: "01" gives 1,
  // whose text is "1".
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(id) != text) return std::nullopt;
  return id;
}

bool SameID(std::string_view a, std::string_view b) {
  // Two empty ids never match, so messages without an id are not paired.
  if (a == b) return !a.empty();
  std::optional<int64_t> x = ResponseID(a);
  return x && x == ResponseID(b);
}

Result<std::vector<Message>> DecodeMessages(std::string_view line) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(line));
  std::vector<Message> out;
  if (v.IsArray()) {
    // One malformed member fails the whole batch, including members already decoded; an empty
    // array gives an empty list.
    for (size_t i = 0; i < v.size(); ++i) {
      TW_ASSIGN_OR_RETURN(Message m, decodeOne(v.At(i)));
      out.push_back(std::move(m));
    }
    return out;
  }
  TW_ASSIGN_OR_RETURN(Message m, decodeOne(v));
  out.push_back(std::move(m));
  return out;
}

namespace {
// Ends a request or notification begun in `out` with its method and params.
std::string withMethod(std::string out, std::string_view method, std::string_view params) {
  out += "\"method\":";
  json::AppendQuoted(out, method);
  if (!params.empty()) {
    out += ",\"params\":";
    out += params;
  }
  out += '}';
  return out;
}
}  // namespace

std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params) {
  return withMethod("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",", method, params);
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  return withMethod("{\"jsonrpc\":\"2.0\",", method, params);
}

std::string EncodeResult(std::string_view id, std::string_view result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":";
  // A response must carry a result, so an empty one is written as an empty object.
  out += result.empty() ? std::string_view("{}") : result;
  out += '}';
  return out;
}

std::string EncodeError(std::string_view id, int64_t code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendQuoted(out, message);
  out += "}}";
  return out;
}

}  // namespace tw::mcpwire
