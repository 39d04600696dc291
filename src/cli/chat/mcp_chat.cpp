// "/mcp" in the chat: adding, connecting, removing and importing servers in
// the running session, and the picker of the servers cc-switch offers.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/mcp_add.h"
#include "cli/chat/mcp_manager.h"
#include "cli/render/theme.h"
#include "config/mcp_edits.h"
#include "control/controller.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

// The open import picker: a copy of the candidates read when it opened.
struct mcpImportPicker {
  std::vector<config::MCPImportCandidate> candidates;
  // Indexes candidates. The picker opens only with at least one candidate and the moves stop at
  // both ends, so it stays in range.
  int cursor = 0;
  // Runs parallel to candidates: checked[i] is the tick of candidates[i], so both must keep the
  // same length and order.
  std::vector<bool> checked;
};

namespace {

constexpr const char* kStillConnecting = "mcp: still connecting %s \xe2\x80\x94 try again when it finishes";

}  // namespace

// Needed after each change to the servers: the chat keeps its own pointer to the host, and the
// cached slash entries must not outlive the servers they were built from. Without a controller the
// old host is kept.
void chatTUI::refreshMCPHost() {
  if (sessionController) host = sessionController->Host();
  slashCache.reset();
}

// words[0] is "/mcp" itself, words[1] the subcommand and words[2] a name. The line is echoed
// before any branch, so the answer stands below it. Each branch returns, so reaching the end means
// an unknown word; the comparison is case-sensitive, and "LIST" ends up there.
void chatTUI::runMCPSubcommand(std::string_view line) {
  std::vector<std::string> words = tokenizeArgs(line);
  const std::string sub = words.size() > 1 ? words[1] : "";
  const std::string name = words.size() > 2 ? words[2] : "";
  echoLocalCommand(line);
  if (sub.empty() || sub == "show" || sub == "tools") {
    openMCPManager(sub.empty() ? std::string() : name);
    // The manager must be open before its stage can be set, since openMCPManager makes a new one.
    // Without a name the manager's own name stays empty, and "esc" then leads from the tools to
    // the list.
    if (sub == "tools" && mcp) mcp->stage = mcpStageTools;
    return;
  }
  if (sub == "list" || sub == "ls") {
    showMCPStatus();
    return;
  }
  if (sub == "import") {
    openMCPImportPicker();
    return;
  }
  control::Controller* c = sessionController.get();
  if (sub == "add") {
    // Taking the words from the third on is valid because a sub of "add" proves there are at least
    // two. A bare "/mcp add" gives an empty range, which the grammar refuses with its own message.
    Result<config::PluginEntry> entry = parseMCPAdd(std::vector<std::string>(words.begin() + 2, words.end()));
    if (!entry.ok()) {
      // The grammar's messages already start with "mcp add: ", so no prefix is added here, unlike
      // for the controller's errors below.
      notice(termtext::Visible(entry.error().Message()));
      return;
    }
    if (c == nullptr) {
      notice("mcp add: controller not ready");
      return;
    }
    // Copied now because the entry is moved into the controller on the next line, while the notice
    // still needs the name.
    const std::string added = entry->name;
    Result<int> tools = c->AddMCPServer(std::move(*entry));
    if (!tools.ok()) {
      notice("mcp add: " + termtext::Visible(tools.error().Message()));
      return;
    }
    refreshMCPHost();
    notice(Sprintf("connected %s \xe2\x80\x94 %d tools, saved to global config (available next message)",
                   {termtext::sanitizeExternalDisplayText(added), *tools}));
    return;
  }
  if (sub == "connect") {
    if (name.empty()) {
      notice("usage: /mcp connect <name>");
      return;
    }
    // The raw name is looked up and only the displayed text is sanitised. The test comes before
    // the one for the controller, so a pending connection is reported first.
    if (mcpConnecting.contains(name)) {
      notice(Sprintf(kStillConnecting, {termtext::sanitizeExternalDisplayText(name)}));
      return;
    }
    if (c == nullptr) {
      notice("mcp connect: controller not ready");
      return;
    }
    Result<int> tools = c->ConnectConfiguredMCPServer(name);
    if (!tools.ok()) {
      notice("mcp connect: " + termtext::Visible(tools.error().Message()));
      return;
    }
    refreshMCPHost();
    notice(Sprintf("connected %s \xe2\x80\x94 %d tools (available next message)",
                   {termtext::sanitizeExternalDisplayText(name), *tools}));
    return;
  }
  if (sub == "remove" || sub == "rm") {
    if (name.empty()) {
      notice("usage: /mcp remove <name>");
      return;
    }
    if (mcpConnecting.contains(name)) {
      notice(Sprintf(kStillConnecting, {termtext::sanitizeExternalDisplayText(name)}));
      return;
    }
    if (c == nullptr) {
      notice("mcp remove: controller not ready");
      return;
    }
    // The flag tells whether the server was connected as well as configured. It only picks the
    // wording of the notice, and is read only once err is known to be empty.
    auto [connected, err] = c->RemoveMCPServer(name);
    if (err) {
      notice("mcp remove: " + termtext::Visible(err.Message()));
      return;
    }
    refreshMCPHost();
    const std::string shown = termtext::sanitizeExternalDisplayText(name);
    notice(connected ? "disconnected " + shown + " and removed it from config" : "removed " + shown + " from config");
    return;
  }
  notice("unknown /mcp subcommand " + termtext::sanitizeExternalDisplayText(sub) +
         " \xe2\x80\x94 try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp import, /mcp remove");
}

