// The resolver over a real sidecar process (the scripted fake sidecar).

#include <signal.h>

#include <gtest/gtest.h>

#include "extension/providerext/resolver.h"
#include "provider/stream_interrupt.h"
#include "sidecar/manager.h"
#include "testing/fake_sidecar/fake_sidecar_package.h"
#include "testing/wait.h"

namespace tw::extension::providerext {
namespace {

using json = nlohmann::json;

// A fake sidecar process for plug-in "acme" with a manager and a resolver on top. The destructor
// closes the manager while all members still exist; they then go in reverse order, so the package
// outlasts the client that was started from it.
struct Sidecar {
  // Every scenario gets the same handshake, one model with two efforts and a default, so a test
  // scripts only its chunks, end and answers.
  explicit Sidecar(json scenario) : pkg("acme") {
    scenario["initialize"] = {{"providers", json::array({{{"ref", "plugin/acme/llm/chat"},
                                                          {"model", "chat-1"},
                                                          {"tools", true},
                                                          {"efforts", {"low", "high"}},
                                                          {"defaultEffort", "low"}}})}};
    pkg.Scenario(std::move(scenario));
    pkg.Runtime().capabilities = {"providers"};
  }
  // The order counts: New looks through the manager's clients for conflicts, so the client is
  // adopted first, and the stream router must be in place before a test opens a stream, or its
  // chunks would not reach the resolver. An empty Error means success.
  Error Start(const std::shared_ptr<const RuntimeOwner>& owner) {
    sidecar::ClientOptions o;
    o.package = pkg.package;
    o.installed = pkg.installed;
    o.session.session_id = "s1";
    o.session.workspace_root = "/work/space";
    Result<std::shared_ptr<sidecar::Client>> c = sidecar::StartClient(Background(), o);
    if (!c.ok()) return c.error();
    client = *c;
    if (Error e = manager->Adopt("acme", client)) return e;
    Result<std::shared_ptr<Resolver>> r = New(nullptr, ManagerClients(manager), {}, owner);
    if (!r.ok()) return r.error();
    resolver = *r;
    resolver->InstallOn(client);
    return Error();
  }
  ~Sidecar() { manager->Close(); }
  testing::FakeSidecarPackage pkg;
  std::shared_ptr<sidecar::Manager> manager = std::make_shared<sidecar::Manager>();
  std::shared_ptr<sidecar::Client> client;
  std::shared_ptr<Resolver> resolver;
};

// The smallest useful request; its text is looked for later in the frame the sidecar received.
provider::Request hello() {
  provider::Request req;
  req.messages = provider::MessageList({provider::Message{.role = "user", .content = "hello"}});
  return req;
}

TEST(ProviderSidecar, StreamsLikeAnyProvider) {
  Sidecar s(
      {{"streamChunks", json::array({{{"type", "text"}, {"text", "Hel"}},
                                     {{"type", "text"}, {"text", "lo"}},
                                     {{"type", "usage"},
                                      {"usage",
                                       {{"promptTokens", 7},
                                        {"completionTokens", 2},
                                        {"totalTokens", 9},
                                        {"cacheHitTokens", 0},
                                        {"cacheMissTokens", 7},
                                        {"reasoningTokens", 0}}}},
                                     {{"type", "done"}}})},
       {"answers",
        {{"extension/provider/catalog",
          {{"result", {{"providers", json::array({{{"ref", "plugin/acme/llm/chat"}, {"model", "chat-1"}}})}}}}}}}});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands a successful start.
  ASSERT_FALSE(s.Start(NewRuntimeOwner()));
  std::vector<provider::Descriptor> rows = s.resolver->Catalog();
  // The resolver has no base, so the single row can only come from the sidecar's scripted catalog
  // answer.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ref, "plugin/acme/llm/chat");

  Result<std::shared_ptr<provider::Provider>> p = s.resolver->Resolve({"plugin/acme/llm/chat"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Result<provider::ChunkStream> stream = (*p)->Stream(Background(), hello());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::string text;
  std::optional<provider::Usage> usage;
  bool done = false;
  for (;;) {
    Result<provider::Chunk> c = stream->Receive();
    // Receive fails once the stream is over. A failure of the stream itself would arrive before
    // that as an error chunk, which the loop rejects.
    if (!c.ok()) break;
    ASSERT_FALSE(done) << "a chunk after done";
    if (c->type == provider::ChunkText) text += c->text;
    if (c->type == provider::ChunkUsage) usage = c->usage;
    if (c->type == provider::ChunkDone) done = true;
    ASSERT_NE(c->type, provider::ChunkError) << c->err.Message();
  }
  // "Hel" and "lo" joined in this order show that the chunks kept their sequence.
  EXPECT_EQ(text, "Hello");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->prompt_tokens, 7);
  EXPECT_EQ(usage->total_tokens, 9);
  EXPECT_TRUE(done);
  // A stream read to its end must leave no record behind in the resolver.
  EXPECT_EQ(s.resolver->OpenStreams(), 0u);

  // The open carried the request, the model and the default effort.
  bool seen = false;
  // The log keeps each frame the sidecar received as JSON text under "in", so a frame needs a
  // second parse; other log lines are skipped.
  for (const json& line : s.pkg.Log()) {
    if (!line.contains("in")) continue;
    json frame = json::parse(line["in"].get<std::string>(), nullptr, false);
    if (frame.value("method", "") != "extension/provider/stream/open") continue;
    seen = true;
    EXPECT_EQ(frame["params"]["providerRef"], "plugin/acme/llm/chat");
    EXPECT_EQ(frame["params"]["model"], "chat-1");
    EXPECT_EQ(frame["params"]["effort"], "low");
    // Chunks are numbered from 1, which leaves 0 free to mark an empty slot among the chunks
    // waiting for an earlier one.
    EXPECT_EQ(frame["params"]["seqBase"], 1);
    EXPECT_EQ(frame["params"]["request"]["messages"][0]["content"], "hello");
  }
  EXPECT_TRUE(seen);
}

TEST(ProviderSidecar, InterruptedEndAndCrashedSidecar) {
  Sidecar s({{"streamChunks", json::array({{{"type", "text"}, {"text", "par"}}})},
             {"streamEnd", {{"interrupted", true}, {"error", "upstream reset"}}}});
  ASSERT_FALSE(s.Start(NewRuntimeOwner()));
  auto p = *s.resolver->Resolve({"plugin/acme/llm/chat"});
  Result<provider::ChunkStream> stream = p->Stream(Background(), hello());
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::vector<provider::Chunk> got;
  for (Result<provider::Chunk> c = stream->Receive(); c.ok(); c = stream->Receive()) got.push_back(*c);
  // The text received before the interruption is kept, and the interrupted end adds exactly one
  // error chunk after it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "par");
  EXPECT_EQ(got[1].type, provider::ChunkError);
  EXPECT_EQ(got[1].err.Message(), "upstream reset");
  // The sidecar's own message stays readable, while the `interrupted` flag decides the kind of
  // error.
  EXPECT_TRUE(provider::IsStreamInterrupted(got[1].err));

  ::kill(s.client->Pid(), SIGKILL);
  // The client notices the death of its process only some time after the signal, so the test
  // waits; a stream opened earlier could fail in another way.
  ASSERT_TRUE(testing::Eventually([&] { return s.client->Crashed(); }));
  // `p` was resolved before the crash. With no live client left, it falls back to the one it was
  // resolved with and reports that client's crash.
  Result<provider::ChunkStream> again = p->Stream(Background(), hello());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "extension sidecar acme crashed");
  EXPECT_TRUE(provider::IsStreamInterrupted(again.error()));
}

}  // namespace
}  // namespace tw::extension::providerext
