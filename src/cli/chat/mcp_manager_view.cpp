// The "/mcp" manager's screens: the server list with its groups and window,
// one server's detail with its numbered actions, its tools, its failure log
// and the two confirmations; and the key hint under each.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/dialog.h"
#include "cli/chat/mcp_manager.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "config/config.h"
#include "termtext/termtext.h"
#include "termtext/visible_line.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Draws the "/mcp" panel as styled text from the manager's snapshot and cursor fields. render
// picks a body by stage and wraps it in the panel style; footerHint gives the matching key line
// separately. The single-server screens ask selectedServer for their row and share one "not found"
// text when there is none. Names, errors and tool texts come from outside, so they pass through a
// display filter before they are placed. Drawing leaves the state alone, except that renderDetail
// pulls an out-of-range action back to the last row.
constexpr int kMCPListWindow = 10;
constexpr int kMCPToolsShown = 14;

std::string mcpBold(std::string_view t) {
  return bold(t);
}

// The screens end each row with a line break; without this the panel would show blank rows at its
// bottom edge. It takes the string by value and shortens that copy.
std::string mcpTrimBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Builds the plural by adding an "s", so it suits only regular nouns such as tool, prompt and
// resource. Zero takes the plural: "0 tools".
std::string mcpCountText(int n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  return Sprintf("%d %ss", n, std::string(noun));
}

std::string mcpGroupLabel(const mcpServerView& v, std::string_view configPath) {
  switch (mcpServerGroup(v)) {
    case 0:
      return "Managed MCPs";
    case 1:
      return "Project MCPs";
    default:
      return configPath.empty() ? std::string("Global MCPs") : "Global MCPs (" + std::string(configPath) + ")";
  }
}

// Trims first, so text that opens with line breaks still yields its first real line. With no break
// left, find returns npos and the whole text is kept.
std::string firstLineOf(std::string_view text) {
  text = TrimSpace(text);
  return std::string(text.substr(0, text.find('\n')));
}

std::string mcpNotFound() {
  return "MCP server not found\n\n" + dim("Esc to back");
}

}  // namespace

// The managed test comes first and wins over whatever Source says. renderList prints a heading
// each time this number changes from one row to the next, so servers must already be sorted by
// group or a heading would repeat.
int mcpServerGroup(const mcpServerView& v) {
  if (mcpManaged(v)) return 0;
  if (v.Source == config::kSourceProjectConfig || v.Source == config::kSourceProjectMCPJSON) return 1;
  return 2;
}

// The order of the tests decides the label. Approval is checked before failure because a start
// that was blocked for it also ends as "failed"; checked the other way round, the user would see
// an error instead of a pending decision.
std::string mcpStatusLabel(const mcpServerView& row) {
  if (row.Status == "connected") return green("\xe2\x9c\x93 connected");
  if (row.AwaitsApproval && (row.Status == "failed" || row.Status == "disabled")) {
    return yellow("\xe2\x97\x8b awaiting your approval");
  }
  if (row.Status == "failed") {
    if (mcpAuthStatus(row) == "required") return yellow("\xe2\x9a\xa0 needs authentication");
    return red("\xe2\x9c\x95 failed");
  }
  // Nothing starts such a server before the first call of one of its tools.
  if (row.Status == "deferred") return "\xe2\x97\x8b starts on first use";
  if (row.Status == "initializing") return "\xe2\x97\x8c connecting...";
  if (row.Status == "disabled") return "\xe2\x97\x8b disabled";
  return dim("unknown");
}

// An empty result is meaningful: writeMCPDetailField drops a field with a blank value, so a server
// with no authentication to speak of has no Auth row.
std::string mcpAuthLabel(const mcpServerView& row) {
  if (row.Status == "connected") return green("\xe2\x9c\x93 authenticated");
  const std::string s = mcpAuthStatus(row);
  if (s == "required") return red("\xe2\x9c\x95 not authenticated");
  if (s == "possible") return yellow("may need authorization");
  return "";
}

