/*
 * Turns an AnthRequest into the JSON body of a messages call. EncodeRequest and
 * EncodeRequestPieces both run the same WriteJson overloads, which descend from the request
 * through messages, blocks and tools, all appending to one json::Writer. The two differ only in
 * whether long strings are copied into the text or left in the request. Failures gather in the
 * writer, so the overloads return nothing and the error is checked once at the end.
 */
#include "provider/anthropic/wire.h"

#include "base/json_pieces.h"
#include "provider/send.h"

namespace tw::provider::anthropic {
namespace {

// Every string of a request is written by reference: it lives in the
// request, which outlives the pieces of its text.
void OptString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key).StringRef(value);
}

// Both encoders share these options apart from refer_from, which keeps their texts identical byte
// for byte. A change to escaping or the newline belongs here, not in one encoder.
json::WriteOptions RequestWriteOptions(size_t refer_from) {
  json::WriteOptions options;
  options.escape_html = true;
  options.trailing_newline = true;
  options.refer_strings_from = refer_from;
  return options;
}

// Raw JSON as the rest of the body: compact, strings escaped by the writer's
// options, members and numbers as they stand. Text that is not JSON goes to
// Raw, which fails the encoding with it.
void WriteRaw(json::Writer& w, std::string_view text) {
  Result<json::Value> v = json::Value::Parse(text);
  if (!v.ok()) {
    w.Raw(text);
    return;
  }
  w.Write(*v);
}

}  // namespace

void WriteJson(json::Writer& w, const CacheControl& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ImageSource& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  OptString(w, "media_type", v.media_type);
  OptString(w, "data", v.data);
  OptString(w, "url", v.url);
  OptString(w, "file_id", v.file_id);
  w.EndObject();
}

// The order of the statements is the order of the keys, so "data" precedes "type". Nested content
// blocks go through this same overload.
void WriteJson(json::Writer& w, const ContentBlock& v) {
  w.BeginObject();
  OptString(w, "data", v.data);
  w.Key("type").String(v.type);
  OptString(w, "text", v.text);
  OptString(w, "thinking", v.thinking);
  OptString(w, "signature", v.signature);
  OptString(w, "id", v.id);
  OptString(w, "name", v.name);
  if (!v.input.empty()) {
    w.Key("input");
    WriteRaw(w, v.input.str());
  }
  OptString(w, "tool_use_id", v.tool_use_id);
  // Tested for presence, not emptiness, so an empty tool result is still written as "". If more
  // than one form is set, the text wins over the blocks and the blocks over the raw JSON.
  if (v.content_text.has_value()) {
    w.Key("content").StringRef(*v.content_text);
  } else if (!v.content_blocks.empty()) {
    w.Key("content").BeginArray();
    for (const ContentBlock& b : v.content_blocks) WriteJson(w, b);
    w.EndArray();
  } else if (!v.content_raw.empty()) {
    w.Key("content");
    WriteRaw(w, v.content_raw.str());
  }
  if (v.source.has_value()) {
    w.Key("source");
    WriteJson(w, *v.source);
  }
  if (v.cache_control.has_value()) {
    w.Key("cache_control");
    WriteJson(w, *v.cache_control);
  }
  // OptString has skipped the empty text above, so the key is not written twice. With signature
  // "S" the block reads {"type":"thinking","signature":"S","thinking":""}.
  if (v.type == "thinking" && v.thinking.empty()) w.Key("thinking").String("");
  w.EndObject();
}

void WriteJson(json::Writer& w, const TextBlock& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  // Written even when empty, unlike the text of a ContentBlock.
  w.Key("text").StringRef(v.text);
  if (v.cache_control.has_value()) {
    w.Key("cache_control");
    WriteJson(w, *v.cache_control);
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const AnthMessage& v) {
  w.BeginObject();
  w.Key("role").String(v.role);
  w.Key("content");
  // A message without blocks gets null, not an empty array.
  if (v.content.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ContentBlock& b : v.content) WriteJson(w, b);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const AnthTool& v) {
  w.BeginObject();
  OptString(w, "type", v.type);
  OptString(w, "name", v.name);
  OptString(w, "description", v.description);
  if (!v.input_schema.empty()) {
    w.Key("input_schema");
    WriteRaw(w, v.input_schema.str());
  }
  // A false flag is left out, so "strict" and "defer_loading" appear only as true.
  if (v.strict) w.Key("strict").Bool(true);
  if (v.defer_loading) w.Key("defer_loading").Bool(true);
  if (v.cache_control.has_value()) {
    w.Key("cache_control");
    WriteJson(w, *v.cache_control);
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const ThinkingConfig& v) {
  w.BeginObject();
  w.Key("type").String(v.type);
  OptString(w, "display", v.display);
  w.EndObject();
}

void WriteJson(json::Writer& w, const OutputConfig& v) {
  w.BeginObject();
  // With no effort the object is still written, as {}.
  OptString(w, "effort", v.effort);
  w.EndObject();
}

void WriteJson(json::Writer& w, const AnthRequest& v) {
  w.BeginObject();
  w.Key("model").String(v.model);
  w.Key("max_tokens").Int(v.max_tokens);
  if (!v.system.empty()) {
    w.Key("system").BeginArray();
    for (const TextBlock& b : v.system) WriteJson(w, b);
    w.EndArray();
  }
  w.Key("messages");
  if (v.messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AnthMessage& m : v.messages) WriteJson(w, m);
    w.EndArray();
  }
  if (!v.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const AnthTool& t : v.tools) WriteJson(w, t);
    w.EndArray();
  }
  // Presence decides, so a temperature of 0 is sent.
  if (v.temperature.has_value()) w.Key("temperature").Double(*v.temperature);
  if (v.thinking.has_value()) {
    w.Key("thinking");
    WriteJson(w, *v.thinking);
  }
  if (v.output_config.has_value()) {
    w.Key("output_config");
    WriteJson(w, *v.output_config);
  }
  // Written even when false, unlike the tool flags.
  w.Key("stream").Bool(v.stream);
  w.EndObject();
}

Result<std::string> EncodeRequest(const AnthRequest& request) {
  json::Writer w(RequestWriteOptions(0));
  WriteJson(w, request);
  // The text is taken before the error is checked, and a failed encoding returns the error in
  // place of the partial text.
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

Result<json::PiecedText> EncodeRequestPieces(const AnthRequest& request) {
  // Strings written with StringRef that reach this size stay in the request, and shorter ones are
  // copied into the skeleton.
  json::Writer w(RequestWriteOptions(kReferTextsFrom));
  WriteJson(w, request);
  json::PiecedText out = w.TakePieces();
  if (w.error()) return w.error();
  return out;
}

}  // namespace tw::provider::anthropic
