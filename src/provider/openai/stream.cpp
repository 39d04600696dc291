#include "provider/openai/stream.h"

#include "base/humanize.h"
#include "base/json_pieces.h"
#include "base/strings.h"
#include "netclient/http.h"
#include "provider/idle_watchdog.h"
#include "provider/openai/client.h"
#include "provider/openai/stream_decode.h"
#include "provider/opencode_go.h"
#include "provider/outbound_mask.h"
#include "provider/recovery.h"
#include "provider/request_context.h"
#include "provider/schema.h"
#include "provider/send.h"

namespace tw::provider::openai {

// The chunks a chat-completions stream holds between the body reader and the
// consumer: the reader runs ahead by up to this many, and the consumer takes
// what is queued in one go.
constexpr size_t kChatChunkQueue = 128;

// --- event reader ------------------------------------------------------------

chatEventReader::chatEventReader(std::string name, Emit emit, AttemptCount attempts)
    : name_(std::move(name)), emit_(std::move(emit)), attempts_(std::move(attempts)) {}

bool chatEventReader::Send(Chunk chunk) {
  return emit_(std::move(chunk));
}

chatEventReader::Step chatEventReader::Line(
    std::string_view raw, const std::function<Error(std::string_view payload, const Error& err)>& decode_error) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty()) {
    event_.clear();  // a blank line ends the event
    return Step::kContinue;
  }
  if (!probe_.dataLine(line)) {
    if (HasPrefix(line, "event:")) event_ = std::string(TrimSpace(line.substr(6)));
    return Step::kContinue;
  }
  const std::string_view payload = TrimSpace(line.substr(5));
  if (payload == "[DONE]") {
    // An event skipped on the way may have been the one with the finish
    // reason: without one the answer's end is not known.
    if (skipped_ > 0 && finish_reason_.empty()) {
      err_ = skip_err_;
      return Step::kFailed;
    }
    done_ = true;
    return Step::kDone;
  }
  if (payload.empty()) return Step::kContinue;
  if (event_ == "error") {
    // A named error event may carry its members without the "error" wrapper.
    err_ = StreamEventErrorFromPayload(name_, payload).ToError();
    return Step::kFailed;
  }

  streamResponse event;
  if (!fastDecodeStreamResponse(payload, event)) {
    event = streamResponse{};
    if (Error err = json::UnmarshalInto(payload, event)) {
      // One bad event in a good answer is skipped and counted; a cut-off
      // last line, or an event that may have carried the answer's end or
      // an error, ends the stream.
      Error decode = decode_error(payload, err);
      if (IsStreamInterrupted(decode) || MalformedEventCarriesEnd(payload, {}, {"finish_reason", "error"})) {
        err_ = decode;
        return Step::kFailed;
      }
      if (skipped_++ == 0) skip_err_ = decode;
      return Step::kContinue;
    }
  }
  if (event.error) {
    err_ = StreamEventErrorFromPayload(name_, payload).ToError();
    return Step::kFailed;
  }
  // Only the first choice feeds the answer; a request for several choices
  // gets the others interleaved in the same stream.
  const streamChoice* choice = nullptr;
  for (const streamChoice& c : event.choices) {
    if (c.index == 0) {
      choice = &c;
      break;
    }
  }
  if (choice && choice->finish_reason && !choice->finish_reason->empty()) finish_reason_ = *choice->finish_reason;
  if (event.usage) {
    Usage usage = normaliseUsage(*event.usage);
    usage.finish_reason = finish_reason_;
    if (attempts_) {
      if (int64_t n = attempts_(); n > 0) usage.request_count = n;
    }
    if (!Send(UsageChunk(std::move(usage)))) return Step::kStopped;
  }
  if (choice == nullptr) return Step::kContinue;
  const streamDelta& delta = choice->delta;
  if (!EmitReasoning(delta)) return Step::kStopped;
  if (!delta.content.empty()) {
    thinkSplitter::Parts parts = splitter_.push(delta.content);
    if (!parts.reasoning.empty()) {
      Chunk c;
      c.type = ChunkReasoning;
      c.text = std::move(parts.reasoning);
      if (!Send(std::move(c))) return Step::kStopped;
    }
    if (!parts.text.empty() && !Send(TextChunk(std::move(parts.text)))) return Step::kStopped;
  }
  // A refusal comes instead of content; it is the answer the user sees.
  if (!delta.refusal.empty() && !Send(TextChunk(delta.refusal))) return Step::kStopped;
  for (const chatToolCall& tc : delta.tool_calls) {
    if (!HandleToolCall(tc)) return Step::kStopped;
  }
  return Step::kContinue;
}

