#pragma once

// chatTUI: the chat model of the interactive terminal interface, as far as
// the composer needs it: the composer with its layout, caret, scrolling and
// mouse selection; pastes (folded texts, image and file references, the
// clipboard, the primary selection and the multiplexer buffer); the slash
// catalog; completion of slash commands, their arguments and @-references;
// the transcript as plain rendered blocks, notices and the status line.
// Keys, mouse events and pastes are routed here in the order the chat
// defines: a composer selection first, then an open completion list, then
// the composer itself.
//
// Threads: the model runs on the toolkit's update thread; clipboard and
// helper programs run as commands on the pool and hand their result back as
// messages.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cli/chat/approval_keys.h"
#include "cli/chat/composer.h"
#include "cli/chat/copy_span.h"
#include "cli/chat/diagnostics.h"
#include "cli/chat/dialog.h"
#include "cli/chat/gitstatus.h"
#include "cli/chat/intake.h"
#include "cli/chat/paste.h"
#include "cli/chat/slash.h"
#include "cli/chat/status.h"
#include "cli/render/theme.h"
#include "command/command.h"
#include "control/slash_commands.h"
#include "provider/message.h"
#include "provider/usage.h"
#include "session/layout.h"
#include "tui/program.h"
#include "tui/widgets.h"

namespace tw::control {
class ChatTurnControl;
}  // namespace tw::control
namespace tw::plugin {
class Host;
}  // namespace tw::plugin

namespace tw::control {
class DialogSession;
class Controller;
}  // namespace tw::control
namespace tw::billing {
struct CostQuote;
}  // namespace tw::billing
namespace tw::config {
struct Config;
struct ProviderEntry;
}  // namespace tw::config
namespace tw::hook {
struct ResolvedHook;
}  // namespace tw::hook
namespace tw::skill {
class Store;
}  // namespace tw::skill
// --- resume by number (resume_command.cpp)
namespace tw::session {
class Service;
}  // namespace tw::session

namespace tw::cli::chat {

// ---- settings pieces the completion reads

// Splits at blanks and tabs; a quote starts a part that runs to the same
// quote (quotes removed, no escapes); a word of only quotes is an empty word.
std::vector<std::string> tokenizeArgs(std::string_view text);

// The open connection setup overlay (connection_setup.cpp): the API key of
// one connection typed, tested and saved. The key is never displayed,
// logged or written by the chat; it lives only here and in the commands
// the overlay starts.
struct connectionSetup {
  std::string providerName;
  std::string configPath;  // the file that declares the connection
  std::string revision;    // its content revision when the overlay opened
  std::string key;
  bool saving = false;
  bool testing = false;
  std::function<void()> testCancel;  // cancels the running test's context
  uint64_t testVersion = 0;          // tests and invalidations; a result counts while current
  uint64_t serial = 0;               // which overlay this is: a result names the one it was started for
  // Cancels a running key test so that a late result is ignored.
  void invalidateTest();
};

// ---- completion

enum compKind { compSlash = 0, compArg = 1, compAt = 2 };

struct completionState {
  bool active = false;
  compKind kind = compSlash;
  std::vector<compItem> items;
  int sel = 0;
  int replaceFrom = 0;  // byte offsets into the composer text
  int replaceTo = 0;
};

// The slash catalog and the argument data cache.
struct slashCompletionCache {
  std::optional<std::vector<compItem>> items;
  control::ArgData argData;
  std::string argModel;
  std::string argContext;
  bool argBuilt = false;
};

// The "@" word around a caret.
struct atToken {
  int at = 0;   // byte offset of the "@"
  int end = 0;  // byte offset after the token
  std::string query;
};
std::optional<atToken> activeAtToken(std::string_view text, int caret);
// The folder part (up to and including the last "/") and the base.
std::pair<std::string, std::string> splitPathToken(std::string_view query);
// Pads with no-break spaces to `width` columns.
std::string padCompletionLine(std::string_view line, int width);

// ---- messages of background work

struct clipboardTextPasteMsg {
  std::string text;
  Error err;
  Error imageErr;
  bool remote = false;
  uint64_t terminalPasteSeq = 0;
  int pending = 0;
};
struct clipboardImageMsg {
  std::string path;
  Error err;
};
struct clipboardCopyMsg {
  std::string text;
  Error err;                // the system clipboard's error
  bool osc52 = false;       // the copy goes through the terminal
  bool statusHint = false;  // reported in the footer, not the transcript
  uint64_t seq = 0;         // the copy's number for footer reports
};
// The footer's copy notice of copy number seq has had its time.
struct copyNoticeExpireMsg {
  uint64_t seq = 0;
};
// A copy of text: over SSH through the terminal only (the system clipboard
// there is the remote machine's), else into the system clipboard; runs off
// the update step and reports a clipboardCopyMsg.
tui::Cmd copyToClipboardWithStatus(std::string text, bool statusHint, uint64_t seq);
tui::Cmd copyToClipboard(std::string text);
struct statusHintClearMsg {
  uint64_t seq = 0;
};
// The typing window of a key held by the approval banner has ended.
struct approvalKeyWindowMsg {
  uint64_t seq = 0;
};
// --- the status-line command's first line of output (footer.cpp)
struct statuslineMsg {
  std::string out;
};

// --- transcript selection and scroll bar (selection.cpp)
// A position in the wrapped transcript lines: a line index and a cell column.
struct selPos {
  int line = 0;
  int col = 0;
  bool operator==(const selPos&) const = default;
};
// The transcript's mouse selection; empty when the two ends meet.
struct selection {
  bool active = false;
  selPos anchor, head;
  bool empty() const { return anchor == head; }
  // The two ends, the earlier (by line, then column) first.
  std::pair<selPos, selPos> ordered() const;
};
// The selection auto-scroll tick.
struct autoScrollMsg {};
// A summary asked for in the rewind picker has ended.
struct summarizeDoneMsg {
  Error err;
};
// An "/mcp__<server>__<prompt>" command looked up and fetched: what was
// typed, the prompt's text, whether a connected server offers the prompt,
// and the fetch error.
struct mcpPromptResolvedMsg {
  std::string typed;
  std::string text;
  bool found = false;
  Error err;
};
// The answer of an extension action run from the chat.
struct extensionActionMsg {
  std::string message;
  Error err;
};
// The scroll bar's thumb over `total` lines in `height` rows at offset y:
// its top row and length.
std::pair<int, int> scrollbarThumb(int height, int total, int yOffset);
// The bar's cell on one row: a space when everything fits, the accent
// block on the thumb, the faint rule elsewhere.
std::string scrollbarCell(int row, int total, int height, int top, int length);
// The view offset that puts the thumb, grabbed `grabOffset` rows below its
// top, on `row`.
int scrollbarYOffset(int height, int row, int total, int grabOffset);
// -1 at or above the first row, 1 at or below the last, else 0.
int edgeScrollDir(int row, int height);

// What a transcript block was rendered from (a block of kind
// transcriptSourcePlain is kept as it was drawn).
enum transcriptSourceKind {
  transcriptSourcePlain = 0,
  transcriptSourceUser = 1,
  transcriptSourceAssistant = 2,
  transcriptSourceReasoning = 3,
  // --- tool cards, receipts and replay (tool_output.cpp, receipts.cpp, replay.cpp)
  transcriptSourceTool = 4,
  transcriptSourceReceipt = 5,
  transcriptSourceReplay = 6,
  // --- subagent progress (subagent.cpp): `raw` is the subagent's identifier
  transcriptSourceSubagent = 7,
};

// The transcript's rendered blocks. Every way of changing one is noted, so
// the viewport rewraps from the first block that may have changed and a
// frame over a long transcript does not compare every block again. Reading
// through a non-const accessor counts as a change.
class transcriptBlocks {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  const std::string& operator[](size_t i) const { return blocks_[i]; }
  std::string& operator[](size_t i) { return touched(i); }
  const std::string& at(size_t i) const { return blocks_.at(i); }
  std::string& at(size_t i) {
    (void)blocks_.at(i);
    return touched(i);
  }
  const std::string& front() const { return blocks_.front(); }
  std::string& front() { return touched(0); }
  const std::string& back() const { return blocks_.back(); }
  std::string& back() { return touched(blocks_.size() - 1); }
  const_iterator begin() const { return blocks_.begin(); }
  const_iterator end() const { return blocks_.end(); }
  operator const std::vector<std::string>&() const { return blocks_; }

  void push_back(std::string block) {
    note(blocks_.size());
    blocks_.push_back(std::move(block));
  }
  void emplace_back(std::string_view block) { push_back(std::string(block)); }
  void erase(const_iterator at) {
    note(static_cast<size_t>(at - blocks_.begin()));
    blocks_.erase(at);
  }
  void resize(size_t n) {
    note(std::min(n, blocks_.size()));
    blocks_.resize(n);
  }
  void clear() {
    note(0);
    blocks_.clear();
  }

