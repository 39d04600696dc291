/*
 * Starts the commands hooked to an event and turns what they do into a verdict for the caller. Run
 * encodes the payload with marshalPayload, passes it to a spawner (or reads a plug-in's context
 * file), then maps start errors, time-outs, exit codes and, for Claude-format hooks, the JSON that
 * ParseOutput reads to a decision. The Claude encoding goes through claudeFacingToolInput, which
 * edits tool arguments as a map of raw JSON members. Foreground hooks run one after another on the
 * calling thread; asynchronous ones go to a WaitGroup and cannot affect the verdict.
 */
#include "hook/run.h"

#include <signal.h>

#include <atomic>

#include "base/humanize.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/sync.h"
#include "hook/approval.h"
#include "hook/matcher.h"
#include "proc/command.h"
#include "secrets/redact.h"
#include "textenc/textenc.h"

namespace tw::hook {

namespace {

// How long output is still read once the hook's process has ended.
constexpr Duration kOutputWait = std::chrono::milliseconds(500);

// ---------------------------------------------------------------------------
// Payload encoding.

// Tool arguments as a JSON value; arguments that are not JSON reach the
// hook as a JSON string rather than being lost.
void writeArgs(json::Writer& w, std::string_view args) {
  std::string_view trimmed = TrimSpace(args);
  // The trimmed copy serves the JSON test and the raw path; the fallback writes the arguments as
  // received, outer spaces included. Blank text is not valid JSON, so it goes out as a string too.
  if (!trimmed.empty() && json::Valid(trimmed)) {
    w.Raw(json::CompactEscaped(trimmed));
  } else {
    w.String(args);
  }
}

// Picks one of three shapes: an object with stdout, stderr and interrupted for a finished Bash
// call, the result itself when it is JSON, else a JSON string. With no result yet, as before a
// tool runs, that last case writes "".
void claudeToolResponse(json::Writer& w, const Payload& p) {
  // The test is on the mapped name, so it holds for whichever native tool maps to "Bash".
  if ((p.event == kPostToolUse || p.event == kPostToolUseFailure) && ClaudeToolName(p.tool_name) == "Bash") {
    w.BeginObject();
    w.Key("stdout").String(p.tool_result);
    w.Key("stderr").String(p.error);
    w.Key("interrupted").Bool(p.is_interrupt);
    w.EndObject();
    return;
  }
  std::string_view trimmed = TrimSpace(p.tool_result);
  if (!trimmed.empty() && json::Valid(trimmed)) {
    w.Raw(json::CompactEscaped(trimmed));
    return;
  }
  w.String(p.tool_result);
}

// ---------------------------------------------------------------------------
// Claude tool input.

using Members = std::map<std::string, std::string>;  // member name -> raw JSON

// Copies every member's raw text, so values nobody edits are written back unparsed. The map orders
// by name, which is why edited arguments come out with sorted keys.
std::optional<Members> objectMembers(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  Members m;
  for (const auto& [k, val] : v.Members()) m[std::string(k)] = std::string(val.Raw());
  return m;
}

// Values are inserted raw, so each must already be valid JSON: a text needs its quotes
// (json::Quote), while false or a number goes in bare.
std::string encodeMembers(const Members& m) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, raw] : m) w.Key(k).Raw(raw);
  w.EndObject();
  return w.Take();
}

// An absent member and one whose text does not parse look the same to the caller: nullopt.
std::optional<json::Value> memberValue(const Members& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  Result<json::Value> v = json::Value::Parse(it->second);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// The member as a text, when it is one.
std::optional<std::string> memberString(const Members& m, const std::string& key) {
  std::optional<json::Value> v = memberValue(m, key);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->AsString());
}

