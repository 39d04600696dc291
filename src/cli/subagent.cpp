/*
 * Manages subagent profiles from the command line and runs one of them on a task. subagentCommand
 * picks the operation by its first word; the operation parses its flags, enters --dir and only
 * then opens the store or builds a controller, because the project root and relative prompt paths
 * follow the process's working directory. Profiles kept as files are rewritten as a whole through
 * renderCLIProfile, while built-in ones change through overrides in the user configuration. Runs
 * get their controller from the replaceable buildSubagentController.
 */
#include "cli/subagent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "boot/boot.h"
#include "boot/subagent_store.h"
#include "cli/flags.h"
#include "cli/headless_input.h"
#include "cli/signal_canceller.h"
#include "command/command.h"
#include "config/config.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/plugin_packages.h"
#include "config/provider_settings.h"
#include "control/controller.h"
#include "event/sink.h"
#include "skill/inspect.h"
#include "skill/mutate.h"
#include "skill/profile.h"
#include "skill/store.h"
#include "termtext/visible_line.h"
#include "textenc/textenc.h"

namespace tw::cli {

namespace {

std::string subagentVis(std::string_view text) {
  return termtext::VisibleLine(text);
}

void subagentSay(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// "<prefix> <error>" on standard error, then the code.
int subagentFail(std::string_view prefix, std::string_view text, int code) {
  std::fprintf(stderr, "%s %s\n", std::string(prefix).c_str(), subagentVis(text).c_str());
  return code;
}

// Returns nothing when standard input is a terminal, so a command without a prompt fails at once
// instead of waiting for typed text. Otherwise it reads to the end; a read cut short by a signal
// is repeated, and on another error the text read so far is kept.
std::string readStdinWhole() {
  if (::isatty(STDIN_FILENO)) return "";
  std::string s;
  char buf[8192];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return std::string(TrimSpace(s));
}

std::string subagentWorkDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Keeps a flag that was not given apart from one given as empty. On edit the first leaves the
// stored field alone, while --model "" clears it.
optionalString subagentFlag(const FlagSet& fs, std::string_view name) {
  return fs.Changed(name) ? optionalString{fs.GetString(name), true} : optionalString{};
}

struct subagentProfileFlags {
  optionalString description, prompt, prompt_file, model, effort, tools, color;
  std::string dir;
};

void addProfileFlags(FlagSet& fs) {
  fs.String("dir", "", "", "project root");
  fs.String("description", "", "", "one-line profile description");
  fs.String("prompt", "", "", "subagent system prompt");
  fs.String("prompt-file", "", "", "read system prompt from a file (- for stdin)");
  fs.String("model", "", "", "per-profile model reference (empty clears on edit)");
  fs.String("effort", "", "", "per-profile reasoning effort (empty clears on edit)");
  fs.String("tools", "", "", "comma-separated allowed tools (empty means all tools)");
  fs.String("color", "", "", "profile color tag (empty clears on edit)");
}

subagentProfileFlags profileFlags(const FlagSet& fs) {
  subagentProfileFlags f;
  f.description = subagentFlag(fs, "description");
  f.prompt = subagentFlag(fs, "prompt");
  f.prompt_file = subagentFlag(fs, "prompt-file");
  f.model = subagentFlag(fs, "model");
  f.effort = subagentFlag(fs, "effort");
  f.tools = subagentFlag(fs, "tools");
  f.color = subagentFlag(fs, "color");
  f.dir = fs.GetString("dir");
  return f;
}

// The text, whether a prompt was given, or the error.
Result<std::pair<std::string, bool>> resolveSubagentPrompt(const optionalString& prompt,
                                                           const optionalString& prompt_file) {
  if (prompt.set && prompt_file.set) return Error::New("use only one of --prompt and --prompt-file");
  if (prompt.set) return std::pair<std::string, bool>{prompt.value, true};
  if (!prompt_file.set) return std::pair<std::string, bool>{"", false};
  // The flag is true even if standard input held nothing, so create does not try to read it a
  // second time.
  if (prompt_file.value == "-") return std::pair<std::string, bool>{readStdinWhole(), true};
  std::string path = prompt_file.value;
  // Both callers have entered --dir by now, so with --dir /work the value p.md means /work/p.md,
  // not a file next to where the command was started.
  if (!IsAbs(path)) {
    const std::string cwd = subagentWorkDir();
    if (cwd.empty()) return Error::New("resolve prompt file: working directory unknown");
    path = JoinPath(cwd, path);
  }
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
  return std::pair<std::string, bool>{std::move(text), true};
}

// The first word after the operation when it is exactly a help request.
bool reportNamedSubagentHelp(const std::vector<std::string>& words) {
  // Callers ask this before namedSubagentArgs, which would take "-h" for a missing name, print to
  // standard error and lead to code 2.
  if (!words.empty() && (words[0] == "-h" || words[0] == "--help")) {
    subagentSay(stdout, subagentUsage());
    return true;
  }
  return false;
}

// The profile name and the words after it, or none (usage printed).
bool namedSubagentArgs(const std::vector<std::string>& words, std::string& name, std::vector<std::string>& rest) {
  // The name has to come before the flags: "edit --model m helper" is refused, as a word with a
  // leading dash cannot be a name.
  if (words.empty() || words[0].starts_with("-") || TrimSpace(words[0]).empty()) {
    subagentSay(stderr, subagentUsage());
    return false;
  }
  name = std::string(TrimSpace(words[0]));
  rest.assign(words.begin() + 1, words.end());
  return true;
}

// Enters the directory; false (error printed) when it cannot.
bool subagentChdir(const std::string& dir) {
  if (dir.empty()) return true;
  if (::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "error: %s\n", subagentVis(ErrnoError("chdir", dir, errno).Message()).c_str());
    return false;
  }
  return true;
}

// Call this after subagentChdir, since the working directory becomes the project root. A
// configuration that does not load is no error here: the store is then built without the paths it
// would have added.
std::shared_ptr<skill::Store> newCLISubagentStore() {
  skill::Options o;
  o.ProjectRoot = subagentWorkDir();
  o.MaxDepth = 3;
  Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(o.ProjectRoot);
  if (cfg.ok() && *cfg) skill::ApplyConfigPaths(o, **cfg);
  return skill::Store::New(std::move(o));
}

// Serves the model table and the effort table alike. The first key with a value that is not blank
// wins, so a blank entry does not hide a later one.
std::string subagentOverride(const config::StringMap& table, std::string_view name) {
  for (const std::string& key : boot::SubagentModelKeys(name)) {
    auto it = table.find(key);
    if (it != table.end() && !TrimSpace(it->second).empty()) return std::string(TrimSpace(it->second));
  }
  return "";
}

int subagentListCommand(const std::vector<std::string>& words) {
  FlagSet fs("subagent list");
  fs.StopAtFirstNonFlag();
  fs.String("dir", "", "", "project root");
  auto [code, ok] = parseCommandFlags(fs, words, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) {
    subagentSay(stderr, subagentUsage());
    return 2;
  }
  if (!subagentChdir(fs.GetString("dir"))) return 2;
  std::shared_ptr<skill::Store> store = newCLISubagentStore();
  std::vector<skill::Skill> profiles;
  for (skill::Skill& s : store->SlashList()) {
    if (s.RunAs == skill::kRunAsSubagent) profiles.push_back(std::move(s));
  }
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const skill::Skill& a, const skill::Skill& b) { return a.Name < b.Name; });
  // Left empty when the configuration does not load; the list then shows each profile's own model
  // and effort.
  config::StringMap models, efforts;
  if (Result<std::unique_ptr<config::Config>> cfg = config::LoadForRootWithoutCredentialsReadOnly(subagentWorkDir());
      cfg.ok() && *cfg) {
    models = (*cfg)->agent.subagent_models;
    efforts = (*cfg)->agent.subagent_efforts;
  }
  if (profiles.empty()) {
    subagentSay(stdout, "no subagent profiles found\n");
    return 0;
  }
  for (const skill::Skill& p : profiles) {
    std::vector<std::string> tags = {p.Scope};
    if (p.Invocation == "manual") tags.push_back("manual");
    if (p.ReadOnly) tags.push_back("read-only");
    // An override from the configuration goes before the profile's own value, so a profile with
    // model a and an override b is listed with "model=b".
    std::string model = subagentOverride(models, p.Name);
    if (model.empty()) model = p.Model;
    std::string effort = subagentOverride(efforts, p.Name);
    if (effort.empty()) effort = p.Effort;
    if (!model.empty()) tags.push_back("model=" + model);
    if (!effort.empty()) tags.push_back("effort=" + effort);
    const std::string tag_text = "[" + Join(tags, ", ") + "]";
    std::fprintf(stdout, "%-40s %-28s %s\n", subagentVis(p.SlashName()).c_str(), subagentVis(tag_text).c_str(),
                 subagentVis(p.Description).c_str());
  }
  return 0;
}

