// MCP Registry answers: a body decodes to entries or fails with the decode
// error; every entry has a name and a suggested name within the name rule,
// and an installable one converts to a configuration entry.

#include "base/strings.h"
#include "config/config.h"
#include "fuzz.h"
#include "mcpregistry/registry.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(mcp_registry_answer) {
  auto got = mcpregistry::decodeServers(in.Text());
  if (!got.ok()) {
    TW_FUZZ_CHECK(HasPrefix(got.error().Message(), "decode MCP Registry response: "),
                  "another error: " + got.error().Message());
    return;
  }
  for (const mcpregistry::Entry& e : *got) {
    TW_FUZZ_CHECK(!TrimSpace(e.name).empty(), "an entry without a name");
    TW_FUZZ_CHECK(!e.suggested_name.empty() && e.suggested_name.size() <= 64, "a suggested name out of bounds");
    if (e.installable) {
      auto entry = e.PluginEntry("");
      TW_FUZZ_CHECK(entry.ok(), "an installable entry that does not convert");
    } else {
      TW_FUZZ_CHECK(!e.unavailable_reason.empty(), "no reason for a server that cannot be installed");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
