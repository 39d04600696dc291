// The management slash commands the controller answers in place (/mcp,
// /hooks, /model, /provider, /skill(s), /memory, /plugin(s), /reload-cmd):
// one notice each, no model turn, and the list texts behind them.

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "control/controller.h"
#include "control/memory_command.h"
#include "control/slash_commands.h"
#include "hook/runner.h"
#include "plugin/host.h"
#include "pluginpkg/describe/describe.h"

namespace tw::control {

namespace {

// Splits a typed line into words and, when the first word is in this table, answers with a single
// notice and reports the line as handled. The table is the gate: a word missing from it never
// reaches the branch chain in managementNotice, so a new command needs both an entry here and a
// branch there. The list functions build strings and leave posting to managementNotice. Model and
// provider texts load the configuration afresh on each call, while skill, hook and MCP texts read
// what the controller holds at that moment. A failure becomes the text of the notice.
constexpr std::string_view kManagementCommands[] = {"/mcp",    "/hooks",  "/model",   "/skill",    "/skills",
                                                    "/memory", "/plugin", "/plugins", "/provider", "/reload-cmd"};

// Drops the whole run of trailing newlines, so builders can end each row with one and still return
// a text that ends on its last row.
std::string listTextTrimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The chat models of an entry; else its model list; else its one model.
std::vector<std::string> providerModels(const config::ProviderEntry& p) {
  std::vector<std::string> models = p.ChatModelList();
  // The order of the fallbacks matters: providerListText counts by the same three steps, and its
  // number should agree with the list providerSwitchText prints from here.
  if (models.empty()) models = p.models;
  if (models.empty() && !p.model.empty()) models.push_back(p.model);
  return models;
}

}  // namespace

// The match is exact and case-sensitive, so "/mcpx" and "/MCP" are both left for other handling.
bool isManagementCommand(std::string_view word) {
  for (std::string_view c : kManagementCommands) {
    if (word == c) return true;
  }
  return false;
}

bool Controller::managementNotice(std::string_view input) {
  const std::vector<std::string> w = Fields(input);
  // Blank input gives no words, so this test must come before w[0] is read. Returning false posts
  // nothing; from here on the line counts as handled, even when the command fails.
  if (w.empty() || !isManagementCommand(w[0])) return false;
  const size_t n = w.size();
  // The lowered copy lets "/hooks LIST" work, while w[1] keeps the typed spelling for names and
  // error texts.
  const std::string sub = n > 1 ? ToLower(w[1]) : std::string();
  const std::string& cmd = w[0];
  std::string text;
  if (cmd == "/mcp") {
    // This compares w[1] as typed, so "/mcp Connect x" gets the server list, as does "/mcp
    // connect" without a name.
    if (n > 2 && w[1] == "connect") {
      Result<int> tools = ConnectConfiguredMCPServer(w[2]);
      text = tools.ok() ? Sprintf("connected %s \xe2\x80\x94 %d tools", w[2], *tools)
                        : "mcp connect: " + tools.error().Message();
    } else {
      text = mcpListText();
    }
  } else if (cmd == "/hooks") {
    if (n == 1 || sub == "ls" || sub == "list") {
      text = hookListText();
    } else {
      text = "unknown /hooks subcommand " + w[1] + " \xe2\x80\x94 try: /hooks or /hooks list";
    }
  } else if (cmd == "/model") {
    text = modelListText();
  } else if (cmd == "/provider") {
    text = n == 1 ? providerListText() : providerSwitchText(w[1]);
  } else if (cmd == "/skill" || cmd == "/skills") {
    // A name is required to change anything: "/skills enable" has two words and falls through to
    // the list.
    if (n > 2 && (sub == "enable" || sub == "disable")) {
      const bool enable = sub == "enable";
      // An Error tests true when it holds a failure, so the first branch is the failing one.
      if (Error err = SetSkillEnabled(w[2], enable)) {
        text = "skill " + sub + ": " + err.Message();
      } else {
        text = std::string(enable ? "enabled skill " : "disabled skill ") + w[2] +
               " \xe2\x80\x94 restart or refresh the session for the prompt and tools to update";
      }
    } else {
      text = skillListText();
    }
  } else if (cmd == "/memory") {
    // The memory command takes its argument as raw text rather than as words, which keeps the
    // spacing inside a note. "/memory" is 7 bytes long, so "  /memory  a  b " is trimmed, cut and
    // trimmed again to "a  b".
    std::string_view rest = TrimSpace(input);
    if (HasPrefix(rest, "/memory")) rest.remove_prefix(7);
    text = MemoryCommandText(this, TrimSpace(rest));
  } else if (cmd == "/plugin" || cmd == "/plugins") {
    if (n == 1 || sub == "ls" || sub == "list") {
      Result<std::string> list = pluginpkg::InstalledListText(config::TarnwickHomeDir());
      text = list.ok() ? *list : "plugins: " + list.error().Message();
    } else if (sub == "show" || sub == "cat") {
      // Checked before w[2] is read, since "/plugins show" alone has just two words.
      if (n < 3) {
        text = "usage: /plugins show <name>";
      } else {
        Result<std::string> show = pluginpkg::InstalledShowText(config::TarnwickHomeDir(), w[2]);
        text = show.ok() ? *show : "plugins: " + show.error().Message();
      }
    } else {
      text = "unknown /plugins subcommand " + w[1] + " - try: /plugins or /plugins show <name>";
    }
  } else if (cmd == "/reload-cmd") {
    // A reload is refused while a turn runs, and the command list stays as it was until the user
    // retries.
    if (Running()) {
      // An error here does not mean that nothing changed: the files that did load may have been
      // installed, and the notice then carries the error instead of the count.
      text = "wait for the current turn to finish, then retry /reload-cmd";
    } else if (Error err = ReloadCommands(Background())) {
      text = "reload-cmd: " + err.Message();
    } else {
      text = "commands reloaded (" + std::to_string(Commands()->size()) + " available)";
    }
  }
  notice(std::move(text));
  return true;
}

std::string Controller::modelListText() const {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) return "model: " + cfg.error().Message();
  std::string out = "models (active: " + Label() + ")\n";
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    // Entries that are not configured are left out, so the list offers no model of theirs.
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) out += "  " + p.name + "/" + m + "\n";
  }
  out += "switch with the model switcher, or type /model <provider/model>";
  return out;
}

