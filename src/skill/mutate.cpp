// Writing skill files: creation in the project's or the global skills
// folder, replacement of a skill's content and deletion, each checked
// against the store's roots of the scope.

#include "skill/mutate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "skill/store.h"

namespace tw::skill {

namespace {

namespace fs = std::filesystem;

// Cuts blanks, tabs and line ends from the end only: "Run it.\n\n  \n" becomes "Run it.".
std::string trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Works on the text of the path and does not resolve links. A relative path is joined to the
// working folder, or merely cleaned when that folder cannot be read.
std::string absolute(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return JoinPath(buf, p);
}

// Resolves all links, and fails when the path does not exist. realpath allocates the buffer here,
// so it has to be freed.
Result<std::string> realPath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return ErrnoError("realpath", p, errno);
  std::string out(real);
  std::free(real);
  return out;
}

// Compares whole path components: "/a/bc" is not within "/a/b", because the character after the
// root is 'c' and not '/'. The root "/" needs its own case, since it already ends in the
// separator.
bool within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return HasPrefix(path, "/");
  return HasPrefix(path, root) && path.size() > root.size() && path[root.size()] == '/';
}

// Creates dir and its missing parents with permission 0755 each.
Error makeDirs(const std::string& dir) {
  // stat follows links, so a link to a folder counts as an existing folder. Folders that exist
  // keep their mode.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = Dir(dir);
  // Parents come first, since mkdir creates one level only; a path that is its own parent ends the
  // recursion.
  if (parent != dir) TW_TRY(makeDirs(parent));
  // EEXIST is accepted because another process may have made the folder since the stat above. The
  // umask can take bits from the mode given to mkdir, hence the chmod that follows.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  ::chmod(dir.c_str(), 0755);
  return Error();
}

// The name is inserted into the YAML without quoting; Create passes the result to
// CreateWithContent, which checks the name before anything is written.
std::string createTemplate(std::string_view name) {
  const std::string n(name);
  return "---\nname: " + n + "\ndescription: One-liner — what does this skill do?\n---\n\n# " + n +
         "\n\nReplace this body with the playbook the model should follow when this skill is invoked.\n\nTips:\n"
         "- Reference tools by name (bash, edit_file, grep, read_file, ...)\n"
         "- Add `runAs: subagent` to frontmatter to spawn an isolated subagent loop\n"
         "- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n";
}

}  // namespace

std::string RenderSkillFile(std::string_view name, std::string_view description, std::string_view body,
                            std::string_view run_as, std::string_view model, std::string_view effort,
                            const std::vector<std::string>& tools, bool read_only, std::string_view color,
                            std::string_view invocation) {
  // The emitter quotes values where YAML needs it: "Reviews: code" comes out in double quotes,
  // since a bare ": " would read as a nested key.
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << std::string(name);
  out << YAML::Key << "description" << YAML::Value << std::string(description);
  if (std::string c(TrimSpace(color)); !c.empty()) out << YAML::Key << "color" << YAML::Value << c;
  // Any other invocation value is left out of the file and not reported.
  if (ToLower(TrimSpace(invocation)) == "manual") out << YAML::Key << "invocation" << YAML::Value << "manual";
  // For another run mode, model, effort, read-only and tools are dropped even when given.
  if (run_as == kRunAsSubagent) {
    out << YAML::Key << "runAs" << YAML::Value << "subagent";
    if (std::string m(TrimSpace(model)); !m.empty()) out << YAML::Key << "model" << YAML::Value << m;
    if (std::string e(TrimSpace(effort)); !e.empty()) out << YAML::Key << "effort" << YAML::Value << e;
    if (read_only) out << YAML::Key << "read-only" << YAML::Value << true;
    std::vector<std::string> allowed;
    for (const std::string& t : tools) {
      // Entries are trimmed and blank ones skipped; if none is left, the key is not written at
      // all.
      if (std::string_view v = TrimSpace(t); !v.empty()) allowed.emplace_back(v);
    }
    if (!allowed.empty()) out << YAML::Key << "allowed-tools" << YAML::Value << YAML::Flow << allowed;
  }
  out << YAML::EndMap;
  // The reader turns "\r\n" into "\n" once: a "\r" before each "\r\n" of the
  // body brings that "\r\n" back.
  std::string file = "---\n" + std::string(out.c_str()) + "\n---\n\n";
  const std::string text = trimRight(body);
  for (size_t i = 0; i < text.size(); ++i) {
    // For example "a\r\nb" is written as "a\r\r\nb", which the reader turns back into "a\r\nb". A
    // lone "\n" is copied as it is.
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') file += '\r';
    file += text[i];
  }
  return file + "\n";
}

