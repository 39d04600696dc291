// Prompt-prefix shapes and their comparison.

#include "agent/prefix_shape.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "event/event.h"
#include "sessioncontext/sessioncontext.h"

namespace tw::agent {

namespace {

std::string jsonString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.Take();
}

}  // namespace

std::string shortHashOfJSON(std::string_view json_text) {
  return HexEncode(Sha256(json_text).substr(0, 8));
}

std::string shortHashOfText(std::string_view text) {
  return shortHashOfJSON(jsonString(text));
}

std::vector<provider::ToolSchema> normalizeToolSchemas(const std::vector<provider::ToolSchema>& tools) {
  std::vector<provider::ToolSchema> out = tools;
  std::stable_sort(out.begin(), out.end(), [](const provider::ToolSchema& a, const provider::ToolSchema& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.description != b.description) return a.description < b.description;
    return a.parameters.str() < b.parameters.str();
  });
  return out;
}

int64_t estimateTokens(std::string_view text) {
  return static_cast<int64_t>(text.size() / 4);
}

PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& tools,
                         int64_t rewrite_version) {
  Result<std::string> tools_json = json::Marshal(normalizeToolSchemas(tools));
  std::string tj = tools_json.ok() ? *tools_json : std::string();
  PrefixShape s;
  s.system_hash = shortHashOfText(system_prompt);
  s.tools_hash = shortHashOfText(tj);
  json::Writer w;
  w.BeginObject().Key("system").String(system_prompt).Key("tools").String(tj).EndObject();
  s.prefix_hash = shortHashOfJSON(w.Take());
  s.log_rewrite_version = rewrite_version;
  s.tool_schema_tokens = static_cast<int64_t>(tj.size() / 4);
  return s;
}

PrefixShape captureTurnContextShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& tools,
                                    int64_t rewrite_version, const Transcript& visible) {
  PrefixShape s = CaptureShape(system_prompt, tools, rewrite_version);
  for (size_t i = visible.size(); i-- > 0;) {
    const provider::Message& m = visible[i];
    if (m.role != provider::kRoleUser || m.origin != provider::kOriginHost) continue;
    auto [snap, ok] = sessioncontext::Parse(m.content);
    if (!ok) continue;
    s.session_context_digest = snap.digest;
    json::Writer w;
    w.BeginObject().Key("session_context").String(snap.digest).Key("stable").String(s.prefix_hash).EndObject();
    s.prefix_hash = shortHashOfJSON(w.Take());
    break;
  }
  return s;
}

event::CacheDiagnostics CompareShape(const provider::Usage* usage, const std::vector<std::string>& extra_reasons,
                                     const PrefixShape& previous, const PrefixShape& current) {
  std::vector<std::string> reasons;
  if (!previous.system_hash.empty() && previous.system_hash != current.system_hash) reasons.emplace_back("system");
  if (!previous.tools_hash.empty() && previous.tools_hash != current.tools_hash) reasons.emplace_back("tools");
  if (previous.session_context_digest != current.session_context_digest) reasons.emplace_back("session_context");
  reasons.insert(reasons.end(), extra_reasons.begin(), extra_reasons.end());
  event::CacheDiagnostics d;
  d.prefix_hash = current.prefix_hash;
  d.system_hash = current.system_hash;
  d.tools_hash = current.tools_hash;
  d.log_rewrite_version = current.log_rewrite_version;
  d.tool_schema_tokens = current.tool_schema_tokens;
  d.prefix_changed = !reasons.empty();
  d.prefix_change_reasons = std::move(reasons);
  if (usage) {
    d.cache_miss_tokens = usage->cache_miss_tokens;
    d.cache_hit_tokens = usage->cache_hit_tokens;
  }
  return d;
}

}  // namespace tw::agent
