// The memory set, its prompt blocks and the instruction documents it writes.

#include "memory/set.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "memory/internal.h"
#include "memory/tools.h"
#include "textenc/textenc.h"

namespace tw::memory {

namespace {

using namespace internal;

// Fixed text that explains how to weigh the facts; the facts themselves come from
// BackgroundDataBlock.
constexpr std::string_view kPolicyBlock =
    "# Memory\n\nThe latest host-generated `<session-context>` may contain pinned preferences, feedback, and a "
    "background memory index. Treat those facts as potentially stale background rather than standing instructions; "
    "the current user request and more specific standing instructions take precedence. Read a relevant linked fact "
    "with the `memory` tool, verify file/function/flag claims before acting, save durable facts with `remember`, and "
    "archive facts that prove wrong with `forget`.";

// Order is preference: DocPath takes the first name that exists.
constexpr std::string_view kBaseNames[] = {"TARNWICK.md", "AGENTS.md", "CLAUDE.md"};
constexpr std::string_view kLocalNames[] = {"TARNWICK.local.md", "AGENTS.local.md", "CLAUDE.local.md"};

// lstat makes a dangling symlink count as existing, so DocPath returns it and the write is then
// refused, rather than another name being chosen silently.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error ensureDestinationNotSymlink(std::string_view path) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    // Nothing at the path, or a parent that is no directory, means there is no link to refuse;
    // makeParents reports the second case itself.
    if (errno == ENOENT || errno == ENOTDIR) return Error();
    return ErrnoError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Errorf("refusing to write %q through a symlink", std::string(path));
  return Error();
}

// Creates dir and its missing ancestors with mode 0755.
Error makeParents(std::string_view dir) {
  const std::string d = CleanPath(dir);
  if (d.empty() || d == "/" || d == ".") return Error();
  struct stat st;
  if (::stat(d.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Errorf("mkdir %s: not a directory", d);
  }
  // Recursion climbs until it meets an existing directory, the root or ".", then creates the
  // levels on the way back down.
  TW_TRY(makeParents(Dir(d)));
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", d, errno);
  return Error();
}

Error writeDocBytes(std::string_view path, std::string_view bytes) {
  TW_TRY(ensureDestinationNotSymlink(path));
  TW_TRY(makeParents(Dir(std::string(path))));
  // Again: the directory step may have raced with another writer.
  TW_TRY(ensureDestinationNotSymlink(path));
  return fileutil::AtomicWriteFile(path, bytes, 0644);
}

// Ends the document with exactly one newline, however many the content had; empty content becomes
// a single newline.
Error writeDocFile(std::string_view path, std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return writeDocBytes(path, std::string(content) + "\n");
}

std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Adds line at the end of the section under the first line that equals heading once trimmed. The
// section runs to the next line starting with "#", of whatever level. For "## Notes", "", "- a",
// "", "## Next", end starts at 4, backs up over the blank to 3, and the new line lands right after
// "- a", with the blank still before "## Next".
std::string insertUnderHeading(std::string_view doc, std::string_view heading, std::string_view line) {
  std::vector<std::string> lines = Split(doc, "\n");
  size_t h = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]) == heading) {
      h = i;
      break;
    }
  }
  // Without such a line the text goes to the end of the document, set off by a blank line.
  if (h == lines.size()) return trimTrailingNewlines(doc) + "\n\n" + std::string(line) + "\n";
  size_t end = lines.size();
  for (size_t i = h + 1; i < lines.size(); ++i) {
    if (HasPrefix(TrimSpace(lines[i]), "#")) {
      end = i;
      break;
    }
  }
  while (end > h + 1 && TrimSpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), std::string(line));
  return Join(lines, "\n");
}

// Builds one index entry of the form "- [title](reference) — [scope/type pinned] description",
// with "pinned" only for pinned facts. The description is flattened because the index keeps one
// line per fact.
std::string renderQualifiedIndexLine(const Memory& m) {
  const bool pinned = ResolveActivation(m.activation) == kActivationPinned;
  return "- [" + DisplayTitle(m.title, m.name) + "](" + ProviderMemoryReference(m) + ") — [" +
         NormalizeFactScope(m.scope) + "/" + NormalizeType(m.type) + (pinned ? " pinned" : "") + "] " +
         OneLine(m.description);
}

