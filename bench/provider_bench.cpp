// The model request pipeline.
//   - 100,000 small chunks through StreamForModel with a request gate, in
//     memory (aim: >= 200,000 chunks/s) and from a server-sent-event stream
//     over loopback HTTP (aim: >= 50,000 chunks/s);
//   - preparing (model projection, normalisation) and masking a
//     2,000-message, 4 MB history with 20 registered secrets (aim: <= 50 ms);
//     an unchanged, secret-free history copies nothing ("copies" counter 0).

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "benchmark/benchmark.h"
#include "netclient/http.h"
#include "provider/normalize.h"
#include "provider/outbound_mask.h"
#include "provider/projection.h"
#include "provider/request_gate.h"
#include "provider/send.h"
#include "provider/stream_interrupt.h"
#include "secrets/mask.h"
#include "testing/http_server.h"

namespace tw::provider {
namespace {

// Measures two parts of a model request. The streaming benchmarks open StreamForModel under a gate
// that allows everything, over a provider that yields kChunks text chunks from memory or from a
// local server, and DrainText counts the arrivals, so kChunks sets both what is sent and what is
// expected. The history benchmarks pass 2,000 messages through Prepare and use SameAs to see
// whether the list was replaced. Registered secrets are reached through free functions and outlive
// a benchmark, so both history benchmarks reset them before and after.
constexpr int kChunks = 100'000;

// An empty Error means yes, so the timing covers the gate step of the pipeline without any
// decision work behind it.
class AllowAll : public RequestGate {
 public:
  Error BeforeModelRequest(std::string_view) override { return Error(); }
  void ModelRequestFailed(std::string_view, const Error&) override {}
};

class InMemoryProvider : public Provider {
 public:
  std::string Name() const override { return "mem"; }
  Result<ChunkStream> Stream(const Context& ctx, const Request&) override {
    return ChunkStream::Produce(ctx, 0, [](const Context&, ChunkWriter& w) -> Error {
      for (int i = 0; i < kChunks; ++i) {
        // A false return from Send ends production at once, so the loop does not run on after the
        // stream has been stopped.
        if (!w.Send(TextChunk("tok "))) return Error::New("stopped");
      }
      return Error();
    });
  }
};

// Reads {"t":"..."} events until [DONE].
class LoopbackProvider : public Provider {
 public:
  LoopbackProvider(std::string url, netclient::Client client) : url_(std::move(url)), client_(std::move(client)) {}
  std::string Name() const override { return "loopback"; }
  Result<ChunkStream> Stream(const Context& ctx, const Request&) override {
    SendIdentity id;
    id.provider = "loopback";
    id.protocol = "openai";
    // The request is passed as a function that builds it. It copies url_ and does not move it, so
    // it can be called again for another attempt.
    TW_ASSIGN_OR_RETURN(ModelResponse resp, SendWithRetry(
                                                ctx, client_,
                                                [this](const Context&) -> Result<netclient::Request> {
                                                  return netclient::Request{
                                                      .method = "POST", .url = url_, .body = "{}"};
                                                },
                                                id));
    // The callback captures nothing: context, response and writer come in as parameters, so it
    // does not rely on locals of Stream, which may have returned by then.
    return StreamResponse(ctx, 0, std::move(resp), [](const Context& c, ModelResponse& r, ChunkWriter& w) -> Error {
      StreamScanner scanner([&r](char* buf, size_t n) { return r.Read(buf, n); });
      while (scanner.Scan()) {
        std::string_view line = scanner.line();
        // Also skips the blank lines between events. The prefix is six characters long, which is
        // what substr(6) below removes.
        if (!HasPrefix(line, "data: ")) continue;
        std::string_view payload = line.substr(6);
        // The one successful way out. It has to come before the parse, since [DONE] is not valid
        // JSON.
        if (payload == "[DONE]") return Error();
        Result<json::Value> v = json::Value::Parse(payload);
        if (!v.ok()) return scanner.DecodeError("loopback", payload, v.error());
        std::optional<json::Value> t = v->Find("t");
        if (!w.Send(TextChunk(std::string(t ? t->AsString() : "")))) return c.Err();
      }
      // Running out of lines before [DONE] is an error even when no read failed, so a stream cut
      // short is not taken for a complete one.
      return scanner.err() ? scanner.err() : Error::New("stream ended before completion");
    });
  }

