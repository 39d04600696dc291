#pragma once

// The shape of a request's prompt prefix (hashes of the system prompt, the
// tool declarations and the session-context block) and the comparison of
// two shapes that tells the usage event why the provider's prompt cache
// could not reuse the previous prefix. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation_session.h"
#include "provider/provider.h"

namespace tw::event {
struct CacheDiagnostics;
}

namespace tw::agent {

struct PrefixShape {
  std::string system_hash;
  std::string tools_hash;
  std::string prefix_hash;
  int64_t log_rewrite_version = 0;
  int64_t tool_schema_tokens = 0;
  std::string session_context_digest;
  bool operator==(const PrefixShape&) const = default;
};

// SHA-256 of the JSON text, first 8 bytes as 16 lower-case hex digits.
std::string shortHashOfJSON(std::string_view json_text);
// shortHash of a text value (its JSON string encoding).
std::string shortHashOfText(std::string_view text);
// A sorted copy: by name, then description, then the parameters' bytes.
std::vector<provider::ToolSchema> normalizeToolSchemas(const std::vector<provider::ToolSchema>& tools);
// 0 for "", else bytes / 4.
int64_t estimateTokens(std::string_view text);
PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& tools,
                         int64_t rewrite_version);
PrefixShape captureTurnContextShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& tools,
                                    int64_t rewrite_version, const Transcript& visible);
// Reasons "system", "tools", "session_context", then the extra reasons.
event::CacheDiagnostics CompareShape(const provider::Usage* usage, const std::vector<std::string>& extra_reasons,
                                     const PrefixShape& previous, const PrefixShape& current);

}  // namespace tw::agent