  // The first block that may have changed since the last call (size() when
  // none has); from here on none has.
  size_t takeFirstChanged() const {
    const size_t first = std::min(firstChanged_, blocks_.size());
    firstChanged_ = SIZE_MAX;
    return first;
  }

 private:
  void note(size_t i) { firstChanged_ = std::min(firstChanged_, i); }
  std::string& touched(size_t i) {
    note(i);
    return blocks_[i];
  }

  std::vector<std::string> blocks_;
  mutable size_t firstChanged_ = 0;
};

// One rendered transcript block and what it was made from.
struct transcriptSource {
  int kind = 0;           // a transcriptSourceKind
  SharedText raw;         // a committed answer's shares the buffer its event carried
  int maxLines = 0;       // reasoning: only the last lines (0: all)
  bool planMode = false;  // user: sent in plan mode
  // --- tool cards and replay (tool_output.cpp, replay.cpp)
  std::string second;                                       // tool: the call's JSON arguments
  std::shared_ptr<const std::vector<replayEntry>> history;  // replay: the stored conversation
  // --- the copy form of a block drawn once (selection.cpp): the connector
  // blocks' lines without their gutter; empty when none
  std::string copyRendered;
};

// --- subagent progress (subagent.cpp)
// What the chat knows of one subagent the model started, from its progress
// events.
struct cliSubagentProgress {
  std::string phase;  // the last reported status
  WallTime startedAt{};
  WallTime lastActive{};
  std::string reasoning;  // tails: at most 4096 bytes
  std::string text;
  std::string notice;  // at most 2048 bytes
  bool truncated = false;
  int64_t durationMs = 0;
  bool terminal = false;  // completed, failed or cancelled
  WallTime endedAt{};     // when it last became terminal
  // Native scrollback: the phase of the last printed copy and when.
  std::string lastPrintedPhase;
  WallTime verboseLastPrint{};
};

// One child of a spawn call, as its group block draws it.
struct spawnChild {
  std::string group;               // the spawn call's id
  std::string title;               // its task's title, made safe
  std::vector<std::string> cards;  // its own tool calls and their failures, drawn
  std::string error;               // why it failed, made safe
};

// Keeps the last `limit` bytes of s, from the first character boundary.
void keepLastBytes(std::string& s, size_t limit);

// A preview of a subagent's text: the label before its first line, lines
// wrapped at `width` - 5 (at least 8) cells, only the last `maxLines` kept
// when above 0.
std::string subagentPreviewBlock(std::string_view label, std::string_view text, int width, int maxLines);

// True when the session runs over SSH (SSH_CONNECTION, SSH_CLIENT or SSH_TTY).
bool remoteClipboardSession();
// Mouse capture starts off: TARNWICK_DISABLE_MOUSE set to anything but "0",
// or, when it is unset or blank, a remote session.
bool mouseCaptureOffByDefault();

// --- native scrollback (native_scrollback.cpp)
// The chat runs inside Termux: TERMUX_VERSION, TERMUX_APP_PID or
// TERMUX__PREFIX non-empty, or PREFIX holding "/com.termux/".
bool isTermuxTerminal();
// The text cut at newlines into consecutive groups of n lines (n <= 0
// counts as 1); the text itself as the only piece when it has no more.
std::vector<std::string> chunkLines(std::string_view text, int n);

// Stores the clipboard's image as an attachment of `root` and returns the
// stored path; clipboard::kErrNoImage when there is none.
Result<std::string> SaveClipboardImage(std::string_view root = ".");

// One saved session the resume picker offers.
struct resumeEntry {
  session::SessionInfo session;
  std::string project;  // another project's name; "" for this workspace
  std::string hostID;
  std::string sessionID;
  // --- resume by number (resume_command.cpp)
  std::shared_ptr<session::Service> service;  // where it lives; none: the chat's own
};

struct resumePicker {
  std::vector<resumeEntry> entries;
  int sel = 0;
  int active = -1;
  quickPicker quick;
};

// Where the resume picker finds sessions and how it switches to one; the
// command line fills it in when it starts the chat.
struct resumeSource {
  std::function<std::vector<resumeEntry>()> entries;
  std::function<bool(const resumeEntry&)> isActive;
  std::function<Error(const resumeEntry&)> commit;
};

std::string renderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills, const std::vector<compItem>& prompts);
std::string renderBranchTree(std::string_view text);
std::string renderBranchTreeLine(std::string_view line);
std::string sessionPickerLabel(const session::SessionInfo& s);
// "YYYY-MM-DD HH:MM" in local time.
std::string sessionPickerTime(WallTime t);

// The theme-change animation: the frame under the old and the new palette,
// the new one revealed from the left.
struct themeSweep {
  std::vector<std::string> before, after;
  int col = 0;
  int step = 1;
  int width = 0;
  std::string render() const;
  std::string composeRow(std::string_view next, std::string_view old) const;
};
struct themeSweepTickMsg {};

// The text padded with spaces to n cells (unchanged when as wide).
std::string padCells(std::string_view text, int n);
std::string describeCLIThemes();
// "/theme <word>" completion: the entries and the byte offset they replace
// from; nullopt for other commands.
std::optional<std::pair<std::vector<compItem>, int>> themeArgItems(std::string_view text);

// The copy picker: the answers of the last exchange, newest first.
struct copyPicker {
  std::vector<std::string> parts;
  int sel = 0;
};
// The trimmed assistant texts after the last user message, oldest first;
// empty texts and the placeholders "..." and "…" left out.
std::vector<std::string> copyAssistantParts(const std::vector<provider::Message>& history);
// The first non-blank line, trimmed; over 80 characters: 77 and "...";
// none: "...".
std::string firstLine(std::string_view text);

// The open "/mcp import" picker (mcp_chat.cpp).
struct mcpImportPicker;
// The "/mcp" manager and its messages (mcp_manager.h).
struct mcpManager;
// The skill manager (skill_picker.h).
struct skillPicker;
struct mcpServerView;
struct mcpSnapshot;
struct mcpConnectDoneMsg;
struct mcpExternalDoneMsg;
enum class mcpConnectCause;

// ---- /status, /sandbox, /export (session_report.cpp)
// The configuration file that applies here, absolute and with the home as
// "~"; "(defaults — no config file)" without one.
std::string activeConfigTag();
// A stored user message without the compose prefixes and a leading
// referenced-context block, trimmed.
std::string exportUserContent(std::string_view content);
// The Markdown export of a conversation (pinned-context revisions already
// removed): user and assistant texts under a role heading each time the
// role changes; steering input left out. "" when nothing is exported.
std::string exportDocument(const std::vector<provider::Message>& history);
// "session-YYYYMMDD-HHMMSS.md" of that local time.
std::string exportFileName(WallTime at);

// ---- runtime rebuild and the inbox view (reload.cpp, queue.cpp)

// What a rebuild is asked to build.
struct controllerBuildSpec {
  std::string ModelRef;
  std::string ToolApprovalMode;  // empty: the default
  bool PlanMode = false;
  std::optional<std::string> EffortOverride;
  int SystemPromptPolicy = 0;  // 1 keeps the current system prompt
  // The agent preset the new runtime runs (a /preset selection); unset: the
  // preset of the runtime being replaced.
  std::optional<std::string> AgentPresetOverride;
};
// A rebuilt runtime: its controller and, when it has one, its generation.
struct rebuiltRuntime {
  std::shared_ptr<control::Controller> controller;
  std::optional<uint64_t> generation;
};
// The result of a background rebuild, delivered to the update loop.
struct modelSwitchMsg {
  std::string ref;
  std::shared_ptr<control::Controller> ctrl, oldCtrl;
  std::string label;
  std::string failurePrefix;  // "reload", the caller's label, or "" for "model"
  std::string successNotice;  // "": the standard switch notice
  Error err;
  // A user turn that waited for this rebuild: it starts on the new
  // controller (turn.cpp).
  std::shared_ptr<const struct controllerTurnIntent> resumeTurn;
};
// Builds the controller of spec in place of old with build (off the UI
// loop) and reports the outcome as a modelSwitchMsg.
tui::Msg buildSwitchedController(const std::function<Result<std::shared_ptr<control::Controller>>(
                                     const controllerBuildSpec&, const std::shared_ptr<control::Controller>&)>& build,
                                 const controllerBuildSpec& spec, const std::shared_ptr<control::Controller>& old,
                                 std::string failurePrefix = "", std::string successNotice = "");
// Runs edit on the user configuration at path, loaded for editing, with the
// user-configuration edit lock held from the load to the save edit makes.
Error editUserConfig(const std::string& path, const std::function<Error(config::Config&)>& edit);
// A runtime rebuilt in place of old from its build settings (the reload, a preset switch),
// as a modelSwitchMsg; a success says successNotice.
tui::Msg rebuiltRuntimeSwitch(Result<rebuiltRuntime> rebuilt, const controllerBuildSpec& spec,
                              const std::shared_ptr<control::Controller>& old, std::string failurePrefix,
                              std::string successNotice);