// An empty scope means project where there is a workspace and global elsewhere, while an explicit
// "project" without one is an error rather than a silent change to global. Case and outer spaces
// do not matter, so " Global " gives "global".
Result<std::string> profileCreateScope(std::string_view scope_text, bool has_project) {
  const std::string scope = ToLowerASCII(TrimSpace(scope_text));
  if (scope.empty()) return std::string(has_project ? "project" : "global");
  if (scope == "global") return std::string("global");
  if (scope == "project") {
    if (!has_project) return Error::New("project scope requires a workspace");
    return std::string("project");
  }
  return Errorf("unsupported scope %q; use project or global", std::string(scope_text));
}

// Collects the names a new profile must not take: for each skill both the plain and the slash
// form, and the custom commands found for the working directory. The verdict itself is left to
// ValidateSubagentProfileName.
Error refuseSubagentNameCollision(skill::Store& store, std::string_view name) {
  std::vector<std::string> taken;
  for (const skill::Skill& s : store.List()) {
    taken.push_back(s.Name);
    taken.push_back(s.SlashName());
  }
  const command::LoadResult commands = command::LoadRoots(config::CommandRootsForRoot(subagentWorkDir()));
  for (const command::Command& c : commands.commands) taken.push_back(c.Name);
  return skill::ValidateSubagentProfileName(name, taken);
}

