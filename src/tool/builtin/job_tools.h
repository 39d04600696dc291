#pragma once

// job_output and job_kill: the model's handles on the background jobs of
// its session (started by the shell tool or any other tool through the
// session's background-job manager). Both are offered only where a job
// manager is bound to the context, and both see only the calling session's
// jobs. job_output also merges a finished job's evidence into the turn's
// ledger, once.

#include <string>
#include <string_view>

#include "tool/tool.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tw::tool::builtin {

ToolPtr NewJobOutput();
ToolPtr NewJobKill();

// The lines of output (split at every "\n"; the text after the last one is
// a line even when empty) that the filter matches, joined with "\n".
std::string filterLines(std::string_view output, const re2::RE2& filter);

}  // namespace tw::tool::builtin