// A prepared user turn: what the transcript shows, what goes back into the
// composer, what a follow-up queues, and how the turn starts.
struct controllerTurnIntent {
  uint64_t id = 0;
  std::string displayed, restore, queued;
  std::function<Error(control::ComposerSession&)> start;
};
// The answer of a model settings check (turn.cpp).
struct turnModelSettingsMsg {
  const void* ctrl = nullptr;  // the controller that was asked
  uint64_t intent = 0;
  bool changed = false;
  Error err;
};
// --- connection setup (connection_setup.cpp)
// A connection test ended.
struct connectionCredentialTestedMsg {
  std::string providerName;
  uint64_t serial = 0;   // the overlay that started it
  uint64_t version = 0;  // its testVersion at the start
  Error err;
};
// A credential save ended.
struct connectionCredentialSavedMsg {
  std::string providerName;
  // What the commit reports (not shown): the key is saved and referenced,
  // and the file's revision after it.
  bool persisted = false;
  std::string revision;
  Error err;
};
// --- settings commands (settings_commands.cpp)
// "auto", "detect", "default" and "" give "" (auto); "en", "english" give
// "en"; "zh", "cn", "chinese" and the Chinese word give "zh"; else
// "usage: /language auto|en|zh".
Result<std::string> normalizeLanguageArg(std::string_view arg);
// The /language rows, the configured one marked.
std::string describeLanguages(std::string_view configured, std::string_view resolved);
bool sameConfigPath(std::string_view a, std::string_view b);
// Clears the language of the user's config.toml unless that is `written`.
Error clearUserLanguageOverride(std::string_view written);
// "" (auto), "CNY" or "USD"; else "pricing currency %q: must be auto|CNY|USD".
Result<std::string> parseCLIPricingCurrency(std::string_view arg);
// "auto" for blank, else the value upper-cased.
std::string pricingCurrencyDisplay(std::string_view value);
std::string describePricingCurrencies(std::string_view current, std::string_view stored);
// The hooks view: one line per hook and the settings files' line.
std::string renderHooks(int width, const std::vector<hook::ResolvedHook>& hooks);
// An effort change waiting for its rebuild or its confirmation.
struct pendingEffort {
  std::shared_ptr<const config::ProviderEntry> entry;
  std::string ref;
  std::string level;  // "" for auto
};
// "cli-" and 32 lower-case hex digits from the system's random source;
// "create save request: <cause>" when it fails.
Result<std::string> newConnectionSetupRequestID();
// The mouse re-enable timer fired.
struct mouseReenableMsg {};
// A waiting reload looks again whether the finished turn has wound down.
struct reloadRetryMsg {};

// One row of the chat's view of the inbox.
struct inboxPreview {
  std::string ID;
  std::string Preview;
  std::string State;
  std::string Intent;
  int Pos = 0;
};

class chatTUI : public tui::Model {
 public:
  chatTUI();

  // ---- tui::Model
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() const override;
  // Whether the chat takes `msg` before its loop runs (the program's
  // early_input): characters typed into the prompt while the runtime is
  // built, nothing that needs the runtime (type_ahead.cpp).
  bool typedBeforeStart(const tui::Msg& msg) const;
  // A key that only edits the prompt (a plain character, a deletion): it
  // needs no runtime and changes nothing in the session or its inbox.
  bool plainPromptEdit(const tui::Msg& msg) const;

  // ---- fields the chat's parts share
  std::shared_ptr<control::ComposerSession> ctrl;  // may be null
  int width = 0;
  int height = 24;
  int state = 0;  // 1 while a turn runs
  tui::TextArea input;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  std::shared_ptr<plugin::Host> host;  // may be null
  std::string modelRef;
  transcriptBlocks transcript;
  std::vector<transcriptSource> transcriptSources;
  std::vector<std::string> pendingCommit;
  std::optional<connectionSetup> setup;
  // --- connection setup (connection_setup.cpp)
  // The picker over the configured connections (or a notice why none).
  void openConnectionSetup();
  // Opens the key overlay for the picked connection.
  void beginConnectionKeyEdit(std::string_view name);
  // Every key while the overlay is open.
  tui::Cmd handleConnectionSetupKey(const tui::KeyMsg& key);
  std::string renderConnectionSetup() const;
  void handleConnectionCredentialTested(const connectionCredentialTestedMsg& msg);
  tui::Cmd handleConnectionCredentialSaved(const connectionCredentialSavedMsg& msg);
  // A prompt the connection's credential held back (refused while the key
  // is missing or rejected, or answered with a rejection): it waits outside
  // the composer while the connection setup is open and is sent once a
  // saved key is applied. Closing the setup without a saved key lets it go
  // (Up recalls it).
  std::optional<controllerTurnIntent> heldForCredential;
  // Opens the connection setup for that prompt (the key overlay, when it is
  // open already, keeps its place); when no setup opens, the prompt goes
  // back into an empty composer.
  void holdForConnectionSetup(controllerTurnIntent intent);
  // The setup closed without a saved key.
  void releaseHeldPrompt();
  // The connection probe: one short request with the typed key in place of
  // the stored one (chatREPL binds the runtime's probe; none: tests fail).
  std::function<Error(const Context&, std::string_view key, const config::ProviderEntry&)> probeConnection;
  // The words a failed turn is told in: those of a headless run for the
  // same failure (set by the program; the error's own message without it).
  std::function<std::string(const Error&)> failureText;
  uint64_t setupSerial_ = 0;
  // --- settings commands (settings_commands.cpp)
  tui::Cmd runEffortCommand(std::string_view line);
  // The answer to the confirmation of copying a connection that carries
  // credentials into the user's file.
  tui::Cmd confirmEffortCopy(bool accepted);
  // A goal stopped at the configured round cap: the question whether it goes
  // on past it, and the answer (going on resumes it with as many rounds
  // again; declining leaves it stopped).
  void askGoalPastCap();
  void answerGoalPastCap(bool go_on);
  void askGoalPastBudget();
  void answerGoalPastBudget(bool go_on);
  tui::Cmd applyEffortChange(const pendingEffort& e);
  std::optional<pendingEffort> effortConfirm;
  tui::Cmd runLanguageSubcommand(std::string_view line);
  tui::Cmd runCurrencySubcommand(std::string_view line);
  void showContextReport(std::string_view line);
  void rememberNote(std::string_view note);
  // --- session settings (session_settings.cpp): /reasoning-language,
  // /rename, /memory, /forget, /output-style. Every outcome is a notice or
  // a plain block; a refused command changes nothing.
  void runReasoningLanguageCommand(std::string_view line);
  void runRenameCommand(std::string_view line);
  // The chat's own session (empty ids when the controller reports none).
  struct renameTarget {
    std::string hostID, sessionID;
  };
  renameTarget currentRenameTarget() const;
  // Sets the title on the session controller when it holds that session
  // exclusively, else through its session service; "session runtime is not
  // attached" without either.
  Error renameSession(const renameTarget& target, const std::string& title);
  void showMemory(std::string_view line);
  // name is the text after "/forget", trimmed.
  void forgetMemory(std::string_view name);
  void showOutputStyles();
  // The configured output style's name ("" for none).
  std::string outputStyle;
  // --- /preset (preset_command.cpp): a selection before the first turn
  // rebuilds the runtime in the background through the pending-switch guard.
  tui::Cmd runPresetCommand(std::string_view line);
  tui::Cmd schedulePresetSelection(const std::string& id);
  // --- /plugins and /hooks (plugins_command.cpp): read-only views.
  void runPluginSubcommand(std::string_view line);
  void runHooksSubcommand(std::string_view line);
  bool chooserTyping = false;  // a chooser is open in typing mode
  bool overlayOpen = false;    // an overlay hides the composer
  // Where pasted images are stored (the current folder).
  std::string attachmentRoot = ".";

  // composer layout, caret and selection
  composerSelection composerSel;
  composerLayoutCache composerMap;
  int composerScrollOffset = 0;
  bool composerScrollDetached = false;

  // pastes
  std::vector<pastedBlock> pastedBlocks;
  int64_t nextPasteID = 1;
  std::set<int64_t> usedPasteIDs;
  uint64_t terminalPasteSeq = 0;
  bool clipboardImagePending = false;
  int clipboardImageRequests = 0;
  uint64_t clipboardImageTerminalPasteSeq = 0;
  std::vector<std::string> pendingPastes;

  // completion
  completionState completion;
  std::optional<slashCompletionCache> slashCache;
  std::map<std::string, std::vector<std::string>> fileSearchCache;

  std::string statusHint;  // a short-lived hint on the status line