// All checks come before CreateWithContent, so a refused call writes no profile. Those on flags
// and description run first, ahead of reading standard input or opening the store.
int subagentCreateCommand(const std::vector<std::string>& words) {
  if (reportNamedSubagentHelp(words)) return 0;
  std::string name;
  std::vector<std::string> rest;
  if (!namedSubagentArgs(words, name, rest)) return 2;
  FlagSet fs("subagent create");
  fs.StopAtFirstNonFlag();
  addProfileFlags(fs);
  fs.String("scope", "", "", "project or global (default: project)");
  auto [code, ok] = parseCommandFlags(fs, rest, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) return 2;
  const subagentProfileFlags f = profileFlags(fs);
  if (!subagentChdir(f.dir)) return 2;
  if (TrimSpace(f.description.value).empty()) {
    return subagentFail("subagent create:", "--description is required", 2);
  }
  Result<std::pair<std::string, bool>> prompt = resolveSubagentPrompt(f.prompt, f.prompt_file);
  if (!prompt.ok()) return subagentFail("subagent create:", prompt.error().Message(), 2);
  std::string body = prompt->first;
  // With neither prompt flag the body comes from a pipe, as in "cat p.md | tarnwick subagent
  // create x --description d". At a terminal this gives an empty text, which the next check
  // refuses.
  if (!prompt->second) body = readStdinWhole();
  if (TrimSpace(body).empty()) return subagentFail("subagent create:", "--prompt or --prompt-file is required", 2);
  std::shared_ptr<skill::Store> store = newCLISubagentStore();
  Result<std::string> scope = profileCreateScope(fs.GetString("scope"), store->HasProjectScope());
  if (!scope.ok()) return subagentFail("subagent create:", scope.error().Message(), 2);
  if (Error err = refuseSubagentNameCollision(*store, name)) return subagentFail("subagent create:", err.Message(), 1);
  const std::string content = renderCLIProfile(name, f.description.value, body, f.model.value, f.effort.value,
                                               parseToolList(f.tools.value), false, f.color.value);
  Result<std::string> path = store->CreateWithContent(name, *scope, content);
  if (!path.ok()) return subagentFail("subagent create:", path.error().Message(), 1);
  std::fprintf(stdout, "created subagent profile %s at %s\n", quoteGo(name).c_str(), subagentVis(*path).c_str());
  return 0;
}

