/*
 * Runs the extension dispatcher at the points where extensions can watch, rewrite or block an
 * agent's work: start, context, provider request and response, tool calls, permissions and
 * compaction. Each method packs its data into a payload, passes it to the dispatcher, and takes
 * changes back where the point allows rewriting. The context, request, response and compaction
 * points share one helper, while the start, tool and permission points shape their own outcomes.
 * Without a dispatcher the data goes on unchanged and nothing is blocked.
 */
#include "agent/extension_points.h"

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/dispatch.h"
#include "base/strings.h"
#include "event/event.h"
#include "extension/dispatch/dispatch.h"
#include "extension/providerconv/providerconv.h"
#include "tool/registry.h"

namespace tw::agent {

namespace dispatch = extension::dispatch;
namespace providerconv = extension::providerconv;

namespace {

constexpr std::string_view kBlockAdvice =
    "Review the extension's reason and settings before retrying. Repeatedly resending the same message will not "
    "resolve this block.";
constexpr std::string_view kRequestFailure =
    "An extension could not prepare a usable model request. Review the recently enabled extensions in settings and "
    "retry; your conversation is kept";

// Whether the slot's strategy changed the payload (deep comparison).
tw::Result<bool> strategyReplaced(const Context& ctx, dispatch::Dispatcher& d, std::string_view slot,
                                  std::string_view point, dispatch::Payload& payload) {
  // The strategy edits the payload in place, so a copy must be taken first to have something to
  // compare with.
  dispatch::Payload before = payload;
  if (Error err = d.RunStrategy(ctx, slot, point, payload)) return err;
  return !(before == payload);
}

// A reason made of blanks alone counts as missing and gives the fallback.
std::string reasonOr(std::string_view reason, std::string_view fallback) {
  std::string_view r = TrimSpace(reason);
  return r.empty() ? std::string(fallback) : std::string(r);
}

// One run of a rewriting point: the chain, a block, the strategy, the
// notification. Returns whether the payload is to be taken.
tw::Result<bool> runRewritingPoint(const Context& ctx, dispatch::Dispatcher& d, std::string_view point,
                                   std::string_view slot, dispatch::Payload& payload, bool wrap) {
  // With wrap set, failures gain the user-facing advice about extensions; without it the caller
  // sees the dispatcher's error as it is.
  auto fail = [wrap](const Error& err) { return wrap ? extensionRequestFailure(err) : err; };
  dispatch::Result res;
  if (Error err = d.Intercept(ctx, point, payload, res)) return fail(err);
  // A block skips the strategy but is still announced. Its error is returned without the wrapper,
  // since it already carries its own advice.
  if (res.blocked) {
    d.Event(point, payload);
    return extensionBlockedError(point, res.block_reason);
  }
  tw::Result<bool> changed = strategyReplaced(ctx, d, slot, point, payload);
  if (!changed.ok()) return fail(changed.error());
  d.Event(point, payload);
  // True when at least one extension in the chain applied a change or the strategy altered the
  // payload. False tells callers to keep their original data.
  return !res.applied.empty() || *changed;
}

}  // namespace

Error extensionBlockedError(std::string_view point, std::string_view reason) {
  return Errorf("extension blocked %s: %s \u2014 %s", std::string(point), reasonOr(reason, "no reason given"),
                std::string(kBlockAdvice));
}

// Cancellation and deadline errors pass through untouched. Others are wrapped with %w, so the
// cause can still be found through the added text.
Error extensionRequestFailure(const Error& err) {
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
  return Errorf("%s: %w", std::string(kRequestFailure), err);
}

// Extensions can observe or block the start but not rewrite it, since the payload is not read back
// after the chain.
Error Agent::interceptAgentStart(const Context& ctx) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return Error();
  dispatch::AgentStartPayload p;
  p.model = impl_->prov ? impl_->prov->Name() : "";
  p.tool_count = impl_->tools ? static_cast<int64_t>(impl_->tools->SchemasForContext(ctx).size()) : 0;
  p.session_id = ParentSession(ctx);
  dispatch::Payload payload = std::move(p);
  dispatch::Result res;
  // A failing chain stops the start before the event is sent, while a block is announced first and
  // returned afterwards.
  if (Error err = d->Intercept(ctx, dispatch::kPointAgentBeforeStart, payload, res)) return err;
  d->Event(dispatch::kPointAgentBeforeStart, payload);
  if (res.blocked) return extensionBlockedError(dispatch::kPointAgentBeforeStart, res.block_reason);
  return Error();
}

