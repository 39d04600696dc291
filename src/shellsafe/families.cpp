// Forms of git, date, go, npm and cargo: readers, workspace, repository, host
// and remote writers, and code runners. Option lists are compared exactly;
// whatever they do not cover is not known.

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "shellsafe/internal.h"

namespace tw::shellsafe {

namespace {

constexpr uint8_t kWR = kMutationWorkspace | kMutationRepoMetadata;

bool inList(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

Words tail(const Words& w, size_t from) {
  if (from >= w.size()) return {};
  return Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

std::string lowerAt(const Words& w, size_t i) {
  return i < w.size() ? ToLower(w[i]) : std::string();
}

bool hasKey(const Words& args, std::initializer_list<std::string_view> keys) {
  return hasEffectArg(args, keys);
}

// A reader of git that takes the diff options of log: --output names a file
// it writes (so does -o for log, show and diff), --ext-diff and --textconv
// run helper programs.
CommandEffect gitRevisionReader(const std::string& family, const Words& args, bool short_output) {
  if (short_output ? hasOutputArg(args) : hasKey(args, {"--output"})) {
    return knownWriter(family, kMutationWorkspace, "writes command output");
  }
  if (hasKey(args, {"--ext-diff", "--textconv"}))
    return unknownCodeEffect(family, "may execute an external diff helper");
  return readerEffect(family);
}

CommandEffect classifyGitBranch(const Words& args) {
  const std::string family = "git branch";
  if (hasKey(args, {"-d",
                    "-D",
                    "--delete",
                    "--no-delete",
                    "-m",
                    "-M",
                    "--move",
                    "--no-move",
                    "-c",
                    "-C",
                    "--copy",
                    "--no-copy",
                    "-f",
                    "--force",
                    "--no-force",
                    "-t",
                    "--track",
                    "--no-track",
                    "-u",
                    "--set-upstream-to",
                    "--unset-upstream",
                    "--edit-description",
                    "--create-reflog",
                    "--recurse-submodules"})) {
    return knownWriter(family, kMutationRepoMetadata, "updates branch refs or configuration");
  }
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (inList(w, {"-l", "--list", "--all", "-a", "--remotes", "-r", "--show-current", "-v", "-vv", "--verbose", "-q",
                   "--quiet", "-i", "--ignore-case", "--omit-empty", "--no-omit-empty"})) {
      continue;
    }
    if (inList(argKey(w), {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort",
                           "--format", "--color", "--column", "--abbrev"})) {
      if (w.find('=') == std::string::npos) {
        if (i + 1 >= args.size()) return unknownEffect(family, "missing branch filter value");
        ++i;
      }
      continue;
    }
    if (HasPrefix(w, "-")) return unknownEffect(family, "unknown branch option");
    ++positional;
  }
  if (positional > 0 && !hasKey(args, {"-l", "--list"})) {
    return knownWriter(family, kMutationRepoMetadata, "creates or resets a branch ref");
  }
  return readerEffect(family);
}

CommandEffect classifyGitTag(const Words& args) {
  const std::string family = "git tag";
  bool verify = false;
  bool positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::string_view key = argKey(w);
    if (inList(key, {"-d", "--delete", "-a", "--annotate", "-s", "--sign", "-u", "--local-user", "-f", "--force", "-m",
                     "--message", "-F", "--file", "-e", "--edit", "--trailer", "--cleanup", "--create-reflog"})) {
      return knownWriter(family, kMutationRepoMetadata, "updates tag refs");
    }
    if (w == "-l" || w == "--list") continue;
    if (w == "-v" || w == "--verify") {
      verify = true;
      continue;
    }
    if (w == "-i" || w == "--ignore-case" || HasPrefix(w, "-n") ||
        inList(key, {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format",
                     "--column", "--no-column", "--color", "--no-color", "--omit-empty", "--no-omit-empty"})) {
      if (w.find('=') == std::string::npos &&
          inList(w, {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format"})) {
        if (i + 1 >= args.size()) return unknownEffect(family, "missing tag filter value");
        ++i;
      }
      continue;
    }
    if (HasPrefix(w, "-")) return unknownEffect(family, "unknown tag option");
    positional = true;
  }
  if (verify) {
    if (!positional) return unknownEffect(family, "missing tag verification operand");
    CommandEffect e;
    e.known = 1;
    e.executes_code = true;
    e.family = family;
    e.reason = "tag verification may execute a signature helper";
    return e;
  }
  if (positional && !hasKey(args, {"-l", "--list"})) {
    return knownWriter(family, kMutationRepoMetadata, "creates a tag ref");
  }
  return readerEffect(family);
}

CommandEffect classifyGitRemote(const Words& args) {
  const std::string family = "git remote";
  if (args.empty() || allEffectArgs(args, {"-v", "--verbose"})) return readerEffect(family);
  std::string sub = lowerAt(args, 0);
  if (sub == "get-url") return readerEffect(family);
  if (inList(sub, {"add", "remove", "rm", "rename", "set-url", "prune", "update"})) {
    return knownWriter(family, kMutationRepoMetadata, "updates remote configuration or refs");
  }
  return unknownEffect(family, "remote operation is not a proven local reader");
}

CommandEffect classifyGitConfig(const Words& args) {
  const std::string family = "git config";
  bool global = hasKey(args, {"--global", "--system"});
  auto write = [&](std::string_view reason) {
    return knownWriter(family, global ? kMutationHostState : kMutationRepoMetadata, reason);
  };
  const std::initializer_list<std::string_view> kReadActions = {
      "get",       "get-all",      "get-regexp",     "get-urlmatch", "list",        "--get",
      "--get-all", "--get-regexp", "--get-urlmatch", "--list",       "--get-color", "--get-colorbool"};
  for (const std::string& w : args) {
    std::string key = ToLower(argKey(w));
    if (key == "--edit" || key == "-e") return write("opens an editor that can write git configuration");
    if (inList(key, {"set", "unset", "unset-all", "add", "replace-all", "rename-section", "remove-section", "--unset",
                     "--unset-all", "--add", "--replace-all", "--rename-section", "--remove-section"})) {
      return write("updates git configuration");
    }
  }
  bool read_action =
      std::any_of(args.begin(), args.end(), [&](const std::string& w) { return inList(ToLower(w), kReadActions); });
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string w = ToLower(args[i]);
    if (inList(w, kReadActions)) continue;
    if (inList(w, {"--file", "-f", "--blob", "--type", "--default", "--fixed-value"})) {
      ++i;
      continue;
    }
    if (HasPrefix(w, "-")) continue;
    ++positional;
  }
  if (positional >= 2 && !read_action) return write("updates git configuration");
  return readerEffect(family);
}

CommandEffect classifyGitWorktree(const Words& args) {
  const std::string family = "git worktree";
  std::string sub = lowerAt(args, 0);
  if (!args.empty() && sub == "list") return readerEffect(family);
  if (inList(sub, {"add", "remove", "move", "prune"})) return knownWriter(family, kWR, "updates worktrees");
  if (inList(sub, {"lock", "unlock", "repair"})) {
    return knownWriter(family, kMutationRepoMetadata, "updates worktree metadata");
  }
  return unknownEffect(family, "worktree operation is not a proven reader");
}

CommandEffect classifyGitStash(const Words& args) {
  const std::string family = "git stash";
  std::string sub = lowerAt(args, 0);
  if (args.empty()) return unknownEffect(family, "stash operation is not a proven reader");
  if (sub == "list" || sub == "show") return gitRevisionReader(family, tail(args, 1), false);
  if (inList(sub, {"push", "save", "pop", "apply", "drop", "clear", "branch", "store", "create"})) {
    return knownWriter(family, kWR, "updates stash or working tree state");
  }
  return unknownEffect(family, "stash operation is not a proven reader");
}

CommandEffect classifyGitSubmodule(const Words& args) {
  const std::string family = "git submodule";
  std::string sub = lowerAt(args, 0);
  if (args.empty()) return unknownEffect(family, "submodule operation is not a proven reader");
  if (sub == "status" || sub == "summary") return readerEffect(family);
  if (inList(sub, {"add", "init", "update", "deinit", "sync", "set-url", "set-branch", "foreach", "absorbgitdirs"})) {
    return knownWriter(family, kWR, "updates submodule state");
  }
  return unknownEffect(family, "submodule operation is not a proven reader");
}

CommandEffect classifyGitClean(const Words& args) {
  bool dry = std::find(args.begin(), args.end(), "--dry-run") != args.end() || shortOptionContains(args, 'n');
  bool force = std::find(args.begin(), args.end(), "--force") != args.end() || shortOptionContains(args, 'f');
  if (dry && !force) return readerEffect("git clean");
  return knownWriter("git clean", kMutationWorkspace, "removes untracked workspace content");
}

CommandEffect classifyGitCommit(const Words& args) {
  const std::string family = "git commit";
  bool seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-q" || w == "--quiet") continue;
    seen = true;
    if (w == "-m" || w == "--message") {
      if (i + 1 >= args.size()) return knownWriter(family, kWR, "ambiguous commit form");
      ++i;
      continue;
    }
    if (HasPrefix(w, "--message=")) continue;
    return knownWriter(family, kWR, "commit form may include workspace content");
  }
  if (seen) return knownWriter(family, kMutationRepoMetadata, "creates a commit and moves refs");
  return knownWriter(family, kWR, "ambiguous commit form");
}

}  // namespace

CommandEffect classifyGit(const Words& words) {
  size_t i = 0;
  for (;;) {
    if (i < words.size() && words[i] == "--no-pager") {
      ++i;
    } else if (i + 1 < words.size() && (words[i] == "-C" || words[i] == "--git-dir" || words[i] == "--work-tree")) {
      i += 2;
    } else {
      break;
    }
  }
  if (i >= words.size()) return unknownEffect("git", "missing git subcommand");
  std::string sub = ToLower(words[i]);
  Words args = tail(words, i + 1);
  std::string family = joinFamily("git", sub);
  if (sub == "log" || sub == "show" || sub == "diff") return gitRevisionReader(family, args, true);
  // These take the revision and diff options of log as well.
  if (sub == "whatchanged" || sub == "shortlog" || sub == "rev-list" || sub == "blame") {
    return gitRevisionReader(family, args, false);
  }
  if (sub == "grep") {
    // -O is the short form of --open-files-in-pager and may cluster with other
    // letters; git takes a long option by any unambiguous abbreviation.
    if (hasLongOptionPrefix(args, "--open-files-in-pager", 4) || shortOptionContains(args, 'O')) {
      return unknownCodeEffect("git grep", "may execute an external pager");
    }
    if (hasLongOptionPrefix(args, "--textconv", 7)) {
      return unknownCodeEffect("git grep", "may execute an external content filter");
    }
    return readerEffect(family);
  }
  if (sub == "cat-file") {
    if (hasLongOptionPrefix(args, "--filters", 4) || hasLongOptionPrefix(args, "--textconv", 3)) {
      return unknownCodeEffect("git cat-file", "may execute an external content filter");
    }
    return readerEffect(family);
  }
  if (sub == "reflog") {
    std::string first = lowerAt(args, 0);
    if (first == "expire" || first == "delete" || first == "drop") {
      return knownWriter("git reflog", kMutationRepoMetadata, "updates reflog metadata");
    }
    return gitRevisionReader(family, args, false);
  }
  if (sub == "pull") {
    CommandEffect e = knownWriter("git pull", kWR, "updates workspace content and refs");
    e.uses_network = true;
    return e;
  }
  if (sub == "push") {
    CommandEffect e = knownWriter("git push", kMutationExternalState, "updates remote refs");
    e.uses_network = true;
    return e;
  }
  if (sub == "fetch") {
    CommandEffect e = knownWriter("git fetch", kMutationRepoMetadata, "updates remote-tracking refs");
    e.uses_network = true;
    return e;
  }
  if (sub == "tag") return classifyGitTag(args);
  if (sub == "branch") return classifyGitBranch(args);
  if (sub == "remote") return classifyGitRemote(args);
  if (sub == "config") return classifyGitConfig(args);
  if (sub == "worktree") return classifyGitWorktree(args);
  if (sub == "stash") return classifyGitStash(args);
  if (sub == "clean") return classifyGitClean(args);
  if (sub == "submodule") return classifyGitSubmodule(args);
  if (sub == "commit") return classifyGitCommit(args);
  if (isReadOnlySubcommand("git", sub)) return readerEffect(family);
  return unknownEffect(family, "git subcommand effects are not statically known");
}

CommandEffect classifyDate(const Words& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-s" || w == "--set" || HasPrefix(w, "--set=")) {
      return knownWriter("date", kMutationHostState, "sets the host clock");
    }
    if (HasPrefix(w, "+")) continue;
    if (inList(w, {"-u", "--utc", "--universal", "-R", "--rfc-email", "--resolution", "--debug", "-j"}) ||
        HasPrefix(w, "--iso-8601") || HasPrefix(w, "--rfc-3339")) {
      continue;
    }
    if (inList(w, {"-d", "--date", "-r", "--reference", "-f", "--file"})) {
      if (i + 1 >= args.size()) return unknownEffect("date", "missing date reader value");
      ++i;
      continue;
    }
    if (HasPrefix(w, "--date=") || HasPrefix(w, "--reference=") || HasPrefix(w, "--file=")) continue;
    if (HasPrefix(w, "-")) return unknownEffect("date", "unknown date option");
    return knownWriter("date", kMutationHostState, "may set the host clock");
  }
  return readerEffect("date");
}

