// "/status", "/sandbox" and "/export": the commands that report on or export
// the current session without starting a turn.

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/status.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "cli/setup/helpers.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/paths.h"
#include "control/compose.h"
#include "fileutil/atomic_write.h"
#include "i18n/messages.h"
#include "sandbox/wrap.h"
#include "secrets/mask.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// The status block's rows: two spaces, the label padded to eleven.
std::string statusRow(std::string_view label, std::string_view value) {
  std::string row = "  " + std::string(label);
  // Thirteen is the two spaces plus eleven. A longer label is not cut, and its value follows
  // without a gap.
  if (row.size() < 13) row.append(13 - row.size(), ' ');
  return row + std::string(value);
}

// Resolves a relative path against the working directory; if that cannot be read, the path comes
// back as given.
std::string absolutePath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::string(p);
  // Cuts the buffer at the terminating NUL; the unused bytes would otherwise end up inside the
  // joined path.
  buf.resize(std::strlen(buf.c_str()));
  return CleanPath(JoinPath(buf, p));
}

}  // namespace

// Names the config file found for the current directory, or says that defaults apply when the
// lookup gives an empty path.
std::string activeConfigTag() {
  const std::string path = config::SourcePathForRoot(".");
  if (path.empty()) return "(defaults \xe2\x80\x94 no config file)";
  return setup::displayPath(absolutePath(path));
}

// Reduces a stored user message to its own text by taking off the compose prefixes, then the
// referenced context, then outer whitespace. If nothing is left, exportDocument drops the message.
std::string exportUserContent(std::string_view content) {
  std::string text = control::StripComposePrefixes(content);
  text = control::StripReferencedContextPrefix(text);
  return std::string(TrimSpace(text));
}

// Writes a heading only where the role changes, so two assistant messages in a row share one.
// Roles other than user and assistant are left out.
std::string exportDocument(const std::vector<provider::Message>& history) {
  std::string doc = "# tarnwick session\n\n";
  std::string last_role;
  bool any = false;
  for (const provider::Message& m : history) {
    std::string text;
    if (m.role == "user") {
      // Messages that SteerText recognises are not exported as user turns.
      if (agent::SteerText(m.content).second) continue;
      text = exportUserContent(m.content);
    } else if (m.role == "assistant") {
      text = std::string(TrimSpace(m.content));
    } else {
      continue;
    }
    // Has to come before the heading: an empty message writes none and leaves last_role alone, so
    // the answers on either side of it stay under one heading.
    if (text.empty()) continue;
    if (m.role != last_role) {
      doc += m.role == "user" ? "## User\n\n" : "## Assistant\n\n";
      last_role = m.role;
    }
    doc += text;
    doc += "\n\n";
    any = true;
  }
  // The title alone does not count as a document; the empty result makes runExportCommand report
  // that there is nothing to export.
  return any ? doc : "";
}

// Uses local time to the second, as eight digits, a hyphen and six digits. Two exports within the
// same second get the same name.
std::string exportFileName(WallTime at) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return "session-" + std::string(buf) + ".md";
}

std::string chatTUI::contextTag() const {
  const statusSnapshotData& s = currentStatus();
  // No tag without figures; this also keeps the window from being a zero divisor below.
  if (s.contextUsed == 0 || s.contextWindow == 0) return "";
  const int64_t p = s.contextUsed * 100 / s.contextWindow;
  const std::string used = shortTokens(s.contextUsed);
  // A ratio outside the open range 0 to 1 gives no compaction point, so the tag shows used and
  // total instead. Below 60% it is faint, from 60 to 84 warn, and from 85 danger.
  if (s.compactRatio <= 0 || s.compactRatio >= 1) {
    const char* color = p > 84 ? "danger" : p < 60 ? "faint" : "warn";
    return paletteText(color,
                       Sprintf("%s / %s ctx (%d%%)", {used, shortTokens(s.contextWindow), static_cast<long long>(p)}));
  }
  // Both percentages are whole numbers with the fraction dropped. With a ratio of 0.75 the
  // threshold is 75: 60% used leaves 15 and stays faint, 70% leaves 5 and warns, and 75% shows
  // that compacting is near.
  const auto threshold = static_cast<int64_t>(s.compactRatio * 100);
  if (p >= threshold) {
    return paletteText("danger", Sprintf("%s ctx (%d%%) \xc2\xb7 compacting soon", {used, static_cast<long long>(p)}));
  }
  const int64_t d = threshold - p;
  return paletteText(d > 10 ? "faint" : "warn", Sprintf("%s ctx (%d%%) \xc2\xb7 %d%% to compact",
                                                        {used, static_cast<long long>(p), static_cast<long long>(d)}));
}

std::string chatTUI::cacheTag() const {
  bool shown = false;
  // cacheStatusText reports through the flag whether there is anything to show; the rate is not
  // needed here.
  auto [text, rate] = cacheStatusText(&shown);
  (void)rate;
  return shown ? paletteText("faint", text) : "";
}

