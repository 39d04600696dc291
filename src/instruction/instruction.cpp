/*
 * Turns a workspace root, a target and a user directory into an ordered list of guidance texts,
 * and renders such a list for a prompt. ResolveWithHome reads the user directory first, then each
 * directory from the root down to the target; a file with text goes through
 * resolveDocumentImports, which calls itself for each import it accepts. Equal bodies are reduced
 * to one only after that, since the comparison is on expanded text. Problems land in one shared
 * diagnostics list and do not stop the run. Block recomputes the workspace root from a document's
 * directory and depth, so these two fields must agree.
 */
#include "instruction/instruction.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/dir_handle.h"
#include "secrets/host_paths.h"
#include "textenc/textenc.h"

namespace tw::instruction {
namespace internal {
namespace {

// Names are tried in this order within a directory. It sets the order of the results and decides
// which of two equal bodies at the same level is kept: the first one read.
constexpr std::string_view kBaseNames[] = {"TARNWICK.md", "AGENTS.md", "CLAUDE.md"};
constexpr std::string_view kLocalNames[] = {"TARNWICK.local.md", "AGENTS.local.md", "CLAUDE.local.md"};
// The document itself is expanded at depth 0 and its imports at 1 to 4. Text reached at depth 5 is
// included, but its own import lines stay as written.
constexpr int kMaxImportDepth = 5;

// Empty when the current directory cannot be determined, for instance because it was deleted;
// absolutePath and ResolveWithHome both handle that value.
std::string cwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// All links resolved; nothing when the path does not resolve.
std::optional<std::string> evalSymlinks(std::string_view path) {
  const std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// True for a path strictly below its base: the base itself (".") fails too. Only a whole ".."
// component at the start counts as leaving, so "..notes.md" passes and "../notes.md" does not.
bool isLocalRel(std::string_view rel) {
  return !rel.empty() && rel != "." && !IsAbs(rel) && rel != ".." && !HasPrefix(rel, "../");
}

// Resolved targets must be compared with a resolved boundary. If the workspace is itself reached
// through a link, comparing with its unresolved path would make every file in it look outside.
std::string realDirectory(std::string_view path) {
  if (std::optional<std::string> r = evalSymlinks(path)) return *r;
  return absolutePath(path);
}

// Names a file by its resolved path, so that two links to one file count as the same import in the
// cycle and duplicate checks. If resolving fails, an opened file is still known by its absolute
// path, and an unopened one has no identity.
std::string physicalIdentity(std::string_view path, bool opened) {
  if (std::optional<std::string> r = evalSymlinks(path)) return *r;
  return opened ? absolutePath(path) : "";
}

// Three outcomes: found with text, a code for a rejection, or neither. The last covers missing,
// unreadable and blank files alike, and the caller decides whether that deserves a diagnostic.
struct ReadDoc {
  std::string text;
  bool found = false;
  std::string code;  // a rejection
};

// Reads an open file: regular, at most kMaxDocumentBytes, decoded, trimmed.
ReadDoc readOpenedDocument(int fd, std::string_view display) {
  ReadDoc out;
  Result<std::string> raw = fileutil::ReadOpenedFileLimited(fd, display, kMaxDocumentBytes);
  if (!raw.ok()) return out;
  out.text = std::string(TrimSpace(textenc::DetectAndDecode(*raw).text));
  out.found = !out.text.empty();
  return out;
}

// Makes two attempts through the boundary handle. The first opens the path as spelled; the second
// resolves all links and opens the result relative to the real boundary, which serves links that
// stay inside and boundaries that are themselves reached by a link. Only a path that resolves to
// somewhere outside gets escape_code.
ReadDoc readConfinedDocument(std::string_view path, std::string_view boundary, std::string_view escape_code) {
  // A document or import that names (or links to) a credential store is
  // never read into the instructions a model receives.
  if (secrets::HostSecretPath(path)) return {};
  const std::string real_boundary = realDirectory(boundary);
  Result<fileutil::DirHandle> h = fileutil::DirHandle::Open(real_boundary);
  if (!h.ok()) return {};
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
  // device from becoming the process's controlling terminal.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  Result<std::string> rel = RelPath(real_boundary, absolutePath(path));
  if (rel.ok() && isLocalRel(*rel)) {
    Result<fileutil::UniqueFd> fd = h->OpenFile(*rel, kFlags);
    if (fd.ok()) return readOpenedDocument(fd->get(), path);
  }
  std::optional<std::string> resolved = evalSymlinks(path);
  // A path that does not resolve is missing, not escaping, so no code is set.
  if (!resolved) return {};
  Result<std::string> rrel = RelPath(real_boundary, *resolved);
  if (pathWithin(*resolved, real_boundary) && rrel.ok() && isLocalRel(*rrel)) {
    Result<fileutil::UniqueFd> fd = h->OpenFile(*rrel, kFlags);
    if (!fd.ok()) return {};
    return readOpenedDocument(fd->get(), path);
  }
  ReadDoc out;
  out.code = std::string(escape_code);
  return out;
}

// Takes the first root that holds the path, by text alone with links unresolved. Where roots nest,
// the order of the list therefore decides which one becomes the boundary.
std::string importBoundaryForPath(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (pathWithin(path, r)) return absolutePath(r);
  }
  return "";
}

// Shared by all levels of recursion for one document. The pointers are borrowed and must outlive
// the expansion.
struct ExpandState {
  std::vector<Import>* imports;
  // Files on the current import path, from the document down; meeting one again is a cycle.
  std::set<std::string> expanding;
  // Files already expanded in full somewhere in this document; meeting one again is a duplicate.
  std::set<std::string> expanded;
  std::vector<Diagnostic>* diagnostics;
  const std::vector<std::string>* roots;
  std::string home;
};

// Replaces each accepted import line with the expanded text of its file. The replacement stays a
// single element of lines, however many newlines it holds, so later line numbers are not shifted
// by it. Rejected, cyclic and duplicate lines are kept with a note appended; an unreadable one is
// kept unchanged.
std::string resolveDocumentImports(std::string_view text, const std::string& doc_path, int depth, ExpandState& st) {
  if (depth >= kMaxImportDepth) return std::string(text);
  std::vector<std::string> lines = Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    std::string target;
    if (!parseImportTarget(line, &target)) continue;
    const int line_no = static_cast<int>(i + 1);
    auto reject = [&](const std::string& code, const std::string& shown) {
      st.diagnostics->push_back(Diagnostic{code, shown, doc_path, line_no,
                                           Sprintf("rejected instruction import %q from %q", shown, doc_path)});
      line += "  <!-- rejected: " + code + " -->";
    };
    const ImportPath ip = confinedImportPath(target, Dir(doc_path), *st.roots, st.home);
    if (!ip.code.empty()) {
      reject(ip.code, target);
      continue;
    }
    const ReadDoc doc = readConfinedDocument(ip.path, ip.boundary, "import_symlink_escape");
    if (!doc.code.empty()) {
      reject(doc.code, ip.path);
      continue;
    }
    if (!doc.found) {
      st.diagnostics->push_back(Diagnostic{"import_unreadable", ip.path, doc_path, line_no,
                                           Sprintf("instruction import %q could not be read", ip.path)});
      continue;
    }
    const std::string identity = physicalIdentity(ip.path, true);
    if (st.expanding.count(identity) != 0) {
      st.diagnostics->push_back(Diagnostic{"import_cycle", ip.path, doc_path, line_no,
                                           Sprintf("instruction import cycle from %q to %q", doc_path, ip.path)});
      line += "  <!-- skipped: import cycle -->";
      continue;
    }
    if (st.expanded.count(identity) != 0) {
      line += "  <!-- skipped: duplicate import -->";
      continue;
    }
    // The identity must be in expanding during the recursion, or a file that imports itself
    // through another would recurse until the depth limit. It moves to expanded only afterwards,
    // so that a loop is reported as a cycle, not as a duplicate.
    st.expanding.insert(identity);
    const std::string body = resolveDocumentImports(doc.text, ip.path, depth + 1, st);
    st.expanding.erase(identity);
    st.expanded.insert(identity);
    // Recorded after the recursion, so nested imports come before the file that pulled them in.
    st.imports->push_back(Import{ip.path, doc_path});
    Result<std::string> rel = RelPath(ip.boundary, ip.path);
    std::string display = rel.ok() ? *rel : ip.path;
    // Paths under any root but the first get that root's folder name in front, to tell the roots
    // apart: "rules.md" in "~/.claude" shows as ".claude/rules.md".
    if (!st.roots->empty() && absolutePath(ip.boundary) != absolutePath(st.roots->front())) {
      display = JoinPath(Base(ip.boundary), display);
    }
    line = "<instruction-import path=\"" + EscapeHTML(display) + "\">\n" + body + "\n</instruction-import>";
  }
  return Join(lines, "\n");
}

// The priority only picks the winner among equal bodies. The order of the results is the order of
// reading.
struct Candidate {
  Document doc;
  int priority = 0;
};

// Climbs depth levels up from the first document outside the user scope: directory "/r/a/b" with
// depth 2 gives "/r". Empty when there are only user documents.
std::string providerWorkspaceRoot(const std::vector<Document>& docs) {
  for (const Document& d : docs) {
    if (d.scope == kScopeUser || d.depth < 0 || TrimSpace(d.directory).empty()) continue;
    std::string dir = absolutePath(d.directory);
    for (int i = 0; i < d.depth; ++i) dir = Dir(dir);
    return dir;
  }
  return "";
}

// Shows a path relative to a label such as "user/" or "workspace/", which keeps absolute host
// paths out of the prompt. A document outside the root is reduced to its scope and file name.
std::string providerDocumentPath(const Document& d, const std::string& root) {
  if (d.scope == kScopeUser) return "user/" + Base(d.path);
  if (!root.empty() && pathWithin(d.path, root)) {
    Result<std::string> rel = RelPath(root, absolutePath(d.path));
    if (rel.ok()) return "workspace/" + *rel;
  }
  return (d.scope.empty() ? std::string("workspace") : d.scope) + "/" + Base(d.path);
}

std::string providerDirectoryPath(std::string_view dir, const std::string& root) {
  if (root.empty() || !pathWithin(dir, root)) return "workspace";
  Result<std::string> rel = RelPath(root, absolutePath(dir));
  if (!rel.ok() || *rel == ".") return "workspace";
  return "workspace/" + *rel;
}

}  // namespace

// Checks the place twice: first the cleaned text against the roots, then the resolved target
// against the real boundary. Another user's home ("~name/x") is refused without a lookup, as is
// "~/" when the home is unknown.
ImportPath confinedImportPath(std::string_view target, std::string_view doc_dir, const std::vector<std::string>& roots,
                              std::string_view home) {
  std::string p(target);
  if (p == "~" || HasPrefix(p, "~/") || HasPrefix(p, "~\\")) {
    if (TrimSpace(home).empty()) return {"", "", "import_outside_source"};
    size_t i = 1;
    while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
    p = JoinPath(home, p.substr(i));
  } else if (HasPrefix(p, "~")) {
    return {"", "", "import_outside_source"};
  }
  p = CleanPath(p);
  // Cleaning before the boundary test folds "..": from "/r/docs", "../../x.md" becomes "/x.md",
  // which is not under "/r".
  if (!IsAbs(p)) p = CleanPath(JoinPath(doc_dir, p));
  const std::string boundary = importBoundaryForPath(p, roots);
  if (boundary.empty()) return {"", "", "import_outside_source"};
  std::optional<std::string> resolved = evalSymlinks(p);
  // A missing file passes here without a code, so that the caller reports it as unreadable and not
  // as an escape.
  if (!resolved) return {p, boundary, ""};
  if (pathWithin(*resolved, realDirectory(boundary))) return {p, boundary, ""};
  return {"", "", "import_symlink_escape"};
}

// Works on text and leaves links alone. Blank input gives an empty string; without a current
// directory, a relative path comes back cleaned but still relative.
std::string absolutePath(std::string_view path) {
  if (TrimSpace(path).empty()) return "";
  if (IsAbs(path)) return CleanPath(path);
  const std::string wd = cwd();
  if (wd.empty()) return CleanPath(path);
  return JoinPath(wd, path);
}

// Compares whole path components, so "/rx" is not within "/r". A path is within itself, and a
// blank path or base is within nothing.
bool pathWithin(std::string_view path, std::string_view base) {
  const std::string p = absolutePath(path);
  const std::string b = absolutePath(base);
  if (p.empty() || b.empty()) return false;
  Result<std::string> rel = RelPath(b, p);
  if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) return false;
  return true;
}

