// The "/mcp" manager: opening it on a snapshot of the session's servers,
// keeping its indices valid, and its keys.

#include "cli/chat/mcp_manager.h"

#include <algorithm>

#include <utf8proc.h>
#include <map>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/skill_picker.h"
#include "config/config.h"
#include "config/load.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "config/paths.h"
#include "control/controller.h"
#include "mcpdiag/clear_auth.h"
#include "plugin/schema_cache.h"

namespace tw::cli::chat {

namespace {

// The key's one name: its text, or the keystroke name for a key that types
// nothing or a blank.
std::string mcpKeyName(const tui::KeyMsg& key) {
  // Tested first, because a blank is non-empty text and would otherwise be returned as it is,
  // which no handler compares against.
  if (key.text == " ") return "space";
  if (!key.text.empty()) return key.text;
  return key.key;
}

// A transport that is empty or only blanks counts as "stdio". Other values are trimmed but keep
// their case.
std::string mcpTransportOr(std::string_view t) {
  std::string out(TrimSpace(t));
  return out.empty() ? std::string("stdio") : out;
}

// The view enriched with its configuration entry.
mcpServerView withMCPPluginConfig(std::string_view root, mcpServerView v, const config::PluginEntry& e) {
  // The configured transport replaces the one the host reported, trimmed and lower-cased: " HTTP "
  // becomes "http", and an empty type becomes "stdio".
  v.Transport = ToLowerASCII(TrimSpace(e.type));
  if (v.Transport.empty()) v.Transport = "stdio";
  v.Configured = true;
  // An entry that does not say otherwise starts automatically.
  v.AutoStart = e.auto_start.value_or(true);
  v.Command = e.command;
  v.Args = e.args;
  v.URL = e.url;
  v.Source = e.source;
  v.ConfigPath = config::MCPConfigPathForEntry(root, e);
  const std::map<std::string, std::string> headers(e.headers.begin(), e.headers.end());
  const std::map<std::string, std::string> env(e.env.begin(), e.env.end());
  // Has to be set before the diagnosis below, which takes it as an input.
  v.authConfigured = mcpdiag::HasAuthConfig(headers, env, e.url);
  // Only the names of the environment variables go into the view, never their values, so a secret
  // held there is not displayed from EnvKeys.
  v.EnvKeys.clear();
  for (const auto& [k, val] : env) v.EnvKeys.push_back(k);
  std::sort(v.EnvKeys.begin(), v.EnvKeys.end());
  // Reads Status and Error as the caller left them, so both must be filled in before this function
  // is called.
  const mcpdiag::AuthDiagnosis d = mcpdiag::DiagnoseAuth(v.Transport, v.Status, v.Error, v.URL, v.authConfigured);
  v.AuthStatus = d.state;
  v.AuthURL = d.detail;
  return v;
}

}  // namespace

// Raises only the first character and leaves the rest alone: "stdio" becomes "Stdio". Empty text
// gives "MCP", so a title is never blank.
std::string titleText(std::string_view text) {
  if (text.empty()) return "MCP";
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    std::string out(text);
    if (c >= 'a' && c <= 'z') out[0] = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // A first code point beyond ASCII: its Unicode upper case.
  const DecodedRune r = DecodeRune(text);
  std::string out;
  AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.rune))));
  // r.size is the number of bytes the first code point took, so the copy resumes at the next
  // character even if the upper-case form has another length.
  out += text.substr(r.size);
  return out;
}

// Call after each change of the snapshot. The name outranks the index: if the selected server
// moved from row 1 to row 3, sel becomes 3. If the name is gone, sel merely stays within the rows.
// With no rows sel may keep its old value, which selectedServer checks for.
void mcpManager::clamp() {
  const int n = static_cast<int>(snapshot.servers.size());
  if (sel < 0) sel = 0;
  if (n > 0 && sel >= n) sel = n - 1;
  if (!name.empty()) {
    for (int i = 0; i < n; ++i) {
      if (snapshot.servers[static_cast<size_t>(i)].Name == name) {
        sel = i;
        break;
      }
    }
  }
  // Only the lower end is checked here. The upper end depends on the selected server's actions,
  // and the key handler applies it once it has built them.
  if (action < 0) action = 0;
  if (confirm != 0 && confirm != 1) confirm = 0;
}