  // ---- transcript and notices
  void notice(std::string_view text);
  // A notice of outside length (an error a program gave): wrapped at the
  // transcript's width, every row inside its margin.
  void noticeWrapped(std::string_view text);
  void echoLocalCommand(std::string_view raw);
  void appendTranscriptBlock(std::string_view text);
  std::string primaryStatusLine() const;
  bool hideComposer() const;
  void growInputToFit();
  // Enter after a backslash: the backslash gives way to a line break and
  // nothing is sent; false (nothing changed) otherwise.
  bool backslashContinuesLine();

  // ---- composer layout, caret and selection
  const std::vector<composerVisualRow>& composerRows();
  std::vector<composerVisualRow> composerRowsForRender() const;
  int composerViewOffset() const;
  bool scrollComposer(int delta);
  bool mouseOverComposer(int x, int y) const;
  std::optional<std::pair<int, int>> composerCursor() const;
  std::optional<std::pair<int, int>> composerOrigin() const;
  std::optional<composerCaret> composerCaretAt(int x, int y, bool clamp);
  void setComposerCursor(int offset);
  bool validComposerSelection() const;
  std::string selectedComposerText() const;
  bool deleteComposerSelection();
  std::string renderComposerInput() const;
  std::string renderDetachedComposerInput() const;
  void followComposerCursor();

  // ---- pastes
  tui::Cmd applyComposerPasteCount(std::string_view text, bool fromTerminal, int count);
  std::vector<tui::Cmd> applyComposerPasteOnce(std::string_view text);
  void insertFoldedPaste(std::string_view text);
  int64_t takeNextPasteID();
  void syncPasteIDStateFromHistory(const std::vector<provider::Message>& history);
  bool shouldFoldPaste(std::string_view text) const;
  std::vector<std::string> pasteLabelsIn(std::string_view text) const;
  std::string expandPastedBlocks(std::string_view text) const;
  std::string recoverOrphanedPasteLabels(std::string_view text) const;
  tui::Cmd handleClipboardTextPaste(const clipboardTextPasteMsg& msg);
  tui::Cmd pasteClipboardTextGuarded(Error imageErr, uint64_t seq, int pending) const;
  tui::Cmd pasteMiddleClick() const;
  bool attachPastedImages(std::string_view text);
  void insertImageRef(std::string_view path);
  tui::Cmd beginClipboardImagePaste();
  tui::Cmd handleClipboardImage(const clipboardImageMsg& msg);
  tui::Cmd copySelectionWithNotice();

  // ---- slash catalog and completion
  std::vector<compItem> buildSlashCatalog() const;
  const std::vector<compItem>& slashItems();
  void updateCompletion();
  void acceptCompletion();
  void closeCompletion();
  void clearArgCache();
  bool completionExactLabel() const;
  bool completionBareOverlayCommand() const;
  bool completionSelectedInsertPresent() const;
  std::string renderCompletion() const;
  int inputCursorByteOffset();
  void resetComposerInput();
  std::vector<compItem> atItems(std::string_view query);
  std::vector<compItem> fileItems(std::string_view query);
  std::vector<std::string> searchFileRefs(std::string_view query);
  bool isMCPServer(std::string_view name) const;
  std::vector<compItem> resourceItems(std::string_view server, std::string_view prefix) const;

  // ---- dialogs
  // The session's dialog role, when the session offers one.
  control::DialogSession* dialogs() const;
  // An agent event that opens an overlay: an approval request, a question or
  // an MCP request. Other events are left alone.
  void ingestOverlayEvent(const event::Event& ev);
  // The composer's placeholder: "Type something else" while a chooser types.
  void refreshInputPlaceholder();
  std::string inputPlaceholder;

  std::optional<event::Approval> pendingApproval;
  int approvalSelection = 0;
  // The banner's own key state: which keys answer and which are typing for
  // the composer (approval_keys.h; the first frame starts its guard), the
  // wake-up of a key that waits for the typing window, the one-line hint
  // under the choices, and the session-wide answer that waits for its
  // confirming key.
  mutable approvalKeyGate approvalKeys;
  uint64_t approvalHoldSeq = 0;
  std::string approvalHint;
  std::optional<approvalChoice> approvalConfirm;
  std::string approvalConfirmKey;
  void resetApprovalKeys();
  // Now on the chat's clock, and when a key was read (now for a key no read
  // produced).
  MonoTime dialogMono() const;
  MonoTime keyReadAt(const tui::KeyMsg& key) const;
  // Keys the banner does not take go to the composer; the banner says so
  // and a session-wide answer waiting for its key is taken back.
  void typeApprovalKeys(const std::vector<tui::KeyMsg>& keys);
  void intoHiddenComposer(const tui::KeyMsg& key);
  // The held key, once its window has passed by `now`, answers the banner
  // (with no banner left it is typing).
  void settleApprovalKey(MonoTime now);
  // What a printable key would do in the banner shown.
  approvalShortcut approvalShortcutOf(const tui::KeyMsg& key) const;
  // A key the banner acts on.
  void answerApprovalKey(const tui::KeyMsg& key);
  // Closes the banner with an answer (the next waiting request follows).
  void pickApproval(const approvalChoice& c);
  tui::Cmd approvalKeyWindowEnded(uint64_t seq);
  // A switch into full access (no sandbox) waiting for "y": "toggle" from
  // Ctrl+Y, "cycle" from Shift+Tab; empty when none.
  std::string modeConfirm;
  bool handleModeConfirmKey(std::string_view key);
  void enterFullAccess();
  // Approval requests that arrived while another was on screen, in order.
  std::deque<event::Approval> queuedApprovals;
  bool planMode = false;
  std::string yoloRestoreToolApprovalMode;
  std::optional<askChooser> chooser;
  std::optional<elicitCard> elicit;
  std::optional<rewindPicker> rewind;
  std::optional<quickPicker> quickPick;
  // Milliseconds of a steady clock (the double-Esc window); tests may set it.
  std::function<int64_t()> nowMillis;

  tui::Cmd handleApprovalKey(const tui::KeyMsg& key);
  std::string renderApprovalBanner() const;
  bool handleModeShortcut(std::string_view key);
  void cycleMode();
  void toggleYoloMode();
  // Plan mode, read-only, the active goal cleared: the cycle's step after
  // full access and "/plan".
  bool enterPlanMode();  // false without a session

  tui::Cmd handleChooserKey(const tui::KeyMsg& key);
  // The chooser's typing step; false when the key goes on to the composer.
  bool chooserTypingKey(const tui::KeyMsg& key);
  void chooserActivate(int row);
  void chooserAdvance();
  void chooserAnswer(const std::vector<event::AskAnswer>& answers);

  void startElicit(const event::MCPInteraction& m);
  // Keys of an open elicitation card; false when the key is not taken.
  bool elicitKey(const tui::KeyMsg& key, tui::Cmd* cmd);
  void elicitAnswer(std::string_view action);
  tui::Cmd openElicitURL(std::string_view url) const;

  void openRewind();
  void handleRewindKey(const tui::KeyMsg& key);
  void applyRewind();
  void commitPreparedRewind();
  // Rebuilds the view of the active branch with a note (the branch issue
  // completes the replay; here the note is shown).
  void replayActiveBranch(std::string_view note);

  // ---- slash commands with dialogs and views
  // Handles the commands of the dialogs and views; nullopt when the text
  // goes on to the session (an unknown command gets its notice first).
  std::optional<tui::Cmd> runDialogSlashCommand(std::string_view raw);
  bool knownSlashWord(std::string_view word) const;
  void noticeUnrecognizedSlash(std::string_view canonicalWord);
  void showHelp();
  void showBranchTree();
  void runBranchCommand(std::string_view raw);
  void runSwitchCommand(std::string_view raw);
  tui::Cmd clearContext();
  tui::Cmd handleClearConfirmKey(const tui::KeyMsg& key);
  std::string renderClearConfirm() const;
  void openResumePicker();
  // The sessions /resume can switch to; none shows the notice saying so.
  std::optional<std::vector<resumeEntry>> resumeEntriesOrNotice();
  void handleResumePickerKey(const tui::KeyMsg& key);
  void applyResumePick();

  std::optional<int> clearConfirm;  // the highlighted row: 0 Clear, 1 Cancel
  std::optional<resumePicker> resumePick;
  resumeSource resumeSrc;

  // ---- copy
  tui::Cmd runCopyCommand(std::string_view raw);
  void openCopyPicker();
  tui::Cmd handleCopyPickerKey(const tui::KeyMsg& key);
  std::string renderCopyPicker() const;
  // A copy reported in the footer: the next copy number.
  tui::Cmd copySelectionWithNotice(std::string text);
  std::optional<copyPicker> copyPick;

  // The overview of the embedded documentation for "/docs" alone (interface
  // language code, command word); chatREPL sets it to the embedded
  // documentation's overview (productdocs::CommandOverviewFor).
  std::function<Result<std::string>(std::string_view lang, std::string_view word)> commandOverview;

