// The status footer: the mode tag and one status text, the model and
// effort, and below a divider the telemetry groups (prompt cache, context
// and distance to compaction, background jobs, balance, session cost), or
// the first line of the user's own status-line command.

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/skill_picker.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Builds the footer as one string with line breaks and feeds the data it shows. renderFooter picks
// the mode badge and the primary status, and renderStatusBlock sets them beside the model and
// effort and puts git and telemetry below a divider. The render methods read session state through
// currentStatus, which keeps one snapshot so that the parts of a frame agree. Slow work, the git
// query and the user's status-line command, runs in commands whose results come back as messages
// to partsMsg and show up at the next render. The row counts come from rendering the same block
// and counting its line breaks, so a change of layout carries over to them.
constexpr int kStatuslineTimeoutMs = 2000;
// Measured from lastCtrlCAt: the quit hint shows at 1499 ms and is gone at 1500 ms.
constexpr auto kCancelQuitWindow = std::chrono::milliseconds(1500);

std::string workingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  // The buffer is 4096 zero bytes; this cuts it at the terminator getcwd wrote. A path that does
  // not fit makes getcwd fail, which gives "".
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

const chatTUI::statusSnapshotData& chatTUI::currentStatus() const {
  // Filled on first use, even from const methods, and then reused. Without a statusSnapshot source
  // the default values serve as the status. Callers get a reference into the cache, so it must not
  // be kept past a reset.
  if (!statusCache_) statusCache_ = statusSnapshot ? statusSnapshot() : statusSnapshotData{};
  return *statusCache_;
}

std::string chatTUI::modeTagText() const {
  const statusSnapshotData& s = currentStatus();
  const std::string& a = s.toolApprovalMode;
  // A goal counts only while it is running; a finished one no longer changes the tag.
  const bool goal = !TrimSpace(s.goal).empty() && s.goalStatus == "running";
  // The order sets the precedence: combined tags come before single ones and plan before goal.
  // Plan mode with a running goal under "workspace-write" therefore gives "Plan+Workspace".
  if (planMode && a == "danger-full-access") return "Plan+YOLO";
  if (planMode && a == "workspace-write") return "Plan+Workspace";
  if (goal && a == "danger-full-access") return "Goal+YOLO";
  if (goal && a == "workspace-write") return "Goal+Workspace";
  if (a == "danger-full-access") return "YOLO";
  if (a == "workspace-write") return "Workspace";
  if (planMode) return "Plan";
  if (goal) return "Goal";
  return "Read only";
}

std::string chatTUI::primaryStatusLine(std::string_view tag, bool shell, bool cancelPending) const {
  const i18n::Messages& t = i18n::Current();
  const bool autoApprove = currentStatus().autoApprove;
  std::string status;
  // The first match wins, so the chain is a ranking: open pickers and questions hide approvals,
  // those hide notices, and the idle text comes last. A new state has to be placed by its urgency.
  if (rewind) {
    status = "\xe2\x9f\xb2 rewind";
  } else if (resumePick) {
    status = t.StatusResumePicker;
  } else if (mcp) {
    status = mcpManagerHint();
  } else if (skillPick) {
    status = skillPick->footerHint();
  } else if (quickPick) {
    status = termtext::sanitizeExternalDisplayText(quickPick->title);
  } else if (chooser) {
    status = t.ChatStatusQuestion;
  } else if (pendingApproval && pendingApproval->tool == "exit_plan_mode") {
    // Has to stay ahead of the general approval branch, which would match this tool too.
    status = t.ChatStatusPlanApproval;
  } else if (pendingApproval) {
    status = t.ChatStatusToolApproval;
  } else if (clipboardImagePending) {
    status = paletteText("warn", t.ClipboardImagePastingHint);
  } else if (!copyNoticeText.empty() || !statusHint.empty()) {
    // A copy notice takes the place of a status hint when both are set.
    status = paletteText("success", copyNoticeText.empty() ? statusHint : copyNoticeText);
  } else if (maintenance) {
    status = footerValue(t.CompactionWorking);
  } else if (cancelPending) {
    status = t.CtrlCQuitHint;
  } else if (shell) {
    status = t.ShellModeHint;
  } else if (autoApprove) {
    status = footerHint(t.ChatStatusCycleHintCompact);
  } else {
    status = footerValue(t.ChatStatusIdle) + " \xc2\xb7 " + footerHint(t.ChatStatusCycleHintCompact);
  }
  std::string line = "  " + std::string(tag) + " \xc2\xb7 " + status;
  if (mouseCaptureOff) line += " \xc2\xb7 " + dim(t.MouseCaptureTag);
  return line;
}