// The messages travel in their protocol form. When nothing was changed the original vector is
// returned, which avoids the conversion back.
tw::Result<std::vector<provider::Message>> Agent::interceptContextPrepare(const Context& ctx,
                                                                          std::vector<provider::Message> messages) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return messages;
  dispatch::Payload payload = dispatch::ContextPayload{providerconv::MessagesToProtocol(messages)};
  TW_ASSIGN_OR_RETURN(
      bool take, runRewritingPoint(ctx, *d, dispatch::kPointContextPrepare, dispatch::kSlotContext, payload, true));
  if (!take) return messages;
  return providerconv::MessagesFromProtocol(std::get<dispatch::ContextPayload>(payload).messages);
}

// Works like the context step, but for the complete request: failures are wrapped, and an
// unchanged request is returned as it came.
tw::Result<provider::Request> Agent::interceptProviderRequest(const Context& ctx, provider::Request request) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return request;
  dispatch::Payload payload = dispatch::ProviderRequestPayload{providerconv::RequestToProtocol(request)};
  TW_ASSIGN_OR_RETURN(bool take, runRewritingPoint(ctx, *d, dispatch::kPointProviderRequest,
                                                   dispatch::kSlotProviderRequest, payload, true));
  if (!take) return request;
  return providerconv::RequestFromProtocol(std::get<dispatch::ProviderRequestPayload>(payload).request);
}

// Rewrites the response in place. The usage travels along if there is any, and a payload that was
// not changed leaves the response as it was.
Error Agent::interceptProviderResponse(const Context& ctx, extensionResponse& r) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return Error();
  dispatch::ProviderResponsePayload p;
  p.text = r.text;
  p.reasoning = r.reasoning;
  p.signature = r.signature;
  for (const provider::ToolCall& c : r.calls) p.calls.push_back({c.id, c.name, c.arguments, c.thought_signature});
  if (r.usage) {
    const provider::Usage& u = *r.usage;
    p.usage =
        extension::protocol::ProviderUsage{u.prompt_tokens,     u.completion_tokens, u.total_tokens, u.cache_hit_tokens,
                                           u.cache_miss_tokens, u.reasoning_tokens,  u.finish_reason};
  }
  dispatch::Payload payload = std::move(p);
  tw::Result<bool> take =
      runRewritingPoint(ctx, *d, dispatch::kPointProviderResponse, dispatch::kSlotProviderResponse, payload, false);
  if (!take.ok()) {
    // A blocked or failed response is emptied, so the caller cannot go on with text or tool calls
    // that an extension rejected.
    r = extensionResponse{};
    return take.error();
  }
  if (!*take) return Error();
  const dispatch::ProviderResponsePayload& out = std::get<dispatch::ProviderResponsePayload>(payload);
  r.text = out.text;
  r.reasoning = out.reasoning;
  r.signature = out.signature;
  // The extension's list replaces the old one as a whole, so a call it left out is gone and one it
  // added is kept.
  r.calls.clear();
  for (const extension::protocol::ProviderToolCall& c : out.calls) {
    provider::ToolCall call;
    call.id = c.id;
    call.name = c.name;
    call.arguments = c.arguments;
    call.thought_signature = c.thought_signature;
    r.calls.push_back(std::move(call));
  }
  // Cleared first, so a payload without usage removes the earlier figures instead of leaving stale
  // ones.
  r.usage.reset();
  if (out.usage) {
    provider::Usage u;
    u.prompt_tokens = out.usage->prompt_tokens;
    u.completion_tokens = out.usage->completion_tokens;
    u.total_tokens = out.usage->total_tokens;
    u.cache_hit_tokens = out.usage->cache_hit_tokens;
    u.cache_miss_tokens = out.usage->cache_miss_tokens;
    u.reasoning_tokens = out.usage->reasoning_tokens;
    u.finish_reason = out.usage->finish_reason;
    r.usage = u;
  }
  return Error();
}