  // ---- theme
  tui::Cmd runThemeSubcommand(std::string_view text);
  void persistTheme(std::string_view word);
  void refreshRuntimeTheme();
  tui::Cmd startThemeSweep(const render::cliPalette& oldP, const render::cliPalette& newP);
  tui::Cmd advanceThemeSweep();
  std::string frameWithTheme(const render::cliPalette& p) const;
  std::optional<themeSweep> sweep;
  // The user configuration file the theme is saved to (default: the user's
  // config.toml).
  std::function<std::string()> themeConfigPath;

  // ---- submission
  tui::Cmd submitComposer();
  // A turn ended: the blocks of the prompt it ran are dropped.
  void ingestTurnDone();
  // The send was undone: the prompt goes back into the composer and its
  // blocks stay.
  void unsendPending(std::string_view prompt);

  // ==== main screen: event intake, streaming, turn life cycle, keys
  // (intake.cpp, streaming.cpp, transcript.cpp, turn.cpp, keys.cpp)

  enum tuiState { stateIdle = 0, stateRunning = 1 };

  // The turn operations beyond the composer's (may be null: every state
  // counts as ready and cancelling does nothing).
  std::shared_ptr<control::ChatTurnControl> turnCtl;
  std::shared_ptr<eventQueue> eventCh;  // may be null: no event wait
  Clock* clock = nullptr;               // RealClock() when null
  std::string label;
  std::string missing;    // a problem with the configured model
  std::string recovered;  // what resuming recovered from a damaged session log
  bool started = false;
  // The resumed conversation was committed before the loop ran (the start
  // draws it with the first frame); the loop's start does not commit it again.
  bool replayCommitted = false;
  Error shutdownErr;

  // streaming
  std::string reasoning;
  std::string reasoningView;
  std::string pending;
  // The sources of the latest web search of this answer, written under it
  // as footnotes (writeSearchFootnotes) when it is committed.
  std::vector<provider::ServerSearchHit> searchSources;
  void writeSearchFootnotes();
  // A long answer was committed this turn: the memory its streaming freed
  // goes back to the system when the turn ends.
  bool releaseAfterTurn = false;
  int reasoningLineIdx = -1;
  int reasoningTextIdx = -1;
  WallTime thinkStart{};
  int answerIdx = -1;
  // The live answer block is behind `pending`: it is drawn again at the
  // end of the step (refreshLiveAnswer).
  bool answerDirty = false;
  bool showReasoning = false;
  bool transcriptDirty = false;
  bool forceGotoBottom = false;

  // turn
  WallTime runStart{};
  int elapsed = 0;
  uint64_t elapsedTickGeneration = 0;
  int turnTokens = 0;
  std::string turnPhase;
  std::string pendingRestore;
  int bubbleStartIdx = 0;
  bool bubblePending = false;
  bool turnDiscarded = false;
  std::optional<WallTime> lastEsc;
  std::optional<WallTime> lastCtrlCAt;
  int spinnerFrame = 0;

  // transcript blocks
  void commitLine(std::string_view text);
  void commitSpacer();
  void commitTranscriptSource(transcriptSource src);
  void setTranscriptBlock(int idx, transcriptSource src);
  void removeTranscriptBlock(int idx);
  void truncateTranscriptBlocks(int n);
  std::string renderTranscriptSource(const transcriptSource& src) const;
  int transcriptWidth() const;

  // intake
  bool ingestPreflight(const event::Event& e);
  void ingestEvent(const event::Event& e);
  void ingestReasoning(const event::Event& e);
  void ingestText(const event::Event& e);
  void ingestMessage(const event::Event& e);
  void ingestNotice(const event::Event& e);
  void ingestPhase(const event::Event& e);
  void ingestTurnPhase(const event::Event& e);
  void ingestUsage(const event::Event& e);
  void ingestEndOfTurn(const event::Event& e);
  void confirmBubbleSent();

  // streaming
  void streamReasoning(std::string_view piece);
  void commitReasoning();
  void commitReasoningBeforeAnswer();
  void streamAnswer();
  // Draws the live answer block from the whole answer so far when pieces
  // came since it was drawn; Update calls it at the end of every step.
  void refreshLiveAnswer();
  // The text an assistant block is drawn from: `pending` for the live
  // answer, the block's source otherwise.
  std::string_view assistantSourceText(int idx) const;
  // Makes the streamed answer a transcript block; a non-empty `committed`
  // (the committed message's text) becomes its source in place of the
  // streamed copy.
  void commitPending(SharedText committed = {});
  void finalizeStreamed();
  std::string reasoningBlock(std::string_view text, int width, int maxLines) const;

  // turn life cycle
  struct agentEventBatch {
    bool sawTurnDone = false;
    bool sawMutatingTool = false;
    std::vector<tui::Cmd> commands;
  };
  tui::Cmd startTurnWithRaw(std::string_view submit, std::string_view displayed, std::string_view restore,
                            std::string_view raw);
  tui::Cmd prepareControllerTurn(std::string_view displayed, std::string_view restore, std::string_view queued,
                                 const std::function<Error(control::ComposerSession&)>& start,
                                 bool skipSettingsCheck = false);
  // The prompt of the turn the chat started, until that turn ends: what a
  // rejected credential holds back for the setup.
  std::optional<controllerTurnIntent> runningIntent;
  // A server that refused a call of this turn for a scope its sign-in
  // lacks; signed in again when the turn has ended.
  std::string scopeSignInServer;
  // --- model settings check (turn.cpp)
  // The one turn whose settings check is outstanding.
  std::optional<controllerTurnIntent> turnSettingsIntent;
  // A prompt sent while settings were being applied was told so (once per wait).
  bool settingsWaitNoticed = false;
  uint64_t turnIntentSerial_ = 0;
  // Before a turn on an idle controller: (command, handled). Handled means
  // the turn waits (or was refused) and its text is back in the composer.
  std::pair<tui::Cmd, bool> checkTurnModelSettings(std::string_view displayed, std::string_view restore,
                                                   std::string_view queued,
                                                   const std::function<Error(control::ComposerSession&)>& start);
  tui::Cmd handleTurnModelSettings(const turnModelSettingsMsg& msg);
  // Starts a turn that waited: the composer is cleared when it still holds
  // exactly the restored text.
  tui::Cmd resumeControllerTurn(const controllerTurnIntent& intent, bool skipSettingsCheck);
  // Puts the text into an empty composer.
  void restoreTurnDraft(std::string_view restore);
  tui::Cmd noteControllerTurnStarted();
  tui::Cmd startRunningTicks();
  tui::Cmd waitForEvent() const;
  agentEventBatch drainAgentEvents(const event::Event& first);
  void consumeAgentEvent(agentEventBatch& batch, const event::Event& e);
  void clearQueuedPastes(std::string_view text);
  // Removes the just-sent prompt's bubble and forgets what it held.
  void dropPendingBubble();
  // Takes the just-sent prompt back into the composer and cancels its turn.
  void unsendPrompt();
  tui::Cmd shutdownNow() const;
  WallTime now() const;

  // input history: the texts submitted in this chat, oldest first, no two
  // equal neighbours; Up and Down recall them while idle
  std::vector<std::string> submittedInputs;
  int submittedInputCursor = -1;  // the entry shown, -1 when not recalling
  std::string submittedInputDraft;
  void rememberSubmittedInput(std::string_view text);
  // Shows an older (-1) or newer (+1) entry; false when it does not apply
  // (the caret is not on the composer's first or last row, nothing to recall).
  bool recallSubmittedInput(int direction);

  // keys and messages of the main screen; nullopt: not handled here
  std::optional<tui::Cmd> mainScreenKey(const tui::KeyMsg& key);
  std::optional<tui::Cmd> mainScreenMsg(const tui::Msg& msg);
  tui::Cmd submitPrompt();

  // viewport (viewport.cpp): the transcript wrapped at transcriptWidth,
  // brought up to date block by block
  struct resizeAnchor {
    int block = 0;
    double fraction = 0;  // of the block's lines above the first visible one
  };
  void syncWrappedLines() const;
  int firstVisibleLine() const;
  std::optional<resizeAnchor> captureResizeAnchor() const;
  void applyResizeAnchor(const resizeAnchor& a);
  std::string renderTranscriptView() const;
  // What a block's lines were wrapped from is known by its length and
  // hash, not a copy of it (a long answer's text would be held again).
  struct wrapCacheEntry {
    bool valid = false;
    size_t size = 0;
    size_t hash = 0;
    std::vector<std::string> lines;
  };
  mutable std::vector<wrapCacheEntry> wrapCache_;
  // The wrapped transcript is the blocks' cached lines in order, never
  // copied into one list (a long answer's lines would be held twice): line
  // i is in the last block whose first line is at most i.
  size_t wrappedLineCount() const { return wrappedTotal_; }
  const std::string& wrappedLine(size_t i) const;
  mutable size_t wrappedTotal_ = 0;
  mutable std::vector<int> blockFirstLine_;
  mutable int wrapWidth_ = 0;
  // ==== end of the main screen block