std::string chatTUI::effortTag() const {
  if (effortLevel.empty()) return "";
  const std::string e = termtext::sanitizeExternalDisplayText(effortLevel);
  // Only a level other than "auto" is emphasised.
  const std::string value = e == "auto" ? footerValue(e) : bold(paletteText("info", e));
  return footerMetric(i18n::Current().ChatStatusEffortLabel, value);
}

std::string chatTUI::statusModelWorkGroup(int w) const {
  // The same test as in statusTelemetryGroups: once the user's command has produced output, that
  // output replaces this group as well.
  if (!statuslineCmd.empty() && !statuslineOut.empty()) return "";
  const std::string l = termtext::sanitizeExternalDisplayText(label);
  const std::string e = effortTag();
  if (l.empty() && e.empty()) return "";
  if (w < 1) w = 1;
  const std::string& modelLabel = i18n::Current().ChatStatusModelLabel;
  std::vector<std::string> items;
  if (!l.empty()) items.push_back(footerMetric(modelLabel, footerInfo(l)));
  if (!e.empty()) items.push_back(e);
  const std::string joined = Join(items, "   ");
  if (termtext::Width(joined) <= w) return joined;
  if (!l.empty()) {
    // The 3 is the gap between the two items, and the 1 below is the space after the label. With w
    // = 40, an effort 12 wide and a label 5 wide, the name gets 40 - 15 - 6 = 19 columns.
    const int ew = e.empty() ? 0 : termtext::Width(e) + 3;
    const int m = termtext::Width(modelLabel) + 1;
    // The name is shortened only if at least 4 columns remain for it; below that the whole text is
    // shortened instead.
    if (w - ew - m > 3) {
      std::string out = footerMetric(modelLabel, footerInfo(termtext::compactMiddle(l, w - ew - m)));
      if (!e.empty()) out += "   " + e;
      return out;
    }
  }
  // Styling is stripped before the cut, because removing the middle of a styled string could split
  // an escape sequence.
  return footerHint(termtext::compactMiddle(termtext::Strip(joined), w));
}

std::pair<std::string, double> chatTUI::cacheStatusText(bool* shown) const {
  const i18n::Messages& t = i18n::Current();
  std::string turnPart, sessionPart;
  double turnRate = 0, sessionRate = 0;
  if (lastUsage) {
    const int64_t total = lastUsage->cache_hit_tokens + lastUsage->cache_miss_tokens;
    // Without any counted tokens there is no rate, and the check also avoids dividing by zero.
    if (total > 0) {
      turnPart = cacheRateLabel(t.ChatStatusCacheNowFmt, lastUsage->cache_hit_tokens, total);
      turnRate = 100.0 * static_cast<double>(lastUsage->cache_hit_tokens) / static_cast<double>(total);
    }
  }
  const int64_t sum = sessionCacheHit + sessionCacheMiss;
  if (sum > 0) {
    sessionPart = cacheRateLabel(t.ChatStatusCacheAvgFmt, sessionCacheHit, sum);
    sessionRate = 100.0 * static_cast<double>(sessionCacheHit) / static_cast<double>(sum);
  }
  *shown = !turnPart.empty() || !sessionPart.empty();
  // With both parts shown, the session's rate is returned and so decides the colour: 90% now with
  // an average of 40% is coloured by the 40.
  if (!turnPart.empty() && !sessionPart.empty()) return {turnPart + " \xc2\xb7 " + sessionPart, sessionRate};
  if (!turnPart.empty()) return {turnPart, turnRate};
  return {sessionPart, sessionRate};
}