// The elements of a list of objects; none when the value is not such a
// list (null elements count as empty objects).
std::optional<std::vector<Members>> objectList(const std::optional<json::Value>& v) {
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<Members> out;
  for (const json::Value& e : v->Elements()) {
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    std::optional<Members> m = objectMembers(e);
    // One element that is neither an object nor null rejects the whole list, so callers leave such
    // a list untouched instead of rewriting part of it.
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

// Adds multiSelect and option descriptions where they are missing and returns whether it did. The
// list is written back to args only on a change, so complete arguments can keep their original
// text.
bool fillClaudeAskDefaults(Members& args) {
  std::optional<std::vector<Members>> questions = objectList(memberValue(args, "questions"));
  if (!questions) return false;
  bool changed = false;
  std::vector<std::string> encoded;
  for (Members& q : *questions) {
    if (!q.count("multiSelect")) {
      // Raw JSON: this is the literal false, and the description below is an empty string made of
      // two quote characters.
      q["multiSelect"] = "false";
      changed = true;
    }
    if (std::optional<std::vector<Members>> options = objectList(memberValue(q, "options"))) {
      bool options_changed = false;
      for (Members& o : *options) {
        if (!o.count("description")) {
          o["description"] = "\"\"";
          options_changed = true;
        }
      }
      if (options_changed) {
        std::string list = "[";
        for (size_t i = 0; i < options->size(); ++i) list += (i ? "," : "") + encodeMembers((*options)[i]);
        q["options"] = list + "]";
        changed = true;
      }
    }
    // Unchanged questions are encoded as well, because the list is replaced as a whole.
    encoded.push_back(encodeMembers(q));
  }
  if (changed) args["questions"] = "[" + Join(encoded, ",") + "]";
  return changed;
}

// Builds one "prompt" from the tasks, separated by blank lines: " a " and "b" give "a\n\nb". The
// tasks stay in place and an existing prompt is replaced. It returns false, with args unchanged,
// when there is no text to join.
bool joinParallelTaskPrompts(Members& args) {
  std::optional<std::vector<Members>> tasks = objectList(memberValue(args, "tasks"));
  if (!tasks) return false;
  std::vector<std::string> prompts;
  for (const Members& t : *tasks) {
    for (const char* key : {"prompt", "task"}) {
      // A number, list or object under either key means an unknown shape, so the whole join is
      // given up; null or missing is accepted.
      if (std::optional<json::Value> v = memberValue(t, key); v && !v->IsString() && !v->IsNull()) return false;
    }
    std::string text = memberString(t, "task").value_or("");
    // "prompt" is the fallback for a task text that is absent, null or empty.
    if (text.empty()) text = memberString(t, "prompt").value_or("");
    std::string_view trimmed = TrimSpace(text);
    if (!trimmed.empty()) prompts.emplace_back(trimmed);
  }
  std::string joined = Join(prompts, "\n\n");
  if (joined.empty()) return false;
  args["prompt"] = json::Quote(joined);
  return true;
}

// ---------------------------------------------------------------------------
// Hook output.

struct hookSpecificDecision {
  // Compared without regard to case: "deny" for any event, "allow" for PermissionRequest.
  std::string behavior;
};
TW_JSON_FIELDS(hookSpecificDecision, TW_JSON_FIELD(behavior, "behavior"));

// A hook can deny here in two ways, by permission_decision or by decision.behavior; ParseOutput
// takes the reason from permission_decision_reason for both.
struct hookSpecificOutput {
  std::string hook_event_name;
  std::string additional_context;
  std::string permission_decision;
  std::string permission_decision_reason;
  hookSpecificDecision decision;
};
TW_JSON_FIELDS(hookSpecificOutput, TW_JSON_FIELD(hook_event_name, "hookEventName"),
               TW_JSON_FIELD(additional_context, "additionalContext"),
               TW_JSON_FIELD(permission_decision, "permissionDecision"),
               TW_JSON_FIELD(permission_decision_reason, "permissionDecisionReason"),
               TW_JSON_FIELD(decision, "decision"));

// The top-level decision and reason count for UserPromptSubmit alone; other events speak through
// hook_specific_output.
struct hookJSONOutput {
  std::string decision;
  std::string reason;
  hookSpecificOutput hook_specific_output;
};
TW_JSON_FIELDS(hookJSONOutput, TW_JSON_FIELD(decision, "decision"), TW_JSON_FIELD(reason, "reason"),
               TW_JSON_FIELD(hook_specific_output, "hookSpecificOutput"));

// Whether a Claude-format hook's output denies; with the reason.
std::pair<bool, std::string> claudeJSONDeny(std::string_view event, std::string_view output) {
  // ParseOutput reports a deny for any event, so this gate is what keeps, say, a PostToolUse hook
  // from blocking through its JSON.
  if (event != kPreToolUse && event != kPermissionRequest && event != kUserPromptSubmit) return {false, ""};
  ParsedOutput parsed = ParseOutput(event, output);
  return {parsed.deny, parsed.reason};
}

// ---------------------------------------------------------------------------
// Running.

// Keeps at most kOutputCap bytes; the child never sees a failed write.
struct cappedBuffer {
  std::string data;
  bool truncated = false;
  void Write(std::string_view bytes) {
    // The comparison comes first because an unsigned subtraction below zero would wrap to a huge
    // room. With 262000 bytes held, a chunk of 500 keeps 144 and sets truncated; a chunk that fits
    // exactly does not set it.
    size_t room = data.size() >= kOutputCap ? 0 : kOutputCap - data.size();
    if (bytes.size() > room) {
      truncated = true;
      bytes = bytes.substr(0, room);
    }
    data.append(bytes);
  }
};

SpawnResult runResolvedHook(const Context& ctx, const Spawner& spawner, const ResolvedHook& hook,
                            const SpawnInput& input) {
  // This route starts no process and bypasses the spawner, so the command, the payload and the
  // time-out play no part in it.
  if (hook.scope == kScopePlugin && !hook.context_file.empty()) return readContextFile(hook.context_file);
  return spawner ? spawner(ctx, input) : DefaultSpawner(ctx, input);
}

// The static is built on first use, once even if several threads arrive together.
WaitGroup& defaultBackground() {
  // Joined when the program exits; hooks end by their own time-outs.
  static WaitGroup group;
  return group;
}

// Overridden names are removed before the new entries are added; otherwise the child would receive
// two values for one name and its lookup would decide between them.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = secrets::ProcessEnv();
  if (extra.empty()) return env;
  std::erase_if(env, [&](const std::string& entry) {
    size_t eq = entry.find('=');
    // For an entry without "=", eq is npos and the whole entry counts as the name.
    return extra.count(entry.substr(0, eq)) != 0;
  });
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Runs one process to its end. Failures before or at the start return early with spawn_err set and
// exit_code still -1; after the start, the result depends on who ended the process.
SpawnResult defaultSpawner(const Context& ctx, const RuntimeOptions& options, const SpawnInput& given) {
  WindowsSpawnInput w = normalizeWindowsHookSpawnInputForPlatform(
      WindowsSpawnInput{given.command, given.args, given.mode, given.shell, given.cwd}, "linux");
  SpawnResult r;
  Result<HookProcess> process = spawnCommand(w.command, w.mode, w.shell, w.args, options);
  if (!process.ok()) {
    r.spawn_err = process.error();
    return r;
  }
  // A zero or negative time-out means no limit of its own, only the caller's cancellation. Each
  // path below calls cancel_run once to release the derived context.
  auto [run_ctx, cancel_run] = given.timeout > Duration::zero() ? WithTimeout(ctx, given.timeout) : WithCancel(ctx);
  std::string path = process->path;
  // A relative program path is meant from the hook's directory, not from this process's: "bin/x"
  // with cwd /w becomes /w/bin/x.
  if (!IsAbs(path) && !given.cwd.empty()) path = JoinPath(given.cwd, path);

  proc::Cmd cmd = proc::CommandContext(run_ctx, path, {});
  cmd.args = process->args;
  cmd.dir = given.cwd;
  cmd.env = childEnv(given.env);
  cmd.stdin_from = proc::InputSpec::Data(given.stdin_data);
  // The callbacks below write through references to these buffers, so they must stay in scope
  // until Wait returns and are read only after it.
  cappedBuffer out, err;
  cmd.stdout_to = proc::OutputSpec::Func([&out](std::string_view b) { out.Write(b); });
  cmd.stderr_to = proc::OutputSpec::Func([&err](std::string_view b) { err.Write(b); });
  // The hook leads its own process group, and a time-out or cancellation
  // kills all of it: a hook's `make` must not build on after the verdict.
  cmd.new_session = true;
  // Records that the kill callback ran, which tells a hook that was killed from one that ended by
  // itself just as the deadline passed. It is atomic and shared because the callback may run on
  // another thread.
  auto killed = std::make_shared<std::atomic<bool>>(false);
  cmd.cancel = [killed](const proc::Process& p) {
    killed->store(true);
    return p.SignalGroup(SIGKILL);
  };
  cmd.wait_delay = kOutputWait;

  Error start = cmd.Start();
  if (start) {
    cancel_run();
    r.spawn_err = start;
    return r;
  }
  Error werr = cmd.Wait();
  // Must be read before cancel_run, which would itself leave the context cancelled and hide why
  // the run ended.
  const Error run_err = run_ctx.Err();
  cancel_run();

  // The truncated flag lets the decoder drop a character cut in half at the cap.
  r.stdout_text = decodeHookOutput(out.data, out.truncated);
  r.stderr_text = decodeHookOutput(err.data, err.truncated);
  r.truncated = out.truncated || err.truncated;
  // The order decides the verdict. A kill by the hook's own deadline is a time-out, while the
  // caller's cancellation is an error even if both have passed by now. An exit status comes before
  // other Wait errors, so a hook that exits 1 with its pipes held open still reports 1.
  if (killed->load() && run_err && !ctx.Err() && Is(run_err, kErrDeadlineExceeded)) {
    r.timed_out = true;
  } else if (killed->load() && ctx.Err()) {
    r.spawn_err = ctx.Err();
  } else if (const proc::ExitError* exit = As<proc::ExitError>(werr)) {
    r.exit_code = exit->exit_code;
  } else if (werr) {
    // Also reached by a hook that exited 0 while a background process kept its output open past
    // kOutputWait.
    r.spawn_err = werr;
  } else {
    r.exit_code = 0;
  }
  return r;
}

}  // namespace

// Any format other than kPayloadClaude gives the native form. The Claude form writes its keys in
// alphabetical order, empty or not, and has no place for subject, turn or reasoning.
std::string marshalPayload(std::string_view payload_format, const Payload& p) {
  json::WriteOptions wo;
  wo.trailing_newline = true;
  json::Writer w(wo);
  w.BeginObject();
  if (payload_format == kPayloadClaude) {
    w.Key("cwd").String(p.cwd);
    w.Key("error").String(p.error);
    w.Key("hook_event_name").String(p.event);
    w.Key("is_interrupt").Bool(p.is_interrupt);
    w.Key("last_assistant_message").String(p.last_assistant);
    w.Key("message").String(p.message);
    w.Key("notification_type").String(p.notification_type);
    w.Key("prompt").String(p.prompt);
    w.Key("reason").String(p.reason);
    w.Key("session_id").String(p.session_id);
    w.Key("source").String(p.source);
    w.Key("tool_input");
    // The key is present even without arguments, so null stands for none; the native form drops
    // the key instead.
    if (p.tool_args.empty()) {
      w.Null();
    } else {
      writeArgs(w, claudeFacingToolInput(p.tool_name, p.tool_args, p.cwd));
    }
    w.Key("tool_name").String(ClaudeToolName(p.tool_name));
    w.Key("tool_response");
    claudeToolResponse(w, p);
    w.Key("trigger").String(p.trigger);
  } else {
    auto text = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) w.Key(key).String(v);
    };
    w.Key("event").String(p.event);
    text("sessionId", p.session_id);
    w.Key("cwd").String(p.cwd);
    text("toolName", p.tool_name);
    if (!p.tool_args.empty()) {
      w.Key("toolArgs");
      writeArgs(w, p.tool_args);
    }
    text("subject", p.subject);
    text("toolResult", p.tool_result);
    text("prompt", p.prompt);
    text("lastAssistantText", p.last_assistant);
    // Turn 0 counts as unset and is left out.
    if (p.turn != 0) w.Key("turn").Int(p.turn);
    text("message", p.message);
    text("trigger", p.trigger);
    text("reasoning", p.reasoning);
    text("error", p.error);
    text("source", p.source);
    text("reason", p.reason);
    text("notificationType", p.notification_type);
    if (p.is_interrupt) w.Key("isInterrupt").Bool(true);
  }
  w.EndObject();
  return w.Take();
}

