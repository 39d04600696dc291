/*
 * Builds git command lines whose behaviour does not depend on drivers set in a repository's own
 * config, and pins them to a checked work tree. A command gets fixed settings, then the caller's
 * settings, then overrides derived from a preliminary git config listing, and finally the hardened
 * arguments. Open resolves a directory to its git dir, common dir and work tree and checks that
 * they belong together; Repo commands then pass these through the environment. Errors found while
 * building travel in the command's err field.
 */
#include "gitcmd/gitcmd.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "secrets/redact.h"

extern char** environ;

namespace tw::gitcmd {

const Error kErrNotWorkTree = Error::Sentinel("gitcmd: not inside a git work tree");
const Error kErrRepositoryDrivers = Error::Sentinel("gitcmd: repository-defined git drivers cannot be neutralized");

namespace {

constexpr std::array<std::string_view, 8> kFixedSettings = {
    "core.fsmonitor=",          "maintenance.auto=false",       "gc.auto=0",
    "core.hooksPath=/dev/null", "log.showSignature=false",      "merge.verifySignatures=false",
    "diff.submodule=short",     "safe.bareRepository=explicit",
};

constexpr std::array<std::string_view, 3> kFixedEnv = {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0",
                                                       "GIT_NO_LAZY_FETCH=1"};

// Options whose value is the next argument. The form with an equals sign, such as --git-dir=x,
// does not match an entry here and counts as one argument.
constexpr std::array<std::string_view, 8> kValueOptions = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--exec-path"};

// Commands for these skip the driver listing, which saves a git process. Open relies on this: its
// rev-parse runs before any repository is known.
constexpr std::array<std::string_view, 11> kNoDriverSubcommands = {
    "version",  "rev-parse",    "symbolic-ref", "check-ref-format", "merge-base", "rev-list",
    "show-ref", "for-each-ref", "update-ref",   "write-tree",       "commit-tree"};

constexpr std::array<std::string_view, 6> kNoRecurseSubcommands = {"checkout", "switch", "restore",
                                                                   "reset",    "merge",  "read-tree"};

// Selects filter and merge keys plus the exact key submodule.recurse. DeriveOverrides handles just
// these, so a section added here needs a branch there.
constexpr std::string_view kDriverPattern = R"(^(filter|merge)\.|^submodule\.recurse$)";

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The index of the subcommand in args, or args.size() when there is none.
size_t FindSubcommand(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') return i;
    i += OneOf(kValueOptions, a) ? 2 : 1;
  }
  return args.size();
}

// args with the subcommand's options hardened.
std::vector<std::string> HardenSubcommand(std::vector<std::string> args) {
  size_t sub = FindSubcommand(args);
  if (sub >= args.size()) return args;
  const std::string name = args[sub];
  // Looks at what follows the subcommand, so an option the caller already gave is not added twice.
  auto follows = [&](auto pred) {
    for (size_t i = sub + 1; i < args.size(); ++i) {
      if (pred(args[i])) return true;
    }
    return false;
  };
  std::vector<std::string> add;
  if (name == "diff" || name == "show" || name == "log") {
    for (const char* opt : {"--no-ext-diff", "--no-textconv"}) {
      if (!follows([&](const std::string& a) { return a == opt; })) add.emplace_back(opt);
    }
  }
  if (name == "diff" || name == "status") {
    // A prefix match, so the caller's own choice, such as --ignore-submodules=all, is kept.
    if (!follows([](const std::string& a) { return a.starts_with("--ignore-submodules"); })) {
      add.emplace_back("--ignore-submodules=dirty");
    }
  }
  if (add.empty()) return args;
  // Placed directly after the subcommand, ahead of revisions, paths and any "--". For example,
  // {"diff", "HEAD"} becomes diff --no-ext-diff --no-textconv --ignore-submodules=dirty HEAD.
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, add.begin(), add.end());
  return args;
}

void AppendFixedSettings(std::vector<std::string>& out) {
  for (std::string_view s : kFixedSettings) {
    out.emplace_back("-c");
    out.emplace_back(s);
  }
}