std::vector<std::string> chatTUI::statusTelemetryGroups() const {
  const i18n::Messages& t = i18n::Current();
  // The command's output is the only group then; goal, cache, context, balance and cost are all
  // left out.
  if (!statuslineCmd.empty() && !statuslineOut.empty()) return {termtext::sanitizeExternalDisplayText(statuslineOut)};
  std::vector<std::string> groups;
  const statusSnapshotData& s = currentStatus();
  // A running goal first: how far it is from the limits at which it stops.
  if (s.attached && !TrimSpace(s.goal).empty() && s.goalStatus == "running") {
    const auto rounds = static_cast<long long>(s.goalRounds);
    // A limit of zero or less counts as none, and the text then gives the number reached without a
    // maximum. Rounds and tokens are decided separately.
    std::string v = s.goalRoundLimit > 0
                        ? Sprintf(t.ChatStatusGoalRoundsFmt, {rounds, static_cast<long long>(s.goalRoundLimit)})
                        : Sprintf(t.ChatStatusGoalRoundFmt, {rounds});
    v += " \xc2\xb7 ";
    v += s.goalTokenLimit > 0
             ? Sprintf(t.ChatStatusGoalTokensFmt, {shortTokens(s.goalTokens), shortTokens(s.goalTokenLimit)})
             : Sprintf(t.ChatStatusGoalTokenFmt, {shortTokens(s.goalTokens)});
    groups.push_back(footerMetric(t.ChatStatusGoalLabel, footerValue(v)));
  }
  if (s.attached) {
    bool shown = false;
    auto [text, rate] = cacheStatusText(&shown);
    if (shown) {
      // The bounds belong to the better colour: 80 is "success", 79.9 is "info", 50 is still
      // "info" and 49.9 is "warn".
      const char* color = rate >= 80 ? "success" : rate >= 50 ? "info" : "warn";
      groups.push_back(footerMetric(t.ChatStatusCacheLabel, paletteText(color, text)));
    }
    for (std::string& g : renderContextStatusGroups(s.contextUsed, s.contextWindow, s.compactRatio)) {
      groups.push_back(std::move(g));
    }
    if (s.jobs > 0)
      groups.push_back(footerMetric(t.ChatStatusJobsLabel, footerInfo(Sprintf("\xe2\x9a\x99 %d", {s.jobs}))));
  }
  // Balance and cost do not depend on an attached session, unlike the groups above.
  if (!balance.empty()) {
    groups.push_back(
        footerMetric(t.ChatStatusBalanceLabel, footerValue(termtext::sanitizeExternalDisplayText(balance))));
  }
  if (std::string cost = sessionCostStatus(); !cost.empty()) {
    groups.push_back(footerMetric(t.ChatStatusCostLabel, footerValue(cost)));
  }
  return groups;
}

std::string chatTUI::layoutGitTelemetry(int w) const {
  const std::vector<std::string> groups = statusTelemetryGroups();
  // Without both a repository and a branch the groups take the full width by themselves.
  if (TrimSpace(git.Repo).empty() || TrimSpace(git.Branch).empty()) return packStatusGroups(groups, w);
  // The two columns of indentation come off the width that git may use.
  const std::string g = "  " + git.RenderWithin(std::max(1, w - 2), activePalette().warn);
  const std::string t = Join(groups, "  ");
  if (termtext::Width(t) == 0) return g;
  const int gw = termtext::Width(g);
  const int tw = termtext::Width(t);
  // At least two columns must separate the sides. With w = 80 and git 30 wide, telemetry of 40
  // fits with a gap of 10, while 49 needs 81 and moves to the lines below.
  if (tw + gw + 2 > w) return g + "\n" + packStatusGroups(groups, w);
  // The check above keeps this difference at 2 or more, so the cast cannot wrap.
  return g + std::string(static_cast<size_t>(w - gw - tw), ' ') + t;
}

tui::Cmd chatTUI::refreshGitStatus() const {
  if (!statuslineCmd.empty()) return tui::Cmd();
  // The root is read now and captured by value, so the command can run later without touching the
  // chat.
  std::string root = ctrl ? std::string(TrimSpace(ctrl->WorkspaceRoot())) : std::string();
  return [root](const Context&) -> tui::Msg { return tui::Msg(gitStatusMsg{collectGitStatus(root)}); };
}

std::string chatTUI::gitTag() const {
  if (TrimSpace(git.Repo).empty() || TrimSpace(git.Branch).empty()) return "";
  // Amber, red and blue follow the badge colours in renderFooter, with the same precedence of
  // auto-approval over plan mode; change them together.
  termtext::Color c{"#f59e0b", 214};
  if (currentStatus().autoApprove) {
    c = {"#e5484d", 167};
  } else if (planMode) {
    c = {"#2563eb", 27};
  }
  auto [repo, branch] = git.compactIdentity(0);
  // Only the repository name is coloured, and with fewer than 256 colours it stays plain.
  if (colorProfile() >= Profile::kANSI256) repo = fgSGR(c) + repo + "\x1b[0m";
  return git.render(repo, branch);
}

