/*
 * Checks, collects and shrinks the app records of MCP calls. A collector context and its caller
 * share one record, which a call fills by assignment. Sanitized then rebuilds the raw result as
 * key-sorted JSON without heavy content items, and drops whole members in a fixed order until the
 * encoded record fits. Failures in that path give an empty member or no record instead of an
 * error; only the validation of a raw result reports one.
 */
#include "tool/mcp_app.h"

#include <algorithm>

#include "base/strings.h"

namespace tw::tool {
namespace {

const ContextKey<std::shared_ptr<MCPAppResult>> kMCPAppKey{"tool.mcp_app_collector"};

// Whether any object at or below v has "data" or "blob" holding a text over
// the inline limit.
bool oversizedInline(const json::Value& v) {
  // Only strings are measured, so a "data" member that holds an object is searched like any other.
  // A text of exactly 4,096 bytes passes and one of 4,097 does not.
  if (v.IsObject()) {
    for (const auto& [key, member] : v.Members()) {
      if ((key == "data" || key == "blob") && member.IsString() &&
          member.AsString().size() > kMaxMCPAppInlineDataBytes) {
        return true;
      }
      if (oversizedInline(member)) return true;
    }
  } else if (v.IsArray()) {
    for (const json::Value& e : v.Elements()) {
      if (oversizedInline(e)) return true;
    }
  }
  return false;
}

// Any one ground is enough: a small image stays, while an item of type "audio" goes even with one
// byte of data. Type and MIME type are read on the item itself only, but inline data is searched
// at any depth.
bool droppable(const json::Value& item) {
  if (oversizedInline(item)) return true;
  if (auto type = item.Find("type"); type && type->IsString()) {
    if (type->AsString() == "audio" || type->AsString() == "video") return true;
  }
  if (auto mime = item.Find("mimeType"); mime && mime->IsString()) {
    if (HasPrefix(mime->AsString(), "audio/") || HasPrefix(mime->AsString(), "video/")) return true;
  }
  return false;
}

// Writes v with object keys in ascending order (the last of repeated keys
// wins) and numbers exactly as written, so that large ids keep every digit.
void writeSorted(json::Writer& w, const json::Value& v) {
  if (v.IsObject()) {
    std::vector<std::pair<std::string_view, json::Value>> members;
    for (auto& m : v.Members()) {
      // One entry is kept per key and later values overwrite it, so {"a":1,"a":2} is written as
      // {"a":2}.
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& e) { return e.first == m.first; });
      if (it != members.end()) {
        it->second = m.second;
      } else {
        members.push_back(m);
      }
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [key, member] : members) {
      w.Key(key);
      writeSorted(w, member);
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.BeginArray();
    for (const json::Value& e : v.Elements()) writeSorted(w, e);
    w.EndArray();
  } else if (v.IsNumber()) {
    w.Raw(v.NumberText());
  } else if (v.IsString()) {
    w.String(v.AsString());
  } else if (v.IsBool()) {
    w.Bool(v.AsBool());
  } else {
    w.Null();
  }
}

// An empty return means there is nothing to store, and OmitEmpty then leaves the member out of the
// JSON. Only the top-level "content" array is filtered; the other members are rewritten in key
// order but keep all their data.
std::string sanitizeRawResult(const json::RawMessage& raw) {
  if (raw.empty()) return "";
  auto parsed = json::Value::Parse(raw.str());
  if (!parsed.ok() || !parsed->IsObject()) return "";
  const json::Value& obj = *parsed;
  json::Writer w;
  std::vector<std::pair<std::string_view, json::Value>> members;
  for (auto& m : obj.Members()) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& e) { return e.first == m.first; });
    if (it != members.end()) {
      it->second = m.second;
    } else {
      members.push_back(m);
    }
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [key, member] : members) {
    w.Key(key);
    if (key == "content" && member.IsArray()) {
      w.BeginArray();
      for (const json::Value& item : member.Elements()) {
        // Items that are not objects, such as a bare number, have no type or media to judge and
        // are kept.
        if (item.IsObject() && droppable(item)) continue;
        writeSorted(w, item);
      }
      w.EndArray();
    } else {
      writeSorted(w, member);
    }
  }
  w.EndObject();
  std::string out = w.Take();
  if (w.error()) return "";
  return out;
}

}  // namespace