bool chatEventReader::EmitReasoning(const streamDelta& delta) {
  const std::string& text =
      delta.reasoning_content && !delta.reasoning_content->empty() ? *delta.reasoning_content : delta.reasoning;
  Chunk c;
  c.type = ChunkReasoning;
  if (!text.empty()) {
    c.text = text;
    return Send(std::move(c));
  }
  if (delta.reasoning_content) {
    // The model sent an explicitly empty reasoning field.
    c.reasoning_state = "empty";
    return Send(std::move(c));
  }
  return true;
}

bool chatEventReader::HandleToolCall(const chatToolCall& delta) {
  pendingCall& p = calls_[delta.index];
  ToolCall& call = p.call;
  if (!delta.id.empty()) call.id = delta.id;
  if (!delta.function.name.empty()) call.name = delta.function.name;
  call.arguments += delta.function.arguments;
  if (std::string sig = delta.thoughtSignature(); !sig.empty()) call.thought_signature = std::move(sig);
  if (!call.name.empty() && !p.announced) {
    p.announced = true;
    Chunk c;
    c.type = ChunkToolCallStart;
    c.tool_call = ToolCall{};
    c.tool_call->id = call.id;
    c.tool_call->name = call.name;
    if (!Send(std::move(c))) return false;
  }
  const int64_t step = static_cast<int64_t>(call.arguments.size() / 2048);
  if (p.announced && step > p.step) {
    p.step = step;
    Chunk c;
    c.type = ChunkToolCallArgsDelta;
    c.tool_call = ToolCall{};
    c.tool_call->id = call.id;
    c.tool_call->name = call.name;
    c.arg_chars = static_cast<int64_t>(call.arguments.size());
    if (!Send(std::move(c))) return false;
  }
  return true;
}

bool chatEventReader::Finish() {
  thinkSplitter::Parts rest = splitter_.flush();
  if (!rest.reasoning.empty()) {
    Chunk c;
    c.type = ChunkReasoning;
    c.text = std::move(rest.reasoning);
    if (!Send(std::move(c))) return false;
  }
  if (!rest.text.empty() && !Send(TextChunk(std::move(rest.text)))) return false;
  for (auto& [index, p] : calls_) {
    if (p.call.id.empty()) p.call.id = Sprintf("call_%d", static_cast<long long>(index));
    Chunk c;
    c.type = ChunkToolCall;
    // The stream is over: the assembled call is handed on, not copied.
    c.tool_call = std::move(p.call);
    if (!Send(std::move(c))) return false;
  }
  Chunk done = DoneChunk();
  done.skipped_events = skipped_;
  return Send(std::move(done));
}

// --- sending and reading -------------------------------------------------------

namespace {

using State = std::shared_ptr<const clientState>;

std::vector<std::string> ToolNames(const std::vector<ToolSchema>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolSchema& t : tools) names.push_back(t.name);
  return names;
}