// Stores the two settings a built-in profile allows in the user configuration instead of a profile
// file. Changes are made in the loaded copy and saved by the last line, so an unknown model or a
// refused effort leaves the file as it was. The model goes before the effort because the effort is
// checked against the model then in force.
Error editBuiltinSubagentProfile(const skill::Skill& profile, const subagentProfileFlags& f) {
  if (f.description.set || f.prompt.set || f.prompt_file.set || f.tools.set || f.color.set) {
    return Errorf("built-in profile %q only supports --model and --effort overrides", profile.Name);
  }
  // Taken before loading and held until after SaveTo, so that another edit under the same lock
  // cannot come between the read and the write and be lost. The guard below releases it on the
  // early returns too.
  config::ReleaseFunc release = config::LockUserConfigEdits();
  struct unlock {
    config::ReleaseFunc& r;
    ~unlock() { r(); }
  } unlock_at_end{release};
  const std::string path = config::UserConfigPath();
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  config::AgentConfig& agent = cfg->agent;
  if (f.model.set) {
    // Clears the value under each key from SubagentModelKeys before one is written under the
    // profile's name; an entry left under another key could otherwise win in subagentOverride.
    // With an empty --model this erasing is the whole change.
    for (const std::string& key : boot::SubagentModelKeys(profile.Name)) agent.subagent_models.erase(key);
    const std::string ref(TrimSpace(f.model.value));
    if (!ref.empty()) {
      std::optional<config::ProviderEntry> entry = cfg->ResolveModel(ref);
      if (!entry) return Errorf("unknown model %q", ref);
      // Saves the resolved pair, so a reference that resolves to model m of provider p is kept as
      // "p/m".
      agent.subagent_models[profile.Name] = entry->name + "/" + entry->model;
    }
  }
  if (f.effort.set) {
    for (const std::string& key : boot::SubagentModelKeys(profile.Name)) agent.subagent_efforts.erase(key);
    const std::string level(TrimSpace(f.effort.value));
    // "auto" means no override, the same as empty, so nothing is written back.
    if (!level.empty() && level != "auto") {
      // Finds the model the effort is for: this profile's override, perhaps set just above, then
      // the general subagent model, then the one a new chat session would use. NormalizeEffort
      // gets its entry along with the level.
      std::string model = subagentOverride(agent.subagent_models, profile.Name);
      if (model.empty()) model = std::string(TrimSpace(agent.subagent_model));
      if (model.empty()) model = cfg->ResolveNewSessionChatModel().id;
      std::optional<config::ProviderEntry> entry = cfg->ResolveModel(model);
      if (!entry) return Errorf("unknown subagent model %q", model);
      TW_ASSIGN_OR_RETURN(std::string normalized, config::NormalizeEffort(&*entry, level));
      agent.subagent_efforts[profile.Name] = normalized;
    }
  }
  return cfg->SaveTo(path);
}

