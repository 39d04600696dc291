#pragma once

// Paths named in a task text and where a child's evidence came from.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "evidence/audit.h"

namespace tw::evidence {

// The distinct normalised paths named in a text (tokens with a "/" or a file
// extension, line references trimmed, web addresses skipped), sorted.
std::vector<std::string> NamedPaths(std::string_view text);
// (scope hints without a file extension, named files with one), in order.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitNamedPaths(const std::vector<std::string>& paths);
// True when the path lies under one of the named paths, whole elements
// matching at any depth.
bool UnderNamedPath(const std::vector<std::string>& named, std::string_view path);
// Sets the audit's scope hints, named files, evidence and discovered paths.
void ClassifyEvidenceOrigin(DelegationAudit& audit, std::string_view task,
                            const std::vector<std::string>& evidence_paths);

}  // namespace tw::evidence
