#pragma once

// The subagent metadata files of a nested session store ("<ref>.meta.json"),
// read for the session service's deletion of a parent's subagent sessions,
// and the record those files hold. Unknown keys are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context_capsule.h"
#include "agent/context_maintenance.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::agent {

// The metadata record of one subagent run, one JSON object per file, keys in
// this order. Readers ignore unknown keys; a record written by another
// version may lack any of the later members.
struct SubagentMeta {
  std::string ref;                                     // "ref"
  ReceiptTime created_at;                              // "createdAt"
  ReceiptTime updated_at;                              // "updatedAt"
  std::string status;                                  // "status": "running", "completed", "failed", "interrupted"
  std::string outcome;                                 // "outcome", omitted when empty
  bool retryable = false;                              // "retryable", omitted when false
  std::string error_code;                              // "errorCode", omitted when empty
  std::string kind;                                    // "kind"
  std::string name;                                    // "name"
  std::string workspace_root;                          // "workspaceRoot"
  std::string parent_session;                          // "parentSession", omitted when empty
  std::string parent_tool_call_id;                     // "parentToolCallId", omitted when empty
  std::string forked_from;                             // "forkedFrom", omitted when empty (never written here)
  std::string system_prompt_hash;                      // "systemPromptHash"
  std::optional<std::vector<std::string>> tool_scope;  // "toolScope": null without a registry
  std::string tool_schema_hash;                        // "toolSchemaHash"
  std::string model;                                   // "model"
  std::string effort;                                  // "effort"
  ContextCapsule capsule;                              // "capsule"
  std::string capsule_hash;                            // "capsuleHash"
};
TW_JSON_RECORD(SubagentMeta, TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(updated_at, "updatedAt"), TW_JSON_FIELD(status, "status"),
               TW_JSON_FIELD(outcome, "outcome", json::OmitEmpty),
               TW_JSON_FIELD(retryable, "retryable", json::OmitEmpty),
               TW_JSON_FIELD(error_code, "errorCode", json::OmitEmpty), TW_JSON_FIELD(kind, "kind"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(workspace_root, "workspaceRoot"),
               TW_JSON_FIELD(parent_session, "parentSession", json::OmitEmpty),
               TW_JSON_FIELD(parent_tool_call_id, "parentToolCallId", json::OmitEmpty),
               TW_JSON_FIELD(forked_from, "forkedFrom", json::OmitEmpty),
               TW_JSON_FIELD(system_prompt_hash, "systemPromptHash"), TW_JSON_FIELD(tool_scope, "toolScope"),
               TW_JSON_FIELD(tool_schema_hash, "toolSchemaHash"), TW_JSON_FIELD(model, "model"),
               TW_JSON_FIELD(effort, "effort"), TW_JSON_FIELD(capsule, "capsule"),
               TW_JSON_FIELD(capsule_hash, "capsuleHash"));

struct SubagentArtifact {
  std::string Ref;       // the file name's stem, also the session id in the nested store
  std::string MetaPath;  // directory joined with the file name
  SubagentMeta Meta;
};

// The artifacts of the directory in ascending name order: a blank or missing
// directory gives none; directories, other names and stems that are not
// plain references are skipped; a file that cannot be read ends the listing
// with that error; a record that does not decode, names another ref or has
// no parent is skipped.
Result<std::vector<SubagentArtifact>> ListSubagentArtifacts(std::string_view dir);
// Those whose "parentSession" is the trimmed parent; blank arguments give none.
Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view dir, std::string_view parent);

}  // namespace tw::agent
