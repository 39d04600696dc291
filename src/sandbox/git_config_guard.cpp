/*
 * Finds git configuration files that changed while a confined command ran and takes out the keys
 * by which git would start a program. GitConfigFiles gives the state twice: to the caller before
 * the command and to RevertGitHelpers after it. A file that is new or whose identity text differs
 * is listed through git, and its entries are judged one by one against a key table. Matching keys
 * are unset and the file is listed again; a link, or a file that still has such keys, is unlinked.
 * The caller carries the start state between the two calls.
 */
#include "sandbox/git_config_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "gitcmd/gitcmd.h"
#include "sandbox/git_metadata.h"
#include "sandbox/writable_roots.h"
#include "sandbox/write_plan.h"

namespace tw::sandbox {

namespace {

// The keys that name a program for git to run, by section (lower case) and
// variable (lower case); a subsection is required, forbidden or either.
enum class Sub { kAny, kNone, kSome };
struct programKey {
  std::string_view section;
  Sub sub;
  std::string_view variable;  // "*": every variable of the section
};

// Entries must be in lower case, since they are compared with lower-cased parts of the key. The
// middle column separates keys that differ only by a subsection: diff.external has none,
// diff.x.command needs one. Aliases and submodule.*.update are not listed here because for them
// the value decides, which GitKeyRunsProgram handles before it reads the table.
constexpr programKey kProgramKeys[] = {
    {"core", Sub::kNone, "fsmonitor"},
    {"core", Sub::kNone, "hookspath"},
    {"core", Sub::kNone, "sshcommand"},
    {"core", Sub::kNone, "pager"},
    {"core", Sub::kNone, "editor"},
    {"core", Sub::kNone, "askpass"},
    {"core", Sub::kAny, "gitproxy"},
    {"core", Sub::kNone, "alternaterefscommand"},
    {"sequence", Sub::kNone, "editor"},
    {"pager", Sub::kAny, "*"},
    {"diff", Sub::kNone, "external"},
    {"diff", Sub::kSome, "command"},
    {"diff", Sub::kSome, "textconv"},
    {"difftool", Sub::kSome, "cmd"},
    {"difftool", Sub::kSome, "path"},
    {"merge", Sub::kSome, "driver"},
    {"mergetool", Sub::kSome, "cmd"},
    {"mergetool", Sub::kSome, "path"},
    {"filter", Sub::kAny, "*"},
    {"credential", Sub::kAny, "helper"},
    {"include", Sub::kAny, "*"},
    {"includeif", Sub::kAny, "*"},
    {"gpg", Sub::kAny, "program"},
    {"gpg", Sub::kSome, "defaultkeycommand"},
    {"interactive", Sub::kNone, "difffilter"},
    {"remote", Sub::kSome, "uploadpack"},
    {"remote", Sub::kSome, "receivepack"},
    {"protocol", Sub::kAny, "allow"},
    {"uploadpack", Sub::kNone, "packobjectshook"},
    {"hook", Sub::kSome, "command"},
    {"trailer", Sub::kSome, "command"},
    {"trailer", Sub::kSome, "cmd"},
    {"web", Sub::kNone, "browser"},
    {"browser", Sub::kSome, "cmd"},
    {"browser", Sub::kSome, "path"},
    {"man", Sub::kNone, "viewer"},
    {"man", Sub::kSome, "cmd"},
    {"man", Sub::kSome, "path"},
    {"guitool", Sub::kSome, "cmd"},
    {"tar", Sub::kSome, "command"},
    {"imap", Sub::kNone, "tunnel"},
    {"instaweb", Sub::kNone, "*"},
    {"init", Sub::kNone, "templatedir"},
    {"sendemail", Sub::kAny, "smtpserver"},
    {"sendemail", Sub::kAny, "sendmailcmd"},
    {"sendemail", Sub::kAny, "tocmd"},
    {"sendemail", Sub::kAny, "cccmd"},
    {"sendemail", Sub::kAny, "headercmd"},
};

// A value that git runs through the shell: "!" first, blanks before it allowed.
bool shellValue(std::string_view value) {
  return HasPrefix(TrimSpace(value), "!");
}

// Uses lstat, so a link is described itself and not its target: swapping a file for a link changes
// the text. The change time is included because a program can set the modification time back but
// not this one. Empty when the path cannot be examined.
std::string fileIdentity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  return Sprintf("%d:%d %d %d %d.%d %d.%d",
                 {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mode), static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                  static_cast<int64_t>(st.st_ctim.tv_nsec)});
}