size_t MCPAppPersistedSize(const MCPAppResult* record) {
  if (record == nullptr) return 0;
  auto encoded = json::Marshal(*record);
  // One byte over the budget, so a record that cannot be encoded fails every size check without a
  // separate error path.
  if (!encoded.ok()) return kMaxMCPAppResultBytes + 1;
  return encoded->size();
}

std::optional<MCPAppResult> MCPAppResult::Sanitized() const {
  // Trimming serves the test only; the names are stored with their spaces.
  if (TrimSpace(server).empty() || TrimSpace(tool).empty()) return std::nullopt;
  MCPAppResult out;
  out.server = server;
  out.tool = tool;
  out.generation = generation;
  out.resource_uri = resource_uri;
  out.csp = csp;
  out.raw_result = json::RawMessage(sanitizeRawResult(raw_result));
  json::RawMessage kept_structured;
  // Any valid JSON value is kept here, not just an object. Invalid text has to go before the size
  // is computed, because the sum below counts this member without encoding it.
  if (!structured.empty() && json::Value::Parse(structured.str()).ok()) kept_structured = structured;
  out.structured = kept_structured;
  // The raw members are valid JSON by now and the compact encoding copies
  // them byte for byte, so the persisted size is that of the record without
  // them plus each present member's key and text: no need to encode (and
  // re-check) half a megabyte up to five times.
  auto fits = [&] {
    // The leading comma is right because server, tool and generation are always written first.
    // With a head of 100 bytes and a raw result of {} the sum is 100 + 13 + 2 = 115.
    MCPAppResult head = out;
    head.raw_result = json::RawMessage();
    head.structured = json::RawMessage();
    size_t n = MCPAppPersistedSize(&head);
    if (!out.raw_result.empty()) n += std::string_view(",\"rawResult\":").size() + out.raw_result.str().size();
    if (!out.structured.empty()) n += std::string_view(",\"structured\":").size() + out.structured.str().size();
    return n <= kMaxMCPAppResultBytes;
  };
  // Order of sacrifice: the structured content, then the raw result with the structured content
  // put back, then both, then the directives as well. The raw result is thus preferred when either
  // would fit alone. The resource address is never dropped, so one that is too long ends in no
  // record.
  if (fits()) return out;
  out.structured = json::RawMessage();
  if (fits()) return out;
  out.raw_result = json::RawMessage();
  out.structured = kept_structured;
  if (fits()) return out;
  out.structured = json::RawMessage();
  if (fits()) return out;
  out.csp.clear();
  if (fits()) return out;
  return std::nullopt;
}

Result<std::string> ValidateMCPAppCallResult(std::string_view raw) {
  // The size is tested before parsing, so an oversized text costs no parse.
  if (raw.empty() || raw.size() > kMaxMCPAppResultBytes) {
    return Errorf("MCP App tool result is empty or exceeds %d bytes", static_cast<int64_t>(kMaxMCPAppResultBytes));
  }
  auto parsed = json::Value::Parse(raw);
  if (!parsed.ok() || !parsed->IsObject()) return Error::New("MCP App tool result is not a JSON object");
  auto content = parsed->Find("content");
  if (!content || !content->IsArray()) return Error::New("MCP App tool result has invalid content");
  return std::string(raw);
}

std::pair<Context, std::shared_ptr<MCPAppResult>> WithMCPAppCollector(const Context& ctx) {
  auto record = std::make_shared<MCPAppResult>();
  // The context and the caller hold the same record, so what a call collects is visible through
  // the returned pointer.
  return {WithValue(ctx, kMCPAppKey, record), record};
}

// The whole record is replaced, not merged: a second result in the same call overwrites the first.
void CollectMCPAppResult(const Context& ctx, const MCPAppResult* result) {
  if (result == nullptr) return;
  const auto* slot = ctx.Value(kMCPAppKey);
  if (slot == nullptr || !*slot) return;
  **slot = *result;
}

TW_JSON_DEFINE(MCPAppResult);

}  // namespace tw::tool