std::string Store::globalSkillsRoot() const {
  if (!tarnwickHomeDir_.empty()) return JoinPath(tarnwickHomeDir_, "skills");
  return JoinPath(homeDir_, ".tarnwick", "skills");
}

Result<std::string> Store::Create(std::string_view name, std::string_view scope) {
  return CreateWithContent(name, scope, createTemplate(name));
}

// Returns the path of the new SKILL.md. The name is checked first because it becomes a folder name
// below the root; nothing is created on disk before the checks on name, scope and existing file
// have passed.
Result<std::string> Store::CreateWithContent(std::string_view name, std::string_view scope, std::string_view content) {
  if (!IsValidName(name)) {
    return Errorf("invalid skill name %q — use letters, digits, '_', '-', '.'", std::string(name));
  }
  if (scope == kScopeProject && projectRoot_.empty()) {
    return Error::New("project scope requires a workspace — run from a project directory, or use global scope");
  }
  // Any scope other than project writes to the global folder, so "custom" also ends up there.
  const std::string root = scope == kScopeProject ? JoinPath(projectRoot_, ".tarnwick", "skills") : globalSkillsRoot();
  const std::string dir = JoinPath(root, name);
  const std::string path = JoinPath(dir, "SKILL.md");
  struct stat st;
  // lstat also sees a link whose target is gone, so such a link counts as an existing skill. A
  // folder without a SKILL.md does not stand in the way.
  if (::lstat(path.c_str(), &st) == 0) return Errorf("skill %q already exists at %s", std::string(name), path);
  TW_TRY(makeDirs(dir));
  // The content goes into a temporary file that is given the name only
  // when complete, and never over a file that appeared meanwhile: a failed
  // write leaves nothing that would block the next attempt.
  std::string tmp = JoinPath(dir, ".SKILL.md.tmp-XXXXXX");
  // mkstemp replaces the X's in tmp with the name it chose, which the later calls use. The file
  // lies in the skill's own folder, so the rename stays within one directory.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return ErrnoError("create", tmp, errno);
  auto discard = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return discard(ErrnoError("write", tmp, e));
    }
    // write may take only part of the data; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // mkstemp creates the file for its owner alone, so the usual mode 0644 is set before the file
  // gets its final name.
  if (::fchmod(fd, 0644) != 0) {
    const int e = errno;
    ::close(fd);
    return discard(ErrnoError("chmod", tmp, e));
  }
  if (::close(fd) != 0) return discard(ErrnoError("close", tmp, errno));
  // This decides between two creators that both passed the lstat above: the later one gets
  // kErrExist and the same message as the early check.
  if (Error err = fileutil::RenameNoReplace(tmp, path)) {
    if (Is(err, kErrExist)) return discard(Errorf("skill %q already exists at %s", std::string(name), path));
    return discard(err);
  }
  // Only after success, so that the store's next lookup takes in the new file.
  Invalidate("create");
  return path;
}

// Succeeds when the path exists below a root of the scope and no step from that root down to it is
// a symbolic link. The first root that contains the path by its text decides; a failure there is
// final and no further root is tried.
Error Store::validateMutablePath(std::string_view path, std::string_view scope) const {
  const std::string abs = absolute(path);
  for (const discoveryRoot& r : roots()) {
    if (r.root.Scope != scope) continue;
    const std::string root = absolute(r.root.Dir);
    Result<std::string> rel = RelPath(root, abs);
    // Only ".." as a whole component leaves the root; a name such as "..notes" is still inside.
    if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) continue;
    std::string step = root;
    std::vector<std::string> parts;
    if (*rel != ".") parts = Split(*rel, "/");
    // Step 0 is the root itself. For root "/w/skills" and path "/w/skills/lint/SKILL.md" the loop
    // looks at the root, at "/w/skills/lint" and at the file, three steps in all.
    for (size_t i = 0; i <= parts.size(); ++i) {
      if (i > 0) step = JoinPath(step, parts[i - 1]);
      struct stat st;
      // lstat looks at the link itself; stat would follow it and never report one.
      if (::lstat(step.c_str(), &st) != 0) return ErrnoError("lstat", step, errno);
      if (S_ISLNK(st.st_mode)) return Errorf("path uses symbolic link %s", step);
    }
    // Folders above the root may be links, so both sides are resolved before they are compared.
    TW_ASSIGN_OR_RETURN(std::string real_root, realPath(root));
    TW_ASSIGN_OR_RETURN(std::string real_path, realPath(abs));
    if (!within(real_path, real_root)) return Errorf("resolved path is outside scope root %s", root);
    return Error();
  }
  // Reached as well when the store has no root of this scope, as with discovery off.
  return Errorf("path is outside configured %s skill roots", std::string(scope));
}