CommandEffect classifyGo(const Words& args) {
  if (args.empty()) return unknownEffect("go", "missing go subcommand");
  std::string sub = ToLower(args[0]);
  std::string family = joinFamily("go", sub);
  Words rest = tail(args, 1);
  if (sub == "env" && hasKey(rest, {"-w", "-u"})) {
    return knownWriter(family, kMutationHostState, "updates Go environment configuration");
  }
  if (sub == "list" || sub == "vet") {
    // The flag package takes a flag with one dash or two.
    Words flags;
    for (const std::string& w : rest) flags.push_back(HasPrefix(w, "--") ? w.substr(1) : w);
    for (size_t i = 0; i < flags.size(); ++i) {
      const std::string& w = flags[i];
      if (w == "-modfile" || HasPrefix(w, "-modfile=") || w == "-mod=mod" ||
          (w == "-mod" && i + 1 < flags.size() && flags[i + 1] == "mod")) {
        return knownWriter(family, kMutationWorkspace, "may update module files");
      }
    }
    // -toolexec runs the named program for every tool of a build.
    if (hasKey(flags, {"-toolexec"})) return unknownCodeEffect(family, "may execute an external build tool");
    // go vet -vettool runs the named program over the packages.
    if (sub == "vet" && hasKey(flags, {"-vettool"})) {
      return unknownCodeEffect(family, "may execute an external analysis tool");
    }
  }
  if (isReadOnlySubcommand("go", sub)) return readerEffect(family);
  return unknownEffect(family, "go subcommand effects are not statically known");
}