// Parses the arguments into members and edits them in a fixed order: renames, per-tool defaults,
// description, absolute paths. The later steps look members up by their Claude names, so the
// renames must come first. Arguments that do not parse or are not an object come back as given.
std::string claudeFacingToolInput(std::string_view tool, std::string_view args, std::string_view cwd) {
  const auto* renames = ClaudeToolInputKeys(tool);
  const std::string_view description = SubagentToolDescription(tool);
  // Tools with nothing to convert leave before any parsing, so their relative paths are not made
  // absolute either.
  if (!renames && description.empty() && tool != "ask" && tool != "todo_write") return std::string(args);
  if (args.empty()) return std::string(args);
  Result<json::Value> parsed = json::Value::Parse(args);
  if (!parsed.ok()) return std::string(args);
  std::optional<Members> members = objectMembers(*parsed);
  if (!members) return std::string(args);
  Members& m = *members;
  bool changed = false;

  // job_output reads its switches as received, before the renames.
  bool wait = false;
  int64_t timeout_ms = 0;
  if (tool == "job_output") {
    if (std::optional<json::Value> v = memberValue(m, "wait"); v && v->IsBool()) wait = v->AsBool();
    if (std::optional<json::Value> v = memberValue(m, "timeout_ms"); v && v->IsNumber()) {
      // A number that does not fit an integer leaves 0, which later selects the default.
      if (Result<int64_t> n = v->AsInt64(); n.ok()) timeout_ms = *n;
    }
  }
  if (renames) {
    for (const auto& [native, claude] : *renames) {
      auto it = m.find(native);
      if (it == m.end()) continue;
      std::string raw = std::move(it->second);
      // The value is moved out before its node is erased. If the Claude name is already present,
      // the native member's value replaces it.
      m.erase(it);
      m[claude] = std::move(raw);
      changed = true;
    }
  }
  if (tool == "notebook_edit" && !m.count("new_source")) {
    std::string source = "\"\"";
    // The first non-empty string wins, and the member it came from is kept; with none, new_source
    // is an empty string.
    for (const char* key : {"content", "source", "new_string"}) {
      if (std::optional<std::string> s = memberString(m, key); s && !s->empty()) {
        source = json::Quote(*s);
        break;
      }
    }
    m["new_source"] = source;
    changed = true;
  }
  if (tool == "job_output") {
    int64_t timeout = 0;
    // When waiting, a missing or non-positive time-out becomes 30000, 5000 stays 5000, and 900000
    // is cut to 600000. Without waiting it is 0.
    if (wait) timeout = std::min<int64_t>(timeout_ms <= 0 ? 30000 : timeout_ms, 600000);
    m["block"] = wait ? "true" : "false";
    m["timeout"] = std::to_string(timeout);
    changed = true;
  }
  // The call stands left of the || so that it runs even when changed is already true.
  if (tool == "ask") changed = fillClaudeAskDefaults(m) || changed;
  if (tool == "parallel_tasks" || tool == "spawn_agents") changed = joinParallelTaskPrompts(m) || changed;
  // Comes after the join above, which may have just created the prompt this test needs. A
  // description that is blank or not a string counts as missing.
  if (!description.empty()) {
    std::optional<std::string> prompt = memberString(m, "prompt");
    std::optional<std::string> desc = memberString(m, "description");
    if (prompt && !TrimSpace(*prompt).empty() && (!desc || TrimSpace(*desc).empty())) {
      m["description"] = json::Quote(description);
      changed = true;
    }
  }
  if (!cwd.empty()) {
    // With cwd /w, "src/a.go" becomes /w/src/a.go. Absolute and empty paths stay as they are.
    for (const char* key : {"file_path", "notebook_path"}) {
      std::optional<std::string> path = memberString(m, key);
      if (!path || path->empty() || IsAbs(*path)) continue;
      m[key] = json::Quote(CleanPath(JoinPath(cwd, *path)));
      changed = true;
    }
  }
  // Without an edit the original text is returned, with its key order and spacing.
  return changed ? encodeMembers(m) : std::string(args);
}

