// The MCP tool schema cache file (<cache>/mcp/<slug>.host-<hash>.json): a
// text is read or refused, never both; every tool read back has a valid
// input schema, and what was read, written as a save writes it, reads again
// to the same document.

#include "fuzz.h"
#include "plugin/client.h"
#include "plugin/schema_cache.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(mcp_schema_cache) {
  std::optional<plugin::CachedSchema> read = plugin::decodeCachedSchema(in.Text());
  if (!read) return;
  for (const plugin::CachedTool& t : read->Tools) {
    TW_FUZZ_CHECK(plugin::normalizeAndValidateToolSchema(t.Schema.empty() ? "" : t.Schema.str()).ok(),
                  "a kept tool has an invalid schema");
  }
  Result<std::string> written = plugin::encodeCachedSchema(*read);
  TW_FUZZ_CHECK(written.ok(), "what was read cannot be written");
  if (!written.ok()) return;
  std::optional<plugin::CachedSchema> again = plugin::decodeCachedSchema(*written);
  TW_FUZZ_CHECK(again.has_value(), "the written file does not read");
  if (!again) return;
  TW_FUZZ_CHECK_EQ(again->Version, read->Version, "version after a round trip");
  TW_FUZZ_CHECK_EQ(again->CacheKey, read->CacheKey, "key after a round trip");
  TW_FUZZ_CHECK_EQ(again->Tools.size(), read->Tools.size(), "tool count after a round trip");
  for (size_t i = 0; i < read->Tools.size() && i < again->Tools.size(); ++i) {
    TW_FUZZ_CHECK_EQ(again->Tools[i].Name, read->Tools[i].Name, "a tool name changed in a round trip");
    TW_FUZZ_CHECK_EQ(again->Tools[i].ReadOnly, read->Tools[i].ReadOnly, "a read-only flag changed");
  }
}

}  // namespace
}  // namespace tw::fuzz
