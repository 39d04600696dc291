#pragma once

// The interfaces of the services an Agent calls: the turn runner, the
// permission gate, the session checkpointer with its optional abilities and
// the tool hooks. Split from agent/agent.h so that the components that
// implement one of them (the session controller, test doubles) need not
// include the whole Agent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::agent {

// Runs one turn.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Run(const Context& ctx, std::string_view input) = 0;
};

// The permission gate of tool calls.
class Gate {
 public:
  virtual ~Gate() = default;
  struct Decision {
    bool allowed = false;
    std::string reason;
  };
  virtual Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) = 0;
};
// Optional ability of a gate: the call matches an explicit deny rule.
class ExplicitDenyGate {
 public:
  virtual ~ExplicitDenyGate() = default;
  virtual bool ExplicitlyDenies(std::string_view tool, std::string_view args) const = 0;
};

// Makes the conversation durable at the boundaries "user_admitted",
// "before_model" and "before_top_level_tool".
class SessionCheckpointer {
 public:
  virtual ~SessionCheckpointer() = default;
  virtual Error CheckpointSession(const Context& ctx, std::string_view boundary) = 0;
};
// Optional abilities of a checkpointer.
class SessionCacheIdentity {
 public:
  virtual ~SessionCacheIdentity() = default;
  virtual std::string ProviderCacheSessionIdentity() = 0;
};
class SessionEventRecorder {
 public:
  virtual ~SessionEventRecorder() = default;
  virtual Error RecordSessionMessages(const Context& ctx, std::string_view reason,
                                      const std::vector<provider::Message>& messages) = 0;
  // The same for immutable records the caller keeps (none null): the
  // session may hold those records themselves where their stored forms read
  // back equal, instead of second equal messages.
  // By default the records are copied into messages (services.cpp, where
  // the message type is complete).
  virtual Error RecordSessionRecords(const Context& ctx, std::string_view reason,
                                     const std::vector<std::shared_ptr<const provider::Message>>& records);
};
class SessionMessageMutationRecorder {
 public:
  virtual ~SessionMessageMutationRecorder() = default;
  virtual Error RecordSessionMessageUpsert(const Context& ctx, std::string_view reason,
                                           const provider::Message& message) = 0;
  // The same for an immutable record the caller keeps (never null): the
  // session may hold that record itself where its stored form reads back
  // equal, instead of a second equal message.
  virtual Error RecordSessionMessageUpsertShared(const Context& ctx, std::string_view reason,
                                                 const std::shared_ptr<const provider::Message>& message) {
    return RecordSessionMessageUpsert(ctx, reason, *message);
  }
};

// The lifecycle hooks run around tool calls. PreToolUse may block a call
// (block flag and reason). Called from the calls' threads.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  struct PreResult {
    bool block = false;
    std::string reason;
  };
  virtual PreResult PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) = 0;
  virtual void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                           std::string_view result) = 0;
  virtual void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args,
                                  std::string_view result, const Error& err) = 0;
  virtual void SubagentStop(const Context& ctx, std::string_view result) = 0;
  // Runs the "PreCompact" hooks with the trigger; their non-empty trimmed
  // outputs joined with "\n", empty without such hooks.
  virtual std::string PreCompact(const Context& /*ctx*/, std::string_view /*trigger*/) { return ""; }
  // Whether "PostLLMCall" hooks exist; only then is PostLLMCall asked.
  virtual bool HasPostLLMCall() const { return false; }
  // The reasoning text to show after a model response: the first passing
  // hook's non-empty output, else the reasoning unchanged.
  virtual std::string PostLLMCall(const Context& /*ctx*/, std::string_view reasoning, int64_t /*turn*/) {
    return std::string(reasoning);
  }
};
// Optional ability of hooks: whether any configured hook runs around tool
// calls (and so may change the workspace). Hooks without it are assumed to.
class toolMutationHookReporter {
 public:
  virtual ~toolMutationHookReporter() = default;
  virtual bool ToolMutationHooksEnabled() const = 0;
};

}  // namespace tw::agent