int subagentEditCommand(const std::vector<std::string>& words) {
  if (reportNamedSubagentHelp(words)) return 0;
  std::string name;
  std::vector<std::string> rest;
  if (!namedSubagentArgs(words, name, rest)) return 2;
  FlagSet fs("subagent edit");
  fs.StopAtFirstNonFlag();
  addProfileFlags(fs);
  auto [code, ok] = parseCommandFlags(fs, rest, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) return 2;
  const subagentProfileFlags f = profileFlags(fs);
  if (!subagentChdir(f.dir)) return 2;
  if (!f.description.set && !f.prompt.set && !f.prompt_file.set && !f.model.set && !f.effort.set && !f.tools.set &&
      !f.color.set) {
    return subagentFail("subagent edit:", "provide at least one field to update", 2);
  }
  std::shared_ptr<skill::Store> store = newCLISubagentStore();
  std::optional<skill::Skill> profile = store->Load(Background(), name);
  if (!profile) {
    std::fprintf(stderr, "subagent edit: unknown profile %s\n", quoteGo(name).c_str());
    return 1;
  }
  // Has to come before the prompt is resolved: a built-in profile takes only overrides, and its
  // refusal of --prompt-file then needs no read of the file.
  if (profile->Scope == skill::kScopeBuiltin) {
    if (Error err = editBuiltinSubagentProfile(*profile, f)) return subagentFail("subagent edit:", err.Message(), 1);
    std::fprintf(stdout, "updated built-in subagent profile %s overrides\n", quoteGo(profile->Name).c_str());
    return 0;
  }
  if (Error err = skill::ValidateEditableSubagentProfile(*profile)) {
    return subagentFail("subagent edit:", err.Message(), 1);
  }
  Result<std::pair<std::string, bool>> prompt = resolveSubagentPrompt(f.prompt, f.prompt_file);
  if (!prompt.ok()) return subagentFail("subagent edit:", prompt.error().Message(), 2);
  // Starts from the stored values so that fields without a flag survive the full rewrite below.
  std::string description = profile->Description, body = profile->Body, model = profile->Model,
              effort = profile->Effort, color = profile->Color;
  std::vector<std::string> tools = profile->AllowedTools;
  if (f.description.set) description = f.description.value;
  if (f.model.set) model = f.model.value;
  if (f.effort.set) effort = f.effort.value;
  if (f.tools.set) tools = parseToolList(f.tools.value);
  if (f.color.set) color = f.color.value;
  if (prompt->second) body = prompt->first;
  // Tested after merging, so that --prompt "" and an empty prompt file are refused while an edit
  // of another field passes with the stored text.
  if (TrimSpace(description).empty() || TrimSpace(body).empty()) {
    return subagentFail("subagent edit:", "description and prompt cannot be empty", 2);
  }
  // Uses the loaded name and read-only mark, so edit can neither rename a profile nor change that
  // mark.
  const std::string content =
      renderCLIProfile(profile->Name, description, body, model, effort, tools, profile->ReadOnly, color);
  if (Error err = store->UpdateContent(profile->Name, profile->Scope, content)) {
    return subagentFail("subagent edit:", err.Message(), 1);
  }
  std::fprintf(stdout, "updated subagent profile %s\n", quoteGo(profile->Name).c_str());
  return 0;
}