// The result points into the snapshot and is dangling once the snapshot is rebuilt; copy the row
// before doing anything that may refresh. Null only when neither the name nor the index finds a
// server.
const mcpServerView* mcpManager::selectedServer() const {
  if (!name.empty()) {
    for (const mcpServerView& v : snapshot.servers) {
      if (v.Name == name) return &v;
    }
  }
  if (sel >= 0 && sel < static_cast<int>(snapshot.servers.size())) return &snapshot.servers[static_cast<size_t>(sel)];
  return nullptr;
}

// Sets index and name together so that they agree. An unknown name changes neither.
void mcpManager::selectName(std::string_view n) {
  for (size_t i = 0; i < snapshot.servers.size(); ++i) {
    if (snapshot.servers[i].Name == n) {
      sel = static_cast<int>(i);
      name = std::string(n);
      return;
    }
  }
}

std::string chatTUI::mcpWorkspaceRoot() const {
  if (sessionController) {
    std::string root(TrimSpace(sessionController->WorkspaceRoot()));
    if (!root.empty()) return root;
  }
  return ".";
}

// Merges four sources in order of how current they are: running servers, failures, servers still
// connecting, then entries that only the configuration knows. Names already in seen are skipped
// from the second source on, so a running server is not listed again as failed or deferred.
mcpSnapshot chatTUI::buildMCPSnapshot() const {
  mcpSnapshot snap;
  const std::string root = mcpWorkspaceRoot();
  snap.configPath = config::UserConfigPath();
  std::vector<config::PluginEntry> entries;
  if (Result<std::unique_ptr<config::Config>> cfg = config::LoadForRoot(root); cfg.ok()) {
    entries = (*cfg)->plugins;
  } else {
    // A configuration that cannot be loaded is no reason to stop: the error travels with the
    // snapshot, and the host's servers are still listed, without their configuration details.
    snap.err = cfg.error().Message();
  }
  std::map<std::string, size_t> byName;
  // If a name occurs twice, the index of its last entry is kept.
  for (size_t i = 0; i < entries.size(); ++i) byName[entries[i].name] = i;
  std::vector<mcpServerView> rows;
  std::set<std::string> seen;
  // Must be the last step for a row: the configuration details include a diagnosis made from
  // Status and Error, and marking the name as seen is what keeps the later sources from repeating
  // it.
  auto enrich = [&](mcpServerView v) {
    if (auto it = byName.find(v.Name); it != byName.end())
      v = withMCPPluginConfig(root, std::move(v), entries[it->second]);
    seen.insert(v.Name);
    rows.push_back(std::move(v));
  };
  // The session's host as it is now: the session may have made its host
  // since the chat last read it.
  std::shared_ptr<plugin::Host> host =
      sessionController && sessionController->Host() ? sessionController->Host() : this->host;
  if (host) {
    for (const plugin::ServerStatus& s : host->Servers()) {
      mcpServerView v;
      v.Name = s.Name;
      v.Transport = mcpTransportOr(s.Transport);
      // A server whose connection ended (its process killed, its stream
      // closed) is not connected while it is rebuilt or after that failed.
      if (s.SessionState == "failed") {
        v.Status = "failed";
        // A failed server always gets a reason, even when the host recorded none.
        v.Error = s.LastError.empty() ? std::string("connection closed") : s.LastError;
      } else if (s.SessionState == "connecting" || s.SessionState == "reconnecting" || s.SessionState == "closed") {
        v.Status = "initializing";
      } else {
        v.Status = "connected";
      }
      v.Tools = s.Tools;
      v.Prompts = s.Prompts;
      v.Resources = s.Resources;
      v.HasTools = s.HasTools;
      v.ToolList = host->ServerToolInfos(s.Name);
      enrich(std::move(v));
    }
    for (const plugin::Failure& f : host->Failures()) {
      if (seen.contains(f.Name)) continue;
      mcpServerView v;
      v.Name = f.Name;
      v.Transport = mcpTransportOr(f.Transport);
      v.Status = "failed";
      v.Error = f.Error;
      v.AwaitsApproval = f.RequiresLaunchApproval;
      enrich(std::move(v));
    }
    for (const std::string& n : host->ConnectingServers()) {
      if (seen.contains(n)) continue;
      mcpServerView v;
      v.Name = n;
      // A preliminary value: for a configured server enrich replaces it with the entry's
      // transport.
      v.Transport = "stdio";
      v.Status = "initializing";
      enrich(std::move(v));
    }
  }
  for (const config::PluginEntry& e : entries) {
    if (seen.contains(e.name)) continue;
    mcpServerView v;
    v.Name = e.name;
    const config::MCPDecision d = config::MCPServerDecision(root, e);
    const bool off = mcpDisabled.contains(e.name) || d != config::MCPDecision::kEnabled;
    // "deferred" is a server that is allowed to run but that the host does not report in any
    // state.
    v.Status = off ? "disabled" : "deferred";
    // A start asked for here that failed: the server is failed, for its
    // reason, until a start succeeds.
    if (auto failed = mcpConnectErrors.find(e.name); !off && failed != mcpConnectErrors.end()) {
      v.Status = "failed";
      v.Error = failed->second;
    }
    // A server disabled in this session is not shown as waiting for the user, even if its decision
    // is still open.
    v.AwaitsApproval = !mcpDisabled.contains(e.name) && config::AwaitsUser(d);
    // Not started in this session: the tools its last start listed, from
    // the schema cache.
    if (sessionController) {
      const plugin::Spec spec = sessionController->mcpSpec(e);
      const plugin::HostProfile profile = plugin::HostProfile(sessionController->MCPHostProfile()).Normalize();
      std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpecProfile(profile, spec);
      // Falls back to the lookup without a profile when this host's profile has no cached schema.
      if (!cached) cached = plugin::LoadCachedSchemaForSpec(spec);
      if (cached) {
        for (const plugin::CachedTool& t : cached->Tools) {
          // Tools hidden from the model are left out before counting, so with five cached tools
          // and two hidden ones the row shows three.
          if (!t.ToolIsModelVisible()) continue;
          v.ToolList.push_back(plugin::ToolInfo{t.Name, t.Description, t.ReadOnly, t.Destructive, ""});
        }
        v.Tools = static_cast<int>(v.ToolList.size());
        v.HasTools = !v.ToolList.empty();
      }
    }
    enrich(std::move(v));
  }
  // Stability matters: within a group the rows keep the order in which they were collected, so
  // they do not jump about between refreshes of an unchanged session.
  std::stable_sort(rows.begin(), rows.end(), [](const mcpServerView& a, const mcpServerView& b) {
    return mcpServerGroup(a) < mcpServerGroup(b);
  });
  snap.servers = std::move(rows);
  return snap;
}

