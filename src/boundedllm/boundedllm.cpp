/*
 * Runs one bounded question against a model and collects the streamed text. Call settles its
 * limits, starts the timer, checks the input sizes, builds a two-message request and then drains
 * the stream chunk by chunk. Two local guard objects do the closing work on each way out: one
 * reports usage, the other cancels the timed context. No state survives the call.
 */
#include "boundedllm/boundedllm.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "event/event.h"
#include "provider/provider.h"
#include "provider/request_context.h"
#include "provider/request_gate.h"
#include "provider/usage.h"

namespace tw::boundedllm {

namespace {

int64_t orDefault(int64_t v, int64_t def) {
  return v > 0 ? v : def;
}

}  // namespace

Result<std::string> Call(const Context& ctx, std::string_view system_policy, std::string_view request,
                         const CallOptions& options) {
  if (!options.provider) return Error::New("bounded reviewer provider unavailable");
  const Duration timeout = options.timeout > Duration::zero() ? options.timeout : kDefaultTimeout;
  const int64_t max_tokens = orDefault(options.max_tokens, kDefaultMaxTokens);
  const int64_t max_output = orDefault(options.max_output_bytes, kDefaultMaxOutputBytes);
  const int64_t max_system = orDefault(options.max_system_bytes, kDefaultMaxSystemBytes);
  const int64_t max_request = orDefault(options.max_request_bytes, kDefaultMaxRequestBytes);

  auto [timed, cancel] = WithTimeout(ctx, timeout);
  // The counter travels in the derived context, so the stream and the usage report must both use
  // cctx for the attempts to be seen.
  const Context cctx = provider::WithRequestAttemptCounter(timed);
  // Locals are destroyed in reverse order, so the usage report declared further down goes out
  // before this cancels the context.
  struct cancelOnReturn {
    std::function<void()> fn;
    ~cancelOnReturn() { fn(); }
  } release{cancel};

  if (static_cast<int64_t>(system_policy.size()) > max_system) {
    return Errorf("bounded reviewer system policy exceeds %d bytes", max_system);
  }
  // Counts bytes of both texts together: 2000 + 6192 = 8192 passes the default limit, 2000 + 6193
  // does not.
  if (static_cast<int64_t>(system_policy.size() + request.size()) > max_request) {
    return Errorf("bounded reviewer request exceeds %d bytes", max_request);
  }

  provider::Request req;
  {
    std::vector<provider::Message> messages(2);
    messages[0].role = std::string(provider::kRoleSystem);
    messages[0].content = std::string(system_policy);
    messages[1].role = std::string(provider::kRoleUser);
    messages[1].content = std::string(request);
    req.messages = provider::MessageList(std::move(messages));
  }
  req.temperature = 0.0;
  req.max_tokens = max_tokens;
  req.effort_override = options.effort;

  // From here on every way out reports what the call spent.
  std::optional<provider::Usage> usage;
  // Holds references, so it sees the usage as it stands at return, including a chunk received
  // after this object was made.
  struct reportOnReturn {
    const Context& ctx;
    const CallOptions& o;
    std::optional<provider::Usage>& usage;
    ~reportOnReturn() {
      // Without a usage chunk a null goes in, and the report can still carry the attempt count of
      // a failed request.
      std::optional<provider::Usage> u = provider::UsageWithRequestAttemptCount(ctx, usage ? &*usage : nullptr);
      if (!u || o.usage_source.empty() || !o.sink || o.sink->IsNil()) return;
      event::Event e;
      e.kind = event::Kind::kUsage;
      e.model_ref = o.model;
      e.usage = std::make_shared<const provider::Usage>(*u);
      e.pricing = o.pricing;
      e.source = o.usage_source;
      e.usage_source = o.usage_source;
      o.sink->Emit(std::move(e));
    }
  } report{cctx, options, usage};

  Result<provider::ChunkStream> started = provider::StreamForModel(cctx, *options.provider, options.model, req);
  if (!started.ok()) return started.error();
  provider::ChunkStream stream = std::move(*started);
  std::string answer;
  for (;;) {
    Result<provider::Chunk> next = stream.Receive(cctx);
    if (!next.ok()) break;  // the queue closed, or the call's context ended
    provider::Chunk& c = *next;
    switch (c.type) {
      case provider::ChunkText:
        answer += c.text;
        // Tested after appending, so an answer of exactly the limit passes; one byte more drops
        // the whole text and returns the error.
        if (static_cast<int64_t>(answer.size()) > max_output) {
          cancel();
          stream.Close();
          return Errorf("bounded reviewer output exceeded %d bytes", max_output);
        }
        break;
      case provider::ChunkUsage:
        // A later usage chunk replaces the earlier one; the figures are not added up.
        if (c.usage) usage = *c.usage;
        break;
      case provider::ChunkError:
        stream.Close();
        if (c.err) return c.err;
        return Error::New("bounded reviewer stream error");
      default:
        break;
    }
  }
  stream.Close();
  // A context that ended after some text arrived is no failure: the partial answer is returned.
  if (Error err = cctx.Err(); err && answer.empty()) return err;
  return answer;
}

}  // namespace tw::boundedllm
