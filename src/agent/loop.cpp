// The round loop, sampling, reading the model stream and the sampling events.

#include <cmath>
#include <tuple>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_manager.h"
#include "agent/dispatch.h"
#include "agent/submit_plan.h"
#include "agent/tool_call.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/projection.h"
#include "provider/replay.h"
#include "provider/request_context.h"
#include "provider/request_gate.h"
#include "provider/status_retry.h"
#include "provider/stream_interrupt.h"
#include "provider/temperature.h"
#include "provider/transcript_gate.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Reported as the maximum in each stream attempt event.
constexpr int kMaxSamplingAttempts = 4;

// Four bytes count as one token, rounded up: 1 to 4 bytes give 1 and 5 give 2. Zero or a negative
// size gives 0.
int64_t estimateTokensFromBytes(int64_t n) {
  return n > 0 ? (n + 3) / 4 : 0;
}

// A known id is replaced in place, so the calls keep the order in which they first appeared. A
// call without an id cannot be matched and is appended each time.
void upsertPartialToolCall(std::vector<provider::ToolCall>& list, const provider::ToolCall& call) {
  if (!call.id.empty()) {
    for (provider::ToolCall& c : list) {
      if (c.id == call.id) {
        c = call;
        return;
      }
    }
  }
  list.push_back(call);
}

}  // namespace

provider::Message streamedTurn::assistantMessage() const {
  return assistantMessage(tool_calls);
}

// Takes the calls separately so that runToolLoop can store the list with its file previews and
// completed ids instead of the list as streamed.
provider::Message streamedTurn::assistantMessage(const std::vector<provider::ToolCall>& calls) const {
  provider::Message m;
  m.role = "assistant";
  m.id = id;
  m.content = text;
  m.reasoning_content = reasoning;
  m.reasoning_signature = signature;
  m.reasoning_id = reasoning_id;
  m.reasoning_status = reasoning_status;
  m.reasoning_state = reasoning_state;
  m.thinking_blocks = thinking_blocks;
  m.tool_calls = calls;
  m.responses_items = responses_items;
  m.server_search = server_search;
  return m;
}

// Fills gaps in the provider's usage from byte counts and raises a number but does not lower one.
// With no report, 10 answer bytes and 5 reasoning bytes give 2 reasoning tokens and 2 + 3 = 5
// completion tokens, and the result is marked unknown and estimated. With no report and no bytes
// there is no usage at all.
std::optional<provider::Usage> bestEffortStreamUsage(const provider::Usage* last, int64_t answer_bytes,
                                                     int64_t reasoning_bytes, std::string_view finish_reason) {
  if (!last && answer_bytes == 0 && reasoning_bytes == 0) return std::nullopt;
  provider::Usage u;
  if (last) {
    u = *last;
  } else {
    u.unknown = true;
  }
  if (!finish_reason.empty()) u.finish_reason = std::string(finish_reason);
  int64_t r = estimateTokensFromBytes(reasoning_bytes);
  // Completion tokens include the reasoning, so both estimates are added here.
  int64_t c = r + estimateTokensFromBytes(answer_bytes);
  if (u.reasoning_tokens < r) {
    u.reasoning_tokens = r;
    u.estimated = true;
  }
  if (u.completion_tokens < c) {
    u.completion_tokens = c;
    u.estimated = true;
  }
  // Runs last, because the completion count may just have been raised and the total must not fall
  // below prompt plus completion.
  if (u.total_tokens < u.prompt_tokens + u.completion_tokens) {
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    u.estimated = true;
  }
  return u;
}

// Returns a notice code and its text. Any other reason gives an empty pair, and runToolLoop then
// shows no notice.
std::pair<std::string, std::string> streamInterruptNotice(const Error& err) {
  std::string reason = provider::StreamInterruptReason(err);
  if (reason == "idle_timeout") {
    return {"stream_interrupted_idle_timeout",
            "model stream stalled: no data arrived before the idle timeout; check the provider gateway or network "
            "proxy"};
  }
  if (reason == "premature_eof") {
    return {"stream_interrupted_premature_eof",
            "model stream ended before completion; the provider gateway or network proxy dropped the connection"};
  }
  if (reason == "connection_reset") {
    return {"stream_interrupted_connection_reset",
            "model connection was reset; check the provider gateway or network proxy"};
  }
  return {};
}

// Answers at least this long are kept without spare room.
constexpr size_t kShrinkAnswerFrom = 1 << 20;

// Every part has to be missing; text and reasoning made of whitespace count as missing.
bool isEmptyStreamResult(std::string_view text, std::string_view reasoning, size_t calls, size_t items,
                         size_t searches) {
  return TrimSpace(text).empty() && TrimSpace(reasoning).empty() && calls == 0 && items == 0 && searches == 0;
}

provider::Request freezeProviderRequest(provider::Request r) {
  // Messages are immutable behind their shared list and the other parts are
  // values, so a copy shares nothing that anyone can change: the frozen
  // request shares the list instead of copying the whole conversation.
  return r;
}