// Sorts output into nothing, plain text or a JSON object. Broken JSON or a foreign event name
// yields a warning and no verdict, so neither can deny.
ParsedOutput ParseOutput(std::string_view event, std::string_view output) {
  ParsedOutput r;
  std::string_view text = TrimSpace(output);
  if (text.empty()) return r;
  // Anything not starting with "{", a JSON array included, is plain text, and SessionStart is the
  // one event that takes it as context.
  if (text.front() != '{') {
    if (event == kSessionStart) r.additional_context = std::string(text);
    return r;
  }
  hookJSONOutput out;
  if (Error err = json::UnmarshalInto(text, out)) {
    r.warnings.push_back(Sprintf("hook %s returned invalid JSON stdout: %s", event, err.Message()));
    return r;
  }
  const hookSpecificOutput& hs = out.hook_specific_output;
  const bool prompt_block = event == kUserPromptSubmit && EqualFoldASCII(out.decision, "block");
  const bool deny =
      prompt_block || EqualFoldASCII(hs.permission_decision, "deny") || EqualFoldASCII(hs.decision.behavior, "deny");
  const bool allow = event == kPermissionRequest && EqualFoldASCII(hs.decision.behavior, "allow");
  // An object that names no event and holds neither context nor a decision is ignored without a
  // warning.
  if (hs.hook_event_name.empty() && TrimSpace(hs.additional_context).empty() && !deny && !allow) return r;
  // The mismatch drops the whole output, a deny included. A missing event name is accepted.
  if (!hs.hook_event_name.empty() && hs.hook_event_name != event) {
    r.warnings.push_back(Sprintf("hook output event %q does not match current event %q", hs.hook_event_name, event));
    return r;
  }
  r.additional_context = std::string(TrimSpace(hs.additional_context));
  r.deny = deny;
  if (deny) r.reason = std::string(TrimSpace(prompt_block ? out.reason : hs.permission_decision_reason));
  r.allow = allow;
  return r;
}

