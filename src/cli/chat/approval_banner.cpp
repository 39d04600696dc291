// The approval banner (what a waiting tool call or finished plan asks, and
// the numbered choices) and the to-do panel above the composer.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/status.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {
// Outside text on one line with its controls shown, not acted on.
std::string visibleOneLine(std::string_view text) {
  std::string v = termtext::Visible(TrimSpace(text));
  for (char& c : v) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return v;
}
}  // namespace

std::string chatTUI::renderApprovalBanner() const {
  if (!pendingApproval) return "";
  const i18n::Messages& t = i18n::Current();
  const event::Approval& a = *pendingApproval;
  const int w = std::max(10, width);
  // Everything the user is asked about is outside text: it is cleaned so
  // that no control sequence can redraw the banner into something else.
  std::string head;
  std::vector<std::string> extra;
  if (a.tool == "exit_plan_mode") {
    head = t.PlanApprovalPrompt;
  } else if (a.kind == "install_source") {
    // Every program is shown whole, one line each, never cut to the width:
    // what the user allows is exactly what runs.
    head = t.InstallApprovalTitle;
    for (const std::string& l : installApprovalLines(a)) {
      const size_t indent = l.find_first_not_of(' ');
      const std::string lead(indent == std::string::npos ? 0 : indent, ' ');
      extra.push_back(hardWrapCells(lead + visibleOneLine(l), std::max(20, w - 4)));
    }
  } else {
    auto [label, details] = approvalToolDetails(a.tool);
    const std::string subject = visibleOneLine(a.subject);
    const std::string shown = subject.empty() ? std::string() : " " + truncateSubject(subject, w);
    head = std::string(TrimSpace(Sprintf(t.ToolApprovalPromptFmt, {label, shown, details, std::string()})));
    if (std::string body = approvalSubjectBody(subject, TrimSpace(shown), w); !body.empty()) extra.push_back(body);
  }
  for (const std::string& l : writeAccessBannerDetails(&a)) extra.push_back(termtext::Visible(l));
  if (std::string reason = visibleOneLine(a.reason); !reason.empty() && a.kind != "install_source") {
    head += " \xc2\xb7 " + truncateSubject(reason, w);
  }
  if (!extra.empty()) head += "\n" + Join(extra, "\n");
  std::string text = "\xe2\x8f\xb8 " + head + "\n";
  std::vector<approvalChoice> choices = approvalChoices(&a);
  const bool plan = a.tool == "exit_plan_mode";
  for (size_t i = 0; i < choices.size(); ++i) {
    text +=
        rowLine(static_cast<int>(i) == approvalSelection, approvalChoiceNumber(plan, choices[i], static_cast<int>(i)),
                "", termtext::Visible(choices[i].label), false) +
        "\n";
  }
  if (!approvalHint.empty()) text += paletteText("warn", approvalHint) + "\n";
  // The guard against keys typed before the banner could be read starts
  // with its first frame; the keys are named once they answer.
  const MonoTime now = dialogMono();
  approvalKeys.Shown(now);
  if (approvalKeys.Reading(now)) {
    text += dim(plan ? "\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 Enter select \xc2\xb7 y/n shortcuts"
                     : "\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 Enter select \xc2\xb7 y/a/n shortcuts");
  } else {
    text += dim("\xe2\x80\xa6");
  }
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(text);
}

std::string chatTUI::renderTodoPanel() const {
  if (todosDismissed) return "";
  return renderTodoPanelText(todos, width);
}

}  // namespace tw::cli::chat