// The program-running keys of the file (each once, in listing order), or
// nothing when git cannot list it.
std::optional<std::vector<std::string>> programKeysOf(const Context& ctx, const std::string& file) {
  // With --no-includes an include shows up as a key of its own, to be judged like the others, and
  // the included file is not listed. With -z entries end in a NUL, so a value may contain line
  // breaks.
  proc::Cmd cmd = gitcmd::Command(ctx, "/", {"config", "--file", file, "--no-includes", "--list", "-z"});
  Result<std::string> out = cmd.Output();
  if (!out.ok()) return std::nullopt;
  std::vector<std::string> keys;
  for (const GitConfigEntry& e : ParseGitConfigListing(*out)) {
    if (GitKeyRunsProgram(e.key, e.value) && std::find(keys.begin(), keys.end(), e.key) == keys.end()) {
      keys.push_back(e.key);
    }
  }
  return keys;
}

// "/w/sub/.git/config" gives "/w/sub"; for a git directory of another name, "/w/bare.git/config"
// gives "/w/bare.git".
std::string repositoryOf(const std::string& file) {
  const std::string git_dir = Dir(file);
  return Base(git_dir) == ".git" ? Dir(git_dir) : git_dir;
}

}  // namespace

bool GitKeyRunsProgram(std::string_view key, std::string_view value) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos) return false;
  const std::string section = ToLower(key.substr(0, first));
  const std::string variable = ToLower(key.substr(last + 1));
  const bool has_sub = last > first;
  if (section == "alias") return shellValue(value);
  if (section == "submodule" && has_sub && variable == "update") return shellValue(value);
  for (const programKey& k : kProgramKeys) {
    if (k.section != section) continue;
    if ((k.sub == Sub::kNone && has_sub) || (k.sub == Sub::kSome && !has_sub)) continue;
    if (k.variable == "*" || k.variable == variable) return true;
  }
  return false;
}

std::vector<GitConfigEntry> ParseGitConfigListing(std::string_view listing) {
  std::vector<GitConfigEntry> out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\0', at);
    // A last record without its NUL still counts; at then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = listing.size();
    std::string_view record = listing.substr(at, end - at);
    at = end + 1;
    if (record.empty()) continue;
    GitConfigEntry e;
    const size_t nl = record.find('\n');
    // The first line break ends the key and later ones belong to the value: "alias.x\n!a\nb" gives
    // the value "!a\nb". Without a line break nl is npos and the whole record is the key.
    e.key = std::string(record.substr(0, nl));
    if (nl != std::string_view::npos) {
      e.value = std::string(record.substr(nl + 1));
      e.has_value = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

GitConfigState GitConfigFiles(const Confinement& confinement) {
  GitConfigState out;
  // Without confinement, or with nothing writable, the state is empty, and so RevertGitHelpers
  // does nothing either.
  if (!confinement.Enforce() || confinement.read_only) return out;
  const std::vector<std::string> writable = writePlanForConfinement(confinement).writable;
  for (const GitProtectedPath& p : GitCheckedPaths(confinement)) {
    if (p.tree || p.pin) continue;
    if (std::none_of(writable.begin(), writable.end(), [&](const std::string& w) { return PathWithin(w, p.path); })) {
      continue;
    }
    const std::string name = Base(p.path);
    if (name != "config" && name != "config.worktree") continue;
    if (std::string id = fileIdentity(p.path); !id.empty()) out.emplace(p.path, std::move(id));
  }
  return out;
}

std::vector<RevertedGitConfig> RevertGitHelpers(const Context& ctx, const GitConfigState& before,
                                                const Confinement& confinement) {
  std::vector<RevertedGitConfig> out;
  // The files are found anew, so repositories created since the start are included unless the
  // confinement carries a ready list. The map is sorted, so results come in path order.
  for (const auto& [file, id] : GitConfigFiles(confinement)) {
    if (auto it = before.find(file); it != before.end() && it->second == id) continue;
    std::optional<std::vector<std::string>> keys = programKeysOf(ctx, file);
    if (!keys || keys->empty()) continue;
    RevertedGitConfig r{repositoryOf(file), file, *keys};
    struct stat st;
    const bool link = ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!link) {
      for (const std::string& key : *keys) {
        // --unset-all takes out each value of a key that is set more than once. The exit status is
        // ignored because the second listing below decides whether the file may stay.
        proc::Cmd cmd = gitcmd::Command(ctx, "/", {"config", "--file", file, "--unset-all", key});
        (void)cmd.Run();
      }
    }
    // A link leads to a file that need not be the repository's own, and
    // keys git could not take out leave the file unfit to keep: either goes.
    if (link || !programKeysOf(ctx, file).value_or(std::vector<std::string>{}).empty()) {
      // unlink removes a link itself and leaves its target as it was.
      r.removed = ::unlink(file.c_str()) == 0;
      r.failed = !r.removed;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tw::sandbox
