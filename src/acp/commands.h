#pragma once

// A session's slash commands: the list the editor completes from
// ("available_commands_update") and the resolution of a prompt that begins
// with a slash into the text of the turn. Both read the controller's
// commands through SessionCommands, the role that the command's factory
// puts over the controller's custom commands, slash skills, MCP prompts
// and extension actions.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/wire.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::acp {

struct CustomCommandView {
  std::string name;
  std::string description;
  std::string arg_hint;
};
struct SlashSkillView {
  std::string slash_name;
  std::string description;
};
struct MCPPromptView {
  std::string name;
  std::string description;
  bool has_args = false;
};
struct ExtensionActionEntry {
  std::string plugin_id;
  std::string action_id;
  std::string label;
  std::string slash;
};

// The skill a prompt invoked: its rendered text and its name.
struct SkillInvocation {
  std::string text;
  std::string name;
};

class SessionCommands {
 public:
  virtual ~SessionCommands() = default;
  virtual std::vector<CustomCommandView> Commands() const = 0;
  virtual std::vector<SlashSkillView> SlashSkills() const = 0;
  virtual std::vector<MCPPromptView> Prompts() const = 0;
  virtual std::vector<ExtensionActionEntry> ExtensionActions() const = 0;
  // The body of the custom command `name` with its placeholders filled.
  virtual std::optional<std::string> CustomCommand(std::string_view name, const std::vector<std::string>& args) = 0;
  virtual std::optional<SkillInvocation> RunSkillWithName(std::string_view name, std::string_view args) = 0;
  // The text of the MCP prompt `name`; none when no server offers it.
  virtual std::optional<Result<std::string>> MCPPrompt(const Context& ctx, std::string_view name,
                                                       std::string_view args) = 0;
  virtual Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view slash,
                                                    const std::map<std::string, std::string>& args) = 0;
};

// The commands of the four sources, sorted by name.
std::vector<AvailableCommand> availableCommandsFor(const SessionCommands& c);

struct ResolvedPrompt {
  std::string text;
  std::string skill;
};
// The text a prompt runs; a prompt that no source resolves runs as typed.
ResolvedPrompt resolveSlashPrompt(const Context& ctx, SessionCommands* c, std::string_view text);
// The output of the extension action the prompt names, when it gives one.
std::optional<std::string> invokeExtensionAction(const Context& ctx, SessionCommands& c, std::string_view text);

}  // namespace tw::acp
