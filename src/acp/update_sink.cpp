/*
 * Turns controller events into JSON for one editor session and carries the editor's answers back.
 * Emit hands each event to the status observer, then maps it: display events become session
 * updates through sendUpdate and notifyUpdate, while approvals, questions and MCP interactions
 * start tasks that send a request and pass the reply to a bound callback. The prompt callbacks
 * must be bound before such an event arrives, because with none bound the prompt is dropped.
 * Bindings and turn context are copied out under mu_ before use. Replay sends stored history
 * through the same update builders as live events.
 */
#include "acp/update_sink.h"

#include <unistd.h>

#include <set>

#include "agent/agent.h"
#include "agent/pinned_revision.h"
#include "agent/user_message_text.h"
#include "base/path.h"
#include "base/strings.h"
#include "eventwire/wire.h"
#include "mcpinteraction/broker.h"
#include "permission/gate.h"
#include "shellparse/shellparse.h"
#include "tool/registry.h"

namespace tw::acp {

namespace {

// Tools whose arguments are searched for a "path". A tool not listed here gets no location even if
// its arguments hold one. The transparent comparator lets a string_view be looked up without
// building a string.
const std::set<std::string, std::less<>>& locationTools() {
  static const std::set<std::string, std::less<>> tools = {
      "read_file",     "write_file",   "edit_file",     "multi_edit",
      "notebook_edit", "delete_range", "delete_symbol", "code_index",
  };
  return tools;
}

// The part of a tool's arguments that toolLocations reads. An absent offset stays 0, which there
// means no line is given.
struct pathArgs {
  std::string path;
  int64_t offset = 0;
};
TW_JSON_FIELDS(pathArgs, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(offset, "offset"));

// Plain substring match, so a word also counts inside a longer one: "edit" matches
// "notebook_edit".
bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Writer options that leave <, > and & as they are, so commands and text reach the editor
// unescaped.
json::WriteOptions noHTML() {
  json::WriteOptions o;
  o.escape_html = false;
  return o;
}

// The raw text compacted (one line), or empty when it is not valid JSON.
json::RawMessage rawJSON(std::string_view text) {
  if (text.empty()) return {};
  Result<std::string> compact = json::Compact(text);
  if (!compact.ok()) return {};
  return json::RawMessage(std::move(*compact));
}

// filepath.Abs: the path cleaned, relative ones against the process's
// working directory.
std::optional<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  // Without a working directory there is no absolute path to give; permissionMeta then leaves out
  // the command's argv and cwd.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return CleanPath(JoinPath(std::string_view(buf), path));
}

}  // namespace

// The exact, case-sensitive table is tried first, then substrings of the lowercased name.
// "multi_edit" is not in the table but contains "edit", so it is "edit"; "code_index" matches
// nothing and is "other".
std::string toolKindFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> exact = {
      {"ls", "read"},        {"glob", "read"},          {"read_file", "read"},
      {"grep", "search"},    {"bash", "execute"},       {"pwsh", "execute"},
      {"shell", "execute"},  {"powershell", "execute"}, {"sandbox_escape", "execute"},
      {"edit_file", "edit"}, {"write_file", "edit"},    {"move_file", "edit"},
      {"multiedit", "edit"},
  };
  if (auto it = exact.find(name); it != exact.end()) return it->second;
  const std::string lower = ToLowerASCII(name);
  // The order of these tests decides names that match several: "find_and_replace" is "search",
  // because "find" is tested before "replace".
  if (containsAny(lower, {"search", "grep", "find"})) return "search";
  if (containsAny(lower, {"edit", "write", "replace"})) return "edit";
  if (containsAny(lower, {"read", "cat", "view"})) return "read";
  if (containsAny(lower, {"bash", "exec", "shell", "run"})) return "execute";
  return "other";
}