// Fills empty ids in place and refuses duplicates, since a tool result names its call by id alone.
// Calls before a duplicate keep the ids they were given even when an error is returned.
Error assignRecoveryCallIDs(std::vector<provider::ToolCall>& calls) {
  std::vector<std::string> seen;
  for (provider::ToolCall& c : calls) {
    if (c.id.empty()) c.id = "call_" + randomBase32(26);
    if (std::find(seen.begin(), seen.end(), c.id) != seen.end()) {
      return Error::New("provider returned duplicate tool call IDs");
    }
    seen.push_back(c.id);
  }
  return Error();
}

// Looks back for a tool message that no visible assistant text follows. An assistant message with
// text, a tool result and a blank assistant message give true, because text before the tool result
// is not reached. Without any tool message the answer is false.
bool silentSinceLastToolRound(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Interrupted display records also have the tool role, so without this skip one of them would
    // pass for a real tool result.
    if (it->local_only) continue;
    if (it->role == "tool") return true;
    if (it->role == "assistant" && !TrimSpace(it->content).empty()) return false;
  }
  return false;
}

std::string emptyFinalNoticeDetail(std::string_view provider_name, const provider::Usage* usage, size_t reasoning_len) {
  std::string finish = usage && !usage->finish_reason.empty() ? usage->finish_reason : "unknown";
  return "empty final answer blocked: " + std::string(provider_name) +
         " returned no visible answer text (finish=" + finish + ", reasoning=" + std::to_string(reasoning_len) +
         " chars); retrying";
}

// ---------------------------------------------------------------------------
// Events of sampling.

void Agent::emitStreamAttempt(const std::string& id, std::string_view action, int64_t attempt, std::string reason,
                              const Error& err) {
  event::Event e;
  e.kind = event::Kind::kStreamAttempt;
  e.message_id = id;
  e.attempt_id = id;
  e.stream_attempt.id = id;
  e.stream_attempt.action = std::string(action);
  e.stream_attempt.attempt = attempt;
  e.stream_attempt.max = kMaxSamplingAttempts;
  // A reason given by the caller wins; the error is consulted just when there is none.
  e.stream_attempt.reason = reason.empty() && err ? provider::StreamInterruptReason(err) : std::move(reason);
  sink()->Emit(std::move(e));
}

// Runs after the record is in the history, so front ends are told of an answer that has been
// stored. The message goes out before the commit event of its attempt.
void Agent::publishCommittedSample(const streamedTurn& st) {
  // A reply made of tool calls alone sends no message event, yet its attempt is still committed
  // below.
  if (!st.answerText().empty() || !st.display_reasoning.empty()) {
    event::Event e;
    e.kind = event::Kind::kMessage;
    e.message_id = st.id;
    e.attempt_id = st.id;
    // The event shares the committed record's text: the front ends, the
    // wire form and the transcript hold the one buffer the history holds.
    e.text = st.committed ? SharedDisplayAssistantText(st.committed->content)
                          : SharedText(DisplayAssistantText(st.answerText()));
    e.reasoning = st.display_reasoning;
    sink()->Emit(std::move(e));
  }
  if (!st.attempt_id.empty()) emitStreamAttempt(st.attempt_id, event::kStreamAttemptCommit, st.attempt, "", Error());
}

void Agent::recordInterruptedDisplay(std::string_view text, std::string_view reasoning,
                                     const std::vector<provider::ToolCall>& calls, bool pending, const Error& err,
                                     int64_t work_ms, std::string_view id) {
  provider::Message rec = interruptedDisplayRecord(id, text, reasoning, calls, pending, err);
  rec.work_duration_ms = work_ms;
  // A background context: a cancelled turn still records what was shown.
  if (appendCommittedMessages(Background(), "interrupted-attempt", {std::move(rec)})) {
    // The save failed. The user gets a warning, and the return below skips the commit event, which
    // would otherwise report a record that the history does not have.
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::kLevelWarning;
    e.code = "transcript_save_failed";
    e.text = "Interrupted output could not be saved; displayed output is retained.";
    sink()->Emit(std::move(e));
    return;
  }
  // The message id serves as the attempt id here, as it does in publishCommittedSample. Without an
  // id there is no attempt to close.
  if (!id.empty()) emitStreamAttempt(std::string(id), event::kStreamAttemptCommit, 0, "interrupted", Error());
}

// ---------------------------------------------------------------------------
// Request preparation.