std::string mcpCapabilitiesText(const mcpServerView& row) {
  std::vector<std::string> parts;
  // Either sign is enough: the flag covers a server that is known to have tools while its count is
  // still zero.
  if (row.HasTools || row.Tools > 0) parts.emplace_back("tools");
  if (row.Prompts > 0) parts.emplace_back("prompts");
  if (row.Resources > 0) parts.emplace_back("resources");
  return parts.empty() ? std::string("none") : Join(parts, ", ");
}

// Arguments are joined with single spaces and no quoting, so the result is for reading only: one
// argument "a b" looks like two. Control characters are still in it; renderDetail makes them
// visible before printing.
std::string mcpCommandLine(const mcpServerView& row) {
  if (row.Transport == "http" || row.Transport == "sse") return std::string(TrimSpace(row.URL));
  std::string line = row.Command;
  if (!row.Args.empty()) line += " " + Join(row.Args, " ");
  return std::string(TrimSpace(line));
}

void writeMCPDetailField(std::string& out, std::string_view label, std::string_view value) {
  if (TrimSpace(value).empty()) return;
  std::string l = std::string(label) + ":";
  // Pads the label to 16 characters so that values line up after one more space. "Config
  // location:" is exactly 16 long; a longer label would push its value out of the column.
  if (l.size() < 16) l.append(16 - l.size(), ' ');
  out += l + " " + std::string(value) + "\n";
}

// Not const, because renderDetail may correct action. A width of zero or less means unknown and
// becomes 80, and anything under 40 is raised to 40, so the body methods get a workable width.
std::string mcpManager::render(int width) {
  int w = width <= 0 ? 80 : width;
  w = std::max(40, w);
  std::string body;
  switch (stage) {
    case mcpStageDetail:
      body = renderDetail(w);
      break;
    case mcpStageTools:
      body = renderTools(w);
      break;
    case mcpStageLogs:
      body = renderLogs(w);
      break;
    case mcpStageConfirmRemove:
      body = renderConfirmRemove(w);
      break;
    case mcpStageConfirmClearAuth:
      body = renderConfirmClearAuth(w);
      break;
    default:
      body = renderList(w);
      break;
  }
  // Works on a copy, so setting the width here does not change the style the other screens share.
  termtext::Style style = sharedStyles().overlayPanelStyle;
  return style.Width(w).Render(body);
}

std::string mcpManager::renderList(int width) const {
  std::string out = viewHeader("Manage MCP servers") + "\n";
  const int n = static_cast<int>(snapshot.servers.size());
  out += dim(Sprintf("%d servers", n)) + "\n\n";
  // A configuration error does not end the screen: the servers that could be read are still listed
  // below it.
  if (!snapshot.err.empty()) {
    out += yellow("config: " + termtext::sanitizeExternalDisplayText(snapshot.err)) + "\n\n";
  }
  if (n == 0) {
    out += dim("No MCP servers configured. Use /mcp add <name> ... to add one.") + "\n\n";
    return out;
  }
  int first = 0, shownRows = n;
  if (n > kMCPListWindow) {
    const int s = std::clamp(sel, 0, n - 1);
    // Keeps the cursor near the middle and the window inside the list. With 25 rows and the cursor
    // on 24, 24 - 5 = 19 is cut to 15, so rows 15 to 24 show; without the upper limit the loop
    // would read past the vector.
    first = std::clamp(s - kMCPListWindow / 2, 0, n - kMCPListWindow);
    shownRows = kMCPListWindow;
  }
  if (first > 0) out += dim(Sprintf("\xe2\x86\x91 %d more above", first)) + "\n";
  // No group has the number -1, so the first visible row prints its heading even when its group
  // began above the window.
  int lastGroup = -1;
  for (int i = first; i < first + shownRows; ++i) {
    const mcpServerView& row = snapshot.servers[static_cast<size_t>(i)];
    const int g = mcpServerGroup(row);
    if (g != lastGroup) {
      // The blank line separates groups and is skipped before the first heading.
      if (lastGroup != -1) out += "\n";
      out += mcpBold(Sprintf("  %s", mcpGroupLabel(row, snapshot.configPath))) + "\n";
      lastGroup = g;
    }
    out += renderListRow(i, width, row) + "\n";
  }
  const int below = n - first - shownRows;
  if (below > 0) out += dim(Sprintf("\xe2\x86\x93 %d more below", below));
  return mcpTrimBreaks(out);
}

