#pragma once

// `tarnwick session list|show|status --json`: the stored sessions of one
// session store for machine clients, named by machine session ids, in the
// machine interface of machine_output.h. Options are whole words matched
// exactly (no "--opt=value"), in any order, repeatable (a later value
// replaces an earlier one); the combination of --dir and --project-root is
// checked after the last word.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::cli {

struct sessionMachineOptions {
  std::string dir;
  std::string project_root;
  std::string session_id;  // show and status: the machine session id, trimmed
  bool json = false;
};

// Parses the words after the operation; the first refusal is the message of
// an "invalid_argument" error.
Error parseSessionMachineOptions(std::string_view operation, const std::vector<std::string>& words,
                                 sessionMachineOptions& out);

// True when dir is not blank and neither it nor its store root exists.
bool explicitSessionDirMissing(std::string_view dir);
// The session directory a machine command reads: the project's session
// directory for a project root (the root itself when that gives nothing),
// else the given directory, else the working directory's.
std::string resolveMachineSessionDir(std::string_view dir, std::string_view project_root);

// The words after `session`; writes one document to out and returns the
// exit code.
int runSessionCommand(const std::vector<std::string>& words, std::FILE* out);

}  // namespace tw::cli