// Load returns the skill that wins the name, so a file shadowed by another scope cannot be edited
// this way: the scopes differ and the call is refused.
Error Store::UpdateContent(std::string_view name, std::string_view scope, std::string_view content) {
  const std::string n(name);
  if (scope == kScopeBuiltin) return Errorf("skill %q is built in and cannot be edited", n);
  std::optional<Skill> s = Load(Background(), name);
  if (!s) return Errorf("skill %q not found", n);
  if (s->Scope != scope) {
    return Errorf("skill %q resolves at scope %q, not %q — refusing to edit a different scope's file", n, s->Scope,
                  std::string(scope));
  }
  if (s->Path.empty() || s->Path == "(builtin)") return Errorf("skill %q has no file to update", n);
  if (Error err = validateMutablePath(s->Path, scope)) return Errorf("skill %q cannot be edited: %w", n, err);
  struct stat st;
  // The file's present permission bits are passed to the atomic write, so an update does not
  // change them; the mask strips the file type.
  if (::stat(s->Path.c_str(), &st) != 0) return ErrnoError("stat", s->Path, errno);
  TW_TRY(fileutil::AtomicWriteFile(s->Path, content, st.st_mode & 07777));
  Invalidate("update");
  return Error();
}

// Runs the same checks as UpdateContent, then removes either the skill's whole folder with its
// other files or the skill file alone.
Error Store::Delete(std::string_view name, std::string_view scope) {
  const std::string n(name);
  if (scope == kScopeBuiltin) return Errorf("skill %q is built in and cannot be deleted", n);
  std::optional<Skill> s = Load(Background(), name);
  if (!s) return Errorf("skill %q not found", n);
  if (s->Scope != scope) {
    return Errorf("skill %q resolves at scope %q, not %q — refusing to delete a different scope's file", n, s->Scope,
                  std::string(scope));
  }
  if (s->Path.empty() || s->Path == "(builtin)") return Errorf("skill %q has no file to delete", n);
  // Only what lies inside a root of the scope, reached without links, is
  // removed; a folder only for a folder skill strictly below its root and
  // named like the skill, never a root itself.
  if (Error err = validateMutablePath(s->Path, scope)) return Errorf("skill %q cannot be deleted: %w", n, err);
  const std::string file = absolute(s->Path);
  const std::string dir = Dir(file);
  bool remove_folder = false;
  // A folder "deploy" whose skill calls itself "release" fails this test, so only its SKILL.md
  // goes.
  if (Base(file) == "SKILL.md" && Base(dir) == s->Name) {
    for (const discoveryRoot& r : roots()) {
      if (r.root.Scope != scope) continue;
      const std::string root = absolute(r.root.Dir);
      if (within(dir, root) && dir != root) {
        remove_folder = true;
        break;
      }
    }
    // Looks at the roots of all scopes: if a custom root is itself the folder of the skill, the
    // folder stays and only the file is removed.
    for (const discoveryRoot& r : roots()) {
      if (absolute(r.root.Dir) == dir) remove_folder = false;
    }
  }
  if (remove_folder) {
    // With an error code, remove_all reports a failure here instead of throwing. It may by then
    // have removed part of the folder, and the store is not invalidated in that case.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return ErrnoError("remove", dir, ec.value());
  } else if (::unlink(file.c_str()) != 0) {
    return ErrnoError("remove", file, errno);
  }
  Invalidate("delete");
  return Error();
}

}  // namespace tw::skill