std::string mcpManager::renderListRow(int index, int width, const mcpServerView& row) const {
  const bool selected = index == sel;
  const std::string marker = selected ? accent("  \xe2\x80\xba ") : std::string("    ");
  // A third of the width, between 12 and 28 cells: a panel of 100 gives 28, the narrowest panel of
  // 40 gives 13.
  const int nameWidth = std::clamp(width / 3, 12, 28);
  // Filtered, then shortened, then padded, all while the name is plain text; bold is added last,
  // so a cut cannot fall inside the styling.
  std::string nameCol = termtext::padRight(
      termtext::compactMiddle(termtext::sanitizeExternalDisplayText(row.Name), nameWidth), nameWidth);
  if (selected) nameCol = mcpBold(nameCol);
  std::string summary;
  if (!row.Transport.empty()) summary += row.Transport + " \xc2\xb7 ";
  // The label loses its own colour because the whole summary is dimmed as one run at the end, and
  // a colour ending midway would end the dimming too.
  summary += termtext::Strip(mcpStatusLabel(row));
  // A failure with a reason gives up its tool count to make room for that reason. One with a blank
  // error keeps the count.
  const bool failed = row.Status == "failed" && !TrimSpace(row.Error).empty();
  if (!failed) summary += " \xc2\xb7 " + mcpCountText(row.Tools, "tool");
  if (row.Prompts > 0) summary += " \xc2\xb7 " + mcpCountText(row.Prompts, "prompt");
  if (row.Resources > 0) summary += " \xc2\xb7 " + mcpCountText(row.Resources, "resource");
  const int w = width <= 0 ? 80 : width;
  // The panel's own margins take two of the cells.
  const int room = std::max(1, w - nameWidth - termtext::Width(marker) - 5);
  if (failed) {
    // A failed server says why in its row: the end of the error, where its
    // cause is; the detail has the whole text.
    const int left = room - termtext::Width(summary) - 3;
    // Fewer than 12 cells would show no useful part of the reason. With 63 cells and a summary of
    // 16, 44 are left; in a 40-wide panel the figure is -1 and the reason is omitted.
    if (left >= 12) {
      const std::string why = termtext::sanitizeExternalDisplayText(firstLineOf(row.Error));
      summary += " \xc2\xb7 " +
                 (termtext::Width(why) <= left ? why : "\xe2\x80\xa6" + termtext::takeRightWidth(why, left - 1));
    }
  }
  return Sprintf("%s%s \xc2\xb7 %s", marker, nameCol, dim(viewCompactText(summary, room)));
}

