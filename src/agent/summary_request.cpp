// Summary requests: the instruction that asks the model for a resume
// briefing, the full-context request whose prefix equals the agent's
// ordinary requests (so the provider's prompt cache hits), the slim request
// that carries the old conversation as one rendered transcript, the
// streaming run with its limits, errors and usage report, and the feedback
// of its outcome into the prompt-token calibration.

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/auxiliary.h"
#include "provider/limit_errors.h"
#include "provider/projection.h"
#include "provider/request_context.h"
#include "provider/temperature.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// Both request builders end their last user message with this text, so the model reads it after
// the conversation. The line on merging an existing <compaction-summary> matters when the fold
// already holds an earlier briefing. The ban on tool calls is needed because the full-context
// request still carries the tool schemas.
constexpr std::string_view kCompactionInstruction =
    "Compact the preceding conversation prefix into a durable resume briefing.\n"
    "Write under these exact headings, omitting a heading only if it has no content:\n"
    "\n"
    "## Standing facts & constraints\n"
    "Everything the user stated that still governs the work \xE2\x80\x94 names, paths, IDs, versions, tokens, "
    "preferences, and hard rules such as \"never do X\" \xE2\x80\x94 in the user's own words. Be exhaustive; this "
    "is the durable contract, so prefer over- to under-including.\n"
    "\n"
    "## Goal\n"
    "The user's request and intent.\n"
    "\n"
    "## Decisions & rationale\n"
    "Key choices made so far and why, so they are not re-litigated or reversed.\n"
    "\n"
    "## Files & code\n"
    "Files read or modified, with the facts that matter: signatures, line locations, data shapes, and exact edits "
    "applied. Be concrete; this is what lets the agent act without re-reading everything.\n"
    "\n"
    "## Commands & outcomes\n"
    "Commands run (builds, tests, git) and their results \xE2\x80\x94 what passed, what failed, and the error text "
    "that matters.\n"
    "\n"
    "## Errors & fixes\n"
    "Problems hit and how they were resolved (or not), so the same dead ends are not repeated.\n"
    "\n"
    "## Pending & next step\n"
    "What is in progress or not yet started, and the single most concrete next action to take.\n"
    "\n"
    "Rules: be terse \xE2\x80\x94 bullet points and fragments, not prose. Preserve identifiers, paths, and numbers "
    "exactly. Merge valid facts from any existing <compaction-summary> and remove facts superseded by later "
    "messages. Do NOT invent anything not present in the messages; if something is unknown, leave it out rather "
    "than guessing. Output only the structured Markdown briefing. Do not call tools. Do not output reasoning.";

// Counted in decoded characters, not bytes, so a result in a multi-byte script may keep more than
// 2000 bytes.
constexpr size_t kSlimToolResultChars = 2000;
// Floor checked after admission and clamping: a budget of 255 tokens is refused before the
// provider is contacted, 256 goes out.
constexpr int64_t kMinSummaryOutput = 256;
// Byte cap for reasoning text that stands in for a missing answer; an ordinary answer is not cut
// by it.
constexpr int64_t kReasoningSummaryBytes = 32768;

// A provider that does not implement ModelInfoProvider, or a null pointer, makes the cast yield
// null and counts as having no image input.
bool nativeImageInput(const provider::Provider* prov) {
  const auto* p = dynamic_cast<const provider::ModelInfoProvider*>(prov);
  return p != nullptr && p->ModelInfo().SupportsInput(provider::kModalityImage);
}

}  // namespace

// The focus is trimmed first, so a focus of blanks gives exactly the plain instruction and adds no
// empty section.
std::string compactionInstructionWithFocus(std::string_view focus) {
  std::string out(kCompactionInstruction);
  std::string_view f = TrimSpace(focus);
  if (!f.empty()) {
    out += "\n\nAdditional focus for this compaction (prioritize keeping this):\n";
    out += f;
  }
  return out;
}

