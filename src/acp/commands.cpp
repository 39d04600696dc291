#include "acp/commands.h"

#include "base/strings.h"

namespace tw::acp {

std::vector<AvailableCommand> availableCommandsFor(const SessionCommands& c) {
  std::map<std::string, AvailableCommand> byName;
  auto described = [](std::string_view desc, const std::string& name, std::string_view what) {
    std::string d(TrimSpace(desc));
    return d.empty() ? "Run the " + name + std::string(what) : d;
  };
  for (const CustomCommandView& cmd : c.Commands()) {
    std::string name(TrimSpace(cmd.name));
    if (name.empty()) continue;
    AvailableCommand a{name, described(cmd.description, name, " command"), std::nullopt};
    if (std::string hint(TrimSpace(cmd.arg_hint)); !hint.empty()) a.input = AvailableCommandInput{hint};
    byName[name] = std::move(a);
  }
  for (const SlashSkillView& skill : c.SlashSkills()) {
    std::string name(TrimSpace(skill.slash_name));
    if (name.empty() || byName.count(name)) continue;
    byName[name] =
        AvailableCommand{name, described(skill.description, name, " skill"), AvailableCommandInput{"instructions"}};
  }
  for (const MCPPromptView& p : c.Prompts()) {
    std::string name(TrimSpace(p.name));
    if (name.empty()) continue;
    AvailableCommand a{name, described(p.description, name, " MCP prompt"), std::nullopt};
    if (p.has_args) a.input = AvailableCommandInput{"arguments"};
    byName[name] = std::move(a);
  }
  for (const ExtensionActionEntry& act : c.ExtensionActions()) {
    std::string name(TrimSpace(act.slash));
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty() || byName.count(name)) continue;
    byName[name] =
        AvailableCommand{name, described(act.label, name, " extension action"), AvailableCommandInput{"arguments"}};
  }
  std::vector<AvailableCommand> out;
  out.reserve(byName.size());
  for (auto& [name, cmd] : byName) out.push_back(std::move(cmd));
  return out;
}

namespace {

bool actionIDValid(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> invokeExtensionAction(const Context& ctx, SessionCommands& c, std::string_view text) {
  const std::vector<std::string> words = Fields(text);
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  if (first.size() < 2 || first.front() != '/') return std::nullopt;
  const size_t colon = first.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string plugin = first.substr(1, colon - 1);
  const std::string action = first.substr(colon + 1);
  if (TrimSpace(plugin).empty() || !actionIDValid(action)) return std::nullopt;
  bool found = false;
  for (const ExtensionActionEntry& a : c.ExtensionActions()) {
    if (a.plugin_id == plugin && a.action_id == action) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::map<std::string, std::string> args;
  int positional = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    if (eq != std::string::npos && eq > 0) {
      args[w.substr(0, eq)] = w.substr(eq + 1);
    } else {
      args["arg" + std::to_string(++positional)] = w;
    }
  }
  Result<std::string> out = c.InvokeExtensionAction(ctx, first, args);
  if (!out.ok() || TrimSpace(*out).empty()) return std::nullopt;
  return *out;
}

ResolvedPrompt resolveSlashPrompt(const Context& ctx, SessionCommands* c, std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (c == nullptr || trimmed.empty() || trimmed.front() != '/') return {std::string(text), ""};
  const std::vector<std::string> words = Fields(trimmed);
  const std::string name = words[0].substr(1);
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string rest = joinWords(words, 1);
  if (std::optional<std::string> body = c->CustomCommand(name, args)) return {*body, ""};
  if (std::optional<SkillInvocation> skill = c->RunSkillWithName(name, rest)) return {skill->text, skill->name};
  if (std::optional<Result<std::string>> prompt = c->MCPPrompt(ctx, name, rest); prompt && prompt->ok()) {
    return {**prompt, ""};
  }
  if (std::optional<std::string> out = invokeExtensionAction(ctx, *c, trimmed)) return {*out, ""};
  return {std::string(text), ""};
}

}  // namespace tw::acp
