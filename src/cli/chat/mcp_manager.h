#pragma once

// The "/mcp" manager of the chat: its state record, the snapshot of servers
// it shows, its stages and keys (mcp_manager.cpp), what each action does
// (mcp_manager_actions.cpp) and how each stage is drawn
// (mcp_manager_view.cpp); and the "/mcp list" report (mcp_manager_status.cpp).
//
// Threads: everything here runs on the chat's update loop. Connections and
// child processes that actions start report back as messages
// (mcpConnectDoneMsg, mcpExternalDoneMsg).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "plugin/client.h"
#include "plugin/host.h"

namespace tw::cli::chat {

// One server row of the manager.
struct mcpServerView {
  std::string Name;
  std::string Transport;  // "stdio", "http", "sse" or another name
  std::string Status;     // "connected", "failed", "initializing", "deferred", "disabled"
  bool BuiltIn = false;
  bool Configured = false;
  bool AutoStart = true;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::vector<std::string> EnvKeys;  // sorted
  int Tools = 0, Prompts = 0, Resources = 0;
  bool HasTools = false;
  std::string Error;
  // A project server that starts nothing until the user approves it (its
  // declaration or its launch as it is now).
  bool AwaitsApproval = false;
  std::vector<plugin::ToolInfo> ToolList;
  std::string AuthStatus;  // "required", "possible", "none"; "" without an entry
  std::string AuthURL;
  std::string Source;
  std::string ConfigPath;
  bool authConfigured = false;
};

struct mcpSnapshot {
  std::vector<mcpServerView> servers;
  std::string configPath;  // the user configuration file
  std::string err;         // the configuration load error, "" when it loaded
};

enum mcpStage : int {
  mcpStageList = 0,
  mcpStageDetail = 1,
  mcpStageTools = 2,
  mcpStageLogs = 3,
  mcpStageConfirmRemove = 4,
  mcpStageConfirmClearAuth = 5,
};

struct mcpActionItem {
  std::string kind;  // "view-tools", "auth", "connect", "clear-auth", "disable", "remove", "logs", "edit"
  std::string label;
};

struct mcpManager {
  int stage = mcpStageList;
  mcpSnapshot snapshot;
  int sel = 0;
  std::string name;  // the server whose detail was opened last
  int action = 0;
  int confirm = 0;  // 0 the effect, 1 cancel

  void clamp();
  // The row of the remembered name, else the row at sel; null without one.
  const mcpServerView* selectedServer() const;
  void selectName(std::string_view n);

  // Drawing (pure but for the detail's clamp of `action`).
  std::string render(int width);
  std::string renderList(int width) const;
  std::string renderListRow(int index, int width, const mcpServerView& row) const;
  std::string renderDetail(int width);
  std::string renderTools(int width) const;
  std::string renderLogs(int width) const;
  std::string renderConfirmRemove(int width) const;
  std::string renderConfirmClearAuth(int width) const;
  std::string footerHint() const;
};

// Completion of a connection started from the manager.
enum class mcpConnectCause { kManager, kAuthorization };
struct mcpConnectDoneMsg {
  std::string server;
  mcpConnectCause cause = mcpConnectCause::kManager;
  int tools = 0;
  tw::Error err;
};
// A child process (the editor, the opener, `mcp auth`) ended.
struct mcpExternalDoneMsg {
  std::string label;   // "edit config" or "MCP authorization"
  std::string target;  // the file edited or the server authorised
  std::string server;  // the server to reconnect; "" after an edit
  tw::Error err;
};

// "MCP" for an empty text, else the text with its first code point upper-cased.
std::string titleText(std::string_view text);

// ---- actions and their helpers (mcp_manager_actions.cpp)
std::vector<mcpActionItem> mcpActionsFor(std::string_view fallbackConfigPath, const mcpServerView& row);
std::string mcpConfigPathForView(std::string_view fallback, const mcpServerView& row);
bool mcpManaged(const mcpServerView& row);
// 0 managed (built in or from a plug-in package), 1 project, 2 every other.
int mcpServerGroup(const mcpServerView& row);
std::string mcpStatusLabel(const mcpServerView& row);
std::string mcpAuthLabel(const mcpServerView& row);
std::string mcpCapabilitiesText(const mcpServerView& row);
std::string mcpCommandLine(const mcpServerView& row);
void writeMCPDetailField(std::string& out, std::string_view label, std::string_view value);
struct mcpAuthDiag {
  std::string status;  // "required", "possible", "none"
  std::string url;
};
mcpAuthDiag mcpAuthDiagnosis(const mcpServerView& row);
std::string mcpAuthStatus(const mcpServerView& row);
bool mcpCanClearAuth(const mcpServerView& row);

struct mcpEditorLaunch {
  std::vector<std::string> argv;
  std::string displayName;
  bool systemOpener = false;
  tw::Error err;
};
using mcpExecutableLookup = std::function<Result<std::string>(std::string_view)>;
// The search of PATH for an executable.
Result<std::string> mcpLookPath(std::string_view name);
mcpEditorLaunch mcpEditConfigLaunchCommand(std::string_view path, const mcpExecutableLookup& lookup = mcpLookPath);
Result<std::vector<std::string>> editorLaunchCmd(std::string_view editor, std::string_view path);
std::string mcpEditorDisplayName(std::string_view editor);
Result<std::vector<std::string>> splitEditorCommand(std::string_view text);
std::string expandLeadingTilde(std::string_view word);
// The system opener for a configuration file: "xdg-open" and the absolute
// path; "empty target" for a blank one.
Result<std::vector<std::string>> mcpOpenFileCommand(std::string_view path);
// The absolute path of this program's executable, resolved at start.
Result<std::string> mcpSelfExecutable();

// ---- the status report of "/mcp list" (mcp_manager_status.cpp)
// idle: configured servers with no connection in this session (not started,
// disabled or connecting), shown with the tools their last start listed.
std::string renderMCPStatus(int width, const std::vector<plugin::ServerStatus>& statuses,
                            const std::vector<plugin::Prompt>& prompts, const std::vector<plugin::Resource>& resources,
                            const std::vector<plugin::Failure>& failures,
                            const std::vector<plugin::CapabilityView>& views,
                            const std::function<std::vector<plugin::ToolInfo>(const std::string&)>& toolsOf,
                            const std::vector<mcpServerView>& idle = {});
void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view name,
                  std::string_view description);

}  // namespace tw::cli::chat