Result<samplingRequest> Agent::buildSamplingRequest(const Context& ctx, std::string_view reason) {
  if (Error err = ctx.Err()) return err;
  Impl& im = *impl_;
  // The steps below build on each other: the context is prepared and projected, the settings are
  // added, images are resolved, extensions may rewrite the result, and the final list is
  // validated.
  PrepareRequest prepare;
  prepare.reason = std::string(reason);
  Result<PreparedContext> prepared = ContextManager(this).Prepare(ctx, std::move(prepare));
  if (!prepared.ok()) return prepared.error();
  samplingRequest out;
  // The prepared list shares the conversation's messages: the request copies
  // only those that projection and normalisation change.
  out.req.messages = modelRequestMessages(prepared->messages);
  // Drops the prepared list's references now, so it does not hold on to messages while the rest of
  // the request is built.
  prepared->messages = provider::MessageList();
  out.req.tools = providerToolSchemas();
  out.req.temperature = provider::OptionalTemperature(im.cfg.temperature);
  out.req.max_tokens = im.cfg.max_output_tokens;
  out.req.response_format = responseFormatFromRequest(ctx);
  applyStrongProjection(out.req);
  // Stored image inputs become the images the model's route takes (or
  // their description for a model that takes none).
  if (Error err = resolveRequestImageInputs(ctx, out.req)) return err;
  // Extensions see the messages after the images are resolved. The context step comes first and
  // its result goes into the request, so the second step works on what the first one changed.
  if (im.cfg.extensions) {
    Result<std::vector<provider::Message>> visible = interceptContextPrepare(ctx, out.req.messages.ToVector());
    if (!visible.ok()) return visible.error();
    out.req.messages = provider::MessageList(std::move(*visible));
    Result<provider::Request> intercepted = interceptProviderRequest(ctx, std::move(out.req));
    if (!intercepted.ok()) return intercepted.error();
    out.req = std::move(*intercepted);
  }
  // Validation comes last because the steps above may have rewritten the messages. The cause is
  // wrapped, so callers can still test for it.
  if (Error err = provider::ValidateModelTranscript(out.req.messages)) {
    return Errorf(
        "An extension could not prepare a usable model request. Review the recently enabled extensions in "
        "settings and retry; your conversation is kept: %w",
        err);
  }
  return out;
}

// Builds a request and checks that it is admitted. If it is refused, one forced compaction and one
// rebuild follow; a second refusal is returned as the error.
Result<samplingRequest> Agent::prepareSamplingRequest(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  // Every compaction while this request is prepared belongs to one run and
  // shares its time budget.
  auto [work, finish] = beginCompactionRun(ctx);
  // The work sits in a lambda so that each early return inside it still reaches finish below,
  // which closes the compaction run with the outcome.
  Result<samplingRequest> out = [&, &work = work]() -> Result<samplingRequest> {
    Result<samplingRequest> built = buildSamplingRequest(work, kReasonPressure);
    if (!built.ok()) return built.error();
    if (Error refused = applyAdmissionToRequest(&built->req)) {
      // The request does not fit: make it fit, then build it again.
      uint64_t before = currentProjectionVersion();
      PrepareRequest overflow;
      overflow.reason = std::string(kReasonOverflow);
      overflow.force = true;
      Result<PreparedContext> prepared = ContextManager(this).Prepare(work, std::move(overflow));
      if (!prepared.ok()) return prepared.error();
      // An unchanged version means the rebuilt request would be as large as the refused one, so
      // the first refusal is returned instead of trying again.
      if (currentProjectionVersion() <= before) return refused;
      built = buildSamplingRequest(work, kReasonPressure);
      if (!built.ok()) return built.error();
      if (Error err = applyAdmissionToRequest(&built->req)) return err;
    }
    // The built request is frozen where it is: the tool schemas and the rest
    // are not held twice while it is.
    built->req = freezeProviderRequest(std::move(built->req));
    return built;
  }();
  // The error that finish returns decides the result, even when the request itself was built.
  Error err = finish(out.ok() ? Error() : out.error());
  if (!err) return out;
  if (Is(err, errContextExceedsProviderLimit)) {
    return Errorf(
        "Automatic context recovery could not fit this request. Shorten the latest message or choose a model with a "
        "larger context window. The original history is kept: %w",
        err);
  }
  return err;
}

// ---------------------------------------------------------------------------
// Sampling and reading the stream.

