// `tarnwick doctor`: the installation report and its subcommands.

#include "cli/doctor.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/context.h"
#include "base/humanize.h"
#include "base/json.h"
#include "base/strings.h"
#include "boot/runtime_doctor.h"
#include "capdiag/capdiag.h"
#include "cli/catalogs.h"
#include "cli/doctor_session_bundle.h"
#include "cli/flags.h"
#include "cli/session_catalogs.h"
#include "config/credential_diagnostics.h"
#include "config/load.h"
#include "doctor/billing.h"
#include "doctor/quality.h"
#include "doctor/report.h"
#include "repair/config_repair.h"
#include "termtext/visible_line.h"

namespace tw::cli {

namespace {

// Writes value as indented JSON and a line feed; 1 when that fails, else 0.
template <class T>
int writeJSON(const T& value) {
  // Encoding finishes before anything is written, so a value that can't be encoded leaves standard
  // output untouched.
  auto text = json::MarshalIndent(value, "", "  ");
  if (!text.ok()) {
    std::fprintf(stderr, "error: %s\n", text.error().Message().c_str());
    return 1;
  }
  *text += '\n';
  // stdout is buffered, so a full disk or a closed pipe may show up only at the flush; both
  // results are checked before success is reported.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
    std::fputs("error: write standard output\n", stderr);
    return 1;
  }
  return 0;
}

// Prints a multi-line text for people, each line through VisibleLine so that
// no configured name can move the cursor or start a line of its own.
void printLines(const std::string& text) {
  std::string out;
  std::vector<std::string> lines = Split(text, "\n");
  // Text that ends in a line feed splits into one empty last piece: "a\nb\n" gives "a", "b" and
  // "". Dropping it avoids an extra blank line, while blank lines inside the text stay.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string& line : lines) out += termtext::VisibleLine(line) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// Shown when a plain word follows the flags, since this command takes flags only.
constexpr const char* kCapabilitiesUsage =
    "usage: tarnwick doctor capabilities [--root PATH] [--json] [--live] [--timeout 5s]\n";

// Printed to stderr before the probe starts, so that the user learns what --live does while
// standard output holds only the report.
constexpr const char* kLiveWarning =
    "warning: --live will start third-party MCP servers in an isolated process.\n"
    "They may access the network and receive configured environment variables and headers.\n"
    "Tools are not registered into the agent registry. Startup stats/schema cache writes are disabled.\n"
    "Host is always closed after the probe.\n";

// Checks all flags before doing any work, then makes the root absolute, collects the report and
// prints it as JSON or text. The exit code comes from the report's own errors, so a report can
// print in full and the command still return 1.
int capabilitiesCommand(const std::vector<std::string>& args) {
  FlagSet fs("doctor capabilities");
  fs.StopAtFirstNonFlag();
  fs.String("root", "", "", "workspace root (default: current directory)");
  fs.Bool("json", "", "print a single JSON object to stdout");
  fs.Bool("live", "", "start automatic MCP servers in an isolated Host (may network)");
  fs.String("timeout", "", "", "per-server live probe timeout (1s-60s; requires --live; default 5s)");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  // When ok is false the parse has already settled the exit code, and nothing below may run.
  if (!ok) return code;
  if (!fs.Args().empty()) {
    std::fputs(kCapabilitiesUsage, stderr);
    return 2;
  }
  const bool live = fs.GetBool("live");
  // Five seconds is the default for a live probe; without --live the timeout stays zero.
  Duration timeout = live ? std::chrono::seconds(5) : Duration(0);
  if (const std::string& t = fs.GetString("timeout"); !t.empty()) {
    // Tested before the value is parsed, so "--timeout junk" without --live reports the missing
    // flag, not the bad duration.
    if (!live) {
      std::fputs("error: --timeout requires --live\n", stderr);
      return 2;
    }
    auto d = ParseDuration(t);
    if (!d.ok()) {
      std::fprintf(stderr, "error: invalid --timeout: %s\n", termtext::VisibleLine(d.error().Message()).c_str());
      return 2;
    }
    const Duration lo = std::chrono::seconds(1), hi = std::chrono::seconds(60);
    // Both ends are allowed: 1s and 60s pass, 999ms and 61s are refused.
    if (*d < lo || *d > hi) {
      std::fprintf(stderr, "error: --timeout must be between %s and %s\n", FormatDuration(lo).c_str(),
                   FormatDuration(hi).c_str());
      return 2;
    }
    timeout = *d;
  }
  std::string root = fs.GetString("root");
  if (root.empty()) {
    std::error_code ec;
    // The error-code form doesn't throw. If the current directory can't be read, for example
    // because it was deleted, the root falls back to ".".
    root = std::filesystem::current_path(ec).string();
    if (ec) root = ".";
  }
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(root, ec);
    if (!ec) root = abs.lexically_normal().string();
    // Normalising keeps a trailing slash, so in /work the root "a/../b/" becomes "/work/b/" and
    // then "/work/b". The size test leaves "/" itself alone. If the path can't be made absolute,
    // it is used as typed.
    if (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  if (live) std::fputs(kLiveWarning, stderr);
  capdiag::Options opts;
  opts.Root = root;
  opts.Live = live;
  opts.Timeout = timeout;
  const capdiag::Report report = capdiag::Collect(opts);
  if (fs.GetBool("json")) {
    if (writeJSON(report) != 0) return 1;
  } else {
    printLines(capdiag::RenderText(report));
  }
  return capdiag::HasErrors(report) ? 1 : 0;
}

// Drops the subcommand word. args must not be empty; doctorCommand calls this only after args[0]
// matched a name.
std::vector<std::string> tail(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// Also the place where unknown subcommands end up: doctorCommand passes args on whole, so "doctor
// foo" stops the flag parse at "foo" and is refused by name. "doctor --json billing" is refused
// too, because the dispatcher looks only at the first word.
int reportCommand(const std::vector<std::string>& args, const std::string& version) {
  FlagSet fs("doctor");
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print diagnostics as JSON");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "unknown doctor command: %s\n", termtext::VisibleLine(fs.Args()[0]).c_str());
    return 2;
  }
  const doctor::Report report = doctor::Collect(version, nullptr);
  if (fs.GetBool("json")) return writeJSON(report);
  printLines(doctor::RenderText(report));
  return 0;
}

constexpr const char* kCredentialsUsage =
    "usage: tarnwick doctor credentials [--json] [--probe] [--repair [--dry-run]]";

// Runs the credential checks, with a probe or repair if asked for, and returns 1 when a check has
// the status "failed". Other statuses are printed but don't change the exit code.
int credentialsCommand(const std::vector<std::string>& args) {
  FlagSet fs("doctor credentials");
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print credential diagnostics as JSON");
  fs.Bool("probe", "", "test temporary create and atomic rename in the credential directory");
  fs.Bool("repair", "", "conservatively repair current-user credential access");
  fs.Bool("dry-run", "", "preview credential repairs without changing files");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  // --dry-run only modifies --repair, so giving it alone is a usage error rather than a plain
  // diagnosis.
  if (!fs.Args().empty() || (fs.GetBool("dry-run") && !fs.GetBool("repair"))) {
    std::fprintf(stderr, "%s\n", kCredentialsUsage);
    return 2;
  }
  const config::CredentialDiagnosticReport rep =
      config::DiagnoseCredentials(fs.GetBool("probe"), fs.GetBool("repair"), fs.GetBool("dry-run"));
  bool failed = false;
  // Worked out before the output form is chosen, so text and JSON give the same exit code.
  for (const auto& c : rep.checks) failed = failed || c.status == "failed";
  if (fs.GetBool("json")) {
    if (writeJSON(rep) != 0) return 1;
  } else {
    std::string out = "Tarnwick credential diagnostics\n  path: " + rep.credential_path + "\n";
    for (const auto& c : rep.checks) {
      std::string id = c.id, status = c.status;
      // Pads the id to 24 and the status to 11 characters to line up the columns. Longer values
      // are not cut; they push the rest of the line to the right.
      if (id.size() < 24) id.append(24 - id.size(), ' ');
      if (status.size() < 11) status.append(11 - status.size(), ' ');
      out += "  " + id + " " + status + " " + c.message + "\n";
    }
    for (const std::string& a : rep.actions) out += "  action: " + a + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

// Reports on the billing setup of a project root, by default the current directory. The findings
// don't affect the exit code; after a good parse only a failed JSON write gives 1.
int billingCommand(const std::vector<std::string>& args) {
  FlagSet fs("doctor billing");
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print billing diagnostics as JSON");
  fs.String("root", "", ".", "project root for config resolution");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  auto cfg = config::LoadForRootReadOnly(fs.GetString("root"));
  // A config that fails to load doesn't stop the command: the collector gets null and the report
  // is still printed. The raw pointer is borrowed from cfg, which outlives the call.
  const doctor::BillingReport report = doctor::CollectBilling(cfg.ok() ? cfg->get() : nullptr);
  if (fs.GetBool("json")) return writeJSON(report);
  printLines(doctor::RenderBillingText(report));
  return 0;
}

constexpr const char* kQualityUsage = "usage: tarnwick doctor quality <session-id> [--json]";

// Reads its words by hand so that --json may stand before or after the session id; the other
// commands stop parsing flags at the first plain word.
int qualityCommand(const std::vector<std::string>& args, const std::string& version) {
  bool as_json = false, have_id = false;
  std::string id;
  for (const std::string& a : args) {
    // Words are handled from left to right: "--help" after a valid id still prints help, but after
    // an unknown flag it is not reached.
    if (a == "-h" || a == "--help") {
      std::fprintf(stdout, "%s\nPrints a public-safe, content-free coding-quality summary for one session.\n",
                   kQualityUsage);
      return 0;
    }
    if (a == "--json") {
      as_json = true;
    } else if (!a.starts_with("-") && !have_id) {
      id = a;
      have_id = true;
    } else {
      // Reached by an unknown flag and by a second plain word, since have_id is already set by
      // then.
      std::fprintf(stderr, "%s\n", kQualityUsage);
      return 2;
    }
  }
  if (!have_id) {
    std::fprintf(stderr, "%s\n", kQualityUsage);
    return 2;
  }
  auto opened = openDoctorSession(id);
  if (!opened.ok()) {
    std::fprintf(stderr, "error: %s\n", termtext::VisibleLine(opened.error().Message()).c_str());
    return 1;
  }
  // The report is collected while the service is open, and the service is shut down before the
  // result is tested, so success and failure both release it.
  auto report = doctor::CollectQuality(version, opened->service->Query(), opened->host_id, opened->session_id,
                                       opened->telemetry_path);
  (void)opened->service->Shutdown(Background());
  if (!report.ok()) {
    std::fprintf(stderr, "error: %s\n", termtext::VisibleLine(report.error().Message()).c_str());
    return 1;
  }
  if (as_json) return writeJSON(*report);
  printLines(doctor::RenderQualityText(*report));
  return 0;
}

// Inspects the config files for a root and changes them only with --apply; --project is handed on
// as the separate permission to touch the project file. Returns 1 if a file that exists is
// reported as invalid.
int repairCommand(const std::vector<std::string>& args) {
  FlagSet fs("doctor repair");
  fs.StopAtFirstNonFlag();
  fs.String("root", "", ".", "project root to inspect");
  fs.Bool("apply", "", "quarantine invalid config and restore the last-known-good global snapshot");
  fs.Bool("project", "", "allow --apply to quarantine an invalid project tarnwick.toml");
  fs.Bool("json", "", "print result as JSON");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) {
    std::fputs("usage: tarnwick doctor repair [--root PATH] [--apply] [--project] [--json]\n", stderr);
    return 2;
  }
  repair::ConfigRepairOptions opts;
  opts.root = fs.GetString("root");
  opts.apply = fs.GetBool("apply");
  opts.allow_project = fs.GetBool("project");
  auto report = repair::InspectAndRepairConfig(opts);
  if (!report.ok()) {
    std::fprintf(stderr, "error: %s\n", termtext::VisibleLine(report.error().Message()).c_str());
    return 1;
  }
  bool invalid = false;
  // A missing file is not a failure, because the defaults apply; only a file that exists and
  // doesn't validate counts.
  for (const auto& c : report->Checks) invalid = invalid || (c.Exists && !c.Valid);
  if (fs.GetBool("json")) {
    if (writeJSON(*report) != 0) return 1;
    return invalid ? 1 : 0;
  }
  std::string out = "Tarnwick repair report\n";
  for (const auto& c : report->Checks) {
    std::string scope = c.Scope;
    // Pads the scope to 8 characters so that the statuses line up; the path goes on an indented
    // line of its own below.
    if (scope.size() < 8) scope.append(8 - scope.size(), ' ');
    const std::string status =
        !c.Exists ? "missing (defaults apply)" : (c.Valid ? std::string("ok") : "invalid: " + c.Error);
    out += "  " + scope + " " + status + "\n             " + c.Path + "\n";
  }
  for (const std::string& a : report->Applied) out += "  applied: " + a + "\n";
  // Tells the user that nothing was changed, whether or not a problem was found.
  if (!opts.apply) out += "  dry run; pass --apply to repair the global config\n";
  printLines(out);
  return invalid ? 1 : 0;
}

// The runtime report of this process: no session runtime runs here, so it
// holds the extension lifecycle counters and the default answers.
int runtimeCommand(const std::vector<std::string>& args) {
  FlagSet fs("doctor runtime");
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print runtime diagnostics as JSON");
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return code;
  const boot::RuntimeDoctorReport report = boot::CollectRuntimeDoctor(nullptr);
  if (!fs.GetBool("json")) {
    printLines(boot::RenderRuntimeDoctorText(report));
    return 0;
  }
  // The report arrives here as JSON already, so it is re-indented instead of going through
  // writeJSON. The write and flush checks are the same as there.
  auto text = json::Indent(boot::RuntimeDoctorJSON(report), "", "  ");
  if (!text.ok()) {
    std::fprintf(stderr, "error: %s\n", text.error().Message().c_str());
    return 1;
  }
  *text += '\n';
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
    std::fputs("error: write standard output\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace

// Chooses the subcommand by the first word alone and hands it the rest. With no words, or a first
// word that matches nothing, args goes whole to reportCommand, which parses the flags or refuses
// the word. "session" and "sessions" are separate commands, and matching is exact.
int doctorCommand(const std::vector<std::string>& args, const std::string& version) {
  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "credentials") return credentialsCommand(tail(args));
  if (first == "catalogs") return doctorCatalogsCommand(tail(args));
  if (first == "sessions") return sessionCatalogCommand("doctor sessions", tail(args), false);
  if (first == "capabilities") return capabilitiesCommand(tail(args));
  if (first == "billing") return billingCommand(tail(args));
  if (first == "session") return doctorSessionCommand(tail(args), version);
  if (first == "quality") return qualityCommand(tail(args), version);
  if (first == "repair") return repairCommand(tail(args));
  if (first == "runtime") return runtimeCommand(tail(args));
  return reportCommand(args, version);
}

}  // namespace tw::cli
