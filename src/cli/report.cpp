/*
 * Runs the report command: it parses the action and id, loads the chosen crash report from the
 * store under the home directory, and prints, uploads or deletes it. The default form previews a
 * report and, when interactive, goes on to the same sending path as the explicit action. Helpers
 * return exit codes and share one IO bundle, so the whole command can run over any streams. A
 * report leaves the store only after a successful upload or by an explicit delete.
 */
#include "cli/report.h"

#include <unistd.h>

#include <chrono>

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "config/network.h"
#include "config/paths.h"
#include "crashreport/crashreport.h"
#include "i18n/messages.h"
#include "netclient/proxy.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"

namespace tw::cli {

// A replaceable variable rather than a plain function, so that the upload can be swapped without
// touching the network.
std::function<Error(const Context&, const crashreport::Report&, const netclient::ProxySpec&)> sendCLIReport =
    [](const Context& ctx, const crashreport::Report& r, const netclient::ProxySpec& proxy) {
      return crashreport::Send(ctx, r, proxy);
    };

namespace {

struct IO {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  std::string home;
};

// The message may quote what the user typed, such as an unknown id, so it is made visible and kept
// to one line.
void errorLine(const IO& io, const std::string& message) {
  std::fprintf(io.err, "%s %s\n", i18n::Current().ErrorPrefix.c_str(), termtext::VisibleLine(message).c_str());
}

// Loads a report; an error line for everything but the empty store.
Result<crashreport::Pending> loadCLIReport(const IO& io, const std::string& id) {
  Result<crashreport::Pending> p = crashreport::Load(io.home, id);
  if (!p.ok() && !Is(p.error(), crashreport::kErrNoPendingReports)) errorLine(io, p.error().Message());
  return p;
}

// Call this after loadCLIReport, which has already printed any other error; here such an error
// only becomes code 1. An empty store is a normal outcome: a message on the output stream and code
// 0.
int reportLoadResult(const IO& io, const Error& err) {
  if (Is(err, crashreport::kErrNoPendingReports)) {
    std::fprintf(io.out, "%s\n", i18n::Current().ReportNoPending.c_str());
    return 0;
  }
  return 1;
}

int printCLIReport(const IO& io, const crashreport::Pending& p) {
  // The preview is built before anything is printed, so a failure leaves the output stream empty.
  Result<std::string> preview = crashreport::Preview(p.report);
  if (!preview.ok()) {
    errorLine(io, preview.error().Message());
    return 1;
  }
  const i18n::Messages& m = i18n::Current();
  std::fprintf(io.out, "%s\n%s\n\n%s\n", Sprintf(m.ReportHeaderFmt, p.id).c_str(),
               Sprintf(m.ReportCapturedFmt, crashreport::IDTimeRFC3339(p.id)).c_str(),
               termtext::Visible(*preview).c_str());
  return 0;
}

int sendPendingCLIReport(const IO& io, const crashreport::Pending& p) {
  const i18n::Messages& m = i18n::Current();
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  if (!cfg.ok()) {
    errorLine(io, Sprintf(m.ReportConfigFailedFmt, cfg.error()));
    return 1;
  }
  // The ten seconds cover the upload alone, as the configuration is loaded before the clock
  // starts.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  Error sent = sendCLIReport(ctx, p.report, config::NetworkProxySpec(**cfg));
  cancel();
  if (sent) {
    errorLine(io, Sprintf(m.ReportUploadFailedFmt, sent));
    return 1;
  }
  // Removal must follow the successful upload, or a failed one would lose the report. If the
  // removal itself fails the code is 1 although the report was sent, and the message says so.
  if (Error e = crashreport::Remove(io.home, p.id)) {
    errorLine(io, Sprintf(m.ReportSentDeleteFailedFmt, e));
    return 1;
  }
  std::fprintf(io.out, "%s\n", Sprintf(m.ReportSentFmt, p.id).c_str());
  return 0;
}

// One line of at most 64 KiB; nullopt at the end of input.
std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  int c;
  // Tells an empty line from the end of input: "\n" gives an empty string, no bytes at all give
  // nullopt.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Bytes past the limit are still read but dropped, so a following read starts at the next
    // line.
    if (line.size() < 64 * 1024) line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace

// Action and id are trimmed and the action is lowercased, so "LIST" works. More than two
// arguments, an id after "list" or an unknown action print the usage and return 2.
int reportCommandWithIO(const std::vector<std::string>& args, bool interactive, std::FILE* in, std::FILE* out,
                        std::FILE* err) {
  const IO io{in, out, err, config::TarnwickHomeDir()};
  const i18n::Messages& m = i18n::Current();
  const std::string action = args.empty() ? std::string() : ToLowerASCII(TrimSpace(args[0]));
  const std::string id = args.size() > 1 ? std::string(TrimSpace(args[1])) : std::string();
  auto usage = [&] {
    std::fputs(m.ReportUsageBody.c_str(), err);
    return 2;
  };
  if (args.size() > 2) return usage();
  if (action.empty()) {
    Result<crashreport::Pending> p = loadCLIReport(io, "");
    if (!p.ok()) return reportLoadResult(io, p.error());
    if (printCLIReport(io, *p) != 0) return 1;
    if (!interactive) {
      std::fprintf(out, "\n%s\n", Sprintf(m.ReportPreviewOnlyFmt, p->id).c_str());
      return 0;
    }
    std::fprintf(out, "%s [%s]: ", ("\n" + m.ReportSendPrompt).c_str(), "y/N");
    // The prompt does not end in a line feed, so without the flush it could stay in the buffer
    // while the read waits.
    std::fflush(out);
    std::optional<std::string> line = readLine(in);
    std::string answer = line ? std::string(TrimSpace(*line)) : std::string();
    // An empty line and the end of input both become the default text, which matches neither "y"
    // nor "yes", so the report is kept.
    if (answer.empty()) answer = "y/N";
    if (EqualFoldASCII(answer, "y") || EqualFoldASCII(answer, "yes")) return sendPendingCLIReport(io, *p);
    std::fprintf(out, "%s\n", m.ReportKept.c_str());
    return 0;
  }
  if (action == "list") {
    if (!id.empty()) return usage();
    Result<std::vector<crashreport::Pending>> all = crashreport::List(io.home);
    if (!all.ok()) {
      errorLine(io, all.error().Message());
      return 1;
    }
    if (all->empty()) {
      std::fprintf(out, "%s\n", m.ReportNoPending.c_str());
      return 0;
    }
    for (const crashreport::Pending& p : *all) {
      std::fprintf(out, "%s  %s  %s/%s  %s\n", p.id.c_str(), crashreport::IDTimeRFC3339(p.id).c_str(),
                   p.report.os.c_str(), p.report.arch.c_str(), p.report.version.c_str());
    }
    return 0;
  }
  if (action == "show" || action == "send" || action == "delete") {
    Result<crashreport::Pending> p = loadCLIReport(io, id);
    if (!p.ok()) return reportLoadResult(io, p.error());
    if (action == "show") return printCLIReport(io, *p);
    if (action == "send") return sendPendingCLIReport(io, *p);
    // Uses the id of the loaded report, because the one typed may be empty.
    if (Error e = crashreport::Remove(io.home, p->id)) {
      errorLine(io, e.Message());
      return 1;
    }
    std::fprintf(out, "%s\n", Sprintf(m.ReportDeletedFmt, p->id).c_str());
    return 0;
  }
  return usage();
}

// Asks only when both input and output are terminals; with either one redirected the default form
// just previews.
int reportCommand(const std::vector<std::string>& args) {
  return reportCommandWithIO(args, isatty(STDIN_FILENO) && isatty(STDOUT_FILENO), stdin, stdout, stderr);
}

}  // namespace tw::cli