std::string mcpManager::renderDetail(int width) {
  const mcpServerView* row = selectedServer();
  if (row == nullptr) return mcpNotFound();
  const std::vector<mcpActionItem> actions = mcpActionsFor(snapshot.configPath, *row);
  // The number of actions depends on the server's status, so a cursor kept from before may point
  // past the end. If action is 5 and only five actions remain, it becomes 4 and the highlight
  // stays on a real row.
  if (action >= static_cast<int>(actions.size())) action = actions.empty() ? 0 : static_cast<int>(actions.size()) - 1;
  // The 18 covers the 16-character label, its space and one spare cell. Long values are cut to
  // this width so they stay on the label's line.
  const int valueWidth = std::max(1, width <= 0 ? 62 : width - 18);
  std::string out = mcpBold(titleText(termtext::sanitizeExternalDisplayText(row->Name))) + " MCP Server\n\n";
  writeMCPDetailField(out, "Status", mcpStatusLabel(*row));
  writeMCPDetailField(out, "Auth", mcpAuthLabel(*row));
  writeMCPDetailField(out, "Transport", TrimSpace(row->Transport).empty() ? std::string("unknown") : row->Transport);
  std::string location;
  // The first match wins. The user's config path is the fallback for any other source, and "not
  // saved" appears only when there is no path at all.
  if (row->BuiltIn) {
    location = "built-in";
  } else if (row->Source == config::kSourceProjectMCPJSON) {
    location = "current project .mcp.json";
  } else if (row->Source == config::kSourceProjectConfig) {
    location = "current project tarnwick.toml";
  } else if (TrimSpace(snapshot.configPath).empty()) {
    location = "not saved";
  } else {
    location = viewCompactPath(snapshot.configPath, valueWidth);
  }
  writeMCPDetailField(out, "Config location", location);
  writeMCPDetailField(out, "Capabilities", mcpCapabilitiesText(*row));
  writeMCPDetailField(out, "Tools", mcpCountText(row->Tools, "tool"));
  const std::string cmdline = mcpCommandLine(*row);
  if (!cmdline.empty()) {
    // The declaration as it runs: its controls shown, not dropped.
    writeMCPDetailField(out, row->Transport == "http" || row->Transport == "sse" ? "URL" : "Command",
                        termtext::compactEnd(termtext::VisibleLine(cmdline), valueWidth));
  }
  // Only the names of the variables are listed; their values do not appear on this screen.
  if (!row->EnvKeys.empty()) {
    std::vector<std::string> keys;
    for (const std::string& k : row->EnvKeys) keys.push_back(termtext::sanitizeExternalDisplayText(k));
    writeMCPDetailField(out, "Env", Join(keys, ", "));
  }
  // Shortened to one field here, while the log screen prints the whole error.
  if (!row->Error.empty()) writeMCPDetailField(out, "Error", viewCompactText(row->Error, valueWidth));
  out += "\n";
  if (actions.empty()) {
    out += dim("No actions available.");
  } else {
    for (size_t i = 0; i < actions.size(); ++i) {
      // The printed number is the index plus one, and it is the digit the user presses, so rows
      // must follow the order of mcpActionsFor.
      out += rowLine(static_cast<int>(i) == action, static_cast<int>(i) + 1, "", actions[i].label, false) + "\n";
    }
  }
  return mcpTrimBreaks(out);
}

std::string mcpManager::renderTools(int width) const {
  const mcpServerView* row = selectedServer();
  if (row == nullptr) return mcpNotFound();
  std::string out = mcpBold(termtext::sanitizeExternalDisplayText(row->Name)) + " tools\n\n";
  if (row->ToolList.empty()) {
    out += dim("Current connection did not return tool details.");
    return out;
  }
  const int w = width <= 0 ? 80 : width;
  // The 24 is two cells of indent, a 20-wide name, one space and one spare cell; at width 100 a
  // description gets 76.
  const int descWidth = std::max(1, w - 24);
  const int n = static_cast<int>(row->ToolList.size());
  for (int i = 0; i < std::min(n, kMCPToolsShown); ++i) {
    const plugin::ToolInfo& t = row->ToolList[static_cast<size_t>(i)];
    // A tool whose schema was rejected stays in the list, with the reason in place of its
    // description.
    const std::string desc = t.SchemaError.empty() ? t.Description : "unavailable: " + t.SchemaError;
    std::string nameCol = termtext::sanitizeExternalDisplayText(t.Name);
    if (static_cast<int>(nameCol.size()) < 20) nameCol.append(20 - nameCol.size(), ' ');
    out += "  " + nameCol + " " + dim(viewCompactText(desc, descWidth)) + "\n";
  }
  if (n > kMCPToolsShown) out += viewMore(n - kMCPToolsShown, "tools");
  return mcpTrimBreaks(out);
}

