// What the "/mcp" manager's actions do: connect, disable for this session,
// remove, edit the declaring file, authorize through `tarnwick mcp auth`,
// clear stored authentication; the actions a server offers; and the editor
// and opener command lines.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/mcp_manager.h"
#include "config/config.h"
#include "config/mcp_activation.h"
#include "config/mcp_edits.h"
#include "config/paths.h"
#include "control/controller.h"
#include "mcpdiag/clear_auth.h"
#include "plugin/launch_approval.h"
#include "plugin/oauth_authorize.h"
#include "plugin/spec.h"
#include "proc/command.h"
#include "shellparse/shellparse.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

// Shown at the two places that refuse a busy server: applyMCPAction, and handleMCPExternalDone
// when a sign-in ends while another connection to the same server is still running.
constexpr const char* kMCPStillConnectingFmt = "mcp: still connecting %s \xe2\x80\x94 try again when it finishes";
constexpr const char* kMCPNoSession = "mcp: no active session";

std::string mcpShown(std::string_view name) {
  return termtext::sanitizeExternalDisplayText(name);
}

std::string mcpEnvOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A digit counts from the second character on, so expandEnvReferences leaves "$1" as it stands but
// reads "$A1" as the variable A1.
bool mcpEnvNameChar(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// "$NAME" and "${NAME}" replaced by the variable's value ("" when unset);
// a "$" not followed by a name stays.
std::string expandEnvReferences(std::string_view text) {
  std::string out;
  // Values go straight to the output and are not scanned again, so a "$" inside a variable's value
  // stays literal.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace the "$" is kept, and the "{" and what follows are copied as
        // ordinary text on the next turns.
        out += text[i];
        continue;
      }
      out += mcpEnvOf(std::string(text.substr(i + 2, close - i - 2)).c_str());
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && mcpEnvNameChar(text[j], j == i + 1)) ++j;
    if (j == i + 1) {
      out += text[i];
      continue;
    }
    out += mcpEnvOf(std::string(text.substr(i + 1, j - i - 1)).c_str());
    // Stops on the name's last character because the loop's own ++i takes the next step. For
    // "$HOME/bin", j ends at 5, the name is the 4 characters from 1, i becomes 4 and the loop goes
    // on at the "/".
    i = j - 1;
  }
  return out;
}

std::string mcpWorkingDirectory() {
  std::string buf(4096, '\0');
  // A path that does not fit the buffer, or a directory that no longer exists, makes getcwd fail;
  // callers then get "".
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// This program's executable, taken when the chat starts (a later change of
// the working directory or of /proc does not move it).
const Result<std::string>& selfExecutable() {
  // The first call runs the lambda and later calls get the same Result, an error included, so a
  // failed lookup is not tried again.
  static const Result<std::string> exe = []() -> Result<std::string> {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return Error::New(std::string("resolve own executable: ") + std::strerror(errno));
    // readlink writes no terminating zero; the byte count it returns is what gives the string its
    // length.
    buf.resize(static_cast<size_t>(n));
    if (!IsAbs(buf)) buf = CleanPath(JoinPath(mcpWorkingDirectory(), buf));
    return buf;
  }();
  return exe;
}

}  // namespace

// ---- actions a server offers

bool mcpManaged(const mcpServerView& row) {
  // Managed rows get neither "Edit config" nor "Remove server" in mcpActionsFor, but they can
  // still be disabled for the session.
  return row.BuiltIn || row.Source == config::kSourcePluginPackage;
}

std::string mcpConfigPathForView(std::string_view fallback, const mcpServerView& row) {
  // The row's own file wins over the fallback, and a blank one counts as absent. When both are
  // blank the result is "", which makes mcpActionsFor leave out "Edit config".
  std::string p(TrimSpace(row.ConfigPath));
  if (!p.empty()) return p;
  return std::string(TrimSpace(fallback));
}