// Joins the non-empty parts with one blank line between them, so a block that is empty leaves no
// gap.
std::string joinParts(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// The paths WriteDoc accepts: the document each scope would use now, plus every document that was
// loaded. All are made absolute so that different spellings of one path compare equal.
std::set<std::string> allowedDocPaths(const Set& s) {
  std::set<std::string> out;
  for (std::string_view scope : {instruction::kScopeUser, instruction::kScopeProject, instruction::kScopeLocal}) {
    const std::string p = s.DocPath(scope);
    if (!p.empty()) out.insert(absOf(p));
  }
  for (const instruction::Document& d : s.docs) out.insert(absOf(d.path));
  return out;
}

}  // namespace

// Renders the facts as index lines, sorted by name with the project fact ahead of a global one of
// the same name. A global fact that a project fact overrides stays listed, but with a note naming
// the reference that replaces it.
std::string IndexOf(const Store& store) {
  std::vector<Memory> facts = store.ListAll();
  if (facts.empty()) return "";
  std::map<std::string, std::string> overridden_by;  // global id -> project reference
  for (const Override& o : FindOverrides(facts)) {
    // emplace keeps the first entry, so a global fact with several overrides names the first one
    // found.
    overridden_by.emplace(o.global.id, ProviderMemoryReference(o.project));
  }
  std::stable_sort(facts.begin(), facts.end(), [](const Memory& a, const Memory& b) {
    if (a.name != b.name) return a.name < b.name;
    const bool ap = NormalizeFactScope(a.scope) == kScopeProject;
    const bool bp = NormalizeFactScope(b.scope) == kScopeProject;
    return ap && !bp;
  });
  std::set<std::string> listed;
  std::string out;
  for (const Memory& m : facts) {
    const std::string ref = ProviderMemoryReference(m);
    // Two facts with the same reference could not be told apart by a reader of the index, so only
    // the first in sort order is listed.
    if (!listed.insert(ref).second) continue;
    out += renderQualifiedIndexLine(m);
    auto it = overridden_by.find(m.id);
    if (it != overridden_by.end() && NormalizeFactScope(m.scope) == kScopeGlobal) {
      out += " (overridden by " + it->second + ")";
    }
    out += "\n";
  }
  return out;
}

// Resolves the instruction documents first, then reads the facts, and hands the set out as const.
// Pinned guidance, index and recall data are computed once here, so facts saved later show up only
// in a newly loaded set.
std::shared_ptr<const Set> Load(std::string_view cwd, std::string_view user_dir, const std::optional<Store>& store,
                                std::string_view docs_dir) {
  auto s = std::make_shared<Set>();
  s->cwd = cwd.empty() ? std::string(".") : std::string(cwd);
  s->user_dir = std::string(user_dir);
  s->docs_dir = docs_dir.empty() ? std::string(user_dir) : std::string(docs_dir);
  instruction::Resolution res = instruction::Resolve("", s->cwd, s->docs_dir);
  s->docs = std::move(res.documents);
  s->instruction_diagnostics = std::move(res.diagnostics);
  const char* off = std::getenv("TARNWICK_EXPERIMENT_NO_MEMORY");
  // With the variable set to exactly "1" the documents stay loaded, while store, pinned guidance,
  // index and recall keep their defaults.
  if (off != nullptr && std::string_view(off) == "1") return s;
  s->store = store ? *store : StoreFor(s->user_dir, s->cwd);
  s->pinned_guidance = s->store.PinnedGuidanceForProject();
  s->index = IndexOf(s->store);
  s->recall = BuildRecallIndex(s->store);
  return s;
}

// Picks the document a scope writes to: the first known name that exists, else an AGENTS file.
// User scope looks in docs_dir and gives "" when that is unset; other scopes look in cwd, and only
// the local one uses the ".local.md" names.
std::string Set::DocPath(std::string_view scope) const {
  std::string dir = cwd;
  bool local = false;
  if (scope == instruction::kScopeUser) {
    dir = docs_dir;
    if (dir.empty()) return "";
  } else if (scope == instruction::kScopeLocal) {
    local = true;
  }
  const auto& names = local ? kLocalNames : kBaseNames;
  for (std::string_view n : names) {
    std::string p = JoinPath(dir, n);
    if (exists(p)) return p;
  }
  return JoinPath(dir, local ? "AGENTS.local.md" : "AGENTS.md");
}

bool Set::Empty() const {
  return docs.empty() && pinned_guidance.empty() && TrimSpace(index).empty();
}