// Gives an empty string when the error holds no ExitError, for instance when it did not come from
// an exited process.
std::string TrimmedStderr(const Error& err) {
  const proc::ExitError* exit = As<proc::ExitError>(err);
  return exit ? std::string(TrimSpace(exit->stderr_text)) : std::string();
}

// Runs git for the listing of the repository's drivers; the listing or the error.
Result<std::string> RunListing(const Context& ctx, const std::string& dir, const std::vector<std::string>& extra_env,
                               const std::vector<std::string>& leading_options, bool show_scope) {
  std::vector<std::string> argv;
  AppendFixedSettings(argv);
  // "-C dir" comes before the caller's own options, as in the command that
  // is built, so that a relative "-C" among them names the same directory.
  if (!dir.empty()) {
    argv.emplace_back("-C");
    argv.push_back(dir);
  }
  argv.insert(argv.end(), leading_options.begin(), leading_options.end());
  argv.emplace_back("config");
  if (show_scope) argv.emplace_back("--show-scope");
  for (const char* a : {"--name-only", "-z", "--get-regexp"}) argv.emplace_back(a);
  argv.emplace_back(kDriverPattern);
  proc::Cmd cmd = proc::CommandContext(ctx, "git", std::move(argv));
  std::vector<std::string> env = Env();
  // The same extra variables as in the final command, so a pinned GIT_DIR makes the listing read
  // the same repository.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.env = std::move(env);
  return cmd.Output();
}

// The driver overrides for running args in dir.
Result<std::vector<std::string>> ListDrivers(const Context& ctx, const std::string& dir,
                                             const std::vector<std::string>& extra_env,
                                             const std::vector<std::string>& args) {
  size_t sub = FindSubcommand(args);
  if (sub >= args.size() || OneOf(kNoDriverSubcommands, args[sub])) return std::vector<std::string>{};
  // The global options before the subcommand go into the listing as well, since a -C or --git-dir
  // among them decides which repository's config is read.
  std::vector<std::string> leading(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  bool scoped = true;
  auto out = RunListing(ctx, dir, extra_env, leading, true);
  // Git exits with 129 on a usage error, which is how an unknown option shows itself. Without
  // scopes, the listing is read as bare keys, and drivers from every config level get overridden.
  if (!out.ok() && ExitStatus(out.error()) == 129) {
    // An older git without --show-scope.
    scoped = false;
    out = RunListing(ctx, dir, extra_env, leading, false);
  }
  if (!out.ok()) {
    if (ExitStatus(out.error()) == 1) return std::vector<std::string>{};  // no key matches
    // Any other failure leaves the drivers unknown, so it becomes an error instead of an empty
    // list of overrides.
    return Errorf("%w: %w", kErrRepositoryDrivers, Errorf("%w: %s", out.error(), TrimmedStderr(out.error())));
  }
  return internal::DeriveOverrides(*out, scoped);
}

proc::Cmd BuildCommand(const Context& ctx, const std::string& dir, const std::vector<std::string>& extra_env,
                       const std::vector<std::string>& settings, std::vector<std::string> args) {
  // Runs git once or twice before the requested command exists, unless the subcommand needs no
  // listing. It has to come before args is moved from below.
  auto overrides = ListDrivers(ctx, dir, extra_env, args);
  std::vector<std::string> all_settings = settings;
  // Appended after the caller's settings because git lets the last -c win for a single-valued key,
  // so a caller's setting cannot undo an override.
  if (overrides.ok()) all_settings.insert(all_settings.end(), overrides->begin(), overrides->end());

  std::vector<std::string> argv;
  AppendFixedSettings(argv);
  for (const auto& s : all_settings) {
    if (s.empty()) continue;
    argv.emplace_back("-c");
    argv.push_back(s);
  }
  size_t sub = FindSubcommand(args);
  if (sub < args.size() && OneOf(kNoRecurseSubcommands, args[sub])) {
    argv.emplace_back("-c");
    argv.emplace_back("submodule.recurse=false");
  }
  if (!dir.empty()) {
    argv.emplace_back("-C");
    argv.push_back(dir);
  }
  std::vector<std::string> hardened = HardenSubcommand(std::move(args));
  argv.insert(argv.end(), std::make_move_iterator(hardened.begin()), std::make_move_iterator(hardened.end()));

  proc::Cmd cmd = proc::CommandContext(ctx, "git", std::move(argv));
  std::vector<std::string> env = Env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.env = std::move(env);
  // The function returns a command, not a Result, so the listing's error is handed over in err. An
  // error already set there is kept.
  if (!overrides.ok() && !cmd.err) cmd.err = overrides.error();
  return cmd;
}

Result<std::string> AbsPath(const std::string& p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return ErrnoError("getwd", "", errno);
  return JoinPath(buf, p);
}

// Two paths name the same file: both exist and have the same device and
// file number (symbolic links followed).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> EvalSymlinks(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return ErrnoError("lstat", p, errno);
  std::string out(real);
  ::free(real);
  return out;
}

