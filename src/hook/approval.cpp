/*
 * Gathers the project-scope hooks of a settings document into one program record and loads them
 * only when the store approves that record. projectHooksProgram builds the record, and its callers
 * differ in where the document comes from: the file on disk, a map of hooks handed in, or settings
 * already parsed at load. The hooks loaded under an approval share a single record.
 * refuseChangedHook verifies that record again before a run, so a change made after loading still
 * stops the hook.
 */
#include "hook/approval.h"

#include <limits.h>
#include <stdlib.h>

#include <span>
#include <unordered_set>

#include "base/path.h"
#include "base/strings.h"
#include "config/project_programs.h"
#include "hook/run.h"
#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"

namespace tw::hook {

namespace {

// A root that cannot be resolved, such as one that does not exist, is returned as given, so a
// record can still be built from it.
std::string resolveLinks(std::string_view root) {
  char buf[PATH_MAX];
  std::string r(root);
  if (::realpath(r.c_str(), buf) != nullptr) return buf;
  return r;
}

// The declaration: the whole "hooks" object (unknown events and blank
// entries included), each entry in the members of HookConfig, with object
// members in ascending order so that equal documents give equal bytes.
config::DeclWriter hooksDeclaration(const Settings& settings) {
  json::Writer w;
  w.Write(settings.hooks);
  Result<std::string> canonical = json::Canonical(w.Take());
  // The fallback is itself valid JSON, because the text is later written raw into a larger
  // document.
  std::string text = canonical.ok() ? *canonical : std::string("null");
  // The text is captured by value, so the writer stays usable after settings is gone.
  return [text](json::Writer& out) { out.Raw(text); };
}

}  // namespace

namespace {

// Redirections whose target the command writes: its content is the hook's
// output, so it changes with every run and is no part of what was approved.
// Input redirections stay: `bash < setup.sh` runs the file it reads.
bool writesTarget(const shellparse::File& f, const shellparse::Node& redirect) {
  using shellparse::RedirOp;
  switch (static_cast<RedirOp>(redirect.op)) {
    case RedirOp::kOut:
    case RedirOp::kAppend:
    case RedirOp::kClobber:
    case RedirOp::kAll:
    case RedirOp::kAppendAll:
    // A here-string names no file: its word is text for standard input, and a "." or "/" in it
    // must not turn it into a path.
    case RedirOp::kHereString:
      return true;
    case RedirOp::kDupOut: {
      // `>&file` writes the file; `2>&1` and `>&-` name descriptors.
      if (redirect.b == shellparse::kNoNode) return false;
      // `2>&1` yields "1", all digits, so the answer is false; `>&out.log` yields a name and
      // counts as written. A target without a static value also gives false and stays unmarked.
      std::optional<std::string> target = shellparse::StaticWord(f, redirect.b);
      return target && !target->empty() && *target != "-" &&
             target->find_first_not_of("0123456789") != std::string::npos;
    }
    default:
      return false;
  }
}

// The file arguments of a `tee` call: what it writes.
void teeTargets(const shellparse::File& f, const shellparse::Node& call, std::unordered_set<uint32_t>& data) {
  std::span<const uint32_t> args = f.List(call.list);
  if (args.empty()) return;
  std::optional<std::string> program = shellparse::StaticWord(f, args[0]);
  if (!program || shellparse::WordBase(*program) != "tee") return;
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::optional<std::string> word = shellparse::StaticWord(f, args[i]);
    // In `tee -a -- -x.log`, "-a" is skipped, "--" ends the options and "-x.log" is marked. A lone
    // "-" has size 1 and is marked like a file name.
    if (options && word && *word == "--") {
      options = false;
      continue;
    }
    if (options && word && word->size() > 1 && word->front() == '-') continue;
    data.insert(args[i]);
  }
}

}  // namespace

std::vector<std::string> commandWords(std::string_view command) {
  Result<shellparse::File> file = shellparse::ParseBash(command);
  // Without statements to walk, written files cannot be told from read ones, so the fields come
  // back unfiltered.
  if (!file.ok() || file->Stmts().empty()) return Fields(command);
  std::vector<std::string> words;
  const shellparse::File& f = *file;
  // Words the command only writes to. A statement is visited before its
  // redirections and a call before its arguments, so the words are marked
  // before they are met.
  std::unordered_set<uint32_t> data;
  shellparse::WalkFile(f, [&](uint32_t id, const shellparse::Node& node) {
    if (node.kind == shellparse::NodeKind::kRedirect) {
      if (node.b != shellparse::kNoNode && writesTarget(f, node)) data.insert(node.b);
      return true;
    }
    if (node.kind == shellparse::NodeKind::kCall) {
      teeTargets(f, node, data);
      return true;
    }
    if (node.kind != shellparse::NodeKind::kWord) return true;
    std::optional<std::string> value = shellparse::StaticWord(f, id);
    // A word with substitutions may run programs of its own: look inside.
    if (!value) return true;
    // `bash ./check.sh > out.log` gives just "./check.sh": "bash" holds none of the three
    // characters, and "out.log" was marked when its redirection was visited.
    if (data.count(id) == 0 && value->find_first_of("/\\.") != std::string::npos) words.push_back(std::move(*value));
    return false;
  });
  return words;
}