  // ==== diagnostics, orderly shutdown, terminal modes, chat slash
  // commands, runtime rebuild and the follow-up queue (diag_chat.cpp,
  // shutdown.cpp, term_modes.cpp, slash_chat.cpp, reload.cpp, queue.cpp)

  std::shared_ptr<tuiDiagnostics> diagnostics;  // may be null
  bool firstFrameSeen = false;
  void noteWatchdogRunning();
  void updateWatchdogStatusProvider();
  // The orderly shutdown: the session is persisted (its error kept in
  // shutdownErr), the completion marked, the program quits.
  tui::Cmd shutdownAndQuit(const std::shared_ptr<tuiShutdownCompletion>& completion, bool userInitiated);

  bool nativeScrollback = false;
  bool mouseCaptureOff = false;
  std::optional<MonoTime> lastMouseReenable;
  bool mouseReenablePending = false;
  bool mouseReenableTimerArmed = false;
  bool wantMouseReenable = false;
  std::function<MonoTime()> mouseNowHook;  // the steady clock when unset
  void toggleMouseCapture();
  tui::Cmd maybeReenableMouse();
  tui::Cmd armMouseReenableTimer(MonoTime t);
  MonoTime mouseNow() const;
  tui::Cmd suspendWithMouseReset();

  // The dispatcher of a submitted "/" line; nullopt: send it as a message.
  std::optional<tui::Cmd> runSlashCommand(std::string_view text);

  // The session Controller under ctrl (null: not a session controller) and
  // the rebuild seam bound at start-up.
  std::shared_ptr<control::Controller> sessionController;
  std::function<Result<rebuiltRuntime>(const Context&, const std::shared_ptr<control::Controller>&,
                                       const controllerBuildSpec&)>
      rebuildRuntime;
  std::function<Result<std::shared_ptr<control::Controller>>(const controllerBuildSpec&,
                                                             const std::shared_ptr<control::Controller>&)>
      buildController;
  // Puts the new controller in place of the old one under ctrl.
  std::function<Error(const std::shared_ptr<control::Controller>& old, const std::shared_ptr<control::Controller>& nw)>
      activateReplacement;
  std::vector<std::shared_ptr<control::Controller>> oldControllers;
  bool pendingReload = false;
  bool modelSwitchPending = false;
  tui::Cmd pendingModelSwitch;
  bool runtimeSwitchBusy() const;
  int reloadDisposition() const;
  tui::Cmd runReloadCommand();
  tui::Cmd drainQueuedRuntimeReload();
  tui::Cmd scheduleRuntimeReload();
  bool runtimeSettingChangeReady();
  // Rebuilds the current controller for `ref` (the chat's model when empty).
  tui::Cmd scheduleCurrentControllerRebuild(std::string label, std::string successNotice, std::string ref = "");
  std::vector<tui::Cmd> handleModelSwitch(const modelSwitchMsg& msg);

  // The follow-up and steer queue.
  int queueEditCursor = -1;
  std::string queueEditDraft;
  std::string inboxSelectedID;
  bool queueConfirmDelete = false;
  std::vector<inboxPreview> inboxPreviews() const;
  // /queue and /steer; nullopt when the text is neither.
  std::optional<std::string> handleQueueSlash(std::string_view text);
  std::string runQueueCommand(const std::vector<std::string>& words);
  std::string renderQueueList() const;
  Result<std::string> resolveQueueRef(const std::vector<std::string>& words) const;
  bool navigateQueue(int delta);
  bool handleQueueReorder(int delta);
  void toggleInboxPaused();
  std::string renderQueueIndicator() const;
  // The indicator drawn once per loop message and once per frame: the
  // layout asks for it several times a frame, and each drawing reads the
  // inbox in a transaction on its files.
  // The cache holds while an Update or a View runs (the outermost one ends
  // it), so a later step or frame reads the inbox again.
  mutable std::optional<std::string> queueIndicatorCache_;
  // The inbox's items and paused flag as read once in this step or frame,
  // shared by the queue indicator and the working line.
  mutable std::optional<std::pair<std::vector<inboxPreview>, bool>> inboxFrameCache_;
  const std::pair<std::vector<inboxPreview>, bool>& inboxForFrame() const;
  mutable int queueIndicatorScope_ = 0;
  // The indicator of the last frame, and whether every step since was a
  // key that only edits the prompt (any other message drops it): typing
  // does not read the inbox at every key. A frame with no step since it
  // reads the inbox again.
  mutable std::optional<std::string> queueIndicatorKept_;
  mutable bool queueIndicatorKeep_ = false;
  struct queueIndicatorFrame {
    explicit queueIndicatorFrame(const chatTUI& c, bool view = false) : chat(c), view(view) {
      ++chat.queueIndicatorScope_;
    }
    ~queueIndicatorFrame() {
      if (--chat.queueIndicatorScope_ != 0) return;
      if (view && chat.queueIndicatorCache_) chat.queueIndicatorKept_ = std::move(chat.queueIndicatorCache_);
      chat.queueIndicatorCache_.reset();
      chat.inboxFrameCache_.reset();
    }
    queueIndicatorFrame(const queueIndicatorFrame&) = delete;
    queueIndicatorFrame& operator=(const queueIndicatorFrame&) = delete;
    const chatTUI& chat;
    const bool view;
  };
  std::string drawQueueIndicator() const;
  // Keys of the queue walk while a turn runs; nullopt: not handled.
  std::optional<tui::Cmd> queueKey(const tui::KeyMsg& key);
  tui::Cmd submitSteer();
  // Enter while a turn runs: the walked item is updated, else a follow-up queued.
  tui::Cmd submitFollowup(std::string_view text);
  void leaveQueueWalk();
  // ==== end of the diagnostics, shutdown, rebuild and queue block
  // ==== tool output, side events, footer, approval banner, receipts and
  // replay (tool_output.cpp, side_events.cpp, footer.cpp,
  // approval_banner.cpp, receipts.cpp, replay.cpp)

  // What the footer reads of the session; unset members count as absent.
  struct statusSnapshotData {
    bool attached = false;
    int64_t contextUsed = 0, contextWindow = 0;
    double compactRatio = 0;
    int jobs = 0;
    bool autoApprove = false;
    std::string toolApprovalMode;
    std::string goal, goalStatus;
    // The running goal against its limits (control::Controller::GoalLimits).
    uint64_t goalRounds = 0, goalRoundLimit = 0;
    int64_t goalTokens = 0, goalTokenLimit = 0;
  };
  std::function<statusSnapshotData()> statusSnapshot;
  // The snapshot read once per loop message (the footer is drawn several
  // times a frame).
  const statusSnapshotData& currentStatus() const;
  mutable std::optional<statusSnapshotData> statusCache_;

  // tool output slots
  std::string toolStreamID;
  int toolStreamIdx = -1;
  std::vector<std::string> toolTail;
  std::string toolPartial;
  int toolLineCount = 0;
  WallTime toolStreamStart{};
  int toolStreamFrame = 0;
  std::map<std::string, std::string> shellOutputs;
  std::map<std::string, bool> shellExpanded;
  std::map<std::string, int> shellTranscriptIdx;
  std::map<std::string, int> toolLineCountByID;
  // The model's shell calls ("bash", "pwsh"): their whole output is kept
  // as a "shell-" stream's is.
  std::set<std::string> shellCallIDs;
  // The calls whose card is drawn: each gets one.
  std::set<std::string> toolCardIDs;
  bool keepsWholeOutput(const std::string& id) const;
  // A kept output collapsed: all of it up to 10 lines; else a "shell-"
  // stream's first 10 lines, a shell call's first and last 5, around the
  // "… N more lines (Ctrl+B)" fold.
  std::vector<std::string> foldedShellLines(const std::string& id, const std::vector<std::string>& lines,
                                            int clamp) const;
  int diffMaxLines = 40;
  void beginToolRunning(const std::string& id);
  void tickToolRunning();
  void streamToolOutput(const std::string& id, std::string_view text);
  void collapseToolOutput(const std::string& id, std::string_view finalText);
  void collapseShellSlot(const std::string& id, int idx, std::string_view finalText);
  void collapseFinalToolOutput(const event::Tool& t);
  void toggleShellOutput();
  void resetLiveToolOutput();
  // The transcript was cleared: no slot, no live stream.
  void clearToolSlots();
  void ingestToolDispatch(const event::Event& e);
  void ingestToolProgress(const event::Event& e);
  void ingestToolResult(const event::Event& e);
  // The summary lines of a collapsed slot: a shell stream's first lines,
  // else "N lines" with `count`.
  std::vector<std::string> collapsedToolLines(const std::string& id, int count);
  // Native scrollback: the live stream ends and its summary is printed.
  void collapseNativeToolOutput(const std::string& id);