std::string Controller::providerListText() const {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) return "provider: " + cfg.error().Message();
  const std::vector<std::string> label = Fields(Label());
  // The first word of the label is compared with the provider names below. An empty label yields
  // an empty string, which marks no named provider as active.
  const std::string active = label.empty() ? std::string() : label.front();
  std::string out = "providers (/provider <name> to switch)\n";
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    if (!p.Configured()) continue;
    size_t count = p.ChatModelList().size();
    // An entry with no chat models but three in its model list counts 3; with both empty it counts
    // 1 if it names a single model, else 0.
    if (count == 0) count = p.models.size();
    if (count == 0) count = p.model.empty() ? 0 : 1;
    out += Sprintf("  %s \xe2\x80\x94 %d models%s\n", p.name, count, p.name == active ? " (active)" : "");
  }
  out += "switch with /provider <name>";
  return out;
}

// Builds a text and changes nothing: the reply tells the user which /model line to type. The first
// configured entry with this exact name decides the answer.
std::string Controller::providerSwitchText(std::string_view name) const {
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) return "provider: " + cfg.error().Message();
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    // An entry that exists but is not configured is skipped too, so its name ends up reported as
    // unknown.
    if (p.name != name || !p.Configured()) continue;
    const std::vector<std::string> models = providerModels(p);
    if (models.empty()) return Sprintf("provider %s has no configured models", p.name);
    // With a single model the complete /model argument can be spelled out; with several, the
    // closing line leaves <model> for the user to fill in.
    if (models.size() == 1) {
      return Sprintf("provider %s \xe2\x80\x94 model: %s (switch with /model %s/%s)", p.name, models[0], p.name,
                     models[0]);
    }
    std::string out = Sprintf("provider %s \xe2\x80\x94 %d models:\n", p.name, models.size());
    for (const std::string& m : models) out += "  " + p.name + "/" + m + "\n";
    out += "switch with /model " + p.name + "/<model>";
    return out;
  }
  return Sprintf("unknown provider %q", name);
}

std::string Controller::skillListText() const {
  const std::vector<skill::Skill> skills = Skills();
  if (skills.empty()) {
    return "skills: none defined \xe2\x80\x94 invoke a built-in like /init, or author one with install_skill";
  }
  std::string out = Sprintf("skills (%d)\n", skills.size());
  for (const skill::Skill& s : skills) {
    out +=
        "  /" + s.Name + (s.RunAs == "subagent" ? " \xf0\x9f\xa7\xac" : "") + " \xe2\x80\x94 " + s.Description + "\n";
  }
  return listTextTrimmed(std::move(out));
}

std::string Controller::hookListText() const {
  // The local shared_ptr keeps the runner alive while its hooks are read below.
  std::shared_ptr<hook::Runner> runner = HookRunner();
  if (!runner || runner->Hooks().empty()) {
    return "hooks: none active \xe2\x80\x94 configure in .tarnwick/settings.json (project) or <Tarnwick "
           "home>/settings.json (global)";
  }
  const std::vector<hook::ResolvedHook>& hooks = runner->Hooks();
  std::string out = Sprintf("hooks (%d active)\n", hooks.size());
  for (const hook::ResolvedHook& h : hooks) {
    // A hook with an empty match is shown as "*".
    out += Sprintf("  %s [%s] %s \xe2\x80\x94 %s\n", h.event, h.scope, h.match.empty() ? std::string("*") : h.match,
                   h.command);
  }
  return listTextTrimmed(std::move(out));
}

std::string Controller::mcpListText() const {
  const std::vector<std::string> names = mcp_.serverNames();
  const std::vector<plugin::Failure> failures = mcp_.failures();
  // Failures alone are enough to produce a list, so a server that did not start is not hidden
  // behind the "no servers" text.
  if (names.empty() && failures.empty()) {
    return "mcp: no servers connected \xe2\x80\x94 add one in tarnwick.toml ([[plugins]]) or a project .mcp.json";
  }
  std::string out;
  if (!names.empty()) {
    out += "mcp servers\n";
    for (const std::string& n : names) out += "  " + n + "\n";
  }
  if (!failures.empty()) {
    // The blank line separates two sections, so it is added just when the server section was
    // written.
    if (!names.empty()) out += "\n";
    out += "MCP startup failures:\n";
    for (const plugin::Failure& f : failures) out += Sprintf("  %s (%s): %s\n", f.Name, f.Transport, f.Error);
  }
  return listTextTrimmed(std::move(out));
}

}  // namespace tw::control