// Returns no error only when the directory lies inside the work tree and the git dir and work tree
// point at each other. It accepts two layouts: a main checkout, whose .git is the git dir itself,
// and a linked worktree.
Error ConsistencyCheck(const std::string& dir, const std::string& git_dir, const std::string& common_dir,
                       const std::string& work_tree) {
  auto real_dir = EvalSymlinks(dir);
  auto real_top = EvalSymlinks(work_tree);
  bool inside = false;
  if (real_dir.ok() && real_top.ok()) {
    auto rel = RelPath(*real_top, *real_dir);
    // Both sides have their symbolic links resolved before the comparison. A relative path like
    // "../x" is outside, whereas a directory named "..x" is inside, which is why the prefix tested
    // includes the slash.
    inside = rel.ok() && *rel != ".." && !rel->starts_with("../") && !IsAbs(*rel);
  }
  if (!inside) return Error::New("work tree does not contain the directory");

  std::string dot_git = JoinPath(work_tree, ".git");
  if (SameFile(git_dir, dot_git)) {
    // In a main checkout the common dir and the git dir are the same directory.
    if (!SameFile(common_dir, git_dir)) return Error::New("git dir shares another repository's common dir");
    return Error();
  }
  // A linked worktree's git dir sits directly in the common dir's worktrees directory, for example
  // /r/.git/worktrees/w.
  if (!SameFile(Dir(git_dir), JoinPath(common_dir, "worktrees"))) {
    return Error::New("git dir belongs to another checkout");
  }
  std::string gitdir_file = JoinPath(git_dir, "gitdir");
  std::ifstream in(gitdir_file, std::ios::binary);
  // A failed stream open need not set errno, so ENOENT stands in for 0 to keep the error a real
  // one.
  if (!in) return ErrnoError("open", gitdir_file, errno ? errno : ENOENT);
  std::stringstream content;
  content << in.rdbuf();
  std::string target(TrimSpace(content.str()));
  if (!IsAbs(target)) target = JoinPath(git_dir, target);
  // The admin dir's gitdir file names the .git file of its checkout. Following it back proves that
  // this work tree is the one the admin dir was made for.
  if (!SameFile(target, dot_git)) return Error::New("linked worktree admin dir names another checkout");
  return Error();
}