mcpAuthDiag mcpAuthDiagnosis(const mcpServerView& row) {
  mcpAuthDiag d;
  // A status already in the row is taken together with its URL; the diagnosis from transport,
  // status and error runs just for rows without one.
  if (!row.AuthStatus.empty()) {
    d.status = row.AuthStatus;
    d.url = row.AuthURL;
  } else {
    const mcpdiag::AuthDiagnosis a =
        mcpdiag::DiagnoseAuth(row.Transport, row.Status, row.Error, row.URL, row.authConfigured);
    d.status = a.state;
    d.url = a.detail;
  }
  // Both sources pass this gate: a status other than "none" survives only when OAuth can be used
  // with the row's transport, URL and configured authentication. A row that says "required" but
  // fails the test comes back as "none" with no URL, so no "Authenticate" is offered.
  if (d.status == "none" || mcpdiag::CanUseHTTPMCPOAuth(row.Transport, row.URL, row.authConfigured)) return d;
  return mcpAuthDiag{"none", ""};
}

std::string mcpAuthStatus(const mcpServerView& row) {
  return mcpAuthDiagnosis(row).status;
}

bool mcpCanClearAuth(const mcpServerView& row) {
  if (!row.Configured || row.BuiltIn) return false;
  if (row.authConfigured) return true;
  if (mcpAuthStatus(row) != "none") return true;
  // A remote server qualifies even when its diagnosis is "none", since a sign-in may still be
  // stored for it. Packaged servers pass the first test too; just the built-in and the
  // unconfigured are turned away there.
  return mcpdiag::isRemoteTransport(row.Transport);
}

std::vector<mcpActionItem> mcpActionsFor(std::string_view fallbackConfigPath, const mcpServerView& row) {
  std::vector<mcpActionItem> out;
  const bool managed = mcpManaged(row);
  // A lambda because "Edit config" has a different place in the two menus: after the logs for a
  // failed server, before "Clear authentication" for the others.
  auto configAction = [&] {
    if (row.Configured && !managed && !mcpConfigPathForView(fallbackConfigPath, row).empty()) {
      out.push_back({"edit", "Edit config"});
    }
  };
  // Either source is enough: a row may hold a tool list while its count is 0.
  if (row.Tools > 0 || !row.ToolList.empty()) out.push_back({"view-tools", "View tools"});
  // A failed server has a menu of its own and returns early. Approval is tested before
  // authentication, so a server waiting for approval shows "Approve and connect" even if it also
  // needs a sign-in. An unmanaged, configured HTTP server with an error and status "required"
  // gets, in order: Authenticate, Clear authentication, View logs, Edit config, Disable, Remove.
  if (row.Status == "failed") {
    if (row.AwaitsApproval) {
      out.push_back({"connect", "Approve and connect"});
    } else if (mcpAuthStatus(row) == "required") {
      out.push_back({"auth", "Authenticate"});
    } else {
      out.push_back({"connect", "Retry"});
    }
    if (mcpCanClearAuth(row)) out.push_back({"clear-auth", "Clear authentication"});
    if (!TrimSpace(row.Error).empty()) out.push_back({"logs", "View logs"});
    configAction();
    out.push_back({"disable", "Disable for this session"});
    if (!managed) out.push_back({"remove", "Remove server"});
    return out;
  }
  // An "initializing" server matches neither branch and so gets no connect item.
  if (row.Status == "connected" || row.Status == "deferred") {
    out.push_back({"connect", "Reconnect"});
  } else if (row.Status == "disabled") {
    out.push_back({"connect", row.AwaitsApproval ? "Approve and connect" : "Enable and connect"});
  }
  configAction();
  if (mcpCanClearAuth(row)) out.push_back({"clear-auth", "Clear authentication"});
  if (row.Status != "disabled") out.push_back({"disable", "Disable for this session"});
  if (!managed) out.push_back({"remove", "Remove server"});
  return out;
}

// ---- editor and opener

Result<std::string> mcpLookPath(std::string_view name) {
  return proc::LookPath(name);
}

Result<std::vector<std::string>> splitEditorCommand(std::string_view text) {
  shellparse::StaticFieldsResult r = shellparse::StaticFields(text);
  if (!r.message.empty()) return Error::New(r.message);
  return r.fields;
}

std::string expandLeadingTilde(std::string_view word) {
  // "~name/x" is returned unchanged; just the user's own home is handled. With HOME=/home/u,
  // "~/bin/ed" becomes "/home/u/bin/ed", because substr(1) keeps the slash. A blank HOME leaves
  // the word as it is.
  if (word != "~" && !HasPrefix(word, "~/")) return std::string(word);
  const std::string home = mcpEnvOf("HOME");
  if (TrimSpace(home).empty()) return std::string(word);
  return home + std::string(word.substr(1));
}