// Reads the body of one response and hands its chunks to the writer. Returns
// the error that ends the stream, or success after the done chunk (or when
// the consumer went away).
Error readStream(const Context& ctx, const clientState& c, ModelResponse& resp,
                 const std::function<void(Error)>& close_body, ChunkWriter& writer) {
  const Duration limit = c.idle_timeout <= Duration::zero() ? kIdleTimeout : c.idle_timeout;
  // Silence past the limit, or the end of the stream's context, ends the
  // body, which returns a read blocked on it.
  IdleWatchdog watchdog(ctx, limit, *c.clock, [close_body] { close_body(kErrCanceled); });
  StreamScanner scanner([&resp](char* buf, size_t n) { return resp.Read(buf, n); });
  chatEventReader reader(
      c.name, [&writer](Chunk chunk) { return writer.Send(std::move(chunk)); },
      [&ctx] { return RequestAttemptCount(ctx); });
  auto decode_error = [&](std::string_view payload, const Error& err) {
    return scanner.DecodeError(c.name, payload, err);
  };

  bool stopped = false;
  while (scanner.Scan()) {
    watchdog.Activity();
    chatEventReader::Step step = reader.Line(scanner.line(), decode_error);
    if (step == chatEventReader::Step::kContinue) continue;
    if (step == chatEventReader::Step::kFailed) {
      watchdog.Stop();
      return reader.err();
    }
    stopped = step == chatEventReader::Step::kStopped;
    break;
  }
  watchdog.Stop();
  if (Error err = ctx.Err()) return err;
  if (stopped) return ctx.Err() ? ctx.Err() : kErrCanceled;
  if (watchdog.stalled()) {
    return Errorf("%s: stream stalled \u2014 no data for %s, connection likely dropped: %w", c.name,
                  FormatDuration(limit), netclient::kErrUnexpectedEOF);
  }
  if (Error err = scanner.err()) return Errorf("%s: read stream: %w", c.name, err);
  if (!reader.complete()) return reader.probe().incompleteErr(c.name, resp.header().Get("Content-Type"));
  if (!reader.Finish()) return ctx.Err() ? ctx.Err() : kErrCanceled;
  return Error();
}

// The error chunk of a failed stream: cancellations as they are, a dropped
// connection as an interrupted stream with its reason, anything else as it is.
Error streamFailure(const Error& err) {
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return err;
  if (IsConnReset(err)) return StreamInterrupt(err, ClassifyStreamInterrupt(err));
  return err;
}

// Takes the request by value: it is released once encoded, before the body
// is sent. The body's long texts stay in the conversation's messages, quoted
// only as they go out, so the conversation is not held twice while it does.
Result<ChunkStream> openStream(const Context& parent, const State& c, const std::string& url,
                               const std::vector<ToolSchema>& tools, chatRequest body) {
  const Context ctx = WithRequestAttemptCounter(parent);
  Result<json::PiecedText> text = MarshalPieces(body);
  auto messages = std::make_shared<const MessageList>(std::move(body.borrowed_from));
  body = chatRequest();
  if (!text.ok()) return Errorf("%s: marshal request: %w", c->name, text.error());
  // The one encoded body, shared by every attempt and the transfer that sends it.
  RequestBody payload = MakeRequestBody(std::move(*text), std::move(messages));

  // The response lives under its own context so that the watchdog and the
  // consumer's Close can end a read blocked on the body.
  auto [rctx, close_body] = WithCancelCause(ctx);
  RequestBuilder build = [c, url, payload = std::move(payload)](const Context& actx) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = url;
    payload.SetOn(req);
    req.header.Set("Content-Type", "application/json");
    applyAPIKeyHeader(req.header, c->base_url, c->api_key);
    req.header.Set("Accept", "text/event-stream");
    applyCustomHeaders(req.header, c->headers ? &*c->headers : nullptr);
    ApplyOpenCodeGoHeaders(actx, req, c->identity_headers);
    return req;
  };
  SendIdentity identity{c->name,       c->identity.display_name,      c->identity.protocol, c->key_env,
                        c->key_source, !TrimSpace(c->api_key).empty()};
  Result<ModelResponse> resp = SendWithRetry(rctx, c->http, build, identity);
  if (!resp.ok()) {
    close_body(Error());
    return AnnotateToolSchemaError(resp.error(), ToolNames(tools));
  }
  auto response = std::make_shared<ModelResponse>(std::move(*resp));
  return ChunkStream::Start(ctx, kChatChunkQueue,
                            [c, response, close_body = close_body](const Context& sctx, ChunkWriter& writer) {
                              Error err = readStream(sctx, *c, *response, close_body, writer);
                              response->Close();
                              close_body(Error());
                              if (err && !writer.terminal_sent()) writer.Fail(streamFailure(err));
                            });
}

