// The MCP activation store (mcp-activation.json): a text is read or refused,
// never both; what was read is in normal form (a known scope, trimmed
// names, no blank server, one override per key) and, written back as a
// change writes it, reads again to the same overrides.

#include "base/strings.h"
#include "config/mcp_activation.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

bool SameOverride(const config::MCPActivationOverride& a, const config::MCPActivationOverride& b) {
  return a.scope == b.scope && a.workspace == b.workspace && a.source == b.source && a.owner == b.owner &&
         a.server == b.server && a.enabled == b.enabled && a.identity == b.identity;
}

TW_FUZZ_TARGET(mcp_activation) {
  Result<config::MCPActivationContent> read = config::decodeMCPActivation(in.Text());
  if (!read.ok()) {
    TW_FUZZ_CHECK(!read.error().Message().empty(), "a refusal without a message");
    return;
  }
  const auto& list = read->overrides;
  for (size_t i = 0; i < list.size(); ++i) {
    const config::MCPActivationOverride& o = list[i];
    TW_FUZZ_CHECK(o.scope == "global" || o.scope == "workspace", "scope not normalised: " + o.scope);
    TW_FUZZ_CHECK(o.scope == "workspace" || o.workspace.empty(), "a global override keeps its workspace");
    TW_FUZZ_CHECK(!o.server.empty() && TrimSpace(o.server) == o.server, "server not trimmed or blank");
    for (size_t j = 0; j < i; ++j) {
      const config::MCPActivationOverride& p = list[j];
      TW_FUZZ_CHECK(!(p.scope == o.scope && p.workspace == o.workspace && p.source == o.source && p.owner == o.owner &&
                      p.server == o.server),
                    "two overrides with one key");
    }
  }
  Result<std::string> written = config::encodeMCPActivation(list);
  TW_FUZZ_CHECK(written.ok(), "what was read cannot be written");
  if (!written.ok()) return;
  Result<config::MCPActivationContent> again = config::decodeMCPActivation(*written);
  TW_FUZZ_CHECK(again.ok(), "the written store does not read");
  if (!again.ok()) return;
  TW_FUZZ_CHECK_EQ(again->version, int64_t{1}, "written version");
  TW_FUZZ_CHECK_EQ(again->overrides.size(), list.size(), "override count after a round trip");
  for (size_t i = 0; i < list.size() && i < again->overrides.size(); ++i) {
    TW_FUZZ_CHECK(SameOverride(list[i], again->overrides[i]), "an override changed in a round trip");
  }
}

}  // namespace
}  // namespace tw::fuzz
