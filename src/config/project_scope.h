#pragma once

// The record of what a project's configuration could not do: the project
// settings that were ignored (with a reason code whose text the user reads)
// and the project programs that wait for the user's approval or were
// admitted. Filled by the project-scope narrowing of every load; part of
// the loaded Config.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw::config {

// Reason codes of ignored project settings.
using IgnoredProjectReason = std::string;
inline constexpr std::string_view kReasonWidensUserSetting = "widens_user_setting";
inline constexpr std::string_view kReasonOutsideWorkspace = "outside_workspace";
inline constexpr std::string_view kReasonUserOnly = "user_only";
inline constexpr std::string_view kReasonAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kReasonApprovalStoreUnavailable = "approval_store_unavailable";
inline constexpr std::string_view kReasonProgramInWritableLocation = "program_in_writable_location";

// The text shown for a reason code; "" for an unknown code.
std::string_view IgnoredProjectReasonText(std::string_view code);

// One project value that did not take effect.
struct IgnoredProjectSetting {
  std::string key;    // dotted key, "sandbox.allow_write"
  std::string value;  // the project's value as text
  IgnoredProjectReason reason;
  friend bool operator==(const IgnoredProjectSetting&, const IgnoredProjectSetting&) = default;
};

// The sort of a project program: "shell_path", "rg_path", "browser",
// "lsp", "hooks", "provider".
using ProjectProgramKind = std::string;

// "workspace program changed since it was approved".
extern const Error kErrProjectProgramChanged;

// A program that project configuration declares. Its digest covers the
// declaration and the current content of the workspace files it names, so
// any change needs a new approval. A plain value; copy freely.
struct ProjectProgram {
  ProjectProgramKind kind;
  std::string name;
  std::string detail;       // one line for people
  std::string declaration;  // {"Kind":...,"Name":...,"Decl":...}
  std::vector<std::string> files;
  std::string digest;  // 64 lower-case hex digits

  // The digest of the declaration and the files as they are now (the files
  // are streamed, never read whole).
  std::string currentDigest() const;
  // Success when the program has no files or its files are unchanged;
  // otherwise "workspace program changed since it was approved: <kind>
  // \"<name>\"; approve it again with `tarnwick trust`" (Is kErrProjectProgramChanged).
  Error Verify() const;
  friend bool operator==(const ProjectProgram&, const ProjectProgram&) = default;
};
TW_JSON_RECORD(ProjectProgram, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(name, "name"),
               TW_JSON_FIELD(detail, "detail"), TW_JSON_FIELD(declaration, "declaration"),
               TW_JSON_FIELD(files, "files", json::OmitEmpty), TW_JSON_FIELD(digest, "digest"));

struct ProjectScopeReport {
  std::vector<IgnoredProjectSetting> ignored;  // in the order of recording
  std::vector<ProjectProgram> pending;         // awaiting approval, in gating order
  std::vector<ProjectProgram> admitted;        // approved and in effect
};

}  // namespace tw::config
