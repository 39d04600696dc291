/*
 * Turns lifecycle events into hook runs and condenses what comes back. An entry point fills a
 * Payload from payload(), passes it through run() or runOnly() to Run, and gives the RunResult to
 * handle(), which notifies and extracts a block. Some then read the same result again for extra
 * context, replacement text or a permission. Failed tool calls and failed turns take a second
 * pass, so that native hooks for the ordinary event hear of them too. Configuration sits in a
 * Shared reached through a pointer, while the session identifier belongs to each Runner or is
 * derived from its parent.
 */
#include "hook/runner.h"

#include <mutex>

#include "base/strings.h"
#include "base/sync.h"

namespace tw::hook {

// The configuration a runner reads but never changes once built. Copies that need the same
// configuration hold the same pointer; a copy that needs a different spawner must build a new
// Shared, because editing this one would alter every runner holding it.
struct Runner::Shared {
  std::shared_ptr<const std::vector<ResolvedHook>> hooks;
  std::string cwd;
  Spawner spawner;
  NotifyFunc notify;
  // Background hooks; its destructor, with the last copy, joins them.
  WaitGroup background;
};

// Stderr is preferred as the detail and stdout is used only when stderr is blank, so a hook that
// writes to both shows its error text.
std::string FormatOutcome(const Outcome& o) {
  std::string detail(TrimSpace(o.stderr_text));
  if (detail.empty()) detail = std::string(TrimSpace(o.stdout_text));
  std::string command = o.hook.command;
  if (command.empty() && !o.hook.context_file.empty()) command = "context:" + o.hook.context_file;
  // The limit counts runes, not bytes, so a multi-byte character is never split. A command of 70
  // letters becomes its first 60 plus the ellipsis, and one of exactly 60 stays whole.
  if (RuneCount(command) > 60) {
    std::string cut;
    std::string_view rest = command;
    for (int i = 0; i < 60 && !rest.empty(); ++i) {
      DecodedRune r = DecodeRune(rest);
      // A decoded size of zero is taken as one byte, so the loop moves forward on every round.
      size_t n = r.size == 0 ? 1 : r.size;
      cut.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    command = cut + "…";
  }
  std::string line = "hook [" + o.hook.scope + "/" + o.hook.event + "] " + command + " — " + o.decision;
  if (o.truncated) line += " (output truncated)";
  if (!detail.empty()) line += ": " + detail;
  return line;
}

std::shared_ptr<Runner> Runner::New(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner,
                                    NotifyFunc notify) {
  auto shared = std::make_shared<Shared>();
  shared->hooks = std::make_shared<const std::vector<ResolvedHook>>(std::move(hooks));
  shared->cwd = std::move(cwd);
  shared->spawner = std::move(spawner);
  shared->notify = std::move(notify);
  return std::shared_ptr<Runner>(new Runner(std::move(shared)));
}

// hooks_ reads shared_->hooks, not the parameter, which has already been moved from; this relies
// on shared_ being declared before hooks_. The two flags can be computed once because the hook
// list is const from here on.
Runner::Runner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), hooks_(shared_->hooks) {
  has_post_llm_call_ = Has(kPostLLMCall);
  tool_mutation_hooks_ = Has(kPreToolUse) || Has(kPostToolUse) || Has(kPostToolUseFailure);
}

Runner::~Runner() = default;

void Runner::SetSessionID(std::string id) {
  std::unique_lock lock(mu_);
  session_id_ = std::move(id);
}

// Resolved on every call by walking up the parents, so a role copy sees a later SetSessionID on
// its parent. With "s1" at the root, role "planner" gives "s1:planner", and a role made from that
// copy appends one more part. Only the root's own identifier is read, under its lock.
std::string Runner::currentSessionID() const {
  if (parent_) {
    std::string p = parent_->currentSessionID();
    return p.empty() ? role_ : p + ":" + role_;
  }
  std::shared_lock lock(mu_);
  return session_id_;
}

// The new runner has no parent, so its identifier is independent even when this runner is a role
// copy.
std::shared_ptr<Runner> Runner::ForSession(std::string id) const {
  auto copy = std::shared_ptr<Runner>(new Runner(shared_));
  copy->SetSessionID(std::move(id));
  return copy;
}

std::shared_ptr<Runner> Runner::ForRole(std::string role) const {
  auto copy = std::shared_ptr<Runner>(new Runner(shared_));
  // Needs this runner to be owned by a shared_ptr, which the private constructor and the factories
  // ensure. The copy keeps its parent alive.
  copy->parent_ = shared_from_this();
  copy->role_ = std::move(role);
  return copy;
}

std::shared_ptr<Runner> Runner::WithoutCwdCommandSearch() const {
  auto shared = std::make_shared<Shared>();
  shared->hooks = shared_->hooks;
  shared->cwd = shared_->cwd;
  shared->notify = shared_->notify;
  // The default must be chosen here: the wrapper below is never empty, so a missing spawner could
  // no longer be noticed later on.
  Spawner inner = shared_->spawner ? shared_->spawner : Spawner(DefaultSpawner);
  shared->spawner = [inner](const Context& ctx, const SpawnInput& input) {
    // The input is const, so the variable is set on a copy, replacing any value already there.
    SpawnInput copy = input;
    copy.env["NoDefaultCurrentDirectoryInExePath"] = "1";
    return inner(ctx, copy);
  };
  auto copy = std::shared_ptr<Runner>(new Runner(std::move(shared)));
  // Takes the identifier as it is now. Unlike a role copy, this one doesn't follow later changes.
  copy->SetSessionID(currentSessionID());
  return copy;
}

void Runner::Close() {
  shared_->background.Wait();
}

bool Runner::Has(std::string_view event) const {
  for (const ResolvedHook& h : *hooks_) {
    if (h.event == event) return true;
  }
  return false;
}

Payload Runner::payload(std::string_view event) const {
  Payload p;
  p.event = std::string(event);
  p.cwd = shared_->cwd;
  p.session_id = currentSessionID();
  return p;
}

RunResult Runner::run(const Context& ctx, const Payload& p) const {
  return Run(ctx, *hooks_, shared_->spawner, p, &shared_->background);
}

// Runs a list chosen by the caller in place of the full one, with the same spawner and background
// group, so Close also waits for background hooks started this way.
RunResult Runner::runOnly(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Payload& p) const {
  return Run(ctx, hooks, shared_->spawner, p, &shared_->background);
}

// Reports in outcome order. When several hooks block, the last one's line becomes the reason. The
// blocked flag comes from the result itself, not from the decisions seen in the loop.
Runner::Blocked Runner::handle(const RunResult& result) const {
  Blocked b;
  for (const Outcome& o : result.outcomes) {
    if (o.decision == kDecisionPass) continue;
    std::string line = FormatOutcome(o);
    // Notifies before the move below, which would leave the line without its text.
    if (shared_->notify) shared_->notify(line);
    if (o.decision == kDecisionBlock) b.reason = std::move(line);
  }
  b.blocked = result.blocked;
  return b;
}

// Looks only at passing hooks, since handle() has already reported the others. A parse warning is
// wrapped in an Outcome with the text as stdout and stderr left empty, so FormatOutcome shows it
// as the detail of a "warn" line.
std::vector<std::string> Runner::additionalContexts(const RunResult& result) const {
  std::vector<std::string> out;
  for (const Outcome& o : result.outcomes) {
    if (o.decision != kDecisionPass) continue;
    ParsedOutput parsed = ParseOutput(result.event, o.stdout_text);
    if (shared_->notify) {
      for (const std::string& warning : parsed.warnings) {
        Outcome w;
        w.hook = o.hook;
        w.decision = kDecisionWarn;
        w.stdout_text = warning;
        shared_->notify(FormatOutcome(w));
      }
    }
    if (!parsed.additional_context.empty()) out.push_back(std::move(parsed.additional_context));
  }
  return out;
}

std::vector<ResolvedHook> Runner::nativeHooks(std::string_view event) const {
  std::vector<ResolvedHook> out;
  for (const ResolvedHook& h : *hooks_) {
    // Any format other than the Claude one counts as native, including an empty one.
    if (h.event == event && h.payload_format != kPayloadClaude) out.push_back(h);
  }
  return out;
}

namespace {

bool isInterrupt(const Error& err) {
  return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded);
}

}  // namespace