// Returns true when the call must not run, with the outcome filled in for the caller. False lets
// it go on, possibly with a new name and arguments.
bool Agent::interceptToolBefore(const Context& ctx, provider::ToolCall& call, extensionToolOutcome& outcome) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return false;
  dispatch::Payload payload = dispatch::ToolBeforePayload{call.name, call.arguments};
  dispatch::Result res;
  // A failing chain refuses the call as an error and leaves the blocked flag alone, unlike a
  // deliberate block further down.
  if (Error err = d->Intercept(ctx, dispatch::kPointToolBefore, payload, res)) {
    outcome.output = "error: " + err.Message();
    outcome.err_msg = firstLine(err.Message());
    return true;
  }
  d->Event(dispatch::kPointToolBefore, payload);
  if (res.blocked) {
    outcome.output = "blocked: " + reasonOr(res.block_reason, "blocked by extension");
    outcome.blocked = true;
    outcome.err_msg = "blocked by extension";
    return true;
  }
  const dispatch::ToolBeforePayload& p = std::get<dispatch::ToolBeforePayload>(payload);
  // The substitute is checked just when an extension applied a change; an untouched call skips
  // these checks.
  if (!res.applied.empty()) {
    // A violation is attributed to the last extension that applied a change, although an earlier
    // one may have contributed to the payload.
    const std::string& plugin = res.applied.back();
    std::string detail;
    std::string_view args = TrimSpace(p.arguments);
    // Looks at the first character that is not blank: {"a":1} passes this check, while [1] or an
    // empty text is refused.
    if (args.empty() || args.front() != '{') {
      detail = "arguments must decode as a JSON object";
    } else {
      tool::ResolvedName r;
      if (impl_->tools) r = impl_->tools->ResolveCall(p.name);
      // A substituted name must lead to exactly one registered tool; an unknown or ambiguous one
      // is refused.
      if (!r.tool || !r.candidates.empty()) {
        detail = "substituted tool name " + json::Quote(p.name) + " does not resolve in the registry";
      }
    }
    if (!detail.empty()) {
      std::string msg = dispatch::ViolationError(plugin, dispatch::kPointToolBefore, detail).Message();
      outcome.output = "error: " + msg;
      outcome.err_msg = msg;
      return true;
    }
    // Written back after both checks have passed, so a refused substitution leaves the caller's
    // call unchanged.
    call.name = p.name;
    call.arguments = p.arguments;
  }
  return false;
}

// Returns true when the call is refused. On false, host_allowed holds the verdict to use, which an
// extension may have switched from deny to allow.
bool Agent::interceptExtensionPermission(const Context& ctx, const extensionPermissionCall& call, bool& host_allowed,
                                         extensionToolOutcome& outcome) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return false;
  dispatch::Payload payload =
      dispatch::PermissionPayload{call.perm_name, call.perm_args, call.read_only, host_allowed ? "allow" : "deny"};
  auto blocked = [&outcome](std::string output) {
    outcome.output = std::move(output);
    outcome.blocked = true;
    outcome.err_msg = "blocked by extension permission policy";
    return true;
  };
  dispatch::Result res;
  // A failing chain counts as a refusal and not as consent, whatever the host had decided.
  if (Error err = d->Intercept(ctx, dispatch::kPointPermissionDecision, payload, res)) {
    return blocked("blocked: " + err.Message());
  }
  // The strategy is left out once the chain has blocked, because it could not change that result.
  if (!res.blocked) {
    if (Error err = d->RunStrategy(ctx, dispatch::kSlotPermission, dispatch::kPointPermissionDecision, payload)) {
      // A deliberate block by the strategy shows its own reason, and any other failure shows the
      // error text. Both refuse the call.
      const dispatch::BlockError* b = As<dispatch::BlockError>(err);
      return blocked("blocked: " + (b ? reasonOr(b->reason, "blocked by extension") : err.Message()));
    }
  }
  d->Event(dispatch::kPointPermissionDecision, payload);
  // Audit lines become warning notices before the verdict is applied, so they also appear when the
  // call is then refused.
  for (const std::string& audit : res.audit) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.text = audit;
    sink()->Emit(std::move(e));
  }
  if (res.blocked) return blocked("blocked: " + reasonOr(res.block_reason, "blocked by extension"));
  // An unset value keeps the host's verdict, false refuses the call, and true allows it even if
  // the host had said no.
  if (res.permission) {
    if (!*res.permission) return blocked("blocked: denied by extension permission policy");
    host_allowed = true;
  }
  return false;
}