// The configured value is in milliseconds, and 0 or less selects the default. The three events
// whose JSON can deny get 5 seconds, the rest 30.
Duration hookTimeout(const ResolvedHook& hook) {
  if (hook.timeout >= 1) return std::chrono::milliseconds(hook.timeout);
  if (hook.event == kPreToolUse || hook.event == kUserPromptSubmit || hook.event == kPermissionRequest) {
    return std::chrono::seconds(5);
  }
  return std::chrono::seconds(30);
}

// A hook that wrote to stderr before timing out shows that text, not the time-out message;
// timed_out in the outcome still tells.
std::string stderrFor(const SpawnResult& result, Duration timeout) {
  if (!result.stderr_text.empty()) return result.stderr_text;
  if (result.spawn_err) return result.spawn_err.Message();
  if (result.timed_out) return "hook timed out after " + FormatDuration(timeout);
  return "";
}

SpawnResult readContextFile(std::string_view path) {
  SpawnResult r;
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    r.spawn_err = text.error();
    return r;
  }
  // Exit code 0 makes Run treat the file's text like the output of a hook that passed.
  r.exit_code = 0;
  if (text->size() > kOutputCap) {
    r.stdout_text = text->substr(0, kOutputCap);
    r.truncated = true;
  } else {
    r.stdout_text = std::move(*text);
  }
  return r;
}

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& input) {
  return defaultSpawner(ctx, RuntimeOptions{}, input);
}