CommandEffect classifyNPM(const Words& args) {
  if (args.empty()) return unknownEffect("npm", "missing npm subcommand");
  std::string sub = ToLower(args[0]);
  std::string family = joinFamily("npm", sub);
  Words rest = tail(args, 1);
  if (sub == "audit") {
    if (hasKey(rest, {"fix", "--fix"})) {
      CommandEffect e = knownWriter(family, kMutationWorkspace, "updates dependency manifests or lockfiles");
      e.uses_network = true;
      return e;
    }
    CommandEffect e = readerEffect(family);
    e.uses_network = true;
    return e;
  }
  if (isReadOnlySubcommand("npm", sub)) {
    CommandEffect e = readerEffect(family);
    e.uses_network = sub == "view" || sub == "info" || sub == "outdated";
    return e;
  }
  return unknownEffect(family, "npm subcommand effects are not statically known");
}

CommandEffect classifyCargo(const Words& args) {
  if (args.empty()) return unknownEffect("cargo", "missing cargo subcommand");
  std::string sub = ToLower(args[0]);
  std::string family = joinFamily("cargo", sub);
  if (sub == "check" || sub == "doc") {
    CommandEffect e = knownWriter(family, kMutationWorkspace, "writes build artifacts and may run build scripts");
    e.executes_code = true;
    return e;
  }
  if (sub == "search") {
    CommandEffect e = readerEffect(family);
    e.uses_network = true;
    return e;
  }
  return unknownEffect(family, "cargo subcommand effects are not statically known");
}

}  // namespace tw::shellsafe