Runner::Blocked Runner::PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) const {
  if (hooks_->empty()) return {};
  Payload p = payload(kPreToolUse);
  p.tool_name = std::string(tool);
  p.tool_args = std::string(args);
  return handle(run(ctx, p));
}

void Runner::PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view result) const {
  if (hooks_->empty()) return;
  Payload p = payload(kPostToolUse);
  p.tool_name = std::string(tool);
  p.tool_args = std::string(args);
  p.tool_result = std::string(result);
  handle(run(ctx, p));
}

// Runs the failure event first, then the PostToolUse hooks that are native, reusing the payload
// with only its event changed, so error and interrupt flag carry over. With an empty err both keep
// their defaults, yet both passes still run.
void Runner::PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args,
                                std::string_view result, const Error& err) const {
  if (hooks_->empty()) return;
  Payload p = payload(kPostToolUseFailure);
  p.tool_name = std::string(tool);
  p.tool_args = std::string(args);
  p.tool_result = std::string(result);
  if (err) {
    p.error = err.Message();
    p.is_interrupt = isInterrupt(err);
  }
  handle(run(ctx, p));
  std::vector<ResolvedHook> native = nativeHooks(kPostToolUse);
  if (native.empty()) return;
  p.event = std::string(kPostToolUse);
  handle(runOnly(ctx, native, p));
}

