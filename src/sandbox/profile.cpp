/*
 * Turns a Confinement into a plan of resolved directories and git paths, then renders that plan as
 * Seatbelt profile text. The file system is read while the plan is built; rendering only appends
 * lines to a string, so one plan gives one text. Since a later match wins, the write rules go out
 * in a fixed order: deny all writes, allow the writable directories, deny the protected roots,
 * re-allow directories nested in them, and last deny the git metadata.
 */
#include "sandbox/profile.h"

#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "sandbox/writable_roots.h"
#include "sandbox/write_plan.h"

namespace tw::sandbox {

namespace {

// Any non-empty path segment except exactly "refs" and "logs".
constexpr std::string_view kSegmentNotRefsOrLogs =
    "([^/rl][^/]*|r|re|ref|r[^/e][^/]*|re[^/f][^/]*|ref[^/s][^/]*|refs[^/]+|l|lo|log|l[^/o][^/]*|lo[^/g][^/]*|log[^/"
    "s][^/]*|logs[^/]+)";

void line(std::string& text, std::string_view s) {
  text.append(s);
  text.push_back('\n');
}

// The pattern is escaped a second time as a string, so a dot that sbplRegexQuote made into \.
// reaches the profile as \\. and the regex still sees a quoted dot.
void regexRule(std::string& text, const std::string& pattern) {
  line(text, "(deny file-write* (regex " + sbplString(pattern) + "))");
}

}  // namespace

std::string sbplString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string sbplRegexQuote(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Multi-byte UTF-8 sequences have no byte among the special ones, so a
    // byte-wise pass quotes whole characters.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> forbidReadDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    Result<std::string> abs = AbsPath(d);
    if (!abs.ok()) continue;
    Result<std::string> resolved = EvalSymlinks(*abs);
    // A path that cannot be resolved, such as one that does not exist yet, stays in its absolute
    // form and still gets a rule.
    std::string p = resolved.ok() ? *resolved : *abs;
    // Duplicates are judged after resolution, so a link and its target give one entry.
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> forbidWriteDirs(const Confinement& confinement) {
  return forbidReadDirs(confinement.protected_write_roots);
}

std::vector<std::string> explicitProtectedAllowDirs(const std::vector<std::string>& protected_roots,
                                                    const std::vector<std::string>& write_allow) {
  std::vector<std::string> out;
  if (protected_roots.empty()) return out;
  // Only a single protected root is taken as the state root. With two or more this stays empty,
  // and the IsProtectedWritePath check below is skipped.
  std::string state_root = protected_roots.size() == 1 ? protected_roots[0] : "";
  std::set<std::string> added;
  for (const std::string& d : write_allow) {
    if (!state_root.empty() && IsProtectedWritePath(d, state_root)) continue;
    for (const std::string& p : protected_roots) {
      // Only a directory strictly inside a root counts; one equal to the root stays denied.
      if (p != d && PathWithin(p, d)) {
        if (added.insert(d).second) out.push_back(d);
        break;
      }
    }
  }
  return out;
}

void writeGitMetadataRules(std::string& text, const std::vector<GitProtectedPath>& paths,
                           const std::vector<std::string>& common_dirs, const std::vector<GitGroups>& groups) {
  for (const GitProtectedPath& p : paths) {
    std::string q = sbplString(p.path);
    // A pinned path cannot be removed or recreated as a symbolic link, yet ordinary writes beneath
    // it stay possible. Pin is tested first, so it wins over tree.
    if (p.pin) {
      line(text, "(deny file-write-unlink (literal " + q + "))");
      line(text, "(deny file-write-create (require-all (literal " + q + ") (vnode-type SYMLINK)))");
    } else if (p.tree) {
      line(text, "(deny file-write* (subpath " + q + "))");
    } else {
      line(text, "(deny file-write* (literal " + q + "))");
    }
  }
  for (size_t i = 0; i < common_dirs.size(); ++i) {
    std::string q = sbplRegexQuote(common_dirs[i]);
    // Matches any depth of segments below modules, none of them exactly "refs" or "logs". So
    // modules/a/b/config is denied, while modules/a/refs/heads/config, a branch named config,
    // stays writable.
    std::string m = "^" + q + "/modules/(" + std::string(kSegmentNotRefsOrLogs) + "/)*";
    regexRule(text, "^" + q + "/worktrees/[^/]+/(config|config[.]worktree)$");
    regexRule(text, m + "(config|config[.]worktree|commondir)$");
    regexRule(text, m + "hooks(/.*)?$");
    // Needed only when the worktree listing was cut short; otherwise the literal rules from the
    // listed entries cover each commondir.
    if (i < groups.size() && groups[i].worktrees_cut) regexRule(text, "^" + q + "/worktrees/[^/]+/commondir$");
    line(text, "(deny file-write-create (require-all (regex " + sbplString("^" + q + "/(modules|worktrees)/") +
                   ") (vnode-type SYMLINK)))");
  }
}

ConfinementPlan planConfinement(const Confinement& confinement) {
  ConfinementPlan plan;
  plan.read_only = confinement.read_only;
  plan.network = confinement.network;
  plan.host_loopback = confinement.host_loopback;
  plan.write_allow = writeAllowDirsForConfinement(confinement);
  plan.forbid_read = forbidReadDirs(confinement.forbid_read_roots);
  plan.forbid_write = forbidWriteDirs(confinement);
  plan.protected_allow = explicitProtectedAllowDirs(plan.forbid_write, plan.write_allow);
  GitMetadata meta = gitMetadataForConfinement(confinement);
  plan.git_paths = std::move(meta.paths);
  plan.common_dirs = std::move(meta.common_dirs);
  for (const std::string& k : plan.common_dirs) {
    GitGroups g = gitGroupsOf(k, kGitListLimit);
    // The paths are copied because g is then moved whole into groups, where index i must match
    // common_dirs[i].
    plan.git_paths.insert(plan.git_paths.end(), g.paths.begin(), g.paths.end());
    plan.groups.push_back(std::move(g));
  }
  return plan;
}

std::string seatbeltProfile(const ConfinementPlan& plan) {
  std::string text;
  line(text, "(version 1)");
  line(text, "(allow default)");
  line(text, "(deny file-write*)");
  line(text, "(allow file-write*");
  for (const std::string& d : plan.write_allow) line(text, "    (subpath " + sbplString(d) + ")");
  line(text, ")");
  for (const std::string& d : plan.forbid_read) line(text, "(deny file-read* (subpath " + sbplString(d) + "))");
  if (!plan.network) line(text, "(deny network*)");
  for (const std::string& d : plan.forbid_write) line(text, "(deny file-write* (subpath " + sbplString(d) + "))");
  // These must follow the denials of the protected roots; placed before them, they would be
  // overruled.
  for (const std::string& d : plan.protected_allow) {
    line(text, "(allow file-write* (subpath " + sbplString(d) + "))");
  }
  // Written last so that no allow rule above can reopen git metadata.
  writeGitMetadataRules(text, plan.git_paths, plan.common_dirs, plan.groups);
  return text;
}

std::string seatbeltProfile(const Confinement& confinement) {
  return seatbeltProfile(planConfinement(confinement));
}

}  // namespace tw::sandbox