std::string chatTUI::renderStatusBlock(std::string_view primary, int w) const {
  if (w < 1) w = 1;
  std::string p = hideStatusHintWhenKeyNamesCannotFit(primary, w);
  std::string out = layoutStatusSides(p, statusModelWorkGroup(std::max(1, w - 2)), w);
  std::string g = layoutGitTelemetry(w);
  // Divider and telemetry come and go together, so the block's height varies and must be counted,
  // not assumed.
  if (!g.empty()) out += "\n" + statusFooterDivider(w) + "\n" + g;
  return out;
}

std::string chatTUI::renderFooter() const {
  const int w = std::max(10, width);
  std::string tag;
  // Shell mode replaces the approval tag altogether, whatever the approval state is.
  if (shellMode) {
    tag = modeTagStyle("#16a34a", 71, "#ffffff", 231).Render("Shell");
  } else {
    const bool autoApprove = currentStatus().autoApprove;
    const std::string text = modeTagText();
    if (autoApprove) {
      tag = modeTagStyle("#e5484d", 167, "#ffffff", 231).Render(text);
    } else if (planMode) {
      tag = modeTagStyle("#2563eb", 27, "#ffffff", 231).Render(text);
    } else {
      tag = modeTagStyle("#f59e0b", 214, "#111827", 234).Render(text);
    }
  }
  const bool cancelPending = lastCtrlCAt && now() - *lastCtrlCAt < kCancelQuitWindow;
  return renderStatusBlock(primaryStatusLine(tag, shellMode, cancelPending), w);
}

int chatTUI::computeStatusLineCount(int w) const {
  // Without a controller a fixed height is reported and nothing is rendered.
  if (!ctrl) return 3;
  // An unstyled tag with a space on each side takes the badge's place, since only line breaks
  // matter here. The quit hint is left out of the count too.
  const std::string tag = shellMode ? std::string(" Shell ") : " " + modeTagText() + " ";
  const std::string block = renderStatusBlock(primaryStatusLine(tag, shellMode, false), w);
  return static_cast<int>(std::count(block.begin(), block.end(), '\n')) + 1;
}

int chatTUI::footerRows() const {
  const std::string f = renderFooter();
  // The last line has no line break, hence the 1; the working line is not part of renderFooter and
  // adds a row when it is present.
  return static_cast<int>(std::count(f.begin(), f.end(), '\n')) + 1 +
         (runningWorkingLine(false, false).empty() ? 0 : 1);
}

tui::Cmd chatTUI::runStatusline() const {
  if (statuslineCmd.empty()) return tui::Cmd();
  const statusSnapshotData& s = currentStatus();
  // The input is a snapshot taken now; with the copies below, the command needs nothing from the
  // chat while it runs.
  const std::string input = statuslineInput(s.contextUsed, s.contextWindow, workingDirectory(), label);
  const std::string cmd = statuslineCmd;
  // A spawner set on the chat replaces the default one.
  statuslineSpawner spawn = statuslineSpawn ? statuslineSpawn : statuslineSpawner(defaultStatuslineSpawn);
  return [spawn, cmd, input](const Context&) -> tui::Msg {
    return tui::Msg(statuslineMsg{runStatuslineCmdWith(spawn, cmd, input, kStatuslineTimeoutMs)});
  };
}

// An empty command means the message was handled and nothing more is to run; std::nullopt means it
// is not one of these and the caller should go on.
std::optional<tui::Cmd> chatTUI::partsMsg(const tui::Msg& msg) {
  if (const auto* s = std::any_cast<statuslineMsg>(&msg)) {
    // Empty output is stored as well, and it brings the built-in groups back.
    statuslineOut = s->out;
    return tui::Cmd();
  }
  if (const auto* g = std::any_cast<gitStatusMsg>(&msg)) {
    git = g->status;
    return tui::Cmd();
  }
  return std::nullopt;
}

// Same contract as partsMsg: std::nullopt leaves the key to the caller.
std::optional<tui::Cmd> chatTUI::partsKey(const tui::KeyMsg& key) {
  if (key.key == "ctrl+b") {
    toggleShellOutput();
    return tui::Cmd();
  }
  return std::nullopt;
}

}  // namespace tw::cli::chat