// Relays the first leg and, when DeepSeek cut the answer at the output limit,
// one continuation through the prefix-completion endpoint, as one response.
void streamWithPrefixContinuation(const Context& ctx, const State& c, const Request& request, ChunkStream first,
                                  ChunkWriter& out) {
  std::string text;
  std::string reasoning;
  std::optional<Usage> total;
  ChunkStream leg = std::move(first);
  for (int index = 0;; ++index) {
    std::optional<Usage> leg_usage;
    bool tool_calls = false;
    bool output = false;
    for (;;) {
      Result<Chunk> next = leg.Receive(ctx);
      if (!next.ok()) break;  // the leg closed (or the consumer left)
      Chunk chunk = std::move(*next);
      switch (chunk.type) {
        case ChunkText:
        case ChunkReasoning:
          (chunk.type == ChunkText ? text : reasoning) += chunk.text;
          output = output || !chunk.text.empty();
          if (!out.Send(std::move(chunk))) return;
          break;
        case ChunkToolCallStart:
        case ChunkToolCallArgsDelta:
        case ChunkToolCall:
          tool_calls = true;
          output = true;
          if (!out.Send(std::move(chunk))) return;
          break;
        case ChunkUsage:
          leg_usage = mergeUsage(leg_usage, chunk.usage, false);
          break;
        case ChunkDone:
          break;
        case ChunkError:
          if (index > 0 && !output && !ctx.Done()) {
            // A continuation that failed before it produced anything: the
            // first leg stands as the answer.
            if (total) out.Send(UsageChunk(*total));
            out.Done();
          } else {
            out.Send(std::move(chunk));
          }
          return;
        default:
          if (!out.Send(std::move(chunk))) return;
          break;
      }
    }
    leg.Close();
    if (ctx.Done()) return;
    total = mergeUsage(total, leg_usage, true);
    const bool cut = leg_usage && leg_usage->finish_reason == "length";
    const bool more =
        index == 0 && cut && !tool_calls && (!text.empty() || (!reasoning.empty() && c->thinking_type != "disabled"));
    if (!more) break;
    Result<ChunkStream> next =
        openStream(ctx, c, c->prefix_chat_url, request.tools, buildPrefixRequest(*c, text, reasoning, request));
    if (!next.ok()) break;
    leg = std::move(*next);
  }
  // When the caller counts attempts, both legs counted into its counter and
  // each leg's usage already carries the running count: summing them would
  // count the first request twice.
  if (int64_t n = RequestAttemptCount(ctx); total && n > 0) total->request_count = n;
  if (total && !out.Send(UsageChunk(*total))) return;
  out.Done();
}

}  // namespace

Result<ChunkStream> client::Stream(const Context& ctx, const Request& input) {
  TW_TRY(CheckSecretSignedReplay(input));
  MaskOptions mask;
  mask.keep_signed_tool_calls = true;  // Gemini verifies the thought signatures it sent
  const Request request = MaskOutbound(mask, input);
  TW_TRY(CheckSecretSignedReplay(request));
  TW_TRY(s_->reasoning.Validate(s_->model, request.effort_override));
  TW_ASSIGN_OR_RETURN(ChunkStream first, openStream(ctx, s_, s_->chat_url, request.tools, buildRequest(*s_, request)));
  if (s_->prefix_chat_url.empty()) return first;
  auto leg = std::make_shared<ChunkStream>(std::move(first));
  State c = s_;
  Request copy = request;
  return ChunkStream::Start(ctx, kChatChunkQueue, [c, copy, leg](const Context& sctx, ChunkWriter& out) {
    streamWithPrefixContinuation(sctx, c, copy, std::move(*leg), out);
  });
}

TW_JSON_DEFINE(streamDelta);
TW_JSON_DEFINE(streamChoice);
TW_JSON_DEFINE(streamError);
TW_JSON_DEFINE(streamResponse);

}  // namespace tw::provider::openai