std::string mcpEditorDisplayName(std::string_view editor) {
  // Takes the same expansion and split as editorLaunchCmd so that the name matches the program
  // started, but turns an error into "" and keeps a leading "~" as the user wrote it.
  Result<std::vector<std::string>> words = splitEditorCommand(expandEnvReferences(editor));
  if (!words.ok() || words->empty()) return "";
  return (*words)[0];
}

Result<std::vector<std::string>> editorLaunchCmd(std::string_view editor, std::string_view path) {
  // References are expanded before the split, so a variable holding "ed --wait" can supply both
  // the program and its first argument.
  Result<std::vector<std::string>> words = splitEditorCommand(expandEnvReferences(editor));
  if (!words.ok()) return words.error().Wrap("invalid EDITOR/VISUAL value");
  // Reached by a value such as "$UNSET" that expands to nothing; the message quotes the setting as
  // written, since the expansion would show an empty text.
  if (words->empty()) return Error::New(Sprintf("invalid EDITOR/VISUAL value: %q", std::string(editor)));
  std::vector<std::string> argv = std::move(*words);
  // No shell runs this argv, so the tilde of the program word has to be resolved here. The path is
  // then added as one element, and spaces in it do not split it.
  argv[0] = expandLeadingTilde(argv[0]);
  argv.emplace_back(path);
  return argv;
}

Result<std::vector<std::string>> mcpOpenFileCommand(std::string_view path) {
  std::string p(TrimSpace(path));
  if (p.empty()) return Error::New("empty target");
  // An absolute path: the opener never takes it for an option.
  if (!IsAbs(p)) p = CleanPath(JoinPath(mcpWorkingDirectory(), p));
  return std::vector<std::string>{"xdg-open", p};
}

mcpEditorLaunch mcpEditConfigLaunchCommand(std::string_view path_in, const mcpExecutableLookup& lookup) {
  mcpEditorLaunch out;
  const std::string path(TrimSpace(path_in));
  if (path.empty()) {
    out.err = Error::New("no config path available");
    return out;
  }
  // VISUAL is asked before EDITOR, and a blank value counts as unset.
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const std::string value = mcpEnvOf(var);
    if (TrimSpace(value).empty()) continue;
    Result<std::vector<std::string>> argv = editorLaunchCmd(value, path);
    // A value that is set but cannot be parsed ends the search with its error, rather than quietly
    // starting some other editor than the one the user named.
    if (!argv.ok()) {
      out.err = argv.error();
      return out;
    }
    out.argv = std::move(*argv);
    out.displayName = mcpEditorDisplayName(value);
    return out;
  }
  for (const char* cand : {"vim", "vi", "nano"}) {
    Result<std::string> found = lookup(cand);
    if (!found.ok() || TrimSpace(*found).empty()) continue;
    // The path that was found is run, while the short name is kept for the notice.
    out.argv = {*found, path};
    out.displayName = cand;
    return out;
  }
  Result<std::vector<std::string>> open = mcpOpenFileCommand(path);
  if (!open.ok()) {
    out.err = open.error();
    return out;
  }
  out.argv = std::move(*open);
  // displayName stays empty on this route; openMCPConfig tests this flag first and shows a
  // different notice.
  out.systemOpener = true;
  return out;
}

Result<std::string> mcpSelfExecutable() {
  return selfExecutable();
}

// ---- the chat's operations

bool chatTUI::mcpConnectBusy(const std::string& name) const {
  return mcpConnecting.contains(name);
}

bool chatTUI::mcpStillWanted(const std::string& name) const {
  // The session's disable mark outweighs the configuration. The names are asked for anew at each
  // call, so a server removed while it was connecting is noticed.
  if (mcpDisabled.contains(name)) return false;
  if (!sessionController) return true;
  for (const std::string& n : sessionController->ConfiguredMCPNames()) {
    if (n == name) return true;
  }
  return false;
}