 private:
  std::string url_;
  netclient::Client client_;
};

// Counts text chunks until the stream ends or fails and does not tell the two apart, so callers
// must compare the count with what they expect. Chunks of other types are passed over.
int64_t DrainText(ChunkStream& s) {
  int64_t n = 0;
  for (;;) {
    Result<Chunk> c = s.Receive();
    if (!c.ok() || c->type == ChunkError) return n;
    if (c->type == ChunkText) ++n;
  }
}

void BM_StreamForModelInMemory(benchmark::State& state) {
  InMemoryProvider p;
  Context ctx = WithRequestGate(Background(), std::make_shared<AllowAll>());
  int64_t total = 0;
  for (auto _ : state) {
    Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
    total += DrainText(*s);
  }
  if (total != state.iterations() * kChunks) state.SkipWithError("chunks lost");
  state.SetItemsProcessed(total);
}
// Wall-clock time includes the waits for the next chunk, which the CPU time of this thread would
// leave out.
BENCHMARK(BM_StreamForModelInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamForModelLoopback(benchmark::State& state) {
  // 100 events per write, as a fast model's stream arrives.
  std::vector<testing::Step> steps;
  std::string batch;
  for (int i = 0; i < kChunks; ++i) {
    batch += "data: {\"t\":\"tok \"}\n\n";
    // Makes 1,000 steps of 100 events. kChunks must stay a multiple of 100: with 100,050 the last
    // 50 events would never become a step, and the check on the total would fail.
    if ((i + 1) % 100 == 0) {
      steps.push_back(testing::Step{std::move(batch)});
      // A moved-from string has unspecified contents, so it is cleared before the next batch is
      // added.
      batch.clear();
    }
  }
  // Without this event the provider's callback would end with an error after the last chunk.
  steps.push_back(testing::Step{"data: [DONE]\n\n"});
  testing::ScriptedServer server;
  // Set as the default because every iteration sends a request of its own to the same server.
  server.SetDefaultResponse(testing::StreamResponse(steps));
  netclient::Client client = netclient::NewHTTPClient({}, netclient::ProxySpec{.mode = "off"}).value();
  LoopbackProvider p(server.url() + "/v1/stream", client);
  Context ctx = WithRequestGate(Background(), std::make_shared<AllowAll>());
  int64_t total = 0;
  for (auto _ : state) {
    Result<ChunkStream> s = StreamForModel(ctx, p, "", Request{});
    if (!s.ok()) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    total += DrainText(*s);
  }
  if (total != state.iterations() * kChunks) state.SkipWithError("chunks lost");
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_StreamForModelLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 messages of about 2 KB (4 MB): user turns, assistant turns with a tool call,
// tool results. With secrets, 20 of the messages carry one each.
std::vector<Message> History(const std::vector<std::string>& secrets) {
  std::vector<Message> out;
  std::string filler;
  while (filler.size() < 3000) filler += "The quick brown fox jumps over the lazy dog; compile, test, repeat. ";
  // Each pass adds three messages, so 666 passes give 1,998 and the two user turns after the loop
  // make 2,000. One pass holds about 3,060 + 1,500 + 1,500 bytes of content, roughly 2 KB a
  // message.
  for (int i = 0; out.size() < 1998; ++i) {
    Message user;
    user.role = "user";
    user.content = filler;
    Message assistant;
    assistant.role = "assistant";
    assistant.content = filler.substr(0, 1500);
    ToolCall call;
    call.id = "call_" + std::to_string(i);
    call.name = "bash";
    call.arguments = R"({"command":"grep -rn \"pattern\" src/ | head -50","timeout":30})";
    assistant.tool_calls.push_back(call);
    Message result;
    result.role = "tool";
    // Repeats the id of the call above, so each tool call in the history has its matching result.
    result.tool_call_id = call.id;
    result.name = "bash";
    result.content = filler.substr(0, 1500);
    // A non-empty `secrets` must hold at least 20 values, since i indexes it up to 19. They land
    // in the first 20 tool results.
    if (!secrets.empty() && i < 20) {
      result.content += " token=" + secrets[static_cast<size_t>(i)];
    }
    out.push_back(std::move(user));
    out.push_back(std::move(assistant));
    out.push_back(std::move(result));
  }
  for (int i = 0; i < 2; ++i) {
    Message last;
    last.role = "user";
    last.content = filler;
    out.push_back(std::move(last));
  }
  return out;
}

// Registers 20 values and returns the same ones in order, so that a caller can plant in the
// history exactly what the masking knows. The index in each keeps them distinct.
std::vector<std::string> RegisterSecrets() {
  std::vector<std::string> values;
  std::vector<secrets::Labeled> labeled;
  for (int i = 0; i < 20; ++i) {
    values.push_back("sk-bench-" + std::to_string(i) + "-a1b2c3d4e5f6g7h8");
    labeled.push_back({"KEY_" + std::to_string(i), values.back()});
  }
  secrets::RememberValues(labeled);
  return values;
}

// Adds up message contents and tool call arguments only; roles, names and ids are not counted.
size_t Bytes(const MessageList& list) {
  size_t n = 0;
  for (const Message& m : list) {
    n += m.content.size();
    for (const ToolCall& c : m.tool_calls) n += c.arguments.size();
  }
  return n;
}

// What an adapter does before building a request body.
Request Prepare(const Request& in) {
  Request req = in;
  req.messages = NormalizeMessages(ModelMessages(in.messages));
  // A failed check yields an empty request, whose list is not the input's, so the
  // unchanged-history benchmark would count it as a copy.
  if (Error err = CheckSecretSignedReplay(req)) return Request{};
  return MaskOutbound(MaskOptions{}, req);
}

void BM_PrepareAndMaskHistory(benchmark::State& state) {
  secrets::ResetForTesting();
  std::vector<std::string> values = RegisterSecrets();
  Request req;
  req.messages = MessageList(History(values));
  state.counters["history_bytes"] = static_cast<double>(Bytes(req.messages));
  for (auto _ : state) {
    Request out = Prepare(req);
    benchmark::DoNotOptimize(out);
    // The same list coming back would mean that nothing was replaced, although 20 messages carry a
    // registered value.
    if (out.messages.SameAs(req.messages)) state.SkipWithError("secrets were not masked");
  }
  secrets::ResetForTesting();
}
BENCHMARK(BM_PrepareAndMaskHistory)->Unit(benchmark::kMillisecond);

void BM_PrepareUnchangedHistory(benchmark::State& state) {
  secrets::ResetForTesting();
  RegisterSecrets();  // registered, but none occurs in the history
  Request req;
  req.messages = MessageList(History({}));
  int64_t copies = 0;
  for (auto _ : state) {
    Request out = Prepare(req);
    // Any step of Prepare that builds a new list shows up here, not only the masking.
    if (!out.messages.SameAs(req.messages)) ++copies;
  }
  // A plain total over all iterations, not an average, so a single copy in a long run still shows.
  state.counters["copies"] = static_cast<double>(copies);
  secrets::ResetForTesting();
}
BENCHMARK(BM_PrepareUnchangedHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::provider