// The order counts: selectName searches the snapshot, so that is built first, and clamp then
// settles the indices. The manager replaces the open one only when it is complete.
void chatTUI::openMCPManager(std::string_view name) {
  closeCompletion();
  auto m = std::make_shared<mcpManager>();
  m->snapshot = buildMCPSnapshot();
  if (!name.empty()) {
    m->stage = mcpStageDetail;
    m->selectName(name);
  }
  m->clamp();
  mcp = std::move(m);
}

// Keeps the stage and the selected name; clamp finds the row again. References and pointers into
// the old snapshot's servers are invalid afterwards.
void chatTUI::refreshMCPManager() {
  if (!mcp) return;
  mcp->snapshot = buildMCPSnapshot();
  mcp->clamp();
}

tui::Cmd chatTUI::handleMCPManagerKey(const tui::KeyMsg& key) {
  if (!mcp) return tui::Cmd();
  mcpManager& m = *mcp;
  const std::string k = mcpKeyName(key);
  // Closes from any stage, confirmations included. After a reset m refers to a manager that may be
  // gone, so these paths return without touching it.
  if (k == "q" || k == "ctrl+c") {
    mcp.reset();
    return tui::Cmd();
  }
  if (k == "esc" || k == "left" || k == "h") {
    switch (m.stage) {
      case mcpStageList:
        mcp.reset();
        break;
      case mcpStageDetail:
        m.stage = mcpStageList;
        m.action = 0;
        break;
      default:
        // From the tools and the confirmations one step back is the detail view, unless no server
        // was ever chosen, as after "/mcp tools" without a name.
        m.stage = m.name.empty() ? mcpStageList : mcpStageDetail;
        m.action = 0;
        break;
    }
    return tui::Cmd();
  }
  const int n = static_cast<int>(m.snapshot.servers.size());
  switch (m.stage) {
    case mcpStageList:
      if (k == "up" || k == "k") {
        if (m.sel > 0) --m.sel;
      } else if (k == "down" || k == "j") {
        if (m.sel < n - 1) ++m.sel;
      } else if (k == "enter" || k == "right" || k == "l") {
        if (n == 0) return tui::Cmd();
        m.sel = std::clamp(m.sel, 0, n - 1);
        // Records the name as well as the index, so the detail view follows its server when a
        // refresh reorders the rows.
        m.name = m.snapshot.servers[static_cast<size_t>(m.sel)].Name;
        m.action = 0;
        m.stage = mcpStageDetail;
      } else if (k == "r") {
        refreshMCPManager();
      }
      return tui::Cmd();
    case mcpStageDetail: {
      const mcpServerView* row = m.selectedServer();
      // The snapshot no longer has any row to show, so the view falls back to the list instead of
      // using a null row.
      if (row == nullptr) {
        m.stage = mcpStageList;
        return tui::Cmd();
      }
      const std::vector<mcpActionItem> actions = mcpActionsFor(m.snapshot.configPath, *row);
      const int count = static_cast<int>(actions.size());
      // The list of actions is built anew for each key and may have become shorter, so the old
      // index is brought back into range before it is used.
      if (count > 0) m.action = std::clamp(m.action, 0, count - 1);
      if (k == "up" || k == "k") {
        if (m.action > 0) --m.action;
      } else if (k == "down" || k == "j") {
        if (m.action < count - 1) ++m.action;
      } else if (k == "enter") {
        if (count == 0) return tui::Cmd();
        const mcpServerView copy = *row;  // the action may rebuild the snapshot
        return applyMCPAction(actions[static_cast<size_t>(m.action)].kind, copy);
      } else if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
        // Digits pick an action directly: "1" is index 0. With two actions "3" gives index 2,
        // which is out of range and ignored.
        const int i = k[0] - '1';
        if (i >= count) return tui::Cmd();
        m.action = i;
        const mcpServerView copy = *row;
        return applyMCPAction(actions[static_cast<size_t>(i)].kind, copy);
      }
      return tui::Cmd();
    }
    case mcpStageConfirmRemove:
    case mcpStageConfirmClearAuth: {
      // Read once before anything runs, since the stage may change while the action is carried
      // out.
      const bool remove = m.stage == mcpStageConfirmRemove;
      auto perform = [&] {
        // Reset before the call, because m is not to be used after an action that may close or
        // rebuild the manager.
        m.confirm = 0;
        if (remove) {
          removeSelectedMCP();
        } else {
          clearSelectedMCPAuthentication();
        }
      };
      if (k == "y") {
        perform();
      } else if (k == "n") {
        m.stage = mcpStageDetail;
      } else if (k == "up" || k == "down" || k == "k" || k == "j") {
        // There are just two choices, 0 to go ahead and 1 to go back, so up and down both switch
        // to the other one.
        m.confirm = m.confirm == 0 ? 1 : 0;
      } else if (k == "enter") {
        if (m.confirm == 0) {
          perform();
        } else {
          m.stage = mcpStageDetail;
        }
      }
      return tui::Cmd();
    }
    // The remaining stages have no keys of their own; closing and going back were handled above.
    default:
      return tui::Cmd();
  }
}