tui::Cmd chatTUI::applyMCPAction(std::string_view action, const mcpServerView& view) {
  if (!mcp) return tui::Cmd();
  // These actions change the connection or what it depends on, so they wait until a running
  // connect has reported. Viewing tools or logs and editing the file remain possible meanwhile.
  if ((action == "auth" || action == "remove" || action == "connect" || action == "disable" ||
       action == "clear-auth") &&
      mcpConnectBusy(view.Name)) {
    notice(Sprintf(kMCPStillConnectingFmt, mcpShown(view.Name)));
    return tui::Cmd();
  }
  if (action == "auth") return authenticateMCP(view);
  if (action == "edit") return openMCPConfig(view);
  if (action == "connect") return connectSelectedMCP(view);
  if (action == "disable") {
    disableSelectedMCP(view);
  } else if (action == "logs") {
    mcp->stage = mcpStageLogs;
  } else if (action == "view-tools") {
    mcp->stage = mcpStageTools;
  } else if (action == "remove") {
    mcp->stage = mcpStageConfirmRemove;
    // Cancel is preselected, so accepting the highlighted choice at once removes nothing.
    mcp->confirm = 1;
  } else if (action == "clear-auth") {
    mcp->stage = mcpStageConfirmClearAuth;
    mcp->confirm = 1;
  }
  return tui::Cmd();
}

tui::Cmd chatTUI::connectSelectedMCP(const mcpServerView& view) {
  if (!sessionController) {
    notice(kMCPNoSession);
    return tui::Cmd();
  }
  if (view.Status == "connected") sessionController->DisconnectMCPServer(view.Name);
  // The disable mark has to go before the connect starts; otherwise mcpStillWanted would be false
  // on completion and handleMCPConnectDone would drop the new connection.
  mcpDisabled.erase(view.Name);
  notice("connecting " + mcpShown(view.Name) + "\xe2\x80\xa6");
  return startMCPConnect(view.Name, mcpConnectCause::kManager);
}

tui::Cmd chatTUI::startMCPConnect(const std::string& name, mcpConnectCause cause) {
  // The busy mark is set here on the update loop, before the command runs, so a second action on
  // the server is refused from now on. The command captures copies: the shared pointer keeps the
  // controller alive, and the chat's own state is touched only when the message arrives.
  mcpConnecting.insert(name);
  std::shared_ptr<control::Controller> session = sessionController;
  return [session, name, cause](const Context&) -> tui::Msg {
    mcpConnectDoneMsg m;
    m.server = name;
    m.cause = cause;
    // A missing session is reported as a failed connect, so that handleMCPConnectDone still runs
    // and lifts the busy mark.
    if (!session) {
      m.err = Error::New("no active session");
      return tui::Msg(std::move(m));
    }
    Result<int> tools = session->ConnectConfiguredMCPServer(name);
    if (tools.ok()) {
      m.tools = *tools;
    } else {
      m.err = tools.error();
    }
    return tui::Msg(std::move(m));
  };
}

void chatTUI::handleMCPConnectDone(const mcpConnectDoneMsg& msg) {
  // Comes before the branches because one of them returns early; a mark left behind would block
  // further actions on this server.
  mcpConnecting.erase(msg.server);
  if (!msg.err && !mcpStillWanted(msg.server)) {
    // Disabled or removed while it connected: the late connection goes.
    if (sessionController) sessionController->DisconnectMCPServer(msg.server);
    refreshMCPHost();
    refreshMCPManager();
    notice("mcp: dropped the connection to " + mcpShown(msg.server) +
           " \xe2\x80\x94 it was disabled or removed while connecting");
    return;
  }
  const bool auth = msg.cause == mcpConnectCause::kAuthorization;
  if (msg.err) {
    const std::string text = termtext::sanitizeExternalDisplayText(msg.err.Message());
    // The raw text is stored and just the notice gets the sanitized copy, so whoever displays a
    // stored error must sanitize it.
    mcpConnectErrors[msg.server] = msg.err.Message();
    // The authorization cause is set after the sign-in child ended without an error, hence the
    // wording that separates the saved sign-in from the failed reconnect.
    noticeWrapped(auth ? "MCP authorization saved, but reconnect failed: " + text : "mcp connect: " + text);
  } else {
    mcpConnectErrors.erase(msg.server);
    if (auth && host) host->ClearFailure(msg.server);
    notice(Sprintf(auth ? "authorized and connected %s \xe2\x80\x94 %d tools (available next message)"
                        : "connected %s \xe2\x80\x94 %d tools (available next message)",
                   {mcpShown(msg.server), msg.tools}));
  }
  refreshMCPHost();
  refreshMCPManager();
}