streamedTurn Agent::streamWithFrozen(const Context& ctx, int round, const event::SinkPtr& out,
                                     const samplingRequest* frozen, const std::string& attempt_id) {
  Impl& im = *impl_;
  streamedTurn st;
  // The counter wraps both the preparation and the stream, so the attempts made under it can be
  // added to the usage on the success and failure paths alike.
  Context counted = provider::WithRequestAttemptCounter(ctx);
  // The stream runs on a child context that can be cancelled by itself, while ctx remains usable
  // for the hook and the extensions after the stream has ended.
  auto [child, cancel] = WithCancel(counted);
  // Runs its function on each way out. The function must be set, because calling an empty
  // std::function throws, and a throw from a destructor ends the program. The guards are destroyed
  // in reverse order, so the tracking is released before the child is cancelled.
  struct cancelOnExit {
    std::function<void()> fn;
    ~cancelOnExit() { fn(); }
  } cancel_guard{cancel};
  // A drained runtime generation cancels the stream; released on every way out.
  cancelOnExit track_guard{trackPublishedHostStream(ctx, cancel)};

  // A frozen request is read in place: the caller keeps it, unchanged, for
  // longer than this attempt, so a copy (its tool schemas and all) would
  // only double it while the checkpoint before the model call is written.
  samplingRequest prepared_here;
  if (!frozen) {
    Result<samplingRequest> prepared = prepareSamplingRequest(child);
    if (!prepared.ok()) {
      st.err = prepared.error();
      return st;
    }
    prepared_here = std::move(*prepared);
  }
  // Refers to one of two requests without copying. The locally prepared one is declared at
  // function level because this reference is used until the stream is open.
  const provider::Request& req = frozen ? frozen->req : prepared_here.req;
  // Captured here but committed by runToolLoop after a successful sample, so a failed attempt does
  // not become the shape that later requests are compared with.
  st.request_shape = captureRequestShape(req, &st.cache_diagnostics);

  // Opening the provider stream.
  Result<provider::ChunkStream> opened = [&]() -> Result<provider::ChunkStream> {
    if (Error err = provider::ValidateModelTranscript(req.messages)) return err;
    // A failed checkpoint stops the call before anything is sent to the model.
    if (Error err = checkpointSession(child, "before_model")) return err;
    // Measured through the memo: only the messages new since the last
    // request are read.
    const provider::SharedWindowInputPolicy policy = sharedWindowInputPolicyOf(im.prov.get());
    im.budget.output.activeReqShape.store(std::make_shared<const requestCalibrationShape>(rememberedRequestShape(
        im.budget.shapes, policy.replays_ordinary_reasoning, policy.replays_responses_items, req.messages, req.tools)));
    // A refusal with a retryable status is waited out and sent again by
    // the provider layer; the chat shows each wait.
    provider::StatusRetryOptions retry;
    retry.clock = im.clock;
    // The callback borrows out and attempt_id by reference, so it must not be called after this
    // function has returned.
    retry.on_wait = [&out, &attempt_id](const provider::StatusRetryWait& w) {
      auto status = std::make_shared<event::RecoveryStatus>();
      status->attempt_id = attempt_id;
      status->waiting = true;
      status->phase = "HTTP " + std::to_string(w.status);
      status->next_attempt_at =
          std::chrono::duration_cast<std::chrono::milliseconds>(w.next_attempt_at.time_since_epoch()).count();
      status->wait_budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.wait).count();
      event::Event e;
      e.kind = event::Kind::kRetrying;
      e.retry_attempt = w.retry;
      e.retry_max = w.max;
      e.recovery = std::move(status);
      out->Emit(std::move(e));
    };
    return provider::StreamForModel(provider::WithStatusRetry(child, std::move(retry)), *im.prov, im.cfg.model_ref,
                                    req);
  }();
  // No chunk has arrived, so there is nothing to estimate from; the usage carries just the number
  // of request attempts.
  if (!opened.ok()) {
    st.err = opened.error();
    st.usage = provider::UsageWithRequestAttemptCount(counted, nullptr);
    return st;
  }
  provider::ChunkStream stream = std::move(*opened);

  std::string text;
  std::string reasoning;
  std::optional<provider::Usage> last_usage;
  std::optional<MonoTime> last_delta;
  std::string reasoning_state = "empty";
  // With a post-LLM-call hook the reasoning is shown only once, as the hook
  // rewrote it, when the stream ends.
  const std::shared_ptr<ToolHooks> hooks = toolHooks();
  const bool post_llm_call = hooks && hooks->HasPostLLMCall();

  // The reasoning to store and the reasoning to show.
  auto finish_reasoning = [&]() -> std::pair<std::string, std::string> {
    std::string shown = reasoning;
    if (post_llm_call && !reasoning.empty()) {
      std::string rewritten = hooks->PostLLMCall(ctx, reasoning, round);
      // An empty answer from the hook leaves the raw reasoning in place, and no reasoning event is
      // sent for it here.
      if (!rewritten.empty()) {
        shown = std::move(rewritten);
        event::Event e;
        e.kind = event::Kind::kReasoning;
        e.text = shown;
        out->Emit(std::move(e));
      }
    }
    // The decision reads the signature, ids and calls collected from the stream, so this lambda
    // has to run after the last chunk. When it says keep, the history stores the raw reasoning
    // while the front end shows the hook's version.
    const bool keep = preserveRawReasoning(reasoning, st.signature, st.reasoning_id, st.reasoning_status, st.tool_calls,
                                           st.server_search);
    return {keep ? reasoning : shown, shown};
  };

  // Shared end of the failure paths inside the read loop. It keeps what has arrived, so the caller
  // can still record the partial reply.
  auto finish_failed = [&](Error err, bool interrupted) {
    stream.Close();
    st.text = std::move(text);
    st.reasoning = finish_reasoning().first;
    st.reasoning_state = reasoning_state;
    st.interrupted = interrupted;
    st.err = std::move(err);
    // Usage set beforehand is left alone; the ChunkError case relies on this to avoid an estimate.
    // The text has been moved by now, so its length is read from st.text, while reasoning was
    // copied and can still be measured.
    if (!st.usage) {
      std::optional<provider::Usage> est =
          bestEffortStreamUsage(last_usage ? &*last_usage : nullptr, static_cast<int64_t>(st.text.size()),
                                static_cast<int64_t>(reasoning.size()), "interrupted");
      st.usage = provider::UsageWithRequestAttemptCount(counted, est ? &*est : nullptr);
    }
  };

  // Announces a call whose arguments are still arriving, so the front end can show it with a
  // growing size before the tool runs.
  auto dispatch_partial = [&](const provider::ToolCall& call, int64_t arg_chars) {
    event::Event e;
    e.kind = event::Kind::kToolDispatch;
    e.tool.id = call.id;
    e.tool.name = call.name;
    e.tool.read_only = toolReadOnly(call.name);
    e.tool.partial = true;
    e.tool.attempt_id = attempt_id;
    e.tool.arg_chars = arg_chars;
    out->Emit(std::move(e));
  };

  // The events of the chunks the stream has already queued go out as one
  // batch: a front end flushes its output once per batch, not per event.
  event::EmitBatch batch;
  for (;;) {
    // Checked before each chunk, so a cancelled turn stops even while chunks are still queued.
    if (Error err = child.Err()) {
      finish_failed(err, false);
      return st;
    }
    // With nothing queued, Receive may wait, and events held in the batch would stay unseen until
    // the next chunk.
    if (!stream.Buffered()) batch.Flush();
    Result<provider::Chunk> next = stream.Receive(child);
    if (!next.ok()) {
      // A closed queue means completion just while the child context is live. A close that follows
      // a cancellation is reported as that cancellation.
      if (Is(next.error(), kErrClosed) && !child.Done()) break;  // the queue closed: completion
      finish_failed(child.Err() ? child.Err() : next.error(), false);
      return st;
    }
    provider::Chunk& c = *next;
    switch (c.type) {
      case provider::ChunkText: {
        // The text chunks already queued behind this one go out with it as
        // one delta: the sinks would merge them anyway, after handing each
        // on as an event of its own.
        stream.AppendBufferedText(c.text);
        // Added to the answer before the event below takes the chunk's text by move.
        text += c.text;
        event::Event e;
        e.kind = event::Kind::kText;
        e.text = std::move(c.text);
        out->Emit(std::move(e));
        break;
      }
      case provider::ChunkReasoning: {
        // Once reasoning has been cut, states sent by the provider are ignored. A late "empty" is
        // ignored too when reasoning has already arrived.
        if (!c.reasoning_state.empty() && st.reasoning_replayable) {
          if (!(c.reasoning_state == "empty" && !reasoning.empty())) reasoning_state = c.reasoning_state;
        }
        reasoning += c.text;
        if (!c.signature.empty()) st.signature = c.signature;
        if (!c.reasoning_id.empty()) st.reasoning_id = c.reasoning_id;
        if (!c.reasoning_status.empty()) st.reasoning_status = c.reasoning_status;
        int64_t limit = im.cfg.reasoning_byte_limit;
        // The limit is in bytes, and zero or less turns it off.
        if (limit > 0 && static_cast<int64_t>(reasoning.size()) > limit) {
          // The cut moves forward past continuation bytes so that it does not split a character.
          // With a limit of 10 and a three-byte character that starts at byte 9, it moves from 10
          // to 12 and 12 bytes are kept. Text added by later chunks is cut at the same place
          // again.
          size_t cut = static_cast<size_t>(limit);
          while (cut < reasoning.size() && (static_cast<unsigned char>(reasoning[cut]) & 0xC0) == 0x80) ++cut;
          reasoning.resize(cut);
          st.reasoning_replayable = false;
        }
        if (c.thinking_block && st.reasoning_replayable) st.thinking_blocks.push_back(*c.thinking_block);
        // Cut reasoning cannot be replayed, so the blocks collected earlier go as well. The flag
        // is not set back, so later chunks end up here too.
        if (!st.reasoning_replayable) {
          reasoning_state = "truncated";
          st.thinking_blocks.clear();
        } else if (!reasoning.empty() && reasoning_state == "empty") {
          // Reasoning text that arrived without a state from the provider counts as complete.
          reasoning_state = "complete";
        }
        // The limit applies to the stored reasoning; the chunk's own text is still shown in full.
        if (!c.text.empty() && !post_llm_call) {
          event::Event e;
          e.kind = event::Kind::kReasoning;
          e.text = std::move(c.text);
          out->Emit(std::move(e));
        }
        break;
      }
      case provider::ChunkToolCallStart:
        st.tool_call_started = true;
        if (c.tool_call) {
          upsertPartialToolCall(st.partial_tool_calls, *c.tool_call);
          dispatch_partial(*c.tool_call, 0);
        }
        break;
      case provider::ChunkToolCallArgsDelta: {
        st.tool_call_started = true;
        // Updated for each delta, including those that the time check below does not show.
        st.max_arg_chars = std::max(st.max_arg_chars, c.arg_chars);
        MonoTime now = im.clock->Monotonic();
        // Shows progress at most once in 250 ms, with one timer for all calls. Deltas at 0, 100
        // and 260 ms show the first and the third. A skipped delta loses nothing lasting, because
        // the ChunkToolCall case stores the finished call.
        if (c.tool_call && (!last_delta || now - *last_delta >= std::chrono::milliseconds(250))) {
          upsertPartialToolCall(st.partial_tool_calls, *c.tool_call);
          dispatch_partial(*c.tool_call, c.arg_chars);
          last_delta = now;
        }
        break;
      }
      case provider::ChunkToolCall:
        st.tool_call_started = true;
        if (c.tool_call) {
          // The finished call replaces its partial entry, and its size is read, before it is moved
          // into tool_calls.
          upsertPartialToolCall(st.partial_tool_calls, *c.tool_call);
          st.max_arg_chars = std::max(st.max_arg_chars, static_cast<int64_t>(c.tool_call->arguments.size()));
          st.tool_calls.push_back(std::move(*c.tool_call));
        }
        break;
      case provider::ChunkUsage:
        if (c.usage) {
          // The latest report replaces the earlier one, while the session's cache totals below add
          // up over all reports.
          last_usage = *c.usage;
          im.turn.last_reasoning = c.usage->reasoning_tokens;
          {
            // The two totals change together, so SessionCache reads them as
            // one pair.
            std::lock_guard lock(im.sess_mu);
            im.last_usage = *c.usage;
            im.session_hit.fetch_add(c.usage->cache_hit_tokens);
            im.session_miss.fetch_add(c.usage->cache_miss_tokens);
          }
          im.budget.output.lastUsage.store(std::make_shared<const provider::Usage>(*c.usage));
          setPromptTokenCalibrationFromUsage(&*c.usage);
        }
        break;
      // Does not end the loop; the stream is complete when its queue closes.
      case provider::ChunkDone:
        im.turn.skipped_stream_events += c.skipped_events;
        break;
      case provider::ChunkError: {
        Error err = c.err;
        // This is the one place that sets the interrupted flag, which separates a broken stream
        // from a cancellation or a provider error.
        if (provider::IsStreamInterrupted(err)) {
          finish_failed(err, true);
          return st;
        }
        if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) {
          finish_failed(err, false);
        } else {
          // Set before finish_failed so that it does not estimate: a provider error records the
          // usage that was reported and the attempt count. A cancelled stream in the branch above
          // does get an estimate.
          st.usage = provider::UsageWithRequestAttemptCount(counted, last_usage ? &*last_usage : nullptr);
          finish_failed(err, false);
        }
        return st;
      }
      case provider::ChunkResponsesItem:
        if (!c.responses_item.empty()) st.responses_items.push_back(c.responses_item);
        break;
      case provider::ChunkServerSearch:
        if (c.server_search) st.server_search.push_back(*c.server_search);
        break;
    }
  }

  stream.Close();
  st.text = std::move(text);
  std::tie(st.reasoning, st.display_reasoning) = finish_reasoning();
  st.reasoning_state = reasoning_state;
  st.usage = provider::UsageWithRequestAttemptCount(counted, last_usage ? &*last_usage : nullptr);
  // The flag stays set just for a stream that ended early; a complete one clears it.
  st.tool_call_started = false;
  if (im.cfg.extensions) {
    // The extension works on copies, so if it fails, st still holds what the provider sent,
    // together with the error.
    extensionResponse r{st.text, st.reasoning, st.signature, st.tool_calls, st.usage};
    if (Error err = interceptProviderResponse(ctx, r)) {
      st.err = err;
      return st;
    }
    st.text = std::move(r.text);
    // Compared before st.reasoning is overwritten below. If the extension left the reasoning
    // alone, the version shown by the hook remains.
    if (r.reasoning != st.reasoning) st.display_reasoning = r.reasoning;
    // Reasoning the extension rewrote no longer fits the provider's replay
    // metadata: replaying it would send the provider a mismatched block.
    if (r.reasoning != st.reasoning || r.signature != st.signature) {
      st.reasoning_id.clear();
      st.reasoning_status.clear();
      st.thinking_blocks.clear();
      st.responses_items = provider::WithoutResponsesReasoning(st.responses_items);
    }
    st.reasoning = std::move(r.reasoning);
    st.signature = std::move(r.signature);
    st.tool_calls = std::move(r.calls);
    st.usage = std::move(r.usage);
  }
  return st;
}