namespace {

// The main managers' content panel: its border on the top edge only, in the
// theme's border colour, the panel as wide as the view (80 until the width is
// known, at least 40), so a manager shows a rule above its content.
termtext::Style managerContentPanelStyle(int width) {
  termtext::Style s = sharedStyles().todoPanelStyle;
  // A width of 0 gives 80, 30 gives 40, and 120 stays 120.
  return s.Padding(0, 0, 0, 0).Width(width <= 0 ? 80 : std::max(40, width));
}

}  // namespace

// With a positive rows the result is exactly that many lines: for 5, a body of 8 lines loses its
// last 3 and one of 3 gains 2 empty ones. Otherwise the body keeps its own height. The MCP manager
// takes precedence if a skill picker is open too.
std::string chatTUI::renderMainManager(int rows) const {
  if (!mcp && !skillPick) return "";
  std::string body = managerContentPanelStyle(width).Render(mcp ? mcp->render(width) : renderSkillPickerView());
  std::vector<std::string> lines = Split(body, "\n");
  if (rows > 0 && static_cast<int>(lines.size()) > rows) lines.resize(static_cast<size_t>(rows));
  while (rows > 0 && static_cast<int>(lines.size()) < rows) lines.emplace_back();
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string chatTUI::mcpManagerHint() const {
  return mcp ? mcp->footerHint() : std::string();
}

// No value means that the message is not the manager's and the caller should go on handling it; an
// empty command means it was handled. The pointer form of any_cast yields null for another type
// instead of throwing.
std::optional<tui::Cmd> chatTUI::mcpManagerMsg(const tui::Msg& msg) {
  if (const auto* d = std::any_cast<mcpConnectDoneMsg>(&msg)) {
    handleMCPConnectDone(*d);
    return tui::Cmd();
  }
  if (const auto* d = std::any_cast<mcpExternalDoneMsg>(&msg)) return handleMCPExternalDone(*d);
  return std::nullopt;
}

}  // namespace tw::cli::chat
