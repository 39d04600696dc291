// Agent preset files: Parse either fails or returns a preset whose fields
// keep their rules (a name, a trimmed body, a valid icon, a clean tools list
// without single MCP tools), and ValidateIconImage of any data URL only
// passes or fails. The admission of a parsed preset always admits
// use_capability and never lets an exception out.

#include "agentpreset/preset.h"
#include "base/strings.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(agent_preset) {
  const std::string_view text = in.Text();
  Result<agentpreset::Preset> p = agentpreset::Parse("fuzz", text);
  if (p.ok()) {
    TW_FUZZ_CHECK(!p->name.empty(), "an empty name");
    TW_FUZZ_CHECK(TrimSpace(p->body) == p->body, "an untrimmed body: " + Show(p->body));
    TW_FUZZ_CHECK(!agentpreset::ValidateIconImage(p->icon_image), "an icon image that does not validate");
    if (p->tools) {
      for (const std::string& t : *p->tools) {
        TW_FUZZ_CHECK(!t.empty() && TrimSpace(t) == t, "an untrimmed tools entry: " + Show(t));
        TW_FUZZ_CHECK(!HasPrefix(t, "mcp__") && !HasPrefix(t, "mcp-tool:"), "a single MCP tool: " + Show(t));
      }
      auto admit = p->ToolAdmission([](std::string_view s) { return "mcp__" + std::string(s) + "__"; });
      TW_FUZZ_CHECK(admit && admit("use_capability"), "use_capability refused");
      (void)p->UnmatchedTools({"bash", "read_file"});
    }
    TW_FUZZ_CHECK(!(p->complete && p->body.empty()), "complete without a body");
  }
  // The same bytes as an icon image, and behind the PNG prefix.
  (void)agentpreset::ValidateIconImage(text);
  (void)agentpreset::ValidateIconImage("data:image/png;base64," + std::string(text));
}

}  // namespace
}  // namespace tw::fuzz