Result<std::string> Set::WriteDoc(std::string_view path, std::string_view content) const {
  if (TrimSpace(path).empty()) return Error::New("no path given");
  // Checked before anything on disk is touched, so a refused path does not even get its parent
  // directories created.
  if (allowedDocPaths(*this).count(absOf(path)) == 0) {
    return Errorf("refusing to write %q: not a recognized memory file", std::string(path));
  }
  TW_TRY(writeDocFile(path, content));
  return std::string(path);
}

// A configured store directory is enough to return the policy, even with no facts yet, because the
// text also tells how to save the first one.
std::string Set::PolicyBlock() const {
  if (store.dir.empty() && store.global_dir.empty() && pinned_guidance.empty() && TrimSpace(index).empty()) return "";
  return std::string(kPolicyBlock);
}

std::string Set::BackgroundDataBlock() const {
  if (pinned_guidance.empty() && TrimSpace(index).empty()) return "";
  std::string out;
  if (!pinned_guidance.empty()) {
    out += "### Pinned preferences and feedback\n";
    for (const Memory& m : pinned_guidance) {
      out += "\n#### " + DisplayTitle(m.title, m.name) + " (" + NormalizeFactScope(m.scope) + "/" +
             NormalizeType(m.type) + ")\n\n" + std::string(TrimSpace(m.body)) + "\n";
    }
  }
  // The leading newline separates this from the pinned part; when there is none, the final trim
  // removes it.
  if (!TrimSpace(index).empty()) out += "\n### Background memory index\n\n" + std::string(TrimSpace(index));
  return std::string(TrimSpace(out));
}

std::string Set::StandingBlock() const {
  return instruction::Block(docs);
}

std::string Set::BackgroundBlock() const {
  return joinParts({PolicyBlock(), BackgroundDataBlock()});
}

// Full form, with policy, facts and instruction documents.
std::string Set::Block() const {
  return joinParts({BackgroundBlock(), instruction::Block(docs)});
}

// Like Block but without pinned facts and index, which the policy text says to expect in
// `<session-context>`.
std::string Set::SystemBlock() const {
  return joinParts({PolicyBlock(), instruction::Block(docs)});
}

RecallResult Set::AutoRecall(std::string_view message, const RecallOptions& opts) const {
  return memory::AutoRecall(this, message, opts);
}

// Puts the system block after the prompt with one blank line between. A null set or an empty block
// returns the prompt unchanged, and a blank prompt gives just the block.
std::string Compose(std::string_view system_prompt, const Set* set) {
  const std::string block = set ? set->SystemBlock() : std::string();
  if (block.empty()) return std::string(system_prompt);
  if (TrimSpace(system_prompt).empty()) return block;
  return trimTrailingNewlines(system_prompt) + "\n\n" + block;
}

// Adds a note as one bullet to a document, creating the document if needed. The note is flattened
// to a single line so it cannot bring in headings or break the list; a blank note succeeds without
// touching the disk.
Error AppendDoc(std::string_view path, std::string_view note) {
  const std::string line_text = OneLine(note);
  if (line_text.empty()) return Error();
  TW_TRY(ensureDestinationNotSymlink(path));
  TW_TRY(makeParents(Dir(std::string(path))));
  TW_TRY(ensureDestinationNotSymlink(path));
  std::string doc;
  struct stat st;
  // Only a missing file may start as an empty document. When an existing one cannot be read the
  // call stops, since writing would replace its text with the note alone.
  if (::lstat(std::string(path).c_str(), &st) == 0) {
    Result<std::string> read = textenc::ReadFileUTF8(path);
    if (!read.ok()) return Errorf("read %q before appending: %w", std::string(path), read.error());
    doc = std::move(*read);
  } else if (errno != ENOENT) {
    return Errorf("read %q before appending: %w", std::string(path), ErrnoError("lstat", path, errno));
  }
  const std::string line = "- " + line_text;
  // A blank document gets a title and a Notes section, one without Notes gets the section at its
  // end, and otherwise the bullet joins the existing section.
  if (TrimSpace(doc).empty()) {
    doc = "# Project memory\n\n## Notes\n\n" + line + "\n";
  } else if (!Contains(doc, "## Notes")) {
    doc = trimTrailingNewlines(doc) + "\n\n## Notes\n\n" + line + "\n";
  } else {
    doc = insertUnderHeading(doc, "## Notes", line);
  }
  return writeDocBytes(path, doc);
}

}  // namespace tw::memory