Spawner NewDefaultSpawner(RuntimeOptions options) {
  // The closure owns its options, so the spawner may outlive the caller's copy.
  return [options = std::move(options)](const Context& ctx, const SpawnInput& input) {
    return defaultSpawner(ctx, options, input);
  };
}

// Goes through the hooks in order, leaving one outcome for each that matches until one blocks.
// With no matching hook the result is empty and neither blocked nor allowed.
RunResult Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload, WaitGroup* background) {
  RunResult result;
  result.event = payload.event;
  for (const ResolvedHook& hook : hooks) {
    if (hook.event != payload.event || !MatchesTool(payload.tool_name, hook)) continue;
    // A refused hook is not started and does not block; the loop goes on to the next.
    if (refuseChangedHook(result, hook)) continue;
    const Duration timeout = hookTimeout(hook);
    SpawnInput input;
    input.command = hook.command;
    input.args = hook.argv;
    input.mode = hook.execution_mode;
    input.shell = hook.shell;
    input.cwd = hook.cwd.empty() ? payload.cwd : hook.cwd;
    input.env = hook.env;
    // Any other format name is reduced to the native form.
    input.stdin_data = marshalPayload(hook.payload_format == kPayloadClaude ? kPayloadClaude : "", payload);
    input.timeout = timeout;

    if (hook.async) {
      WaitGroup& group = background ? *background : defaultBackground();
      // Everything is captured by value because the task can outlive this call. WithoutCancel
      // detaches it from the caller's cancellation, so the time-out in input is what bounds it.
      group.Go([bg = WithoutCancel(ctx), spawner, hook, input] { (void)runResolvedHook(bg, spawner, hook, input); });
      Outcome o;
      o.hook = hook;
      o.decision = kDecisionPass;
      result.outcomes.push_back(std::move(o));
      continue;
    }

    const MonoTime start = std::chrono::steady_clock::now();
    SpawnResult sr = runResolvedHook(ctx, spawner, hook, input);
    const bool claude = hook.payload_format == kPayloadClaude;
    // Exit code 2 or a time-out on PermissionRequest blocks for Claude-format hooks only; a native
    // hook just warns.
    const bool blocking = IsBlocking(hook.event) || (hook.event == kPermissionRequest && claude);
    Decision decision;
    // The error test comes first because exit_code means nothing without a finished run. Otherwise
    // exit 2 blocks on a blocking event and warns elsewhere; any other non-zero code, including -1
    // after a signal, warns.
    if (sr.spawn_err) {
      decision = kDecisionError;
    } else if (sr.timed_out) {
      decision = blocking ? kDecisionBlock : kDecisionWarn;
    } else if (sr.exit_code == 0) {
      decision = kDecisionPass;
    } else if (sr.exit_code == 2 && blocking) {
      decision = kDecisionBlock;
    } else {
      decision = kDecisionWarn;
    }
    std::string stdout_text = sr.stdout_text;
    // JSON verdicts count only after exit 0, so a failing hook's output cannot allow or deny.
    if (decision == kDecisionPass && claude) {
      auto [deny, reason] = claudeJSONDeny(hook.event, sr.stdout_text);
      // Deny is tested first and wins if the output both allows and denies.
      if (deny) {
        decision = kDecisionBlock;
        if (!reason.empty()) stdout_text = reason;
      } else if (hook.event == kPermissionRequest && ParseOutput(hook.event, sr.stdout_text).allow) {
        // A later hook can still block, so blocked and allowed may both be set and blocked has to
        // be checked too.
        result.allowed = true;
      }
    }
    Outcome o;
    o.hook = hook;
    o.decision = decision;
    o.exit_code = sr.exit_code;
    o.stdout_text = std::move(stdout_text);
    o.stderr_text = stderrFor(sr, timeout);
    o.timed_out = sr.timed_out;
    o.truncated = sr.truncated;
    o.duration = std::chrono::steady_clock::now() - start;
    result.outcomes.push_back(std::move(o));
    if (decision == kDecisionBlock) {
      result.blocked = true;
      // The hooks after the blocking one are not started and leave no outcome.
      break;
    }
  }
  return result;
}

}  // namespace tw::hook