  // --- subagent progress (subagent.cpp)
  std::map<std::string, cliSubagentProgress> subagentProgress;
  std::map<std::string, int> subagentProgressIdx;  // viewport: block of each subagent
  void streamSubagentProgress(const event::Tool& t);
  void renderSubagentProgress(const std::string& id);
  void tickSubagentProgress();
  std::string subagentProgressBlock(const std::string& id, const cliSubagentProgress& p) const;
  void printSubagentProgressScrollback(const std::string& id, cliSubagentProgress& p);
  // The children of each spawn call are one block under its card (its
  // index in subagentProgressIdx under the call's id): each child's title
  // and state, its own tool calls under it.
  std::map<std::string, std::vector<std::string>> spawnGroups;  // call id -> child ids as they started
  std::map<std::string, spawnChild> spawnChildren;              // by child id
  // A child's dispatch, result or own tool event: drawn in its group and
  // true; false for any other event.
  bool ingestSpawnToolEvent(const event::Event& e);
  void renderSpawnGroup(const std::string& group);
  std::string spawnGroupBlock(const std::string& group) const;
  // The transcript as the viewport last drew it, its last maxRows rows (an
  // earlier part counted in a first line), to leave on the normal screen
  // once the chat has ended; "" in native-scrollback mode, where the
  // terminal's scrollback holds it already.
  std::string leftOnScreen(int maxRows) const;

  // to-dos
  std::vector<event::Todo> todos;
  bool todosDismissed = false;
  std::string renderTodoPanel() const;

  // provider recovery, side events, session operations, read progress
  int64_t retryAttempt = 0, retryMax = 0;
  std::shared_ptr<const event::RecoveryStatus> recovery;
  std::optional<event::SessionOperationInfo> maintenance;
  std::map<std::string, event::SessionOperationInfo> maintenanceLatest;
  std::set<std::string> maintenanceTerminal;
  std::string maintenanceTranscriptID;
  int maintenanceTranscriptIdx = -1;
  readStatusState readStatus;
  // Unix milliseconds now (the provider-wait countdown); tests may set it.
  std::function<int64_t()> unixMillis;
  std::optional<std::string> waitingRecoveryLine() const;
  void recordRecoveryDiscard(std::string_view reason);
  void ingestSideEvent(const event::Event& e);
  void ingestCompactionStarted(const event::Event& e);
  void ingestCompactionDone(const event::Event& e);
  void ingestSessionOperation(const event::Event& e);
  void renderSessionOperation(const event::SessionOperationInfo& info);
  void ingestGuardianAssessment(const event::Event& e);
  void ingestCompletionSummary(const event::Event& e);
  void ingestMCPSurfaceReady(const event::Event& e);
  // An extension's status line (streamed text is settled only when there is
  // one) and its surfaces: a notification's line, else a card's or a form's
  // lines (extension_surfaces.cpp).
  void ingestExtensionStatus(const event::Event& e);
  void ingestExtensionSurface(const event::Event& e);
  // The end of a turn as far as these parts see it: the read label, an
  // open elicitation card, the receipt card.
  void endOfTurnPanels(const event::Event& e);
  // Why the turn stopped, under its answer: a protocol recovery to offer,
  // a refused finish, or the turn's error as a headless run explains it
  // (nothing for a cancelled turn).
  void commitTurnPauseNotice(const event::Event& e);
  // The line above the footer while the chat works: what the turn is busy
  // with (or that it is stopping or retrying), its seconds, the tokens that
  // arrived and what waits in the inbox (dimmed with dimInbox); between
  // turns, a session maintenance run. Empty when there is nothing to show.
  std::string runningWorkingLine(bool cancelRequested, bool dimInbox) const;
  // The working line of the frame (the controller asked whether a cancel
  // is pending).
  std::string workingLine() const;
  // Whether Esc can stop the compaction shown (running or starting), and
  // stopping it: the controller's cancel, the line then says it stops.
  bool maintenanceCancellable() const;
  void stopMaintenance();

  // footer
  std::string effortLevel;
  // --- effort status (reload.cpp)
  // The footer's effort becomes the level the current controller runs with.
  void refreshEffortStatus();
  std::string balance;
  std::string statuslineCmd;
  std::string statuslineOut;
  int statusLineCount = 3;
  std::string copyNoticeText;
  uint64_t copyNoticeSeq = 0;
  bool shellMode = false;             // the composer's text begins with "!" (set by Update)
  statuslineSpawner statuslineSpawn;  // the default spawner when unset
  std::string modeTagText() const;
  // --- /status, /sandbox, /export (session_report.cpp)
  // The configuration the chat was started with (null: not loaded).
  std::shared_ptr<const config::Config> cfg;
  std::string contextTag() const;
  std::string cacheTag() const;
  std::string jobsTag() const;
  void showStatusDetails();
  void showSandboxStatus();
  void runExportCommand(std::string_view line);
  // Runs "/status", "/sandbox", "/export" or "/mcp"; false for any other
  // command.
  bool runSessionReportCommand(std::string_view canon, std::string_view line);
  // --- /mcp (mcp_chat.cpp)
  // Servers whose connection is in progress: connect and remove wait.
  std::set<std::string> mcpConnecting;
  // Why the last start the manager asked for failed, by server; dropped
  // when the server connects.
  std::map<std::string, std::string> mcpConnectErrors;
  std::shared_ptr<mcpImportPicker> mcpImport;  // null: closed
  void runMCPSubcommand(std::string_view line);
  // host again from the session's controller; the completion cache dropped.
  void refreshMCPHost();
  void openMCPImportPicker();
  tui::Cmd handleMCPImportKey(const tui::KeyMsg& key);
  std::string renderMCPImport() const;
  // --- the /mcp manager (mcp_manager*.cpp)
  std::shared_ptr<mcpManager> mcp;  // null: closed
  // Servers the user disabled for this chat (never written to configuration).
  std::set<std::string> mcpDisabled;
  void openMCPManager(std::string_view name);
  void refreshMCPManager();
  tui::Cmd handleMCPManagerKey(const tui::KeyMsg& key);
  mcpSnapshot buildMCPSnapshot() const;
  std::string mcpWorkspaceRoot() const;
  // The manager in place of the transcript, `rows` lines high.
  std::string renderMainManager(int rows) const;
  tui::Cmd applyMCPAction(std::string_view action, const mcpServerView& view);
  tui::Cmd connectSelectedMCP(const mcpServerView& view);
  tui::Cmd startMCPConnect(const std::string& name, mcpConnectCause cause);
  bool mcpConnectBusy(const std::string& name) const;
  bool mcpStillWanted(const std::string& name) const;
  void handleMCPConnectDone(const mcpConnectDoneMsg& msg);
  void disableSelectedMCP(const mcpServerView& view);
  void removeSelectedMCP();
  tui::Cmd openMCPConfig(const mcpServerView& view);
  tui::Cmd authenticateMCP(const mcpServerView& view);
  // The manager's sign-in of the server: `tarnwick mcp auth <name>` on the
  // terminal, then a reconnection.
  tui::Cmd signInMCP(const std::string& name);
  // After a turn in which a server refused a call for a scope its sign-in
  // lacks: that server's sign-in, which asks for the wider scope.
  tui::Cmd signInForDemandedScope();
  tui::Cmd handleMCPExternalDone(const mcpExternalDoneMsg& msg);
  void clearSelectedMCPAuthentication();
  void clearMCPAuthentication(const mcpServerView& view);
  // "/mcp list": the report of the session's servers.
  void showMCPStatus();
  // The manager's messages; nullopt: not the manager's.
  std::optional<tui::Cmd> mcpManagerMsg(const tui::Msg& msg);
  std::string mcpManagerHint() const;
  // --- skills: toggles and the session refresh (skill_toggles.cpp), the
  // skill manager (skill_picker*.cpp) and "/skills" (skills_command.cpp)
  std::shared_ptr<skillPicker> skillPick;  // null: closed
  // The names the controller reports disabled; empty without one.
  std::set<std::string> disabledSkillNames() const;
  // Saves the toggles (name as typed -> enabled) whole or not at all and
  // schedules the refresh; every refusal is a notice.
  void skillSaveEnabledChanges(const std::map<std::string, bool>& changes);
  // Rebuilds the controller for the same session in the background
  // (pendingModelSwitch); false, with a notice, when it cannot now.
  bool scheduleSkillSessionRefresh(std::string_view reason, std::string_view noticeText);
  // A fresh, unwatched skill store of the working directory.
  std::shared_ptr<skill::Store> skillStore() const;
  std::string skillWorkspaceRoot() const;
  void openSkillPicker();
  tui::Cmd handleSkillPickerKey(const tui::KeyMsg& key);
  tui::Cmd saveSkillPick();
  tui::Cmd deleteSkillPick(const skill::Skill& s);
  void applySkillAction(std::string_view kind, const skill::Skill& s);
  void rescanSkills();
  void refreshSkillPickerData();
  std::string renderSkillPickerView() const;
  // "/skills" and "/skill" with the whole typed line.
  void runSkillSubcommand(std::string_view line);
  std::vector<skill::Skill> managementSlashSkills() const;
  void skillList();
  void skillShow(std::string_view name);
  void skillNew(std::string_view name, bool global);
  void skillPaths();
  // --- /model and /provider (model_switch.cpp)
  void runModelSubcommand(std::string_view line);
  void openModelPicker();
  void persistModel(std::string_view ref);
  void runProviderCommand(std::string_view line);
  void openProviderPicker();
  void switchToProvider(std::string_view name);
  // A quick-picker choice of kind "model", "provider" or "provider-model":
  // the rebuild command it scheduled, else an empty one; nullopt for other
  // kinds.
  std::optional<tui::Cmd> applyModelPick(std::string_view kind, const quickPickerItem& item);
  std::string primaryStatusLine(std::string_view tag, bool shell, bool cancelPending) const;
  std::string effortTag() const;
  std::pair<std::string, double> cacheStatusText(bool* shown) const;
  std::string statusModelWorkGroup(int w) const;
  std::vector<std::string> statusTelemetryGroups() const;
  std::string layoutGitTelemetry(int w) const;
  std::string renderStatusBlock(std::string_view primary, int w) const;
  std::string renderFooter() const;
  int computeStatusLineCount(int w) const;
  int footerRows() const;
  tui::Cmd runStatusline() const;
  // --- git status (gitstatus.cpp, footer.cpp)
  // The last collected figures; the empty record shows nothing.
  gitStatus git;
  // A command that collects the figures off the loop; none when a
  // status-line command is configured.
  tui::Cmd refreshGitStatus() const;
  // The full tag of the status details, coloured by the session's mode.
  std::string gitTag() const;
  // The messages and keys these parts take; nullopt: not theirs.
  std::optional<tui::Cmd> partsMsg(const tui::Msg& msg);
  std::optional<tui::Cmd> partsKey(const tui::KeyMsg& key);