std::string mcpManager::renderLogs(int width) const {
  const mcpServerView* row = selectedServer();
  if (row == nullptr) return mcpNotFound();
  std::string out = mcpBold(termtext::sanitizeExternalDisplayText(row->Name)) + " logs\n\n";
  // An error made only of blanks counts as no log, so the screen never shows a heading above
  // nothing.
  if (TrimSpace(row->Error).empty()) {
    out += dim("No failure log recorded for this MCP.");
    return out;
  }
  // Server text: every line made safe before it is cut.
  std::vector<std::string> lines;
  // Splitting before filtering and joining afterwards keeps the log's own line breaks, whatever
  // the filter does with control characters.
  for (std::string_view l : termtext::Lines(row->Error)) lines.push_back(termtext::sanitizeExternalDisplayText(l));
  // Wrapped, not cut: the cause of a failure is at the end of its line.
  const int w = width <= 0 ? 78 : std::max(1, width - 2);
  out += termtext::Wrap(Join(lines, "\n"), w);
  return mcpTrimBreaks(out);
}

// Highlights row 0 for removal or row 1 for Cancel, following confirm; it only draws and removes
// nothing. The order of the two rows is tied to the meaning of confirm, so swapping them here
// alone would make Enter do the opposite of what is highlighted.
std::string mcpManager::renderConfirmRemove(int width) const {
  (void)width;
  const mcpServerView* row = selectedServer();
  if (row == nullptr) return mcpNotFound();
  std::string out = Sprintf("Remove MCP server %q?", termtext::sanitizeExternalDisplayText(row->Name)) + "\n";
  out += dim("This removes it from Tarnwick config. It cannot be undone from this panel.") + "\n\n";
  out += rowLine(confirm == 0, 1, "", "Confirm remove", false) + "\n";
  out += rowLine(confirm == 1, 2, "", "Cancel", false);
  return out;
}

std::string mcpManager::renderConfirmClearAuth(int width) const {
  const mcpServerView* row = selectedServer();
  if (row == nullptr) return mcpNotFound();
  const int w = width <= 0 ? 80 : width;
  std::string out =
      Sprintf("Clear authentication for MCP server %q?", termtext::sanitizeExternalDisplayText(row->Name)) + "\n";
  // Shortened to the panel width so the warning keeps to one line and the two choices stay in
  // place.
  out += dim(termtext::compactEnd("This removes local auth-like headers, environment values, and URL tokens; the "
                                  "server stays in config.",
                                  w)) +
         "\n\n";
  out += rowLine(confirm == 0, 1, "", "Confirm clear authentication", false) + "\n";
  out += rowLine(confirm == 1, 2, "", "Cancel", false);
  return out;
}

// Switches on the same stage values as render, so a new stage needs a case in both; one missing
// here would show the list's keys.
std::string mcpManager::footerHint() const {
  switch (stage) {
    case mcpStageDetail:
      return "\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 r refresh \xc2\xb7 Enter to select \xc2\xb7 Esc to back";
    case mcpStageTools:
    case mcpStageLogs:
      return "Esc to back";
    case mcpStageConfirmRemove:
    case mcpStageConfirmClearAuth:
      return "Enter to select \xc2\xb7 y confirm \xc2\xb7 n cancel \xc2\xb7 Esc to back";
    default:
      // An empty list has no row to open, so the hint leaves out details and refresh.
      if (snapshot.servers.empty())
        return "\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 Enter to confirm \xc2\xb7 Esc to cancel";
      return "\xe2\x86\x91/\xe2\x86\x93 navigate \xc2\xb7 r refresh \xc2\xb7 Enter for details \xc2\xb7 Esc to close";
  }
}

}  // namespace tw::cli::chat