// The index in the result is the depth used by ResolveWithHome. The root always comes first, and
// is the only element when the target is the root or lies outside it.
std::vector<std::string> directoryChain(std::string_view root, std::string_view target) {
  std::vector<std::string> chain{std::string(root)};
  if (!pathWithin(target, root)) return chain;
  Result<std::string> rel = RelPath(absolutePath(root), absolutePath(target));
  if (!rel.ok() || *rel == ".") return chain;
  std::string cur(root);
  for (const std::string& elem : Split(*rel, "/")) {
    if (elem.empty() || elem == ".") continue;
    cur = JoinPath(cur, elem);
    chain.push_back(cur);
  }
  return chain;
}

// Tests the directory itself, then its parents. Any kind of ".git" entry counts, because linked
// worktrees and submodules have a file there. The filesystem root is its own parent, which ends
// the loop.
std::string nearestGitRoot(std::string_view dir) {
  std::string cur = absolutePath(dir);
  while (!cur.empty()) {
    struct stat st;
    if (::lstat(JoinPath(cur, ".git").c_str(), &st) == 0) return cur;
    const std::string parent = Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return "";
}

// The user directory must stay first: it wins as boundary when roots nest, and its imports are
// shown without a folder prefix. If it is "~/.tarnwick" itself, it is listed once.
std::vector<std::string> userInstructionImportRoots(std::string_view user_dir, std::string_view home) {
  std::vector<std::string> roots{absolutePath(user_dir)};
  if (!TrimSpace(home).empty()) {
    for (std::string_view sub : {".tarnwick", ".agents", ".agent", ".claude"}) {
      roots.push_back(absolutePath(JoinPath(home, sub)));
    }
  }
  std::vector<std::string> out;
  for (std::string& r : roots) {
    if (TrimSpace(r).empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

bool parseImportTarget(std::string_view line, std::string* target) {
  const std::string_view t = TrimSpace(line);
  if (t.size() < 2 || t[0] != '@') return false;
  if (t.find(' ') != std::string_view::npos || t.find('\t') != std::string_view::npos) return false;
  const std::string_view rest = t.substr(1);
  // A bare "@name" is more likely a mention than a file, so the target needs a separator or a dot.
  if (rest.find_first_of("/\\.") == std::string_view::npos) return false;
  *target = std::string(rest);
  return true;
}

Resolution ResolveWithHome(std::string_view root_in, std::string_view target_in, std::string_view user_dir,
                           std::string_view home) {
  Resolution res;
  // The target is settled before the root, since an empty root is searched for upwards from it.
  std::string target = absolutePath(target_in);
  if (target.empty()) target = cwd();
  std::string root = absolutePath(root_in);
  if (root.empty()) {
    root = nearestGitRoot(target);
    if (root.empty()) root = target;
  }
  if (!pathWithin(target, root)) {
    res.diagnostics.push_back(Diagnostic{"target_outside_workspace", target, "", 0,
                                         Sprintf("instruction target %q is outside workspace %q", target, root)});
    target = root;
  }

  std::vector<Candidate> candidates;
  auto readOne = [&](const std::string& dir, std::string_view name, const Scope& scope, int depth, int priority,
                     const std::string& boundary, const std::vector<std::string>& roots) {
    const std::string path = JoinPath(dir, name);
    const ReadDoc doc = readConfinedDocument(path, boundary, "document_symlink_escape");
    if (!doc.code.empty()) {
      res.diagnostics.push_back(Diagnostic{
          doc.code, path, "", 0, Sprintf("rejected instruction document %q outside boundary %q", path, boundary)});
      return;
    }
    if (!doc.found) return;
    Candidate c;
    // Each document starts with empty sets, so a file imported by two documents is expanded in
    // both. The state points into c, which may be moved into candidates only after the expansion
    // has finished.
    ExpandState st{&c.doc.imports, {}, {}, &res.diagnostics, &roots, std::string(home)};
    // Without the document's own identity here, an import of itself would be expanded once instead
    // of being reported as a cycle.
    st.expanding.insert(physicalIdentity(path, true));
    c.doc.path = path;
    c.doc.scope = scope;
    c.doc.directory = dir;
    c.doc.body = resolveDocumentImports(doc.text, path, 0, st);
    c.doc.depth = depth;
    c.priority = priority;
    candidates.push_back(std::move(c));
  };

  if (!TrimSpace(user_dir).empty()) {
    const std::string udir = absolutePath(user_dir);
    const std::vector<std::string> roots = userInstructionImportRoots(udir, home);
    for (std::string_view name : kBaseNames) readOne(udir, name, std::string(kScopeUser), -1, 0, udir, roots);
  }
  const std::vector<std::string> chain_roots{root};
  const std::vector<std::string> chain = directoryChain(root, target);
  for (size_t i = 0; i < chain.size(); ++i) {
    const int depth = static_cast<int>(i);
    const Scope base_scope(i == 0 ? kScopeProject : kScopeAncestor);
    // Priorities grow with depth, and a local file ranks just above the base files beside it: 10
    // and 11 at the root, 12 and 13 one level below.
    for (std::string_view name : kBaseNames)
      readOne(chain[i], name, base_scope, depth, 10 + 2 * depth, root, chain_roots);
    for (std::string_view name : kLocalNames) {
      readOne(chain[i], name, std::string(kScopeLocal), depth, 11 + 2 * depth, root, chain_roots);
    }
  }

  std::map<std::string, size_t> winner;  // body digest -> candidate index
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string digest = Sha256(candidates[i].doc.body);
    auto [it, fresh] = winner.emplace(digest, i);
    // The strict comparison keeps the earlier candidate on a tie.
    if (!fresh && candidates[i].priority > candidates[it->second].priority) it->second = i;
  }
  // The map is sorted by digest, so the winners are marked first and then collected in reading
  // order.
  std::vector<bool> keep(candidates.size(), false);
  for (const auto& [digest, i] : winner) keep[i] = true;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!keep[i]) continue;
    candidates[i].doc.order = static_cast<int>(res.documents.size());
    res.documents.push_back(std::move(candidates[i].doc));
  }
  return res;
}

}  // namespace internal

Resolution Resolve(std::string_view root, std::string_view target, std::string_view user_dir) {
  return internal::ResolveWithHome(root, target, user_dir, config::userHomeDir());
}

std::string Block(const std::vector<Document>& docs) {
  if (docs.empty()) return "";
  std::string out =
      "# Instructions\n\nStanding guidance resolved for this workspace and target path. Later entries are more "
      "specific and take precedence when rules conflict; the current user request still has highest priority.\n";
  const std::string root = internal::providerWorkspaceRoot(docs);
  for (const Document& d : docs) {
    out += "\n## " + internal::providerDocumentPath(d, root) + " (" + d.scope;
    if (d.scope != kScopeUser && !TrimSpace(d.directory).empty()) {
      out += ", applies to " + internal::providerDirectoryPath(d.directory, root);
    }
    out += ")\n\n";
    out += TrimSpace(d.body);
    out += "\n";
  }
  return std::string(TrimSpace(out));
}

}  // namespace tw::instruction