// Walks the text rune by rune, so the cut falls between characters and not inside a UTF-8
// sequence. With ASCII text, 2000 characters come back unchanged, while 2001 give the first 2000
// plus the marker.
std::string slimToolResult(std::string_view text) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < kSlimToolResultChars) {
    DecodedRune r = DecodeRune(text.substr(i));
    // Advances by at least one byte, otherwise a decode of size zero would loop on the same spot.
    i += r.size > 0 ? r.size : 1;
    ++count;
  }
  // Tests the position, not the count: a text of exactly the limit has nothing left to cut and
  // must not get the marker.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\n[... tool result truncated for summarization]";
}

// Names the arguments without their values, which keeps large payloads out of the transcript.
// {"path":"a","mode":1} becomes "{mode, path} (2 keys)" and a JSON null becomes "{} (0 keys)"; an
// array, a scalar or malformed text is described by its byte size alone.
std::string summarizeToolArgs(std::string_view args) {
  if (args.empty()) return "(no arguments)";
  Result<json::Value> v = json::Value::Parse(args);
  if (!v.ok() || !(v->IsObject() || v->IsNull())) return "(" + std::to_string(args.size()) + " bytes)";
  // A repeated member counts once, as a decoded map would hold it.
  std::set<std::string> names;
  if (v->IsObject()) {
    for (const auto& [name, value] : v->Members()) names.emplace(name);
  }
  // The set hands the names over in sorted order, so the order of members in the call does not
  // change the output.
  std::vector<std::string> keys(names.begin(), names.end());
  return "{" + Join(keys, ", ") + "} (" + std::to_string(keys.size()) + " keys)";
}

// Flattens the messages in order into labelled text blocks. A message with a role other than the
// four handled here adds nothing, and of each message only the content, the names and the shape of
// tool calls are taken.
std::string renderTranscript(const std::vector<provider::Message>& messages) {
  std::string out;
  for (const provider::Message& m : messages) {
    if (m.local_only) continue;
    if (m.role == "tool") {
      out += "[tool " + m.name + " result]\n" + slimToolResult(m.content) + "\n\n";
    } else if (m.role == "user") {
      out += "[user]\n" + m.content + "\n\n";
    } else if (m.role == "system") {
      out += "[system]\n" + m.content + "\n\n";
    } else if (m.role == "assistant") {
      // An assistant message that only calls tools gets no "[assistant]" block; its call lines
      // already say who acted.
      if (!m.content.empty()) out += "[assistant]\n" + m.content + "\n";
      for (const provider::ToolCall& c : m.tool_calls) {
        out += "[assistant calls " + c.name + "] " + summarizeToolArgs(c.arguments) + "\n";
      }
      out += "\n";
    }
  }
  return out;
}

// The tests are in order of precedence: slim wins over a pinned revision, which wins over a
// rewrite. Index 0 is a valid pin, so only a negative value means none, and "cache_prefix" is left
// for a request to which none of these applies.
std::string summaryInputModeFor(bool slim, int pinned_revision_index, bool rewritten) {
  if (slim) return "slim";
  if (pinned_revision_index >= 0) return "non_prefix";
  if (rewritten) return "extension_rewritten";
  return "cache_prefix";
}

