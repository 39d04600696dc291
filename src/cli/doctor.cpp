// `tarnwick doctor`: capabilities, catalogs and sessions.

#include "cli/doctor.h"

#include <cstdio>

#include "base/strings.h"
#include "capdiag/capdiag.h"
#include "cli/catalogs.h"
#include "cli/session_catalogs.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

constexpr const char* kCapabilitiesUsage =
    "Usage: tarnwick doctor capabilities [--json] [--live]\n"
    "\n"
    "Report the instruction files, skills, commands, hooks, plug-in packages and MCP servers of this\n"
    "workspace, which definition wins, and what is wrong with them. No path of this machine and no\n"
    "secret appears in the report.\n"
    "\n"
    "  --json   print the report as JSON\n"
    "  --live   start the enabled MCP servers in a private host to list their tools, then stop them\n";

int capabilitiesCommand(const std::vector<std::string>& args) {
  bool as_json = false, live = false;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kCapabilitiesUsage, stdout);
      return 0;
    }
    if (a == "--json") {
      as_json = true;
    } else if (a == "--live") {
      live = true;
    } else {
      std::fprintf(stderr, "error: unknown flag %s for tarnwick doctor capabilities\n",
                   termtext::VisibleLine(a).c_str());
      return 2;
    }
  }
  capdiag::Options opts;
  opts.Live = live;
  const capdiag::Report report = capdiag::Collect(opts);
  if (as_json) {
    std::fputs(capdiag::ReportJSON(report).c_str(), stdout);
  } else {
    for (const std::string& line : Split(capdiag::ReportText(report), "\n")) {
      if (line.empty()) continue;
      std::fputs((termtext::VisibleLine(line) + "\n").c_str(), stdout);
    }
  }
  std::fflush(stdout);
  return capdiag::HasErrors(report) ? 1 : 0;
}

}  // namespace

int doctorCommand(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "capabilities") {
    return capabilitiesCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "catalogs") {
    return doctorCatalogsCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "sessions") {
    return sessionCatalogCommand("doctor sessions", std::vector<std::string>(args.begin() + 1, args.end()), false);
  }
  if (args.empty() || args[0].empty() || args[0][0] == '-') {
    std::fputs("error: tarnwick doctor is not available in this build yet\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "error: tarnwick doctor %s is not available in this build yet\n",
               termtext::VisibleLine(args[0]).c_str());
  return 1;
}

}  // namespace tw::cli