// ---------------------------------------------------------------------------
// The round loop.

Error Agent::runToolLoop(const Context& parent) {
  Impl& im = *impl_;
  Context ctx = withAgentContext(parent);
  // Counts finished rounds from zero. Retries after a blank answer and rounds with truncated
  // arguments count as well, so they also use up the step limit.
  int round = 0;
  int truncated = 0;
  for (;;) {
    // A limit of zero means no limit. With a limit of 3, rounds 0, 1 and 2 run; handleToolRound
    // arms the grace round at the end of round 2, and that flag lets round 3 pass here.
    if (im.turn.run_max_steps > 0 && round >= im.turn.run_max_steps && !im.turn.grace_round) return gracePause();
    if (Error err = applySteer(ctx)) return err;
    streamedTurn st = streamWithSamplingRecovery(ctx, round + 1);
    // Used on the failure and the success path. Finish reasons without a text here produce no
    // notice.
    auto finish_notice = [&] {
      if (!st.usage) return;
      std::string_view fr = st.usage->finish_reason;
      std::string text;
      if (fr == "length") text = "response truncated: hit max output tokens";
      if (fr == "content_filter") text = "response blocked by content filter";
      if (fr == "repetition_truncation") text = "response truncated: model repetition detected";
      if (text.empty()) return;
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.level = event::kLevelWarning;
      e.text = std::move(text);
      sink()->Emit(std::move(e));
    };
    if (st.err) {
      // A failed sample also counts against the budget. emitTurnUsage runs first, as its result is
      // an argument of the call.
      observeRunBudget(st.usage ? &*st.usage : nullptr, emitTurnUsage(st));
      finish_notice();
      // Stored as pending, with the partial calls listed as not started, so that
      // transcriptInterruptedRecovery can hand it to the next turn.
      recordInterruptedDisplay(st.text, st.reasoning, st.partial_tool_calls, true, st.err, im.turn.work_duration_ms(),
                               st.id);
      auto [code, text] = streamInterruptNotice(st.err);
      if (!text.empty()) {
        event::Event e;
        e.kind = event::Kind::kNotice;
        e.level = event::kLevelWarning;
        e.code = code;
        e.text = text;
        sink()->Emit(std::move(e));
      }
      return st.err;
    }
    observeRunBudget(st.usage ? &*st.usage : nullptr, emitTurnUsage(st));
    finish_notice();
    commitRequestShape(st.request_shape);

    // A write that plan mode refuses shows no change it would have made.
    const bool planning = plan_mode_.load() || im.turn.constraints.plan_mode_read_only;
    std::vector<provider::ToolCall> calls = withPreviewFileDiffs(ctx, im.tools.get(), st.tool_calls, planning);
    // Has to come before the commit: the stored record and the tool results must use the same ids.
    // Duplicates end the turn with nothing of this reply stored and no tool run.
    if (Error err = assignRecoveryCallIDs(calls)) return err;
    // The streamed text moves into the record; the turn reads it back from
    // there.
    std::string text = std::move(st.text);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    st.text.clear();
    // The history keeps the record for the rest of the session: a long
    // answer grown by doubling would keep up to as much room again.
    if (text.size() >= kShrinkAnswerFrom && text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
    // Built while st.text is empty and given the content afterwards, so a long answer is moved
    // rather than copied.
    provider::Message assistant = st.assistantMessage(calls);
    assistant.content = std::move(text);
    assistant.work_duration_ms = im.turn.work_duration_ms();
    if (assistant.id.empty()) assistant.id = NewMessageID();
    st.committed = std::make_shared<const provider::Message>(std::move(assistant));
    // The reply is stored before it is published and before its tools run, so the history holds
    // each call ahead of its result. If the store fails, no tool is started.
    if (Error err = appendCommittedRecords(ctx, "assistant-attempt", {st.committed})) {
      if (ctx.Done()) {
        // The context was cancelled during the store, so the reply is kept as an interrupted
        // record instead. Its text comes through answerText, because st.text has been emptied.
        recordInterruptedDisplay(st.answerText(), st.reasoning, st.partial_tool_calls, true, err,
                                 im.turn.work_duration_ms(), st.id);
      }
      return err;
    }
    publishCommittedSample(st);

    // Three ways on: no calls means a final answer, calls in a reply cut at the length limit are
    // refused, and other calls are run.
    if (calls.empty()) {
      Result<bool> go_on = handleFinalResponse(ctx, st);
      if (!go_on.ok()) return go_on.error();
      if (!*go_on) return Error();
    } else if (st.usage && st.usage->finish_reason == "length") {
      // The length limit may have cut the arguments, so none of the calls runs. Each still gets an
      // error result, so that no call is left unanswered in the history and the model can send it
      // again.
      Context mctx = WithMessageIdentity(ctx, st.id);
      std::vector<provider::Message> results;
      for (const provider::ToolCall& call : calls) {
        provider::Message m;
        m.role = "tool";
        m.tool_call_id = call.id;
        m.name = call.name;
        m.content =
            "error: tool was not executed because the model output reached its length limit; regenerate complete "
            "arguments";
        m.tool_run_state = std::string(provider::kToolNotStarted);
        results.push_back(m);
        event::Event e;
        e.kind = event::Kind::kToolResult;
        e.message_id = st.id;
        e.tool.id = call.id;
        e.tool.name = call.name;
        e.tool.output = m.content;
        e.tool.err = "truncated tool arguments";
        // The event reports the call as failed, while the stored message above records it as not
        // started.
        e.tool.run_state = std::string(provider::kToolFailed);
        if (Error err = event::EmitChecked(sink(), std::move(e))) return err;
      }
      if (Error err = appendCommittedMessages(mctx, "truncated-tool-arguments", std::move(results))) return err;
      // Three truncated rounds are tolerated and the fourth ends the turn, after its results have
      // been stored.
      if (++truncated > 3) return Error::New("tool arguments remained truncated after three recovery rounds");
    } else {
      Result<bool> go_on = handleToolRound(WithMessageIdentity(ctx, st.id), round, calls);
      if (!go_on.ok()) return go_on.error();
      if (!*go_on) return Error();
      // An ordinary tool round resets the count, so the limit applies to truncated rounds that
      // have no such round between them.
      truncated = 0;
    }
    ++round;
  }
}

// Returns true when the loop should sample again and false when the turn is finished. In a grace
// round it pauses at once, without checking for a blank answer.
Result<bool> Agent::handleFinalResponse(const Context& ctx, const streamedTurn& st) {
  Impl& im = *impl_;
  if (im.turn.grace_round) return gracePause();
  bool retry = false;
  if (TrimSpace(st.answerText()).empty()) {
    if (im.cfg.require_visible_final) {
      // Two blank answers are retried and the third is an error. handleToolRound resets the count,
      // so a tool round in between starts it afresh.
      ++im.turn.empty_final_blocks;
      if (im.turn.empty_final_blocks >= 3) {
        return Errorf("model finished without a visible final answer %d times", im.turn.empty_final_blocks);
      }
      retry = true;
    } else if (im.turn.used_any_tool && im.turn.empty_final_blocks == 0 &&
               silentSinceLastToolRound(Session()->Snapshot())) {
      // Without the strict setting a blank ending is retried once, and just when a tool has run
      // and no visible text followed its result. The reply is already in the session, but being
      // blank it does not stop that search.
      ++im.turn.empty_final_blocks;
      retry = true;
    }
  }
  if (retry) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.code = "empty_final";
    e.text = "No visible answer was produced; asking the assistant to respond again.";
    e.detail =
        emptyFinalNoticeDetail(im.prov ? im.prov->Name() : "", st.usage ? &*st.usage : nullptr, st.reasoning.size());
    sink()->Emit(std::move(e));
    provider::Message m;
    m.role = "user";
    // The message takes the user role so that the model answers it; the origin marks it as coming
    // from the host.
    m.origin = "host";
    m.content = withTurnPreferences(
        "The previous assistant response finished without any visible answer text. Continue the same task now and "
        "provide a concise visible answer to the user. Do not send reasoning only.");
    if (Error err = appendCommittedMessages(ctx, "empty-final-retry", {std::move(m)})) return err;
    return true;
  }
  // A steer still queued gets its own round before the turn ends.
  if (!closeSteerIntakeIfIdle()) return true;
  // Reached when no retry is due and the steer intake has closed, so the turn really ends here.
  emitTurnShadows(ctx);
  closeTurnPhase();
  return false;
}