std::optional<config::ProjectProgram> projectHooksProgram(std::string_view root, std::string_view settings_path,
                                                          const Settings& settings) {
  std::vector<ResolvedHook> hooks;
  appendResolved(hooks, settings, kScopeProject, settings_path);
  if (hooks.empty()) return std::nullopt;
  const std::string r = resolveLinks(root);
  std::vector<std::string> words;
  std::vector<std::string> details;
  for (const ResolvedHook& h : hooks) {
    // With root /work/app and cwd "tools", base is /work/app/tools and the word "./lint.sh"
    // becomes /work/app/tools/./lint.sh. An absolute cwd replaces the root, and a blank one means
    // the root.
    std::string base(TrimSpace(h.cwd));
    if (base.empty()) {
      base = r;
    } else if (base.front() != '/') {
      base = CleanPath(r + "/" + base);
    }
    for (std::string& w : commandWords(h.command)) {
      // front() needs a non-empty word. Parsed words hold at least one of the characters tested
      // for, and splitting on blanks leaves no empty field.
      words.push_back(w.front() == '/' ? std::move(w) : base + "/" + w);
    }
    std::string line = h.event + ": " + h.command;
    if (!h.cwd.empty()) line += " (cwd " + h.cwd + ")";
    line += config::EnvSummary(h.env);
    details.push_back(std::move(line));
  }
  return config::NewProjectProgram(kHooksProgramKind, kHooksProgramName, Join(details, "; "), r, r,
                                   hooksDeclaration(settings), words);
}

std::optional<config::ProjectProgram> ProjectHooksProgram(std::string_view project_root) {
  std::string path = ProjectSettingsPath(project_root);
  std::optional<Settings> doc = readSettings(path);
  if (!doc) return std::nullopt;
  return projectHooksProgram(project_root, path, *doc);
}

bool projectProgramApproved(const LoadOptions& options, const config::ProjectProgram& program) {
  std::string home = tarnwickHomeForOptions(options);
  if (home.empty()) return false;
  config::ProjectProgramStore store(home);
  Result<bool> approved = store.Approved(options.project_root, program);
  return approved.ok() && *approved;
}

std::optional<config::ProjectProgram> PendingProjectHooks(const LoadOptions& options) {
  if (options.project_root.empty()) return std::nullopt;
  std::optional<config::ProjectProgram> program = ProjectHooksProgram(options.project_root);
  if (!program || projectProgramApproved(options, *program)) return std::nullopt;
  return program;
}

// Fills in the hooks alone, since the declaration is written from them and nothing else. The
// settings path is the one ProjectHooksProgram uses, so the stored record can match the one later
// built from the file.
Error ApproveProjectHooksAs(const LoadOptions& options, const std::map<std::string, std::vector<HookConfig>>& hooks) {
  Settings doc;
  doc.hooks = hooks;
  std::optional<config::ProjectProgram> program =
      projectHooksProgram(options.project_root, ProjectSettingsPath(options.project_root), doc);
  if (!program) return Error();
  config::ProjectProgramStore store(tarnwickHomeForOptions(options));
  return store.Approve(options.project_root, {*program});
}

void appendApprovedProjectHooks(std::vector<ResolvedHook>& list, const LoadOptions& options, const Settings& settings,
                                std::string_view settings_path) {
  std::optional<config::ProjectProgram> program = projectHooksProgram(options.project_root, settings_path, settings);
  // The check comes before anything is appended, so a refusal leaves the list untouched. A
  // document without a usable hook has no program and passes through.
  if (program && !projectProgramApproved(options, *program)) return;
  // The list may already hold hooks from elsewhere; only entries from this index on receive the
  // record.
  const size_t first = list.size();
  appendResolved(list, settings, kScopeProject, settings_path);
  if (!program) return;
  auto shared = std::make_shared<const config::ProjectProgram>(std::move(*program));
  for (size_t i = first; i < list.size(); ++i) list[i].approval = shared;
}

bool refuseChangedHook(RunResult& result, const ResolvedHook& hook) {
  // A hook that carries no record is not held back here.
  if (!hook.approval) return false;
  Error err = hook.approval->Verify();
  if (!err) return false;
  Outcome o;
  o.hook = hook;
  o.decision = kDecisionError;
  o.exit_code = -1;
  o.stderr_text = err.Message();
  o.refusal = err;
  result.outcomes.push_back(std::move(o));
  return true;
}

}  // namespace tw::hook