std::string clip(std::string_view text) {
  if (text.size() <= kToolOutputLimit) return std::string(text);
  // Steps back until the prefix is valid UTF-8, so no character is split. For 8,001 bytes ending
  // in a two-byte character, a cut at 8,000 falls inside it, so cut becomes 7,999 and the note
  // reports 2. Bytes that are invalid earlier on pull the cut back to where they start. The note
  // comes on top of the limit.
  size_t cut = kToolOutputLimit;
  while (cut > 0 && !ValidUTF8(text.substr(0, cut))) --cut;
  std::string out(text.substr(0, cut));
  out += "\n…(";
  out += std::to_string(text.size() - cut);
  out += " more chars truncated)";
  return out;
}

std::vector<PlanEntry> planEntriesFromTodos(const std::vector<event::Todo>& todos) {
  std::vector<PlanEntry> entries;
  for (const event::Todo& t : todos) {
    // Trimming only decides whether the item is blank; the content itself is sent with its spaces.
    if (TrimSpace(t.content).empty()) continue;
    const bool known = t.status == "pending" || t.status == "in_progress" || t.status == "completed";
    entries.push_back(PlanEntry{t.content, "medium", known ? t.status : "pending"});
  }
  return entries;
}

// The views are tried in a fixed order and the first one present supplies all the text, even if
// others are set. Empty parts add no line, and a payload with no view gives an empty string, which
// emitExtension takes as nothing to send.
std::string extensionSurfaceText(const event::ExtensionSurfacePayload& p) {
  std::vector<std::string> lines;
  const auto add = [&](const std::string& s) {
    if (!s.empty()) lines.push_back(s);
  };
  if (p.status) {
    // A status makes one line, such as "[lint] Running: 3 of 5", or "[lint] Running" when detail
    // is empty.
    std::string line = "[" + p.plugin_id + "] " + p.status->label;
    if (!p.status->detail.empty()) line += ": " + p.status->detail;
    add(line);
  } else if (p.card) {
    add(p.card->title);
    // Markdown wins over the plain text; the two are not both sent.
    add(p.card->markdown.empty() ? p.card->text : p.card->markdown);
    for (const event::ExtensionKeyValue& f : p.card->fields) add(f.key + ": " + f.value);
  } else if (p.form) {
    add(p.form->title);
    add(p.form->message);
  } else if (p.notification) {
    add(p.notification->title);
    add(p.notification->body);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Anything missing, malformed or of another shape counts as not supported, so the capability must
// be declared in full to be used.
bool clientMCPInteractionSupported(const ClientCapabilities& caps) {
  if (caps.meta.empty()) return false;
  Result<json::Value> meta = json::Value::Parse(caps.meta.str());
  if (!meta.ok() || !meta->IsObject()) return false;
  std::optional<json::Value> tarnwick = meta->Find("tarnwick");
  if (!tarnwick || !tarnwick->IsObject()) return false;
  std::optional<json::Value> interaction = tarnwick->Find("mcpInteraction");
  if (!interaction) return false;
  MCPInteractionCapability cap;
  // A returned Error tests true when decoding failed.
  if (json::UnmarshalValue(*interaction, cap)) return false;
  return cap.supported && cap.schema_version == 1;
}

// ---------------------------------------------------------------------------

updateSink::updateSink(Notifier* conn, WaitGroup* tasks, std::string session_id, std::string cwd,
                       bool extension_surface)
    : conn_(conn),
      tasks_(tasks),
      session_id_(std::move(session_id)),
      cwd_(std::move(cwd)),
      extension_surface_(extension_surface) {}

// Replaces the previous observer. An Emit that has already copied the old one may still call it
// once more.
void updateSink::setStatus(std::function<void(const event::Event&)> status) {
  std::lock_guard<Mutex> l(mu_);
  status_ = std::move(status);
}

// Prompts copy this context when they are emitted, so set it before the turn's first event.
void updateSink::setTurnContext(const Context& ctx) {
  std::lock_guard<Mutex> l(mu_);
  turn_ctx_ = ctx;
}

// Affects later prompts only; tasks already started keep the context they copied.
void updateSink::clearTurnContext() {
  std::lock_guard<Mutex> l(mu_);
  turn_ctx_.reset();
}

Context updateSink::currentTurnContext() const {
  std::lock_guard<Mutex> l(mu_);
  return turn_ctx_ ? *turn_ctx_ : Background();
}

void updateSink::bindControllerPrompts(const std::shared_ptr<control::ApprovalLifecycle>& ctrl,
                                       bool mcp_interaction_supported) {
  // A null controller leaves the earlier bindings in place.
  if (!ctrl) return;
  // Held weakly: the controller holds this sink, and its session holds the
  // controller for as long as the prompts can be answered.
  std::weak_ptr<control::ApprovalLifecycle> weak = ctrl;
  // When the controller is gone, approvals and answers are dropped silently, since these callbacks
  // return nothing.
  bindPrompts(
      [weak](const std::string& id, bool allow, bool session, bool persistent) {
        if (auto c = weak.lock()) c->Approve(id, allow, session, persistent);
      },
      [weak](const std::string& id, const std::vector<event::AskAnswer>& answers) {
        if (auto c = weak.lock()) c->AnswerQuestion(id, answers);
      });
  bindMCPInteraction(mcp_interaction_supported, [weak](const std::string& id, const std::string& action,
                                                       const std::map<std::string, json::RawMessage>& content) {
    // The shared pointer from lock keeps the controller alive for the length of the call. This
    // callback has a result, so a vanished controller is reported as an error.
    if (auto c = weak.lock()) return c->AnswerMCPInteractionChecked(id, action, content);
    return Error::New("acp: session closed");
  });
}

// Both callbacks change under one lock, and a task that has already copied its callback goes on
// using the old one.
void updateSink::bindPrompts(ApproveFn approve, AnswerFn answer) {
  std::lock_guard<Mutex> l(mu_);
  approve_ = std::move(approve);
  answer_ = std::move(answer);
}

// The flag and the callback are stored together so that emitMCPInteraction reads a matching pair.
void updateSink::bindMCPInteraction(bool supported, AnswerMCPFn answer) {
  std::lock_guard<Mutex> l(mu_);
  mcp_interaction_supported_ = supported;
  answer_mcp_ = std::move(answer);
}

std::string updateSink::absPath(std::string_view path) const {
  // An absolute path is returned exactly as given, without cleaning. A relative one is joined and
  // cleaned: "src/../b" under "/w" gives "/w/b".
  if ((!path.empty() && path.front() == '/') || cwd_.empty()) return std::string(path);
  return CleanPath(JoinPath(std::string_view(cwd_), path));
}

std::vector<ToolCallLocation> updateSink::toolLocations(std::string_view name, std::string_view args) const {
  if (locationTools().find(name) == locationTools().end()) return {};
  pathArgs a;
  // Arguments that do not decode yield no location; the tool call itself is still sent.
  if (json::UnmarshalInto(args, a)) return {};
  if (TrimSpace(a.path).empty()) return {};
  ToolCallLocation loc;
  loc.path = absPath(a.path);
  if (name == "read_file" && a.offset > 0) loc.line = a.offset + 1;
  return {loc};
}

void updateSink::notifyUpdate(const std::string& update_json) {
  // The object is assembled as text: the session id is quoted here, but update_json is inserted as
  // it stands and must already be one complete JSON value.
  std::string params = R"({"sessionId":)";
  json::AppendQuoted(params, session_id_, false);
  params += R"(,"update":)";
  params += update_json;
  params += '}';
  (void)conn_->NotifyRaw("session/update", params);
}

// Defined in this source file, so it can be used only here. An update that cannot be encoded is
// dropped without a notification.
template <class T>
void updateSink::sendUpdate(const T& update) {
  Result<std::string> text = json::Marshal(update, noHTML());
  if (text.ok()) notifyUpdate(*text);
}

// The kind becomes the update's discriminator and tells the editor whether the chunk is a user,
// agent or thought one.
void updateSink::sendText(std::string_view kind, std::string text) {
  messageChunk chunk;
  chunk.session_update = std::string(kind);
  chunk.content = TextBlock(std::move(text));
  sendUpdate(chunk);
}

// Shared by live dispatches, sent as "pending", and by replay, sent as "completed". Arguments that
// are not valid JSON leave raw_input empty instead of spoiling the whole message.
toolCall updateSink::toolCallFor(const event::Tool& tool, std::string status) const {
  toolCall call;
  call.tool_call_id = tool.id;
  call.title = tool.name;
  call.kind = toolKindFor(tool.name);
  call.status = std::move(status);
  call.raw_input = rawJSON(tool.args);
  call.locations = toolLocations(tool.name, tool.args);
  return call;
}

void updateSink::Emit(event::Event e) {
  std::function<void(const event::Event&)> status;
  {
    // The observer is copied and then called with the lock released, so it may call back into the
    // sink without finding mu_ held.
    std::lock_guard<Mutex> l(mu_);
    status = status_;
  }
  if (status) status(e);
  switch (e.kind) {
    case event::Kind::kReasoning:
      if (!e.text.view().empty()) sendText("agent_thought_chunk", e.text.str());
      return;
    case event::Kind::kText:
      if (!e.text.view().empty()) sendText("agent_message_chunk", e.text.str());
      return;
    case event::Kind::kToolDispatch:
      // Partial and refreshed dispatches reach the status observer but send no tool call to the
      // editor.
      if (e.tool.partial || e.tool.refreshed) return;
      sendUpdate(toolCallFor(e.tool, "pending"));
      return;
    case event::Kind::kToolResult: {
      // A result that wrote the to-do list sends two updates, the plan first and then the result.
      if (e.tool.todo_written) sendUpdate(planUpdate{"plan", planEntriesFromTodos(e.tool.todos)});
      toolCallUpdateMsg update;
      update.tool_call_id = e.tool.id;
      // A non-empty err decides the status and also replaces the output as the content; the output
      // is then not sent.
      update.status = e.tool.err.empty() ? "completed" : "failed";
      update.content.push_back(
          toolContent{"content", TextBlock(clip(e.tool.err.empty() ? e.tool.output : e.tool.err))});
      sendUpdate(update);
      return;
    }
    case event::Kind::kNotice:
      // Notices of other levels go to the status observer only.
      if (e.level == event::kLevelWarning && !e.text.view().empty()) {
        // The warning travels as ordinary message text, so the blank line keeps it apart from the
        // chunk before it.
        sendText("agent_message_chunk", "\n\n[warning] " + e.text.str());
      }
      return;
    case event::Kind::kCompactionDone:
      // A compaction without a summary sends nothing.
      if (!e.compaction.summary.empty()) {
        sendText("agent_message_chunk",
                 Sprintf("\n\n[compacted %d earlier messages to save context]", e.compaction.messages));
      }
      return;
    case event::Kind::kApprovalRequest:
    case event::Kind::kAskRequest:
    case event::Kind::kMCPInteraction:
      emitPrompt(e);
      return;
    case event::Kind::kExtensionSurface:
    case event::Kind::kExtensionStatus:
      emitExtension(e);
      return;
    // Kinds not handled above are seen by the status observer alone.
    default:
      return;
  }
}

void updateSink::replay(const std::vector<provider::Message>& history) {
  for (const provider::Message& m : history) {
    if (agent::IsPinnedContextRevision(m)) continue;
    if (m.role == provider::kRoleTool) {
      // Stored tool messages go out as "completed" whatever their content says. The id ties each
      // one to the tool call sent for an earlier assistant message.
      toolCallUpdateMsg update;
      update.tool_call_id = m.tool_call_id;
      update.status = "completed";
      update.content.push_back(toolContent{"content", TextBlock(clip(m.content.view()))});
      sendUpdate(update);
    } else if (m.role == provider::kRoleUser) {
      // Steering text is unwrapped first; other user messages go through UserMessageText. When
      // nothing is left to show, no chunk is sent.
      auto [steer, is_steer] = agent::SteerText(m.content.view());
      std::string text = is_steer ? std::move(steer) : agent::UserMessageText(m);
      if (!text.empty()) sendText("user_message_chunk", std::move(text));
    } else if (m.role == provider::kRoleAssistant) {
      if (!m.reasoning_content.empty()) sendText("agent_thought_chunk", m.reasoning_content);
      std::string text = agent::DisplayAssistantText(m.content.view());
      if (!text.empty()) sendText("agent_message_chunk", std::move(text));
      for (const provider::ToolCall& call : m.tool_calls) {
        // Builds just the fields toolCallFor reads, so stored calls get the same kind, input and
        // locations as live ones.
        event::Tool tool;
        tool.id = call.id;
        tool.name = call.name;
        tool.args = call.arguments.str();
        sendUpdate(toolCallFor(tool, "completed"));
      }
    }
  }
}

void updateSink::emitExtension(const event::Event& e) {
  if (!e.extension) return;
  // The structured update is sent in addition to the plain text below, not in place of it. If
  // conversion or encoding fails, the text still goes out.
  if (extension_surface_) {
    if (std::optional<eventwire::ExtensionSurface> wire = eventwire::ToWireExtensionSurface(e.extension)) {
      json::Writer w(noHTML());
      w.BeginObject().Key("tarnwick").BeginObject().Key("extensionSurface").Write(*wire).EndObject().EndObject();
      std::string meta = w.Take();
      if (!w.error()) sendUpdate(extensionSurfaceUpdate{"_tarnwick/extension_surface", json::RawMessage(meta)});
    }
  }
  const std::string text = extensionSurfaceText(*e.extension);
  if (text.empty()) return;
  std::string severity;
  // Cards and forms supply no severity, so they get no warning prefix.
  if (e.extension->notification) {
    severity = e.extension->notification->severity;
  } else if (e.extension->status) {
    severity = e.extension->status->severity;
  }
  std::string chunk = "\n\n";
  if (severity == "warn" || severity == "error") chunk += "[warning] ";
  chunk += text;
  sendText("agent_message_chunk", std::move(chunk));
}

// ---------------------------------------------------------------------------
// Prompts.

void updateSink::emitPrompt(const event::Event& e) {
  if (e.kind == event::Kind::kMCPInteraction) {
    emitMCPInteraction(e.mcp_interaction);
    return;
  }
  // Taken now rather than inside the task, so the request belongs to the turn that raised it even
  // if that turn's context is cleared before the task runs.
  const Context ctx = currentTurnContext();
  // The strong reference keeps the sink alive until the task ends. It requires the sink to be
  // owned by a shared_ptr.
  std::shared_ptr<updateSink> self = shared_from_this();
  if (e.kind == event::Kind::kApprovalRequest) {
    // The approval is copied into the task because the event does not outlive Emit.
    tasks_->Go([self, ctx, approval = e.approval] { self->requestPermission(ctx, approval); });
    return;
  }
  tasks_->Go([self, ctx, id = e.ask.id, questions = e.ask.questions] { self->requestAsk(ctx, id, questions); });
}

namespace {

// Tools whose approval covers one call only, so approvalOptions offers no choice for the whole
// session.
bool oneShotTool(std::string_view tool) {
  static const std::set<std::string, std::less<>> tools = {
      "forget", "remember", "team_change", "config_write", "exit_plan_mode", "sandbox_escape", "team_shared_memory",
  };
  return tools.count(tool) > 0;
}

std::vector<PermissionOption> approvalOptions(const std::string& tool, const std::string& subject, bool fresh) {
  // Must come before the one-shot test: sandbox_escape is in that list too and would otherwise
  // lose its session option. It keeps that option even when fresh is set.
  if (tool == "sandbox_escape") {
    return {{"allow_once", "Allow", "allow_once"},
            {"allow_always", "Use real environment for this session", "allow_always"},
            {"reject_once", "Reject", "reject_once"}};
  }
  if (fresh || oneShotTool(tool))
    return {{"allow_once", "Allow", "allow_once"}, {"reject_once", "Reject", "reject_once"}};
  // The label spells out the rule for this tool and subject, so the person sees how far the
  // session grant reaches.
  return {{"allow_once", "Allow", "allow_once"},
          {"allow_always", "Allow " + permission::SessionGrantRuleForScope(tool, subject) + " for this session",
           "allow_always"},
          {"reject_once", "Reject", "reject_once"}};
}

// Either sign is enough: the kind, or the presence of write-access details.
bool isWriteAccess(const event::Approval& a) {
  return a.kind == "write_access" || a.write_access != nullptr;
}

// The shell arguments permissionMeta needs. The two background flags are read only to leave such
// commands without an argv.
struct shellInput {
  std::string command;
  bool run_in_background = false;
  bool preserve_background_processes = false;
};
TW_JSON_FIELDS(shellInput, TW_JSON_FIELD(command, "command"), TW_JSON_FIELD(run_in_background, "run_in_background"),
               TW_JSON_FIELD(preserve_background_processes, "preserve_background_processes"));

// The words of a static shell command a client can show or match exactly.
std::optional<std::vector<std::string>> staticShellWords(std::string_view command) {
  // Refuses commands whose words depend on the shell at run time. "ls -l src" yields three words,
  // while "ls $DIR" and "ls *.h" yield none.
  const std::optional<shellparse::ApprovalFeatures> f = shellparse::AnalyzeApprovalFeatures(command);
  if (!f || f->dynamic_command_name || f->nested_execution || f->expansion || f->assignment || f->redirection) {
    return std::nullopt;
  }
  if (shellparse::ContainsUnquotedGlob(command)) return std::nullopt;
  Result<shellparse::StaticCommand> parsed = shellparse::ParseStaticCommand(command, false, false);
  if (!parsed.ok() || parsed->args.empty()) return std::nullopt;
  for (const std::string& word : parsed->args) {
    // A leading tilde would be expanded by the shell, so the word as parsed might not be the one
    // the command receives.
    if (!word.empty() && word.front() == '~') return std::nullopt;
  }
  return parsed->args;
}

}  // namespace

std::string updateSink::permissionMeta(const event::Approval& a) const {
  json::Writer w(noHTML());
  w.BeginObject().Key("tarnwick").BeginObject();
  w.Key("approvalId").String(a.id);
  w.Key("tool").String(a.tool);
  w.Key("subject").String(a.subject);
  w.Key("fresh").Bool(a.fresh);
  if (!TrimSpace(a.reason).empty()) w.Key("reason").String(TrimSpace(a.reason));
  // These keys appear only when the details exist. An approval marked as write access by its kind
  // alone gets the write options in permissionRequest but none of this metadata.
  if (a.write_access) {
    const event::WriteAccessApproval& wa = *a.write_access;
    w.Key("kind").String("write_access");
    w.Key("directories").Write(wa.directories);
    w.Key("displayDirectories").Write(wa.display_directories);
    w.Key("justification").String(wa.justification);
    w.Key("broadHomeAccess").Bool(wa.broad_home_access);
    w.Key("ordinaryPermissionNeeded").Bool(wa.ordinary_permission_needed);
    w.Key("persistAllowed").Bool(wa.persist_allowed);
  }
  if (tool::IsShellToolName(a.tool) && !TrimSpace(cwd_).empty()) {
    shellInput in;
    Result<json::Value> v = json::Value::Parse(a.raw_input.str());
    // Input that does not decode, or that uses either background flag, simply goes without the
    // command keys; the rest of the metadata is still written.
    if (v.ok() && v->IsObject() && !json::UnmarshalValue(*v, in) && !in.run_in_background &&
        !in.preserve_background_processes) {
      std::optional<std::string> dir = absolute(cwd_);
      std::optional<std::vector<std::string>> words = dir ? staticShellWords(in.command) : std::nullopt;
      if (words) {
        // The three keys are written together or not at all, so a client that finds argv also
        // finds its cwd and schema version.
        w.Key("commandSchemaVersion").Int(1);
        w.Key("argv").Write(*words);
        w.Key("cwd").String(*dir);
      }
    }
  }
  w.EndObject().EndObject();
  return w.Take();
}

PermissionRequestParams updateSink::permissionRequest(const event::Approval& a) const {
  PermissionRequestParams p;
  p.session_id = session_id_;
  PermissionToolCall& call = p.tool_call;
  // The prefix gives the prompt its own tool call id: approval "7" becomes "gate-7".
  call.tool_call_id = "gate-" + a.id;
  call.title = a.subject.empty() ? a.tool : a.tool + " " + a.subject;
  call.kind = toolKindFor(a.tool);
  call.status = "pending";
  call.raw_input = rawJSON(a.raw_input.str());
  call.locations = toolLocations(a.tool, a.raw_input.str());
  call.meta = json::RawMessage(permissionMeta(a));
  if (isWriteAccess(a)) {
    // These ids are matched by name in requestPermission, so a change here must be made there too;
    // an id it does not know is a refusal.
    p.options = {{"tarnwick_write_once", "Allow once", "allow_once"},
                 {"tarnwick_write_session", "Allow these directories for this session", "allow_always"},
                 {"tarnwick_write_deny", "Reject", "reject_once"}};
  } else {
    p.options = approvalOptions(a.tool, a.subject, a.fresh);
  }
  return p;
}

void updateSink::requestPermission(const Context& ctx, const event::Approval& a) {
  ApproveFn approve;
  {
    std::lock_guard<Mutex> l(mu_);
    approve = approve_;
  }
  // With nobody bound to take the answer, the editor is not asked.
  if (!approve) return;
  // Refusal is the starting point. A failed encoding or request, an undecodable reply, an outcome
  // other than "selected" or an unknown option id all leave both flags false.
  bool allow = false;
  bool session = false;
  Result<std::string> params = EncodeParams(permissionRequest(a));
  if (params.ok()) {
    Result<std::string> reply = conn_->RequestRaw(ctx, "session/request_permission", *params);
    PermissionRequestResult result;
    if (reply.ok() && !json::UnmarshalInto(*reply, result) && result.outcome.outcome == "selected") {
      const std::string& id = result.outcome.option_id;
      allow =
          id == "allow_once" || id == "allow_always" || id == "tarnwick_write_once" || id == "tarnwick_write_session";
      session = id == "allow_always" || id == "tarnwick_write_session";
    }
  }
  // Reached on every path once a callback is bound, so failures are reported as a refusal. The
  // last argument is false: no option here asks for a persistent grant.
  approve(a.id, allow, session, false);
}

void updateSink::requestAsk(const Context& ctx, const std::string& ask_id,
                            const std::vector<event::AskQuestion>& questions) {
  AnswerFn answer;
  {
    std::lock_guard<Mutex> l(mu_);
    answer = answer_;
  }
  if (!answer) return;
  std::vector<event::AskAnswer> answers;
  // Questions are asked one at a time, each waiting for the reply to the one before.
  for (const event::AskQuestion& q : questions) {
    std::optional<std::string> label = requestAskQuestion(ctx, ask_id, q);
    if (!label) {
      // One unanswered question discards the whole set. If the second of three is cancelled, the
      // third is not asked and the first answer is not passed on.
      answer(ask_id, {});
      return;
    }
    answers.push_back(event::AskAnswer{q.id, {std::move(*label)}});
  }
  answer(ask_id, answers);
}

std::optional<std::string> updateSink::requestAskQuestion(const Context& ctx, const std::string& ask_id,
                                                          const event::AskQuestion& q) {
  // The title falls back from prompt to header to a fixed word, so it is never empty.
  std::string text(TrimSpace(q.prompt));
  if (text.empty()) text = std::string(TrimSpace(q.header));
  if (text.empty()) text = "Question";

  PermissionRequestParams p;
  p.session_id = session_id_;
  PermissionToolCall& call = p.tool_call;
  // Holds both ids, so several questions of one ask do not share a tool call id.
  call.tool_call_id = "ask-" + ask_id + "-" + q.id;
  call.title = text;
  call.kind = "other";
  call.status = "pending";
  if (!q.header.empty() && q.header != text) call.content.push_back(toolContent{"content", TextBlock(q.header)});
  json::Writer w(noHTML());
  w.BeginObject();
  w.Key("id").String(q.id);
  w.Key("multi").Bool(q.multi);
  w.Key("options");
  if (q.options.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const event::AskOption& o : q.options) {
      w.BeginObject().Key("Label").String(o.label).Key("Description").String(o.description).EndObject();
    }
    w.EndArray();
  }
  w.Key("question").String(text);
  w.EndObject();
  call.raw_input = json::RawMessage(w.Take());

  // Maps each option id back to its original label, because the name shown may be trimmed and
  // carry the description. For question "q1", a first option "Yes" described as "recommended" has
  // id "q1:1" and name "Yes - recommended", and the answer is "Yes".
  std::map<std::string, std::string> labels;
  for (size_t i = 0; i < q.options.size(); ++i) {
    const event::AskOption& o = q.options[i];
    std::string id = Sprintf("%s:%d", q.id, i + 1);
    std::string name(TrimSpace(o.label));
    if (!TrimSpace(o.description).empty()) name += " - " + std::string(TrimSpace(o.description));
    p.options.push_back(PermissionOption{id, std::move(name), "allow_once"});
    labels[id] = o.label;
  }
  // Left out of labels on purpose: choosing it fails the lookup below and counts as no answer.
  // With no options, it is the only choice offered.
  p.options.push_back(PermissionOption{q.id + ":cancel", "Cancel", "reject_once"});

  Result<std::string> params = EncodeParams(p);
  if (!params.ok()) return std::nullopt;
  Result<std::string> reply = conn_->RequestRaw(ctx, "session/request_permission", *params);
  PermissionRequestResult result;
  if (!reply.ok() || json::UnmarshalInto(*reply, result) || result.outcome.outcome != "selected") return std::nullopt;
  auto it = labels.find(result.outcome.option_id);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

void updateSink::emitMCPInteraction(const event::MCPInteraction& interaction) {
  bool supported = false;
  AnswerMCPFn answer;
  Context ctx;
  {
    // Support, callback and turn context are read under one lock, so the task works with values
    // that belong together.
    std::lock_guard<Mutex> l(mu_);
    supported = mcp_interaction_supported_;
    answer = answer_mcp_;
    if (turn_ctx_) ctx = *turn_ctx_;
  }
  if (!answer) return;
  std::shared_ptr<updateSink> self = shared_from_this();
  tasks_->Go([self, ctx, supported, answer = std::move(answer), in = interaction] {
    // Cancel stands unless the editor gives a usable reply. A client without support, a finished
    // turn or a refused URL sends no request, but the interaction is still answered.
    std::string action = "cancel";
    std::map<std::string, json::RawMessage> content;
    bool ask = supported && !ctx.Done();
    if (ask && in.mode == "url") ask = mcpinteraction::allowedURL(in.url);
    if (ask) {
      MCPInteractionParams p;
      p.session_id = self->session_id_;
      p.prompt_id = in.id;
      p.turn_id = in.turn_id;
      p.server = in.server;
      p.mode = in.mode;
      p.message = in.message;
      p.requested_schema = rawJSON(in.requested_schema.str());
      p.url = in.url;
      p.elicitation_id = in.elicitation_id;
      Result<std::string> params = EncodeParams(p);
      Result<std::string> reply =
          params.ok() ? self->conn_->RequestRaw(ctx, kMCPInteractionMethod, *params) : params.error();
      MCPInteractionResult result;
      // The context is checked again because the turn may have ended while the editor was
      // deciding; a late "accept" then becomes a cancel.
      if (reply.ok() && !ctx.Done() && !json::UnmarshalInto(*reply, result) &&
          (result.action == "accept" || result.action == "decline" || result.action == "cancel")) {
        action = result.action;
        // Content accompanies an accept only; whatever came with a decline or cancel is left
        // behind.
        if (action == "accept") content = std::move(result.content);
      }
    }
    (void)answer(in.id, action, content);
  });
}

}  // namespace tw::acp