// Refuses without --yes before it changes directory or opens the store. The profile must also pass
// the editability check that edit uses, and the loaded name and scope, not the typed word, say
// what is removed.
int subagentDeleteCommand(const std::vector<std::string>& words) {
  if (reportNamedSubagentHelp(words)) return 0;
  std::string name;
  std::vector<std::string> rest;
  if (!namedSubagentArgs(words, name, rest)) return 2;
  FlagSet fs("subagent delete");
  fs.StopAtFirstNonFlag();
  fs.String("dir", "", "", "project root");
  fs.Bool("yes", "", "confirm deletion");
  auto [code, ok] = parseCommandFlags(fs, rest, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) return 2;
  if (!fs.GetBool("yes")) return subagentFail("subagent delete:", "pass --yes to confirm", 2);
  if (!subagentChdir(fs.GetString("dir"))) return 2;
  std::shared_ptr<skill::Store> store = newCLISubagentStore();
  std::optional<skill::Skill> profile = store->Load(Background(), name);
  if (!profile) {
    std::fprintf(stderr, "subagent delete: unknown profile %s\n", quoteGo(name).c_str());
    return 1;
  }
  if (Error err = skill::ValidateEditableSubagentProfile(*profile)) {
    return subagentFail("subagent delete:", err.Message(), 1);
  }
  if (Error err = store->Delete(profile->Name, profile->Scope))
    return subagentFail("subagent delete:", err.Message(), 1);
  std::fprintf(stdout, "deleted subagent profile %s\n", quoteGo(profile->Name).c_str());
  return 0;
}

// Serves both run and try, which differ in the name shown in messages and in the read_only value
// handed to RunSubagentProfile. The result goes to standard output and failures to standard error,
// so the output can be piped.
int subagentRunCommand(const std::vector<std::string>& words, bool read_only) {
  const std::string op = read_only ? "try" : "run";
  const std::string prefix = "subagent " + op + ":";
  if (reportNamedSubagentHelp(words)) return 0;
  std::string name;
  std::vector<std::string> rest;
  if (!namedSubagentArgs(words, name, rest)) return 2;
  FlagSet fs("subagent " + op);
  // Flags end at the first word of the task, so in "run x --max-steps 5 fix --all" the word --all
  // belongs to the task.
  fs.StopAtFirstNonFlag();
  fs.String("dir", "", "", "project root");
  fs.String("model", "", "", "default model reference");
  fs.Int("max-steps", "", 0, "max tool-call rounds");
  auto [code, ok] = parseCommandFlags(fs, rest, stdout, stderr);
  if (!ok) return code;
  if (Error err = validateMaxSteps(fs.GetInt("max-steps"))) return subagentFail(prefix, err.Message(), 2);
  if (!subagentChdir(fs.GetString("dir"))) return 2;
  const std::string task = headlessPrompt(fs.Args());
  if (task.empty()) return subagentFail(prefix, "task is required", 2);
  auto [ctx, cancel] = WithCancel(Background());
  // Created before the controller so that threads the controller starts inherit the blocked
  // signals; a thread with them unblocked could take a SIGINT and end the process without a
  // cancel.
  SignalCanceller signals(cancel);
  Result<std::shared_ptr<control::Controller>> controller =
      buildSubagentController(ctx, fs.GetString("model"), static_cast<int>(fs.GetInt("max-steps")));
  if (!controller.ok()) return subagentFail(prefix, controller.error().Message(), 1);
  // Closes the controller on each return below. Being declared after signals, it is destroyed
  // first, so an interrupt during Close still goes to the signal thread instead of ending the
  // process.
  struct closer {
    std::shared_ptr<control::Controller> c;
    ~closer() { c->Close(); }
  } close_controller{*controller};
  Result<std::string> out = (*controller)->RunSubagentProfile(ctx, name, task, read_only);
  if (!out.ok()) return subagentFail(prefix, out.error().Message(), 1);
  std::fprintf(stdout, "%s\n", out->c_str());
  return 0;
}