  // receipts and session cost
  bool showTurnUsage = true;
  std::shared_ptr<const billing::CostQuote> sessionCostQuote;
  std::optional<provider::Usage> lastUsage;
  int64_t sessionCacheHit = 0, sessionCacheMiss = 0;
  void addSessionCostQuote(const billing::CostQuote* quote);
  std::string sessionCostStatus() const;

  // replay
  // Commits the banner and the stored conversation as one block.
  void commitReplayBundle(const std::vector<provider::Message>& history, std::string_view warning);
  // --- shared history (replay.cpp): the same over the session's records.
  void commitReplayBundle(const std::vector<std::shared_ptr<const provider::Message>>& history,
                          std::string_view warning);
  void commitReplayEntries(std::vector<replayEntry> entries, std::string_view warning);
  std::string renderReplayBundleWithRenderers(int w, const answerRenderer& answer, const reasoningRenderer& reasoning,
                                              const transcriptSource& src) const;
  // ==== end of tool output, side events, footer, approval banner, receipts

  // --- transcript selection, copy form and scroll bar (selection.cpp)
  selection sel;
  int autoScroll = 0;  // -1 up, 0 none, 1 down
  int dragX = 0;
  bool scrollbarDrag = false;
  int scrollbarGrabOffset = 0;
  // The clipboard text of the transcript selection: through the copy form
  // of the blocks it touches (gutters left out, formulas whole), else as
  // displayed; "" without a selection.
  std::string selectedText() const;
  // The copy form of one block as the transcript shows it at the wrap width.
  std::string blockCopyForm(int idx) const;
  // The parsed copy lines of blocks [first, last], line for line with the
  // displayed lines; nullopt when they do not match.
  std::optional<std::vector<copyTranscriptLine>> copyTranscriptLines(int first, int last) const;
  // The visible rows with the selection highlighted and the scroll bar.
  std::string renderTranscript() const;
  int viewOffset() const;  // the first visible wrapped line
  void setViewOffset(int y);
  bool inScrollbar(int x, int y) const;
  int scrollbarGrabRowOffset(int row) const;
  void dragScrollbar(int row);
  selPos transcriptPosAt(int x, int y) const;
  // The transcript's part of a mouse event; nullopt: not the transcript's.
  std::optional<tui::Cmd> transcriptMouse(const tui::MouseMsg& m);
  tui::Cmd autoScrollStep();
  // Copies the selection with the status notice; `clear` drops it after.
  tui::Cmd copyTranscriptSelection(bool clear);

  // --- unrecognised slash commands and the fresh-context view (slash_fallback.cpp)
  // A command no handler took: the documentation command, a custom
  // command, a skill, an extension action, else the unknown-command notice;
  // nullopt: the text goes on as a regular message.
  std::optional<tui::Cmd> runUnrecognizedSlash(std::string_view raw, std::string_view word, std::string_view canon);
  tui::Cmd applyExtensionAction(const extensionActionMsg& msg);
  tui::Cmd applyMCPPrompt(const mcpPromptResolvedMsg& msg);
  // The view after "/new" (transcript kept, a blank line below it) or
  // "/clear" (transcript cleared): buffers, overlays and to-dos dropped, the
  // banner committed.
  void resetFreshContextView(bool clearTranscript);
  // --- summaries from the rewind picker (dialogs.cpp): the command that
  // runs one, handed to the loop with the key that chose it
  tui::Cmd summarizeCommand(int64_t turn, bool from);
  tui::Cmd rewindCommand;
  // --- native scrollback (native_scrollback.cpp)
  // Committed blocks are printed once into the terminal's own scrollback
  // above the live rows (Termux); the frame is then the bottom rows only.
  bool reasoningNative = false;  // reasoning is open in native mode
  // Prints the closed reasoning's head line and, when shown, its text.
  void commitNativeReasoning();
  // The rows below the transcript: rules, overlays, composer, completion,
  // footer.
  int bottomRows() const;
  // The composer's most rows: half the terminal's height less 2 (1 below 8
  // rows, never above 8), and no more than leaves 5 rows beside the other
  // rows of the bottom block; 8 before the height is known. Taken again at
  // every window size.
  static constexpr int kMaxComposerHeight = 8;
  int inputHeightLimit() const;
  void syncInputHeightLimit();
  // The lines of one print above the live area: the height above the bottom
  // rows (at least 1), 100 before the height is known.
  int scrollChunkHeight() const;
  // One message applied; Update then ends the step (flushPendingCommit).
  tui::Cmd updateStep(const tui::Msg& msg);
  // The end of every step: in native mode the blocks committed during it
  // are printed in order, in chunks, batched with cmd; otherwise dropped.
  tui::Cmd flushPendingCommit(tui::Cmd cmd);

 private:
  struct argItemsResult {
    std::vector<compItem> items;
    int start = 0;
    bool found = false;
  };
  argItemsResult explicitSubcommandItems(std::string_view text);
  static bool bareSubcommandSpace(std::string_view text);
  argItemsResult slashArgItems(std::string_view text);
  argItemsResult branchArgItems(std::string_view text);
  argItemsResult cachedSlashArgItems(std::string_view text);
  control::ArgData slashArgDataSnapshot();
  control::ArgData slashArgData() const;

  tui::Cmd handleKey(const tui::KeyMsg& key);
  tui::Cmd handleMouse(const tui::MouseMsg& m);
  tui::Cmd composerKey(const tui::KeyMsg& key);
  tui::Cmd showHint(std::string hint);
  int composerTop() const;  // screen row of the first composer row
  int transcriptHeight() const;
  int completionRows() const;

  // The entries of a folder the @-completion listed, kept while the folder's
  // modification time stays the same.
  struct folderListing {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    std::vector<std::pair<std::string, bool>> entries;
  };
  const std::vector<std::pair<std::string, bool>>& listFolder(const std::string& dir);
  std::map<std::string, folderListing> folderCache_;

  composerLineCache lineCache_;
  uint64_t hintSeq_ = 0;
  int transcriptScroll_ = 0;  // lines scrolled up from the bottom
  int64_t lastEscMillis_ = -1;
  bool dialogKey(const tui::KeyMsg& key, tui::Cmd* cmd);
  // A second Esc within 600 ms on an empty, idle composer opens the rewind
  // picker.
  bool doubleEscOpensRewind();
  std::string renderOverlays() const;
  int overlayRows() const;

  // --- resume by number (resume_command.cpp)
  // "/resume N": switches to the N-th session of the picker's list; notices
  // for every refusal.
  void runResumeCommand(std::string_view raw);
  // The numbers of "/resume " as completion items (hint: time and summary,
  // "[project]" first for another project's session).
  argItemsResult resumeArgItems(std::string_view text);
  // The list the numbers were offered from, kept while the line stays a
  // "/resume " line.
  std::optional<std::vector<resumeEntry>> resumeArgEntries_;
};

}  // namespace tw::cli::chat