// Copies a fold result into a telemetry record. It sees no error; foldSummaryWithTelemetry adds
// that afterwards. Without a usage report the token fields keep their defaults.
compactionTelemetry compactionTelemetryFromSummary(std::string_view trigger, int64_t source_tokens,
                                                   const summaryFoldResult& result) {
  compactionTelemetry t;
  t.cache = "unknown";
  t.trigger = std::string(trigger);
  t.mode = result.Mode;
  t.src = source_tokens;
  t.fold = result.FoldTokens;
  // A result that never set its span count still stands for one span.
  t.spans = result.Spans > 0 ? result.Spans : 1;
  t.provider_request_id = result.ProviderRequestID;
  t.summary_input = result.SummaryInput;
  if (result.Usage) {
    const provider::Usage& u = *result.Usage;
    t.in = u.prompt_tokens;
    t.out = u.completion_tokens;
    t.hit = u.cache_hit_tokens;
    t.miss = u.cache_miss_tokens;
    t.write = u.cache_write_tokens;
    // A usage report without a request count describes at least the one request that produced it.
    t.reqs = u.request_count > 0 ? u.request_count : 1;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Requests.

provider::Request Agent::summaryRequest(const std::vector<provider::Message>& messages, std::string_view focus) const {
  // The steps below strip images and insert a message, so they work on a copy and leave the
  // caller's history as it was.
  std::vector<provider::Message> copy = messages;
  // When the model takes no images, only messages marked vision_summary lose their image inputs;
  // the others go on unchanged.
  if (!nativeImageInput(impl_->prov.get())) {
    for (provider::Message& m : copy) {
      if (m.vision_summary) m.image_inputs.clear();
    }
  }
  // A fold may begin after the system message. An ordinary request starts with that message, so it
  // is borrowed from the visible ones; without it the two requests would differ from the first
  // message on.
  if (copy.empty() || copy.front().role != "system") {
    std::vector<provider::Message> visible = requestVisibleMessages();
    if (!visible.empty() && visible.front().role == "system") copy.insert(copy.begin(), visible.front());
  }
  // The instruction is appended after normalization, so it stays the last message and leaves those
  // before it untouched.
  std::vector<provider::Message> normalized = normalizeModelRequestMessages(std::move(copy));
  provider::Message instruction;
  instruction.role = "user";
  instruction.origin = "host";
  instruction.content = compactionInstructionWithFocus(focus);
  normalized.push_back(std::move(instruction));
  provider::Request req;
  req.messages = provider::MessageList(std::move(normalized));
  // The tools are sent although the instruction forbids calling them: they belong to the part that
  // must match an ordinary request.
  req.tools = providerToolSchemas();
  req.max_tokens = summaryOutputBudget();
  req.temperature = provider::OptionalTemperature(impl_->cfg.temperature);
  return req;
}

provider::Request Agent::slimSummaryRequest(const std::vector<provider::Message>& messages,
                                            std::string_view focus) const {
  // Builds just two messages and sets no tools, so this request shares no prefix with the ordinary
  // ones. The messages pass through ModelMessages before they are rendered, and the instruction
  // follows the transcript within the same user message.
  provider::Message sys;
  sys.role = "system";
  sys.content = std::string(kSlimSummarySystemPrompt);
  provider::Message user;
  user.role = "user";
  user.origin = "host";
  user.content = "Conversation transcript to compact:\n\n" +
                 renderTranscript(provider::ModelMessages(provider::MessageList(messages)).ToVector()) + "\n\n" +
                 compactionInstructionWithFocus(focus);
  provider::Request req;
  req.messages = provider::MessageList({std::move(sys), std::move(user)});
  req.max_tokens = summaryOutputBudget();
  req.temperature = provider::OptionalTemperature(impl_->cfg.temperature);
  return req;
}

// ---------------------------------------------------------------------------
// Running a summary request.

Agent::summaryOutcome Agent::runSummaryRequest(const Context& ctx, provider::Request req) {
  summaryOutcome out;
  // A context that is already done ends the run here, before a stream exists and without a usage
  // event.
  if (Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  Impl& im = *impl_;
  // The counter lives in counted and rctx derives from it, so attempts made under rctx can still
  // be read from counted after rctx is cancelled.
  Context counted = provider::WithRequestAttemptCounter(ctx);
  auto [rctx, cancel] = WithCancel(counted);
  std::optional<provider::Usage> usage;
  provider::ChunkStream stream;
  // A drained extension runtime generation cancels the summary's stream too.
  std::function<void()> release_tracking = trackPublishedHostStream(ctx, cancel);

  // A lambda, so that each early return inside it still reaches the shared cleanup below. The
  // usage and the stream are declared outside because the cleanup needs them.
  auto body = [&]() -> Error {
    // Admission may change the request, so the output limit is clamped and checked against the
    // floor only afterwards.
    if (Error err = applySummaryAdmissionToRequest(&req)) return err;
    req.max_tokens = std::min(req.max_tokens, summaryOutputBudget());
    if (req.max_tokens < kMinSummaryOutput) {
      return Errorf("summary output budget too small (%d tokens)", req.max_tokens);
    }
    if (!im.prov) return Error::New("summary unavailable");
    if (Error err = rctx.Err()) return err;
    stream = provider::StreamAuxiliary(rctx, im.prov, req);
    std::string answer;
    std::string reasoning;
    int64_t tool_calls = 0;
    for (;;) {
      Result<provider::Chunk> next = stream.Receive(rctx);
      if (!next.ok()) {
        // A closed stream is the normal end only while the context is live. After a cancel the
        // partial answer must not pass for a finished briefing, so the context's error takes
        // precedence.
        if (Is(next.error(), kErrClosed) && !rctx.Done()) break;
        return rctx.Err() ? rctx.Err() : next.error();
      }
      provider::Chunk& c = *next;
      switch (c.type) {
        case provider::ChunkText:
          answer += c.text;
          break;
        case provider::ChunkReasoning:
          reasoning += c.text;
          break;
        case provider::ChunkToolCallStart:
        case provider::ChunkToolCall:
          // Start chunks and call chunks both count, so one call can add more than one; the number
          // is only compared with zero.
          ++tool_calls;
          break;
        case provider::ChunkUsage:
          // A later usage chunk replaces an earlier one; the numbers are not added up.
          if (c.usage) usage = *c.usage;
          break;
        case provider::ChunkError:
          return c.err ? c.err : Error::New("auxiliary provider error");
        default:
          break;
      }
    }
    // Checked before the text is looked at, so a briefing cut off at the limit fails even though
    // it has content. Its usage is still reported below.
    if (usage && usage->finish_reason == "length") {
      return Errorf("%w: provider reached the output token limit", errSummaryOutputTruncated);
    }
    std::string trimmed(TrimSpace(answer));
    if (!trimmed.empty()) {
      out.text = std::move(trimmed);
      return Error();
    }
    std::string thought(TrimSpace(reasoning));
    // With no answer text, reasoning may serve as the briefing, but not when the model also tried
    // to call a tool.
    if (!thought.empty() && tool_calls == 0) {
      out.text = truncateUTF8Bytes(thought, kReasoningSummaryBytes);
      return Error();
    }
    return errSummaryEmpty;
  };
  Error err = body();

  // Every way out: the request is cancelled and the stream drained to its
  // close, so the producer always finishes; then the usage is reported.
  cancel();
  stream.Close();
  release_tracking();
  // Runs for failed requests as well, so tokens and attempts spent on them are reported too. The
  // pointer is null when no usage chunk arrived.
  out.usage = provider::UsageWithRequestAttemptCount(counted, usage ? &*usage : nullptr);
  if (out.usage && (out.usage->total_tokens > 0 || out.usage->request_count > 0)) {
    event::Event e;
    e.kind = event::Kind::kUsage;
    e.usage = std::make_shared<const provider::Usage>(*out.usage);
    e.model_ref = im.cfg.model_ref;
    e.pricing = im.cfg.pricing;
    e.usage_source = "compaction";
    sink()->Emit(std::move(e));
  }
  if (err) {
    out.text.clear();
    // Takes ctx and not rctx: the cleanup has just cancelled rctx, so it could no longer tell a
    // cancel by the caller from a provider failure.
    out.err = summaryRequestError(ctx, err);
  }
  return out;
}

void Agent::observeSummaryOutcome(const provider::Usage* usage, const Error& err, const provider::Request& req) {
  // A refused request still teaches something: the error may state the prompt size, the window, or
  // both, and each is used only when positive. A refusal with 52000 prompt tokens and a 50000
  // window sets the calibration to the first and the budget to the second.
  if (std::optional<provider::ContextLimitError> limit = provider::AsContextLimitError(err)) {
    if (limit->prompt_tokens > 0) setPromptTokenCalibration(limit->prompt_tokens, requestCalibrationShapeOf(req));
    if (limit->window_tokens > 0) learnContextBudget(limit->window_tokens, 0, false);
    return;
  }
  // Calibration needs the provider's own count for exactly one request, so estimated or unknown
  // usage and usage covering several requests are left out.
  if (err || usage == nullptr || usage->estimated || usage->unknown || usage->request_count > 1) return;
  // The context-specific count is preferred when present; otherwise the plain prompt count is
  // used.
  int64_t p = usage->context_prompt_tokens > 0 ? usage->context_prompt_tokens : usage->prompt_tokens;
  if (p > 0) setPromptTokenCalibration(p, requestCalibrationShapeOf(req));
}

Agent::summaryOutcome Agent::summarize(const Context& ctx, const std::vector<provider::Message>& messages,
                                       std::string_view focus) {
  provider::Request req = summaryRequest(messages, focus);
  // The request is passed by value, so admission and clamping change only the callee's copy. The
  // calibration below therefore uses the shape of the request as it was built.
  summaryOutcome out = runSummaryRequest(ctx, req);
  observeSummaryOutcome(out.usage ? &*out.usage : nullptr, out.err, req);
  return out;
}

Agent::summaryOutcome Agent::summarizeTranscript(const Context& ctx, const std::vector<provider::Message>& messages,
                                                 std::string_view focus) {
  // The outcome of a slim request is not fed into the calibration, unlike that of summarize.
  return runSummaryRequest(ctx, slimSummaryRequest(messages, focus));
}

// ---------------------------------------------------------------------------
// Fold summaries.

Agent::compactionSummary Agent::runCompactionSummary(const Context& ctx, const std::vector<provider::Message>& messages,
                                                     std::string_view instructions) {
  summaryOutcome s = summarize(ctx, messages, instructions);
  compactionSummary out;
  out.mode = "summarized";
  out.usage = s.usage;
  out.err = s.err;
  // The text is taken over only on success, so a summary with an error has empty text.
  if (!s.err) out.text = std::move(s.text);
  return out;
}

std::pair<summaryFoldResult, Error> Agent::singleCallSummary(const Context& ctx,
                                                             const std::vector<provider::Message>& fold,
                                                             std::string_view focus, summaryFoldResult prefilled) {
  compactionSummary s = runCompactionSummary(ctx, fold, focus);
  // Overwrites the summary, mode, request id and usage; the fold size, spans and input label
  // filled in by the caller survive.
  prefilled.Summary = std::move(s.text);
  prefilled.Mode = std::move(s.mode);
  prefilled.ProviderRequestID = std::move(s.provider_request_id);
  prefilled.Usage = std::move(s.usage);
  return {std::move(prefilled), s.err};
}

std::pair<summaryFoldResult, Error> Agent::foldToSummaryMode(const Context& ctx,
                                                             const std::vector<provider::Message>& fold,
                                                             std::string_view focus, std::string_view mode) {
  // Only the mode "slim" changes the path taken. Any other value runs the full-context request and
  // is merely recorded as the input label. The result is returned filled in even when the error is
  // set.
  summaryFoldResult r;
  r.Mode = "summarized";
  r.FoldTokens = estimateMessagesTokens(fold);
  r.Spans = 1;
  r.SummaryInput = std::string(mode);
  if (mode == "slim") {
    summaryOutcome s = summarizeTranscript(ctx, fold, focus);
    r.Summary = s.err ? "" : std::move(s.text);
    r.Usage = std::move(s.usage);
    return {std::move(r), s.err};
  }
  return singleCallSummary(ctx, fold, focus, std::move(r));
}

std::pair<summaryFoldResult, Error> Agent::foldToSummary(const Context& ctx, const std::vector<provider::Message>& fold,
                                                         std::string_view focus) {
  return foldToSummaryMode(ctx, fold, focus, "cache_prefix");
}

std::pair<summaryFoldResult, Error> Agent::foldSummaryWithTelemetry(const Context& ctx, std::string_view trigger,
                                                                    int64_t source_tokens,
                                                                    const std::vector<provider::Message>& fold,
                                                                    std::string_view focus, std::string_view mode,
                                                                    compactionTelemetry* telemetry) {
  // The telemetry is written on failure too, so the usage of a failed fold is kept next to its
  // error message. The pointer may be null.
  auto [result, err] = foldToSummaryMode(ctx, fold, focus, mode);
  if (telemetry) {
    *telemetry = compactionTelemetryFromSummary(trigger, source_tokens, result);
    if (err) telemetry->error = err.Message();
  }
  return {std::move(result), err};
}

}  // namespace tw::agent