void chatTUI::disableSelectedMCP(const mcpServerView& view) {
  if (!sessionController) {
    notice(kMCPNoSession);
    return;
  }
  // Nothing is written to the configuration: this mark is the whole effect besides the disconnect,
  // and connecting again from the manager erases it.
  mcpDisabled.insert(view.Name);
  sessionController->DisconnectMCPServer(view.Name);
  refreshMCPHost();
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStageDetail;
    // Selected by name after the refresh, since an index from the old snapshot might point at
    // another row.
    mcp->selectName(view.Name);
  }
  notice("disabled " + mcpShown(view.Name) + " for this session");
}

void chatTUI::removeSelectedMCP() {
  if (!mcp) return;
  const mcpServerView* row = mcp->selectedServer();
  if (row == nullptr) {
    mcp->stage = mcpStageList;
    return;
  }
  // Copied because row points into the snapshot, which the refresh below replaces while the name
  // is still needed for the notice.
  const std::string name = row->Name;
  if (!sessionController) {
    notice(kMCPNoSession);
    return;
  }
  auto [connected, err] = sessionController->RemoveMCPServer(name);
  // On failure the disable mark and the selection stay as they were, and the user returns to the
  // server's detail.
  if (err) {
    notice("mcp remove: " + termtext::sanitizeExternalDisplayText(err.Message()));
    mcp->stage = mcpStageDetail;
    return;
  }
  // Without this, a server added later under the same name would be taken for disabled. The
  // remembered name is cleared below for a similar reason: selectedServer then goes by the list
  // position.
  mcpDisabled.erase(name);
  refreshMCPHost();
  refreshMCPManager();
  mcp->stage = mcpStageList;
  mcp->name.clear();
  notice(connected ? "disconnected " + mcpShown(name) + " and removed it from config"
                   : "removed " + mcpShown(name) + " from config");
}

tui::Cmd chatTUI::openMCPConfig(const mcpServerView& view) {
  // Three candidates in order: the row's own file, the snapshot's configuration path, then the
  // user configuration path.
  std::string fallback = mcp ? std::string(TrimSpace(mcp->snapshot.configPath)) : std::string();
  if (fallback.empty()) fallback = config::UserConfigPath();
  const std::string file = mcpConfigPathForView(fallback, view);
  mcpEditorLaunch launch = mcpEditConfigLaunchCommand(file);
  if (launch.err) {
    notice("edit config: " + termtext::sanitizeExternalDisplayText(launch.err.Message()));
    return tui::Cmd();
  }
  if (launch.systemOpener) {
    notice("no terminal editor found; opened config with the system default app. Set EDITOR=vim to edit in terminal.");
  } else if (!TrimSpace(launch.displayName).empty()) {
    notice("opening config with " + termtext::sanitizeExternalDisplayText(launch.displayName));
  }
  const std::string target(TrimSpace(file));
  // The empty server field tells handleMCPExternalDone that there is nothing to reconnect, so
  // after an edit it just names the file.
  return tui::Exec(std::move(launch.argv), [target](Error err) -> tui::Msg {
    return tui::Msg(mcpExternalDoneMsg{"edit config", target, "", std::move(err)});
  });
}

tui::Cmd chatTUI::authenticateMCP(const mcpServerView& view) {
  if (mcpAuthStatus(view) != "required") {
    notice("mcp auth: this server is not requesting OAuth authorization");
    return tui::Cmd();
  }
  return signInMCP(view.Name);
}

tui::Cmd chatTUI::signInMCP(const std::string& name) {
  const Result<std::string>& exe = selfExecutable();
  if (!exe.ok()) {
    notice("mcp auth: " + termtext::Visible(exe.error().Message()));
    return tui::Cmd();
  }
  // The child runs in the session's workspace: `env -C` sets its working
  // directory without a shell.
  std::vector<std::string> argv = {"env", "-C", mcpWorkspaceRoot(), *exe, "mcp", "auth", name};
  // The server name is both target and server here; the second makes a successful sign-in continue
  // with startMCPConnect.
  return tui::Exec(std::move(argv), [name](Error err) -> tui::Msg {
    return tui::Msg(mcpExternalDoneMsg{"MCP authorization", name, name, std::move(err)});
  });
}