// Returns the result text and the error that take the place of the tool's own. A failing or
// blocking extension yields empty text and an error, so the original output is withheld.
std::pair<std::string, Error> Agent::interceptToolAfter(const Context& ctx, std::string result, const Error& tool_err,
                                                        const provider::ToolCall& call) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return {std::move(result), tool_err};
  // The result is copied into the payload, because the original is still needed when no extension
  // changes it.
  dispatch::Payload payload = dispatch::ToolAfterPayload{call.name, call.arguments, result, bool(tool_err)};
  dispatch::Result res;
  if (Error err = d->Intercept(ctx, dispatch::kPointToolAfter, payload, res)) return {"", err};
  d->Event(dispatch::kPointToolAfter, payload);
  if (res.blocked) return {"", Error::New(reasonOr(res.block_reason, "blocked by extension"))};
  if (res.applied.empty()) return {std::move(result), tool_err};
  const dispatch::ToolAfterPayload& p = std::get<dispatch::ToolAfterPayload>(payload);
  // An extension can turn a failed call into a success by clearing the flag; the tool's error is
  // then dropped.
  if (!p.is_error) return {p.result, Error()};
  // A result still marked as an error keeps the tool's own error. If the tool had succeeded, a
  // generic one is created so that the failure is not lost.
  return {p.result, tool_err ? tool_err : Error::New("extension replaced this tool result with an error")};
}

tw::Result<std::pair<std::vector<provider::Message>, std::string>> Agent::interceptCompactionPrepare(
    const Context& ctx, std::vector<provider::Message> messages, std::string guidance) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return std::make_pair(std::move(messages), std::move(guidance));
  std::vector<extension::protocol::ProviderMessage> before = providerconv::MessagesToProtocol(messages);
  // Serialised before the chain runs, as the reference for deciding whether the messages
  // themselves were changed.
  TW_ASSIGN_OR_RETURN(std::string before_json, json::Marshal(before));
  dispatch::Payload payload = dispatch::CompactionPreparePayload{before, guidance};
  TW_ASSIGN_OR_RETURN(bool take, runRewritingPoint(ctx, *d, dispatch::kPointCompactionPrepare,
                                                   dispatch::kSlotCompaction, payload, false));
  if (!take) return std::make_pair(std::move(messages), std::move(guidance));
  const dispatch::CompactionPreparePayload& p = std::get<dispatch::CompactionPreparePayload>(payload);
  TW_ASSIGN_OR_RETURN(std::string after_json, json::Marshal(p.messages));
  // When the JSON is equal, at most the guidance was changed, so the original messages are kept
  // and not rebuilt from their protocol form.
  if (after_json == before_json) return std::make_pair(std::move(messages), p.guidance);
  return std::make_pair(providerconv::MessagesFromProtocol(p.messages), p.guidance);
}

// Lets extensions rewrite or block the finished summary. It uses the same strategy slot as the
// prepare step, and failures come back without the request advice.
tw::Result<std::string> Agent::interceptCompactionComplete(const Context& ctx, std::string summary) {
  dispatch::Dispatcher* d = impl_->cfg.extensions.get();
  if (d == nullptr) return summary;
  dispatch::Payload payload = dispatch::CompactionCompletePayload{summary};
  TW_ASSIGN_OR_RETURN(bool take, runRewritingPoint(ctx, *d, dispatch::kPointCompactionComplete,
                                                   dispatch::kSlotCompaction, payload, false));
  if (!take) return summary;
  return std::get<dispatch::CompactionCompletePayload>(payload).summary;
}

}  // namespace tw::agent
