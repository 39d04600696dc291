#pragma once

// Programs that a project's configuration declares (a shell, the ripgrep or
// browser executable, language servers, and, through their own callers,
// project hooks and provider endpoints) run only after the user approved
// exactly that declaration for the workspace. Approvals are kept per user in
// <home>/project-programs.json, shared by both programs: every change is a
// locked read-modify-write through `update`, written atomically (0600), and
// a file that does not decode is never overwritten.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::config {

// "project program approvals unavailable": every failure of the store wraps it.
extern const Error kErrProjectProgramApprovals;

// A declared value as canonical JSON: records with their field names as
// written in the declaration ("Command", "Args", ...), absent lists and
// tables as null, table members in ascending order. Byte-stable.
using DeclWriter = std::function<void(json::Writer&)>;
DeclWriter DeclString(std::string_view s);
DeclWriter DeclLSPServer(const LSPServer& server);
DeclWriter DeclBrowser(const BrowserConfig& browser);
DeclWriter DeclProvider(const ProviderEntry& entry);
// {"Kind":kind,"Name":name,"Decl":decl}; "" when encoding fails.
std::string projectProgramDeclaration(std::string_view kind, std::string_view name, const DeclWriter& decl);

// Builds a program: its declaration, the workspace files its words name
// (`root` the workspace, `base` the directory for relative words) and its
// digest. A blank detail becomes the name.
ProjectProgram NewProjectProgram(std::string_view kind, std::string_view name, std::string_view detail,
                                 std::string_view root, std::string_view base, const DeclWriter& decl,
                                 const std::vector<std::string>& words);
// A single program path; an absolute existing regular file is its one
// content-checked file.
ProjectProgram newSingleProgram(std::string_view kind, std::string_view name, std::string_view path,
                                std::string_view workspace);
// SHA-256 over the declaration and, per file, NUL path NUL content (or NUL
// "unreadable"); files are streamed.
std::string projectProgramDigest(std::string_view declaration, const std::vector<std::string>& files);
std::vector<std::string> namedWords(const std::vector<std::string>& words);
std::vector<std::string> workspaceFilesNamed(std::string_view root, std::string_view base,
                                             const std::vector<std::string>& words);
// " KEY=value" per entry in key order.
std::string EnvSummary(const StringMap& env);
// Whether the path (links resolved, missing tail allowed) lies within one
// of the roots or one of them is the same file as the path or an ancestor.
bool inRoots(std::string_view path, const std::vector<std::string>& roots);
// Whether the directory is, by device and inode, the path or an ancestor.
bool sameFileAncestor(std::string_view dir, std::string_view path);

struct ProgramApproval {
  std::string workspace;  // PathFingerprint of the workspace
  ProjectProgramKind kind;
  std::string name;
  std::string digest;
  std::string approved_at;  // RFC 3339, UTC
};
TW_JSON_RECORD(ProgramApproval, TW_JSON_FIELD(workspace, "workspace"), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(digest, "digest"), TW_JSON_FIELD(approved_at, "approved_at"));
struct ProgramApprovalFile {
  int64_t version = 1;
  std::vector<ProgramApproval> approvals;
};
TW_JSON_RECORD(ProgramApprovalFile, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(approvals, "approvals"));

class ProjectProgramStore {
 public:
  // A store on <dir>/project-programs.json; without a path for a blank dir.
  explicit ProjectProgramStore(std::string_view dir, Clock* clock = nullptr);
  const std::string& path() const { return path_; }

  // Whether this workspace approved exactly this program (kind, name and
  // the digest it carries); a failure when the file cannot be read.
  Result<bool> Approved(std::string_view workspace, const ProjectProgram& program) const;
  // Records the programs with the digests they carry, one record per
  // workspace, kind and name (a new approval moves to the end).
  Error Approve(std::string_view workspace, const std::vector<ProjectProgram>& programs);
  // Withdraws every approval of the workspace; the file is rewritten even
  // when none matched.
  Error Revoke(std::string_view workspace);

  Result<ProgramApprovalFile> load() const;
  // The locked read-modify-write of every change.
  Error update(const std::function<void(std::vector<ProgramApproval>&)>& change);

 private:
  std::string path_;
  Clock* clock_;
  std::mutex mu_;  // serialises updates through this object
};

std::unique_ptr<ProjectProgramStore> NewProjectProgramStore(std::string_view dir);

}  // namespace tw::config
