#pragma once

// `tarnwick preset list|show|new|edit|copy|rm`: the agent presets of the
// user (the data home's "presets" folder) and of the project
// (".tarnwick/presets") from the shell. Results on standard output, every
// error one "error: <text>" line on standard error; `--json` is plain JSON,
// not the machine envelope. Flags may stand before, between or after the
// positional words. Every check runs before the one save or removal.

#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::cli {

// The project root of the command: --dir (which must be a directory), else
// the nearest directory at or above the working directory holding a git
// repository, else the working directory.
Result<std::string> presetCommandRoot(const std::string& dir);

// The words after "preset"; the exit code (0 done or help, 1 failed, 2 wrong
// usage). The persona for --prompt-file - is read from in.
int presetCommand(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace tw::cli