Runner::Permission Runner::PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                                             std::string_view args) const {
  if (hooks_->empty()) return {};
  Payload p = payload(kPermissionRequest);
  p.tool_name = std::string(tool);
  p.tool_args = std::string(args);
  p.subject = std::string(subject);
  RunResult r = run(ctx, p);
  Blocked b = handle(r);
  // Block is tested before allow, so one blocking hook outweighs any number that allow. With
  // neither, the decision stays kNone.
  if (b.blocked) return {PermissionDecision::kDeny, b.reason};
  if (r.allowed) return {PermissionDecision::kAllow, ""};
  return {};
}

Runner::Blocked Runner::PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) const {
  if (hooks_->empty()) return {};
  Payload p = payload(kUserPromptSubmit);
  p.prompt = std::string(prompt);
  p.turn = turn;
  return handle(run(ctx, p));
}

void Runner::Stop(const Context& ctx, std::string_view last_assistant, int64_t turn) const {
  StopResult(ctx, last_assistant, turn, Error());
}

// An error selects StopFailure instead of Stop; without one, a single Stop pass is all that
// happens. After a failure the native Stop hooks run as well, with the error still in the payload,
// while Claude-format Stop hooks are left out.
void Runner::StopResult(const Context& ctx, std::string_view last_assistant, int64_t turn, const Error& err) const {
  if (hooks_->empty()) return;
  Payload p = payload(err ? kStopFailure : kStop);
  p.last_assistant = std::string(last_assistant);
  p.turn = turn;
  if (err) {
    p.error = err.Message();
    p.is_interrupt = isInterrupt(err);
  }
  handle(run(ctx, p));
  if (!err) return;
  std::vector<ResolvedHook> native = nativeHooks(kStop);
  if (native.empty()) return;
  p.event = std::string(kStop);
  handle(runOnly(ctx, native, p));
}

std::vector<std::string> Runner::SessionStart(const Context& ctx, const std::vector<std::string>& sources) const {
  if (hooks_->empty()) return {};
  Payload p = payload(kSessionStart);
  p.source = "startup";
  // Only the first source counts, and a blank one keeps the default: "  resume " becomes "resume",
  // " " stays "startup".
  if (!sources.empty() && !TrimSpace(sources.front()).empty()) p.source = std::string(TrimSpace(sources.front()));
  RunResult r = run(ctx, p);
  handle(r);
  return additionalContexts(r);
}

void Runner::SessionEnd(const Context& ctx, const std::vector<std::string>& reasons) const {
  if (hooks_->empty()) return;
  Payload p = payload(kSessionEnd);
  p.reason = "other";
  if (!reasons.empty() && !TrimSpace(reasons.front()).empty()) p.reason = std::string(TrimSpace(reasons.front()));
  handle(run(ctx, p));
}

void Runner::SubagentStop(const Context& ctx, std::string_view result) const {
  if (hooks_->empty()) return;
  Payload p = payload(kSubagentStop);
  p.last_assistant = std::string(result);
  handle(run(ctx, p));
}

void Runner::Notification(const Context& ctx, std::string_view message, const std::vector<std::string>& types) const {
  if (hooks_->empty()) return;
  Payload p = payload(kNotification);
  p.message = std::string(message);
  // With no types given, the field keeps its default.
  if (!types.empty()) p.notification_type = std::string(TrimSpace(types.front()));
  handle(run(ctx, p));
}

std::string Runner::PostLLMCall(const Context& ctx, std::string_view reasoning, int64_t turn) const {
  // Tests the flag instead of an empty list, so reasoning passes through without a payload being
  // built when other events have hooks but this one has none.
  if (!has_post_llm_call_) return std::string(reasoning);
  Payload p = payload(kPostLLMCall);
  p.reasoning = std::string(reasoning);
  p.turn = turn;
  RunResult r = run(ctx, p);
  handle(r);
  for (const Outcome& o : r.outcomes) {
    std::string_view out = TrimSpace(o.stdout_text);
    // Outcomes are tried in order, and output from a hook that did not pass is skipped. If no hook
    // qualifies, the original reasoning is returned.
    if (o.decision == kDecisionPass && !out.empty()) return std::string(out);
  }
  return std::string(reasoning);
}

std::string Runner::PreCompact(const Context& ctx, std::string_view trigger) const {
  if (hooks_->empty()) return "";
  Payload p = payload(kPreCompact);
  p.trigger = std::string(trigger);
  RunResult r = run(ctx, p);
  handle(r);
  std::vector<std::string> parts;
  // The decision isn't checked here: a hook that prints "y" and exits 1 is reported by handle()
  // and still contributes its text.
  for (const Outcome& o : r.outcomes) {
    std::string_view out = TrimSpace(o.stdout_text);
    if (!out.empty()) parts.emplace_back(out);
  }
  return Join(parts, "\n");
}

}  // namespace tw::hook
