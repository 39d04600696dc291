#pragma once

// The subagent metadata files of a nested session store ("<ref>.meta.json"),
// read for the session service's deletion of a parent's subagent sessions.
// Only the fields the listing needs are decoded; unknown keys are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::agent {

struct SubagentMeta {
  std::string ref;             // "ref"
  std::string kind;            // "kind"
  std::string name;            // "name"
  std::string status;          // "status"
  std::string parent_session;  // "parentSession"
};
TW_JSON_FIELDS(SubagentMeta, TW_JSON_FIELD(ref, "ref"), TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(name, "name", json::OmitEmpty), TW_JSON_FIELD(status, "status", json::OmitEmpty),
               TW_JSON_FIELD(parent_session, "parentSession", json::OmitEmpty));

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
