// The Claude files of a plug-in package: a hooks file (".claude/settings.json",
// "hooks/hooks.json") and ".mcp.json". Whatever the text, what is imported
// passes the manifest's own checks: hooks are shell command lines with an
// accepted shell and a relative working folder, servers have valid internal
// names, are marked imported and do not start by themselves.

#include <string>

#include "fuzz.h"
#include "pluginpkg/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(plugin_claude_import) {
  const std::string hooks_text(in.Field());
  const std::string mcp_text(in.TakeRest());
  pluginpkg::Manifest m;
  m.name = "p";
  const std::vector<std::string> hook_reasons = pluginpkg::appendClaudeHooksText(hooks_text, "hooks/hooks.json", m);
  for (const std::string& r : hook_reasons) TW_FUZZ_CHECK(!r.empty(), "an empty reason");
  for (const auto& [event, hooks] : m.hooks) {
    TW_FUZZ_CHECK(!hooks.empty(), "an event without hooks: " + Show(event));
    for (const pluginpkg::Hook& h : hooks) {
      TW_FUZZ_CHECK(h.shell_command, "an imported hook that is not a command line");
      TW_FUZZ_CHECK(h.args_set || pluginpkg::validHookShell(h.shell), "an imported hook with a refused shell");
      TW_FUZZ_CHECK_EQ(h.payload_format, std::string("claude"), "payload format");
      TW_FUZZ_CHECK(h.timeout >= 0, "a negative time-out");
    }
  }
  const std::vector<std::string> mcp_reasons = pluginpkg::appendClaudeMCPText(mcp_text, m);
  for (const std::string& r : mcp_reasons) TW_FUZZ_CHECK(!r.empty(), "an empty reason");
  for (const auto& [name, server] : m.mcp_servers) {
    TW_FUZZ_CHECK(pluginpkg::IsValidName(name), "an internal server name breaks the name rule: " + Show(name));
    TW_FUZZ_CHECK(name.size() <= 64, "an internal server name longer than 64 bytes");
    TW_FUZZ_CHECK(server.imported, "a server not marked imported");
    TW_FUZZ_CHECK(server.auto_start.has_value() && !*server.auto_start, "an imported server starts by itself");
  }
}

}  // namespace
}  // namespace tw::fuzz
