#pragma once

// ScriptedProvider: an in-memory model for tests of the agent. Each call of
// Stream takes the next script (a list of chunks) and hands its chunks over
// from a thread of the stream, as an adapter does; a script may hold the
// stream open at its end until the request's context ends. Requests are
// recorded. Header-only, so that only the tests that use it link the
// provider package. Thread-safe.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/provider.h"

namespace tw::testing {

struct ProviderScript {
  std::vector<provider::Chunk> chunks;
  bool hold = false;  // keep the stream open after the chunks until ctx ends
};

class ScriptedProvider : public provider::Provider {
 public:
  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  void Enqueue(ProviderScript script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }

  std::vector<provider::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override {
    ProviderScript script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (scripts_.empty()) return Error::New("scripted provider: no script queued");
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    return provider::ChunkStream::Start(ctx, 0,
                                        [script = std::move(script)](const Context& c, provider::ChunkWriter& w) {
                                          for (const provider::Chunk& chunk : script.chunks) {
                                            if (!w.Send(chunk)) return;
                                          }
                                          if (script.hold) {
                                            while (!c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                          }
                                        });
  }

  // Chunks of the common kinds.
  static provider::Chunk Text(std::string text) { return provider::TextChunk(std::move(text)); }
  static provider::Chunk Reasoning(std::string text) {
    provider::Chunk c;
    c.type = provider::ChunkReasoning;
    c.text = std::move(text);
    return c;
  }
  static provider::Chunk Call(std::string id, std::string name, std::string args) {
    provider::Chunk c;
    c.type = provider::ChunkToolCall;
    provider::ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    call.arguments = std::move(args);
    c.tool_call = std::move(call);
    return c;
  }
  static provider::Chunk Usage(int64_t prompt, int64_t completion, std::string finish) {
    provider::Usage u;
    u.prompt_tokens = prompt;
    u.completion_tokens = completion;
    u.total_tokens = prompt + completion;
    u.finish_reason = std::move(finish);
    return provider::UsageChunk(u);
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::deque<ProviderScript> scripts_;       // guarded by mu_
  std::vector<provider::Request> requests_;  // guarded by mu_
};

}  // namespace tw::testing
