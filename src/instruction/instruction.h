#pragma once

// Instruction files: the standing-guidance documents (TARNWICK.md, AGENTS.md,
// CLAUDE.md and their ".local.md" variants) that apply to a place in a
// workspace, found in the user's directory and on the way from the workspace
// root down to the target, with their "@path" imports expanded, duplicates
// dropped, and rendered as the "# Instructions" block of the system prompt.
//
// Reading is confined: a document is opened through a handle on its
// boundary directory (the workspace root or the user directory), so neither
// its path nor a link on it can lead outside; imports stay inside their
// roots. Only regular files of at most kMaxDocumentBytes are read (opened
// without blocking, so a FIFO never stalls a session). The package writes
// nothing and keeps no state; everything is safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tw::instruction {

// Where a document was found: "user", "project" (the workspace root),
// "ancestor" (a directory below the root on the way to the target) or
// "local" (a ".local.md" variant at any level).
using Scope = std::string;
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeAncestor = "ancestor";
inline constexpr std::string_view kScopeLocal = "local";

// The largest document or import read; a larger file is unreadable.
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 20;

struct Import {
  std::string path;         // absolute, cleaned; links not resolved
  std::string source_path;  // the document holding the import line
};

struct Document {
  std::string path;  // absolute, as found (links not resolved)
  Scope scope;
  std::string directory;  // absolute directory it was found in
  std::string body;       // trimmed text with imports expanded
  std::vector<Import> imports;
  int depth = 0;  // -1 for user documents, else levels below the root
  int order = 0;  // position in the result of Resolve
};

struct Diagnostic {
  std::string code;
  std::string path;
  std::string source_path;
  int line = 0;
  std::string message;
};

struct Resolution {
  std::vector<Document> documents;  // in precedence order: later is more specific
  std::vector<Diagnostic> diagnostics;
};

// The documents that apply to `target` (empty: the current directory) in the
// workspace `root` (empty: the nearest git root above the target, or the
// target), plus the user's own documents in `user_dir` (may be empty).
// Never fails: every problem becomes a diagnostic.
Resolution Resolve(std::string_view root, std::string_view target, std::string_view user_dir);

// The "# Instructions" block; empty for no documents.
std::string Block(const std::vector<Document>& docs);

namespace internal {

// Resolve with the user's home directory given (empty: unknown).
Resolution ResolveWithHome(std::string_view root, std::string_view target, std::string_view user_dir,
                           std::string_view home);

// The import target of a line ("@docs/x.md" gives "docs/x.md"), or false.
bool parseImportTarget(std::string_view line, std::string* target);

// Where an import target of a document in `doc_dir` leads: the cleaned
// path and the import root that holds it, or a rejection code
// ("import_outside_source", "import_symlink_escape").
struct ImportPath {
  std::string path;
  std::string boundary;
  std::string code;
};
ImportPath confinedImportPath(std::string_view target, std::string_view doc_dir, const std::vector<std::string>& roots,
                              std::string_view home);

std::vector<std::string> directoryChain(std::string_view root, std::string_view target);
std::string nearestGitRoot(std::string_view dir);
bool pathWithin(std::string_view path, std::string_view base);
std::string absolutePath(std::string_view path);
std::vector<std::string> userInstructionImportRoots(std::string_view user_dir, std::string_view home);

}  // namespace internal
}  // namespace tw::instruction
