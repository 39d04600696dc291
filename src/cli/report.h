#pragma once

// `tarnwick report`: list, preview, send or delete the local crash reports.
// Nothing is sent without `send` or a "y" answer at the prompt.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::crashreport {
struct Report;
}
namespace tw::netclient {
struct ProxySpec;
}

namespace tw::cli {

// The upload of one report (crashreport::Send); tests replace it.
extern std::function<Error(const Context&, const crashreport::Report&, const netclient::ProxySpec&)> sendCLIReport;

// The arguments after "report"; returns the exit code (0, 1, or 2 for
// wrong usage). Uses the process's standard streams.
int reportCommand(const std::vector<std::string>& args);
// The same over given streams; interactive says whether to ask before
// sending in the default form.
int reportCommandWithIO(const std::vector<std::string>& args, bool interactive, std::FILE* in, std::FILE* out,
                        std::FILE* err);

}  // namespace tw::cli