tui::Cmd chatTUI::signInForDemandedScope() {
  const std::string name = std::move(scopeSignInServer);
  // A moved-from string has no guaranteed content, so it is cleared explicitly; the next call then
  // finds no pending server and does nothing.
  scopeSignInServer.clear();
  if (name.empty()) return tui::Cmd();
  notice(mcpShown(name) + " needs a wider OAuth scope; signing in again");
  return signInMCP(name);
}

tui::Cmd chatTUI::handleMCPExternalDone(const mcpExternalDoneMsg& msg) {
  if (msg.err) {
    notice(msg.label + ": " + termtext::sanitizeExternalDisplayText(msg.err.Message()));
    return tui::Cmd();
  }
  if (!msg.server.empty() && sessionController) {
    // The child may have run for a long time, so the busy test of applyMCPAction is repeated here
    // before a new connect starts.
    if (mcpConnectBusy(msg.server)) {
      notice(Sprintf(kMCPStillConnectingFmt, mcpShown(msg.server)));
      return tui::Cmd();
    }
    return startMCPConnect(msg.server, mcpConnectCause::kAuthorization);
  }
  if (!msg.target.empty()) notice(msg.label + ": " + termtext::sanitizeExternalDisplayText(msg.target));
  return tui::Cmd();
}

void chatTUI::clearSelectedMCPAuthentication() {
  if (!mcp) return;
  const mcpServerView* row = mcp->selectedServer();
  if (row == nullptr) {
    mcp->stage = mcpStageList;
    return;
  }
  // A full copy, because clearMCPAuthentication refreshes the snapshot and still uses the view's
  // name afterwards.
  const mcpServerView copy = *row;
  clearMCPAuthentication(copy);
}

void chatTUI::clearMCPAuthentication(const mcpServerView& view) {
  if (view.BuiltIn) {
    notice("managed MCP servers do not store authentication");
    return;
  }
  const std::string root = mcpWorkspaceRoot();
  plugin::Spec spec;
  spec.Name = view.Name;
  const std::string home = config::TarnwickHomeDir();
  // With a blank home the state directory is left unset and the spec carries just the name.
  if (!TrimSpace(home).empty()) spec.StateDir = plugin::MCPStateDir(home, root, view.Name);
  // No remaining resource: whatever sign-in is stored goes.
  if (Result<bool> r = plugin::ReconcileHTTPMCPOAuthAfterRemoval("", spec); !r.ok()) {
    notice("clear authentication: " + termtext::sanitizeExternalDisplayText(r.error().Message()));
    return;
  }
  bool changed = false;
  // The stored sign-in is dealt with first, and an error there returns before the configuration is
  // touched. The edit hands back its entry and error as a pair; whether anything changed leaves
  // the lambda through the captured variable.
  Error err = config::KeepMCPDecisionAcross(root, view.Name, [&]() -> std::pair<config::PluginEntry, Error> {
    config::PluginAuthClear c = config::ClearPluginAuthenticationInSourceForRoot(root, view.Name);
    changed = c.changed;
    return {c.entry, c.err};
  });
  if (err) {
    notice("clear authentication: " + termtext::sanitizeExternalDisplayText(err.Message()));
    return;
  }
  if (sessionController) {
    // The live connection is cut after both steps above succeeded, so an error in either leaves it
    // running.
    sessionController->DisconnectMCPServer(view.Name);
    if (std::shared_ptr<plugin::Host> h = sessionController->Host()) h->ClearFailure(view.Name);
    refreshMCPHost();
  }
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStageDetail;
    mcp->selectName(view.Name);
  }
  // "changed" speaks of the configuration source alone; when false, the notice claims no more than
  // the local state.
  notice(changed ? "cleared authentication for " + mcpShown(view.Name) + "; reconnect to authorize again"
                 : "cleared local authentication state for " + mcpShown(view.Name));
}

}  // namespace tw::cli::chat