// Runs the calls of one reply and then decides about the budget. True asks for another round;
// false means that a submitted plan has ended the turn.
Result<bool> Agent::handleToolRound(const Context& ctx, int round, const std::vector<provider::ToolCall>& calls) {
  Impl& im = *impl_;
  // A tool round counts as progress, so the allowance for blank answers starts again.
  im.turn.empty_final_blocks = 0;
  im.turn.used_any_tool = true;
  TW_TRY(stopUnexecutedBoundaryCalls(ctx, calls));
  // A planner's round whose only call is an accepted plan submission ends
  // its turn.
  const PlanSubmission* submission = planSubmissionFromContext(ctx);
  const bool finalizer = submission && singleTurnFinalizer(calls);
  // Read before the batch runs; a higher count afterwards is what ends the turn below.
  const int submitted = finalizer ? submission->Attempts() : 0;
  emitTurnPhase("checking");
  Error err = executeBatch(ctx, &impl_->turn, calls).err;
  // Set back before the error is checked, so a failed batch does not leave the turn in the
  // "checking" phase.
  emitTurnPhase("working");
  if (err) return err;
  if (finalizer && submission->Attempts() > submitted) {
    emitTurnShadows(ctx);
    closeTurnPhase();
    return false;
  }
  // The grace round was the last one allowed and no submission was counted, so the turn pauses
  // instead of going on.
  if (finalizer && im.turn.grace_round) return gracePause();
  const runBudget& task = im.task_budget;
  // The task budget is tested first, and the step limit is considered just when no axis is
  // exceeded, so one round arms at most one reason.
  auto [axis, detail] = task.exceeded(task.limit.wall, task.limit.tokens, task.limit.cost, im.clock->Now());
  if (!axis.empty()) {
    if (Error arm = armFinalizationRound(ctx, "task_budget", axis, detail)) return arm;
  } else if (im.turn.run_max_steps > 0 && round + 1 >= im.turn.run_max_steps) {
    // The round number starts at zero, hence the + 1 above: with a limit of 3 this is armed after
    // round 2. Arming it now lets the next round pass the check at the top of runToolLoop.
    if (Error arm =
            armFinalizationRound(ctx, "max_steps", "",
                                 "budget (" + im.turn.run_max_steps_key + "=" + std::to_string(im.turn.run_max_steps) +
                                     ") exhausted: one grace round "
                                     "to finalize")) {
      return arm;
    }
  }
  return true;
}

}  // namespace tw::agent