// A terminating NUL adds no empty last field: "a\0b\0" gives a and b. Empty fields between two
// NULs are kept.
std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nul = s.find('\0', pos);
    if (nul == std::string_view::npos) nul = s.size();
    out.emplace_back(s.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

void RemoveAll(const std::string& dir) {
  // Make everything writable first, so that read-only directories do not
  // stop the removal of their entries.
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // FTW_PHYS in both walks keeps them from following symbolic links, so nothing outside the
        // directory is changed. The second walk adds FTW_DEPTH because a directory must be empty
        // before it can be removed.
        if (type == FTW_D) ::chmod(p, st->st_mode | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

namespace internal {

// Turns the NUL-separated listing into name=value settings. With scopes the fields come in pairs:
// "local\0filter.x.clean\0local\0filter.x.smudge\0" is two pairs for one driver, filter.x, and
// gives four settings.
Result<std::vector<std::string>> DeriveOverrides(std::string_view listing, bool scoped) {
  if (!listing.empty() && listing.back() == '\0') listing.remove_suffix(1);
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos <= listing.size()) {
    size_t nul = listing.find('\0', pos);
    if (nul == std::string_view::npos) nul = listing.size();
    fields.emplace_back(listing.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // Splitting an empty listing yields one empty field, which must not be taken for a key.
  if (listing.empty()) fields.clear();

  std::vector<std::string> out;
  std::set<std::string> seen;
  bool recurse_added = false;
  size_t step = scoped ? 2 : 1;
  for (size_t i = 0; i + step <= fields.size(); i += step) {
    // Only the repository's own scopes are overridden; drivers from the system or the user's
    // global config keep working.
    if (scoped && fields[i] != "local" && fields[i] != "worktree") continue;
    const std::string& key = fields[i + step - 1];
    if (key == "submodule.recurse") {
      if (!recurse_added) out.emplace_back("submodule.recurse=false");
      recurse_added = true;
      continue;
    }
    size_t first = key.find('.');
    size_t last = key.rfind('.');
    // A driver key has a section, a subsection and a variable. A key with a single dot, such as
    // merge.ff, names no driver.
    if (first == std::string::npos || first == last) continue;  // no subsection
    std::string section = key.substr(0, first);
    // The subsection runs from the first dot to the last, so it can contain dots itself:
    // merge.a.b.driver has the subsection a.b.
    std::string subsection = key.substr(first + 1, last - first - 1);
    std::string driver = section + "." + subsection;
    if (!seen.insert(driver).second) continue;
    // Git splits a -c argument at its first equals sign, so a setting for such a name would reach
    // a different key. The whole derivation fails rather than leaving that driver active.
    if (subsection.find('=') != std::string::npos) return Errorf("%w: driver %q", kErrRepositoryDrivers, driver);
    std::string prefix = driver + ".";
    if (section == "merge") {
      out.push_back(prefix + "driver=");
    } else if (section == "filter") {
      for (const char* var : {"clean=", "smudge=", "process=", "required=false"}) out.push_back(prefix + var);
    }
  }
  return out;
}

}  // namespace internal

std::vector<std::string> Env() {
  std::vector<std::string> env = secrets::ProcessEnv();
  env.insert(env.end(), kFixedEnv.begin(), kFixedEnv.end());
  return env;
}

// The same fixed settings and hardening as BuildCommand, but without starting git, so the result
// holds no overrides for repository drivers.
std::vector<std::string> Args(std::vector<std::string> args) {
  std::vector<std::string> out;
  AppendFixedSettings(out);
  size_t sub = FindSubcommand(args);
  if (sub < args.size() && OneOf(kNoRecurseSubcommands, args[sub])) {
    out.emplace_back("-c");
    out.emplace_back("submodule.recurse=false");
  }
  std::vector<std::string> hardened = HardenSubcommand(std::move(args));
  out.insert(out.end(), std::make_move_iterator(hardened.begin()), std::make_move_iterator(hardened.end()));
  return out;
}

proc::Cmd Command(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  return BuildCommand(ctx, dir, {}, {}, std::move(args));
}

proc::Cmd CommandWithConfig(const Context& ctx, const std::string& dir, const std::vector<std::string>& settings,
                            std::vector<std::string> args) {
  return BuildCommand(ctx, dir, {}, settings, std::move(args));
}

Repo Repo::Top() const {
  Repo r = *this;
  r.dir = work_tree;
  return r;
}

// Repeats the check from Open against the disk as it is now, so a Repo whose directories were
// moved or replaced since then is noticed.
Error Repo::Verify() const {
  if (!Valid()) return kErrNotWorkTree;
  if (Error e = ConsistencyCheck(dir, git_dir, common_dir, work_tree)) {
    return Errorf("%w: %s: %w", kErrNotWorkTree, dir, e);
  }
  return Error();
}

proc::Cmd Repo::Command(const Context& ctx, std::vector<std::string> args) const {
  return CommandWithConfig(ctx, {}, std::move(args));
}

proc::Cmd Repo::CommandWithConfig(const Context& ctx, const std::vector<std::string>& settings,
                                  std::vector<std::string> args) const {
  if (!Valid()) {
    // An invalid Repo still gets a complete command with its environment set, since StageAll
    // dereferences env without a test. The error is in err.
    proc::Cmd cmd = proc::CommandContext(ctx, "git", Args(std::move(args)));
    cmd.env = Env();
    cmd.err = kErrNotWorkTree;
    return cmd;
  }
  // With these variables git does not search for a repository by itself. They go to the driver
  // listing too, so both processes use the same one.
  std::vector<std::string> pin = {"GIT_DIR=" + git_dir, "GIT_COMMON_DIR=" + common_dir, "GIT_WORK_TREE=" + work_tree};
  return BuildCommand(ctx, dir, pin, settings, std::move(args));
}

bool Repo::ObjectsMissing(const Context& ctx, const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    // With --missing=print, rev-list writes an absent object as a line starting with "?" instead
    // of failing. The --end-of-options argument keeps a name with a leading dash from being read
    // as an option.
    proc::Cmd cmd =
        Command(ctx, {"rev-list", "--objects", "--no-walk", "--missing=print", "--end-of-options", name, "--"});
    auto out = cmd.Output();
    // A name that rev-list cannot handle is passed over, so false does not prove that every name
    // exists.
    if (!out.ok()) continue;
    std::string_view text = *out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      if (text[pos] == '?') return true;
      pos = nl + 1;
    }
  }
  return false;
}

// Stages all changes of the work tree except nested repositories. Two listings collect these, and
// the add excludes them by literal path. It works from the top because ls-files prints paths
// relative to the directory it runs in.
Error Repo::StageAll(const Context& ctx, const std::vector<std::string>& extra_env) const {
  Repo top = Top();
  auto run = [&](std::vector<std::string> args) -> Result<std::string> {
    // Copied first, because args is moved into the command before the name is needed for the error
    // text.
    std::string sub = args.front();
    proc::Cmd cmd = top.Command(ctx, std::move(args));
    cmd.env->insert(cmd.env->end(), extra_env.begin(), extra_env.end());
    auto out = cmd.Output();
    if (!out.ok()) return Errorf("git %s: %w: %s", sub, out.error(), TrimmedStderr(out.error()));
    return out;
  };

  std::vector<std::string> nested;
  TW_ASSIGN_OR_RETURN(std::string staged, run({"ls-files", "-s", "-z"}));
  for (const std::string& record : SplitNul(staged)) {
    // Mode 160000 marks a gitlink, an index entry for a nested repository. The path follows the
    // tab, as in "160000 <id> 0\tsub".
    if (!record.starts_with("160000 ")) continue;
    size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = record.substr(tab + 1);
    struct stat st;
    // Only a gitlink whose directory is still on disk is excluded; one that is gone stays within
    // the add, which then stages its removal.
    if (::lstat(JoinPath(top.work_tree, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) nested.push_back(path);
  }
  TW_ASSIGN_OR_RETURN(std::string untracked, run({"ls-files", "-o", "-z", "--exclude-standard"}));
  for (const std::string& entry : SplitNul(untracked)) {
    // A trailing slash means git listed a directory as a whole, as it does for an untracked nested
    // repository. The slash is cut off before the path goes into the exclusion.
    if (entry.size() > 1 && entry.back() == '/') nested.push_back(entry.substr(0, entry.size() - 1));
  }

  // The explicit length keeps the NUL, which a plain C string would lose. With one nested path
  // sub, the input is ".\0:(exclude,literal)sub\0". The literal magic stops characters like * in a
  // path from acting as wildcards.
  std::string specs(".\0", 2);
  for (const auto& path : nested) {
    specs += ":(exclude,literal)";
    specs += path;
    specs += '\0';
  }
  proc::Cmd add = top.Command(ctx, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"});
  add.env->insert(add.env->end(), extra_env.begin(), extra_env.end());
  add.stdin_from = proc::InputSpec::Data(std::move(specs));
  auto out = add.Output();
  if (!out.ok()) return Errorf("git add: %w: %s", out.error(), TrimmedStderr(out.error()));
  return Error();
}

Result<Repo> Open(const Context& ctx, const std::string& dir) {
  TW_ASSIGN_OR_RETURN(std::string abs, AbsPath(dir));
  proc::Cmd cmd = Command(ctx, abs, {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  auto out = cmd.Output();
  if (!out.ok()) {
    // A status of 0 here means the error was not an exit of git, for instance a failure to start
    // it. That error is returned as it is and not reported as a missing work tree.
    if (ExitStatus(out.error()) != 0) return Errorf("%w: %s", kErrNotWorkTree, abs);
    return out.error();
  }
  std::string_view raw = *out;
  std::string_view text = raw;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string> lines = Split(text, "\n");
  // Exactly one line per requested path is accepted. A path that contains a newline would give
  // more lines and is refused.
  if (lines.size() != 3) return Errorf("%w: %s: unexpected rev-parse output %q", kErrNotWorkTree, abs, raw);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Git may print the common dir relative to the directory it ran in, such as ".git", so
    // relative lines are joined to abs.
    line = IsAbs(line) ? CleanPath(line) : JoinPath(abs, line);
  }
  if (Error e = ConsistencyCheck(abs, lines[0], lines[1], lines[2])) {
    return Errorf("%w: %s: %w", kErrNotWorkTree, abs, e);
  }
  return Repo{abs, lines[0], lines[1], lines[2]};
}

// Moves a command into a new empty directory, away from any repository. Call it once the command's
// environment is complete, since it filters what is there. The caller runs the returned function
// after the command has finished; on failure that function does nothing and cmd is unchanged.
std::pair<std::function<void()>, Error> Detached(proc::Cmd& cmd) {
  const char* tmp_env = std::getenv("TMPDIR");
  std::string tmp_root = tmp_env && *tmp_env ? tmp_env : "/tmp";
  std::string tmpl = JoinPath(tmp_root, "tarnwick-git-XXXXXX");
  if (!::mkdtemp(tmpl.data())) {
    return {[] {}, ErrnoError("mkdirtemp", tmpl, errno)};
  }
  std::string tmp = tmpl;
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    // Without its own environment the command would inherit the process's, so that is copied to
    // have something to filter.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::vector<std::string> kept;
  kept.reserve(env.size() + 1);
  for (auto& entry : env) {
    std::string name = ToUpperASCII(std::string_view(entry).substr(0, entry.find('=')));
    if (name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_COMMON_DIR" || name == "GIT_CEILING_DIRECTORIES") {
      continue;
    }
    kept.push_back(std::move(entry));
  }
  // Git's upward search stops below a ceiling directory. With the parent of the temporary
  // directory as the ceiling, a repository further up is not found.
  kept.push_back("GIT_CEILING_DIRECTORIES=" + Dir(tmp));
  cmd.env = std::move(kept);
  cmd.dir = tmp;
  return {[tmp] { RemoveAll(tmp); }, Error()};
}

// Three outcomes share one number: 0 also stands for an error that is no process exit, and -1 for
// a process ended by a signal. Callers must therefore already know that there was an error.
int ExitStatus(const Error& err) {
  const proc::ExitError* exit = As<proc::ExitError>(err);
  if (!exit) return 0;
  return exit->signal != 0 ? -1 : exit->exit_code;
}

TW_JSON_DEFINE(Repo);

}  // namespace tw::gitcmd
