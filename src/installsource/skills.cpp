/*
 * Finds skills on disk, parses them, copies them and describes planned installs. A scan passes
 * Markdown files through readSkillFile and parseSkillContent, and skillAction turns a resulting
 * SkillCandidate into an Action with a risk level and target paths. On disk, makeInstallTemp
 * creates a staging directory, copyDir or writeNewFile can fill it, and publishInstallTemp renames
 * it into place without replacing anything. removeStaleInstallTemps clears what dead processes
 * left behind. verifySkill confirms a result by looking the skill up in a newly built store.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/tables.h"
#include "fileutil/atomic_write.h"
#include "frontmatter/frontmatter.h"
#include "installsource/internal.h"
#include "skill/store.h"
#include "textenc/textenc.h"

namespace tw::installsource {
namespace {

constexpr int kMaxSkills = 200;
// Counted in folders below the root: "a/b/c" is still entered, "a/b/c/d" is not.
constexpr int kMaxDepth = 3;
// 20 MiB, summed over the files of one copyDir call.
constexpr int64_t kMaxSkillDirBytes = 20971520;

// Drops a leading UTF-8 byte order mark and turns CRLF into LF, so the frontmatter parser sees one
// form of line ending. A lone CR is kept.
std::string normalizeText(std::string_view content) {
  std::string s(content);
  if (HasPrefix(s, "\xEF\xBB\xBF")) s.erase(0, 3);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// A path that cannot be made relative counts as the base itself, which pathDepth rates as 0.
std::string mustRel(const std::string& base, const std::string& target) {
  auto r = RelPath(base, target);
  return r.ok() ? *r : ".";
}

// st comes from lstat, so for a symlink it describes the link and not its target.
struct Entry {
  std::string path;
  std::string name;
  struct stat st;
};

// The entries of dir in name order, not following links.
Result<std::vector<Entry>> listDir(const std::string& dir) {
  std::error_code ec;
  std::vector<Entry> out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ErrnoError("open", dir, ec.value());
  for (const auto& e : it) {
    Entry en;
    en.path = e.path().string();
    en.name = e.path().filename().string();
    if (::lstat(en.path.c_str(), &en.st) != 0) return ErrnoError("lstat", en.path, errno);
    out.push_back(std::move(en));
  }
  // Directory iteration has no fixed order; sorting makes scans and copies repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// State shared by the recursion. root must be cleaned, as scanDir compares folder paths with it as
// strings.
struct Scan {
  std::string root;
  bool strict;
  std::vector<SkillCandidate> found;
};

// Walks depth first and appends to s.found. Symlinks are neither entered nor read, since lstat
// reports them as neither directory nor regular file. Files that fail to parse are skipped
// silently, whereas a directory that cannot be listed ends the whole scan.
Error scanDir(Scan& s, const std::string& dir) {
  TW_ASSIGN_OR_RETURN(std::vector<Entry> entries, listDir(dir));
  for (const Entry& e : entries) {
    auto rel = RelPath(s.root, e.path);
    if (!rel.ok()) return rel.error();
    if (S_ISDIR(e.st.st_mode)) {
      if (pathDepth(*rel) > kMaxDepth || ToLowerASCII(e.name) == ".git") continue;
      TW_TRY(scanDir(s, e.path));
      continue;
    }
    // Running into the cap is an error, so a caller never takes a cut-off list for a complete one.
    if (static_cast<int>(s.found.size()) >= kMaxSkills) {
      return newErr(errManifestInvalid, Sprintf("too many skills under %s; limit is %d", s.root, kMaxSkills));
    }
    if (!S_ISREG(e.st.st_mode) || ToLower(Ext(e.name)) != ".md") continue;
    const std::string folder = Dir(e.path);
    const int folder_depth = pathDepth(mustRel(s.root, folder));
    if (ToLower(e.name) == "skill.md") {
      // A skill.md directly in the root is passed over: a directory skill must have its own folder
      // below the root.
      if (folder == s.root || folder_depth > kMaxDepth) continue;
      auto c = readSkillFile(e.path, Base(folder), s.strict);
      if (!c.ok()) continue;
      c->IsDir = true;
      // For a directory skill the source is the whole folder, not the file that was read, and the
      // root is the folder's parent.
      c->SourcePath = folder;
      c->RootPath = Dir(folder);
      s.found.push_back(std::move(*c));
      continue;
    }
    if (folder_depth > kMaxDepth) continue;
    // A flat file takes its default name from the file: "lint.md" gives "lint", unless the
    // frontmatter names another.
    std::string stem = e.name.substr(0, e.name.size() - Ext(e.name).size());
    auto c = readSkillFile(e.path, stem, s.strict);
    if (!c.ok()) continue;
    c->RootPath = folder;
    s.found.push_back(std::move(*c));
  }
  return {};
}

// Falls back to the path as given when it cannot be resolved.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// O_EXCL makes an existing target an error instead of overwriting it. After a failure the partly
// written target stays, so cleaning up is left to the caller.
Error copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return ErrnoError("open", to, e);
  }
  Error err;
  bool fallback = false;
  for (;;) {
    // Null offsets make the call use and advance both file positions, so the fallback below
    // carries on exactly where this loop stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // These codes mean that the kernel or file system cannot copy this way, for example across
      // file systems, and a plain read and write may still work.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      err = ErrnoError("copy", to, errno);
      break;
    }
  }
  if (fallback) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = ErrnoError("read", from, errno);
        break;
      }
      // write may take fewer bytes than offered, so the rest is offered again from off.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          err = ErrnoError("write", to, errno);
          break;
        }
        off += w;
      }
      // The break in the inner loop leaves only that loop; this one ends the copy.
      if (err) break;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so the result counts unless an earlier
  // error is already held.
  if (::close(out) != 0 && !err) err = ErrnoError("close", to, errno);
  return err;
}

// The mode is set afterwards because creation is subject to the umask. It also changes a directory
// that already exists, such as one made by mkdtemp with 0700.
Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0755);
  return {};
}

struct Copy {
  std::string src_real;
  int64_t total = 0;
};

// Recreates src under dst without .git directories. A symlink to a regular file inside the source
// is copied as a plain file; links that dangle, lead outside or point to a directory are left out,
// as are sockets and other special files.
Error copyTree(Copy& c, const std::string& src, const std::string& dst) {
  TW_TRY(mkdirAll(dst));
  TW_ASSIGN_OR_RETURN(std::vector<Entry> entries, listDir(src));
  for (const Entry& e : entries) {
    const std::string target = JoinPath(dst, e.name);
    if (S_ISDIR(e.st.st_mode)) {
      if (ToLowerASCII(e.name) == ".git") continue;
      TW_TRY(copyTree(c, e.path, target));
      continue;
    }
    std::string from = e.path;
    struct stat st = e.st;
    if (S_ISLNK(e.st.st_mode)) {
      char buf[PATH_MAX];
      if (::realpath(e.path.c_str(), buf) == nullptr) continue;
      std::string resolved = buf;
      auto rel = RelPath(c.src_real, resolved);
      // Comparing with "../" and not just ".." keeps a target whose name merely begins with two
      // dots, such as "..notes".
      if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) continue;
      // Replaces the link's own size and mode with those of the target, which the size total and
      // the execute bit below depend on.
      if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      from = resolved;
    } else if (!S_ISREG(e.st.st_mode)) {
      continue;
    }
    // Added before the copy, so the file that would pass the limit is not written. A total of
    // exactly the limit is allowed.
    c.total += st.st_size;
    if (c.total > kMaxSkillDirBytes) {
      return newErr(errManifestInvalid,
                    Sprintf("skill directory exceeds %d bytes", static_cast<int64_t>(kMaxSkillDirBytes)));
    }
    TW_TRY(copyFile(from, target, (st.st_mode & 0111) != 0 ? 0755 : 0644));
  }
  return {};
}

}  // namespace

// Counts components after cleaning: "." gives 0, "a" gives 1 and "a//b/" gives 2.
int pathDepth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  return static_cast<int>(Split(CleanPath(rel), "/").size());
}

// Takes the name from the decoded frontmatter, then from the split fields, then from default_name,
// and the first non-blank one must be valid. strict additionally demands a description and a body.
// Content keeps the whole normalized text, frontmatter included.
Result<SkillCandidate> parseSkillContent(std::string_view content, std::string_view default_name,
                                         std::string_view source_path, bool strict) {
  const std::string text = normalizeText(content);
  std::string name, description;
  frontmatter::Fields fields;
  fields.Add("name", &name).Add("description", &description);
  auto decoded = frontmatter::Decode(text, fields, false);
  if (!decoded.ok()) {
    return newErr(errManifestInvalid,
                  Sprintf("skill frontmatter at %s is invalid YAML: %s", source_path, decoded.error().Message()));
  }
  frontmatter::SplitResult split = frontmatter::Split(text);
  std::string n(TrimSpace(name));
  if (n.empty()) n = std::string(TrimSpace(split.fields["name"]));
  if (n.empty()) n = std::string(TrimSpace(default_name));
  if (!config::IsValidSkillName(n)) {
    return newErr(errManifestInvalid, Sprintf("skill %q at %s has an invalid name", n, source_path));
  }
  // Folds a description over several lines into one line.
  std::string desc = collapseSpaces(description);
  if (desc.empty()) desc = collapseSpaces(split.fields["description"]);
  if (strict) {
    if (desc.empty()) {
      return newErr(errManifestInvalid, Sprintf("skill %q at %s is missing description frontmatter", n, source_path));
    }
    if (TrimSpace(*decoded).empty()) {
      return newErr(errManifestInvalid, Sprintf("skill %q at %s has an empty body", n, source_path));
    }
  }
  SkillCandidate c;
  c.Name = n;
  c.Description = desc;
  c.SourcePath = std::string(source_path);
  c.Content = text;
  return c;
}

Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view default_name, bool strict) {
  TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
  TW_ASSIGN_OR_RETURN(SkillCandidate c, parseSkillContent(text, default_name, path, strict));
  c.SourcePath = path;
  return c;
}

Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& root, bool strict) {
  Scan s{CleanPath(root), strict, {}};
  TW_TRY(scanDir(s, s.root));
  // Skills of the same name are all kept, and the stable sort leaves them in the order the scan
  // met them.
  std::stable_sort(s.found.begin(), s.found.end(),
                   [](const SkillCandidate& a, const SkillCandidate& b) { return a.Name < b.Name; });
  return std::move(s.found);
}

Error copyDir(const std::string& src, const std::string& dst) {
  Copy c;
  // Link targets are resolved in full before they are compared, so the source must be too.
  // Otherwise, for a source reached through a symlink, its own files would seem to lie outside it.
  c.src_real = realPath(src);
  return copyTree(c, src, dst);
}

// Fails if the path exists, a dangling symlink included, because of O_EXCL.
Error writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("open", path, errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return ErrnoError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

namespace {
constexpr std::string_view kInstallTempMark = ".install-";
}  // namespace

// Creates ".<name>.install-<pid>-XXXXXX" inside parent. The pid lets a later run see whether the
// owner is still alive, and isInstallTempName must be changed together with this format.
Result<std::string> makeInstallTemp(const std::string& parent, std::string_view name) {
  std::string tmpl = JoinPath(parent, Sprintf(".%s%s%d-XXXXXX", name, kInstallTempMark, static_cast<int>(::getpid())));
  // mkdtemp writes the random suffix into tmpl itself, which is why tmpl is the result.
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdirtemp", tmpl, errno);
  return tmpl;
}

// For ".pdf.install-4321-a1B2c3" the mark is at 4, the digits give 4321 and a dash must follow.
// pid is written only on success and may be null.
bool isInstallTempName(std::string_view name, long* pid) {
  if (!HasPrefix(name, ".")) return false;
  // Searching from the end copes with a skill name that itself contains the mark.
  const size_t mark = name.rfind(kInstallTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view rest = name.substr(mark + kInstallTempMark.size());
  long n = 0;
  size_t digits = 0;
  // Stops after ten digits to bound the number; an eleventh digit then fails the test for the
  // dash.
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 10) {
    n = n * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || n <= 0) return false;
  if (pid != nullptr) *pid = n;
  return true;
}

// Returns how many directories were fully removed; a parent that cannot be opened gives 0. Paths
// are collected first and deleted after closedir, so the listing does not change while it is read.
int removeStaleInstallTemps(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> stale;
  const long self = static_cast<long>(::getpid());
  while (dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!isInstallTempName(e->d_name, &pid) || pid == self) continue;
    // A process of that number that still runs may be filling it.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(JoinPath(parent, e->d_name));
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& p : stale) {
    std::error_code ec;
    if (std::filesystem::remove_all(p, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

// Existence is tested by the rename itself, so a target that appears at the last moment is
// reported as errTargetExists and left alone. temp is not removed on failure.
Error publishInstallTemp(const std::string& temp, const std::string& target) {
  if (Error err = fileutil::RenameNoReplace(temp, target)) {
    if (Is(err, kErrExist)) return newErr(errTargetExists, Sprintf("%s already exists", target));
    return err;
  }
  return {};
}

bool isLinkTargetSafe(std::string_view source, std::string_view root1, std::string_view root2) {
  if (source.empty()) return false;
  if (!HasPrefix(source, "/")) return true;
  // Cleaning first means "/srv/app/../etc" is judged as "/srv/etc". The comparison is on text
  // alone and resolves no symlinks.
  const std::string s = CleanPath(source);
  for (std::string_view r : {root1, root2}) {
    if (r.empty()) continue;
    const std::string root = CleanPath(r);
    // The added slash keeps "/srv/app2" from matching the root "/srv/app"; the root "/" already
    // ends in one.
    if (s == root || HasPrefix(s, root == "/" ? root : root + "/")) return true;
  }
  return false;
}

// Any scope other than "global" means the project directory.
Result<std::string> InstallSourceTool::skillInstallRoot(std::string_view scope) const {
  if (scope == "global") {
    if (tarnwick_home_.empty()) {
      return newErr(errSourceUnreadable, "global skill install requires a Tarnwick home directory");
    }
    return JoinPath(tarnwick_home_, "skills");
  }
  return JoinPath(root_, ".tarnwick", "skills");
}

Result<std::string> InstallSourceTool::skillCanonicalPath(std::string_view name, std::string_view scope) const {
  // The name becomes a path component, so it is checked before it is joined.
  if (!config::IsValidSkillName(name)) return newErr(errManifestInvalid, Sprintf("invalid skill name %q", name));
  TW_ASSIGN_OR_RETURN(std::string root, skillInstallRoot(scope));
  return JoinPath(root, name, "SKILL.md");
}

// Lists the skill's directory as well as its SKILL.md, so either one already there can count as a
// conflict.
Result<std::vector<std::string>> InstallSourceTool::skillConflictTargets(std::string_view name,
                                                                         std::string_view scope) const {
  TW_ASSIGN_OR_RETURN(std::string canonical, skillCanonicalPath(name, scope));
  return std::vector<std::string>{Dir(canonical), canonical};
}

// Only describes the install and changes nothing on disk. A copied file is low risk, a copied
// directory or a link medium, and a link that fails isLinkTargetSafe high, with both reasons
// listed.
Action InstallSourceTool::skillAction(std::string_view mode, const Request& req, const SkillCandidate& c) const {
  Action a;
  a.kind = "skill";
  a.action = mode == "link" ? "link_skill" : "copy_skill";
  if (mode == "link") {
    a.risk_level = "medium";
    a.risk_reasons.push_back("symlink to a foreign path");
  } else {
    a.risk_level = "low";
    if (c.IsDir) {
      a.risk_level = "medium";
      a.risk_reasons.push_back("copy of a directory");
    }
  }
  if (mode == "link" && !isLinkTargetSafe(c.SourcePath, home_, root_)) {
    a.risk_level = "high";
    a.risk_reasons.push_back("link target is an absolute path outside the project or home root");
  }
  a.name = c.Name;
  a.source = c.SourcePath;
  a.scope = installScope("skill", c.SourcePath, req);
  a.config_path = configPath(a.scope);
  a.mode = std::string(mode);
  a.skills = {c.Name};
  a.skill_count = 1;
  a.layout = "canonical_dir";
  // If no path can be formed, for example in global scope without a Tarnwick home, the target
  // fields stay unset and the action is still returned.
  if (auto canonical = skillCanonicalPath(c.Name, a.scope); canonical.ok()) {
    a.target = *canonical;
    a.canonical_path = *canonical;
  }
  if (auto root = skillInstallRoot(a.scope); root.ok()) a.install_root = *root;
  a.skill = c;
  return a;
}

Action InstallSourceTool::skillRootAction(const std::string& root, std::vector<std::string> names,
                                          const Request& req) const {
  Action a;
  a.kind = "skill";
  a.action = "register_skill_root";
  a.risk_level = "medium";
  a.risk_reasons.push_back("adds a new skill root to the active config");
  a.source = root;
  a.target = root;
  a.scope = installScope("skill", root, req);
  a.config_path = configPath(a.scope);
  a.mode = "register";
  // Must come before the move below, which takes the contents of names.
  a.skill_count = static_cast<int64_t>(names.size());
  a.skills = std::move(names);
  a.layout = "registered_root";
  a.install_root = root;
  return a;
}

// Reads the config and builds a new store, so the answer reflects what is on disk now. Fills in
// discoverable, indexed, canonical_path and warnings of a; a skill that cannot be found is an
// error, a missing description only a warning.
Error InstallSourceTool::verifySkill(std::string_view scope, std::string_view name, Action& a) const {
  const std::string path = scope == "project" ? JoinPath(root_, "tarnwick.toml") : configPath(scope);
  std::unique_ptr<config::Config> cfg = config::LoadForEdit(path);
  std::string warnings;
  skill::Options o;
  o.HomeDir = home_;
  o.DataHome = tarnwick_home_;
  o.ProjectRoot = root_;
  o.CustomPaths = cfg->SkillCustomPaths();
  // Without this a built-in skill of the same name could pass for the installed one.
  o.DisableBuiltins = true;
  // Collects the store's messages by reference; warnings is declared before store and so outlives
  // it.
  o.Stderr = [&warnings](std::string_view text) { warnings.append(text); };
  std::shared_ptr<skill::Store> store = skill::Store::New(std::move(o));
  std::optional<skill::Skill> found = store->Read(name);
  if (!found) {
    store->Close();
    return newErr(errSourceUnreadable, Sprintf("skill %q is installed but not discoverable", name));
  }
  a.discoverable = true;
  // Replaces the planned path with the one where the store found the skill.
  a.canonical_path = found->Path;
  for (const skill::Skill& s : store->List()) {
    if (s.Name == name) a.indexed = true;
  }
  store->Close();
  if (TrimSpace(found->Description).empty()) {
    a.warnings.push_back(Sprintf(
        "skill %q has no description frontmatter; it is installed but the skills index will use a placeholder", name));
  }
  if (!TrimSpace(warnings).empty()) a.warnings.emplace_back(TrimSpace(warnings));
  return {};
}

}  // namespace tw::installsource