// With no jobs the text is empty, which makes showStatusDetails omit the row.
std::string chatTUI::jobsTag() const {
  const int jobs = currentStatus().jobs;
  return jobs > 0 ? paletteText("faint", Sprintf("\xe2\x9a\x99 %d", {jobs})) : "";
}

void chatTUI::showStatusDetails() {
  // The context, cache and jobs rows appear only with a controller; without one the mode row reads
  // "Workspace".
  const bool attached = ctrl != nullptr;
  std::vector<std::string> rows;
  rows.push_back(viewHeader("Session status"));
  rows.push_back(statusRow("mode", attached ? modeTagText() : "Workspace"));
  // The model reference is preferred, and the label stands in when it is blank.
  std::string model(TrimSpace(modelRef));
  if (model.empty()) model = std::string(TrimSpace(label));
  // Leaves out rows with an empty value. The mode and config rows are pushed directly, so they
  // appear in every report.
  auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) rows.push_back(statusRow(name, value));
  };
  add("model", termtext::sanitizeExternalDisplayText(model));
  if (attached) add("context", contextTag());
  if (!effortLevel.empty()) add("effort", "effort " + termtext::sanitizeExternalDisplayText(effortLevel));
  if (attached) add("cache", cacheTag());
  // The git row joins once the chat tracks the repository's state.
  if (attached) add("jobs", jobsTag());
  add("balance", termtext::sanitizeExternalDisplayText(balance));
  if (mouseCaptureOff) add("mouse", dim(i18n::Current().MouseCaptureTag));
  rows.push_back(statusRow("config", activeConfigTag()));
  appendTranscriptBlock(Join(rows, "\n"));
}

void chatTUI::showSandboxStatus() {
  if (!cfg) {
    notice("sandbox: config not loaded");
    return;
  }
  std::string text = "sandbox\n  phase 0  file-writer confinement\n";
  if (std::vector<std::string> roots = cfg->WriteRootsForRoot("."); !roots.empty()) {
    text += "    write_roots  " + Join(roots, ", ") + "\n";
  }
  if (!cfg->sandbox.workspace_root.empty()) text += "    workspace_root  " + cfg->sandbox.workspace_root + "\n";
  if (!cfg->sandbox.allow_write.empty()) text += "    allow_write  " + Join(cfg->sandbox.allow_write, ", ") + "\n";
  text += "  phase 1  OS bash sandbox\n";
  // The mode is looked up for linux whatever the host is.
  const std::string mode = config::BashModeForGOOS(*cfg, "linux");
  text += "    bash        " + mode;
  // Only "enforce" depends on the host's sandbox, so only then does the row explain that bash is
  // refused.
  if (mode == "enforce" && !sandbox::Available()) {
    text +=
        " (unavailable: no OS sandbox on this host; bash execution is refused. Ensure `bwrap` (bubblewrap) is "
        "installed and unprivileged user namespaces are enabled, or explicitly select Full access for an unconfined "
        "session.)";
  }
  text += "\n";
  text += std::string("    network     ") + (cfg->sandbox.network ? "true" : "false");
  notice(termtext::Visible(text));
}

void chatTUI::runExportCommand(std::string_view line) {
  const i18n::Messages& t = i18n::Current();
  echoLocalCommand(line);
  // Without a controller the history is empty, which ends in the same notice as a session with no
  // messages.
  std::vector<provider::Message> history = ctrl ? ctrl->History() : std::vector<provider::Message>{};
  if (history.empty()) {
    notice(t.SlashExportEmpty);
    return;
  }
  const std::string doc = exportDocument(cliHistoryWithoutPinnedContextRevisions(history));
  // A history can hold messages and still yield no document, for example when it has only tool
  // messages.
  if (doc.empty()) {
    notice(t.SlashExportEmpty);
    return;
  }
  std::string root = ctrl ? ctrl->WorkspaceRoot() : "";
  if (TrimSpace(root).empty()) root = ".";
  // The name takes its time from the chat's clock when one is set, otherwise from the real one.
  const std::string path = JoinPath(root, exportFileName((clock ? *clock : RealClock()).Now()));
  // The export leaves the session's own store: registered secrets never
  // reach the file.
  if (Error err = fileutil::AtomicWriteFile(path, secrets::Masker().String(doc), 0644)) {
    notice(Sprintf("%s: %s", {t.SlashExportFailed, termtext::Visible(err.Message())}));
    return;
  }
  notice(Sprintf(t.SlashExportDoneFmt, {path}));
}

// Picks the command by its canonical name but hands on the whole line, which the export echoes.
// False means the name is none of those handled here, and nothing has been run.
bool chatTUI::runSessionReportCommand(std::string_view canon, std::string_view line) {
  if (canon == "/status") {
    showStatusDetails();
  } else if (canon == "/sandbox") {
    showSandboxStatus();
  } else if (canon == "/export") {
    runExportCommand(line);
  } else if (canon == "/mcp") {
    runMCPSubcommand(line);
  } else {
    return false;
  }
  return true;
}

}  // namespace tw::cli::chat