void chatTUI::openMCPImportPicker() {
  // A read error and an empty result both end in a notice with no picker open, which is what lets
  // the key handler index without checking for an empty list.
  Result<std::vector<config::MCPImportCandidate>> cands = config::LoadCCSwitchMCPCandidates();
  if (!cands.ok()) {
    notice("mcp import: " + termtext::Visible(cands.error().Message()));
    return;
  }
  if (cands->empty()) {
    notice("mcp import: no candidates found");
    return;
  }
  closeCompletion();
  fileSearchCache.clear();
  auto p = std::make_shared<mcpImportPicker>();
  p->candidates = std::move(*cands);
  for (const config::MCPImportCandidate& cand : p->candidates) p->checked.push_back(cand.Recommended);
  mcpImport = std::move(p);
}

tui::Cmd chatTUI::handleMCPImportKey(const tui::KeyMsg& key) {
  if (!mcpImport) return tui::Cmd();
  // Typed text wins over the keystroke's name, and a blank becomes "space". So a typed "j" gives
  // "j", and the down arrow, which has no text, gives "down".
  const std::string k = (!key.text.empty() && key.text != " ") ? key.text : key.text == " " ? "space" : key.key;
  mcpImportPicker& p = *mcpImport;
  const int n = static_cast<int>(p.candidates.size());
  if (k == "up" || k == "k") {
    if (p.cursor > 0) --p.cursor;
  } else if (k == "down" || k == "j") {
    if (p.cursor < n - 1) ++p.cursor;
  } else if (k == "space") {
    // Needs no range check, as the cursor cannot leave the candidates.
    p.checked[static_cast<size_t>(p.cursor)] = !p.checked[static_cast<size_t>(p.cursor)];
  } else if (k == "esc" || k == "ctrl+c") {
    mcpImport.reset();
  } else if (k == "enter") {
    // The ticked entries are copied out before the picker is reset, because p refers into it and
    // must not be used afterwards.
    std::vector<config::PluginEntry> chosen;
    for (size_t i = 0; i < p.candidates.size(); ++i) {
      if (p.checked[i]) chosen.push_back(p.candidates[i].Entry);
    }
    // Closed before the checks below, so the picker is gone whether the import succeeds, fails or
    // has nothing to do.
    mcpImport.reset();
    if (chosen.empty()) {
      notice("mcp import: nothing selected");
      return tui::Cmd();
    }
    if (!sessionController) {
      notice("mcp import: controller not ready");
      return tui::Cmd();
    }
    Result<control::Controller::MCPImportCounts> r = sessionController->ImportMCPEntries(chosen);
    if (!r.ok()) {
      notice("mcp import: " + termtext::Visible(r.error().Message()));
      return tui::Cmd();
    }
    refreshMCPHost();
    notice(Sprintf(
        "imported %d selected MCP servers from cc-switch (%d added, %d updated, %d connected, %d failed, %d skipped)",
        {r->imported, r->added, r->updated, r->connected, r->failed, r->skipped}));
  }
  return tui::Cmd();
}

std::string chatTUI::renderMCPImport() const {
  if (!mcpImport) return "";
  const mcpImportPicker& p = *mcpImport;
  std::string out = accent("Import MCP from cc-switch") + "\n";
  out += dim("Space select \xc2\xb7 Enter import \xc2\xb7 Esc cancel") + "\n\n";
  // Reverse video is used only when the terminal's profile has colours; otherwise the mark in
  // front of the row alone shows the cursor.
  const bool reverse = colorProfile() >= termtext::Profile::kANSI;
  for (size_t i = 0; i < p.candidates.size(); ++i) {
    const bool at = static_cast<int>(i) == p.cursor;
    std::string name = termtext::sanitizeExternalDisplayText(p.candidates[i].Entry.name);
    // Pads by display width, not bytes, so that the reasons line up for wide characters too. A
    // name of width 6 gets 28 blanks; one of 34 or more is neither padded nor cut.
    if (const int w = termtext::Width(name); w < 34) name.append(static_cast<size_t>(34 - w), ' ');
    std::vector<std::string> reasons;
    for (const std::string& r : p.candidates[i].Reasons) reasons.push_back(termtext::sanitizeExternalDisplayText(r));
    std::string row = std::string(at ? "\xe2\x80\xba" : " ") + " " + (p.checked[i] ? "[x]" : "[ ]") + " " + name + " " +
                      dim(Join(reasons, ", "));
    if (at && reverse) row = "\x1b[7m" + row + "\x1b[0m";
    out += row + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  termtext::Style style = sharedStyles().overlayPanelStyle;
  // The panel is never set narrower than 10 columns, even while the view's width is still zero.
  return style.Width(std::max(10, width)).Render(out);
}

}  // namespace tw::cli::chat