// Builds the real runtime for the working directory, which is the --dir value by now if one was
// given. Credentials are required here, unlike in the list command, which reads the configuration
// without them.
Result<std::shared_ptr<control::Controller>> defaultSubagentController(const Context& ctx, const std::string& model,
                                                                       int max_steps) {
  boot::Options bo;
  bo.workspace_root = subagentWorkDir();
  if (bo.workspace_root.empty()) return Error::New("workspace root: working directory unknown");
  bo.model = model;
  bo.max_steps = max_steps;
  bo.max_steps_key = "--max-steps";
  bo.require_credentials = true;
  // Events are dropped; what the command prints is the final text that RunSubagentProfile returns.
  bo.sink = event::DiscardSink;
  bo.headless_approval_mode = "workspace-write";
  bo.stats_source = "cli";
  bo.open_usage_catalog = false;
  bo.skill_watch = false;
  TW_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(ctx, bo));
  return built.controller;
}

}  // namespace

// A variable, not a plain function, so another builder can be put in before subagentRunCommand
// calls it.
subagentControllerBuilder buildSubagentController = defaultSubagentController;

const std::string& subagentUsage() {
  static const std::string kUsage =
      "usage:\n"
      "  tarnwick subagent list [--dir PATH]\n"
      "  tarnwick subagent create <name> --description TEXT (--prompt TEXT | --prompt-file PATH) [--scope "
      "project|global] [--model REF] [--effort LEVEL] [--tools a,b] [--color NAME] [--dir PATH]\n"
      "  tarnwick subagent edit <name> [--description TEXT] [--prompt TEXT | --prompt-file PATH] [--model REF] "
      "[--effort LEVEL] [--tools a,b] [--color NAME] [--dir PATH]\n"
      "  tarnwick subagent delete <name> --yes [--dir PATH]\n"
      "  tarnwick subagent try <name> [--model REF] [--max-steps N] [--dir PATH] <task>\n"
      "  tarnwick subagent run <name> [--model REF] [--max-steps N] [--dir PATH] <task>\n"
      "\n"
      "Use --prompt-file - or pipe stdin to read a system prompt from stdin.\n";
  return kUsage;
}

// Keeps the first of repeated names and their order: "b, a,,b" gives b, a. An empty value gives an
// empty list, which the --tools help describes as all tools.
std::vector<std::string> parseToolList(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& piece : Split(value, ",")) {
    std::string name(TrimSpace(piece));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Both create and edit produce the profile text here, so they share one format. Text fields are
// trimmed and blank tool names dropped; the result is marked as a manual profile that runs as a
// subagent.
std::string renderCLIProfile(std::string_view name, std::string_view description, std::string_view prompt,
                             std::string_view model, std::string_view effort, const std::vector<std::string>& tools,
                             bool read_only, std::string_view color) {
  std::vector<std::string> trimmed;
  for (const std::string& t : tools) {
    if (!TrimSpace(t).empty()) trimmed.emplace_back(TrimSpace(t));
  }
  return skill::RenderSkillFile(TrimSpace(name), TrimSpace(description), TrimSpace(prompt), skill::kRunAsSubagent,
                                TrimSpace(model), TrimSpace(effort), trimmed, read_only, TrimSpace(color), "manual");
}

// Operation words match in any case, and some have short forms such as ls and rm. A missing or
// unknown word returns 2 with the usage on standard error, while help prints it on standard output
// and returns 0.
int subagentCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    subagentSay(stderr, subagentUsage());
    return 2;
  }
  const std::string word = ToLowerASCII(args[0]);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "list" || word == "ls") return subagentListCommand(rest);
  if (word == "create" || word == "new") return subagentCreateCommand(rest);
  if (word == "edit" || word == "update") return subagentEditCommand(rest);
  if (word == "delete" || word == "remove" || word == "rm") return subagentDeleteCommand(rest);
  if (word == "run") return subagentRunCommand(rest, false);
  if (word == "try") return subagentRunCommand(rest, true);
  if (word == "help" || word == "-h" || word == "--help") {
    subagentSay(stdout, subagentUsage());
    return 0;
  }
  std::fprintf(stderr, "unknown subagent command %s\n\n%s", quoteGo(args[0]).c_str(), subagentUsage().c_str());
  return 2;
}

}  // namespace tw::cli
