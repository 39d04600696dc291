#pragma once

// A session checkpointer for agent tests, with every optional ability and a
// switch per ability: whether a commit is accepted, whether it is durable,
// and the error it returns. It records every call. A store must never call
// back into the agent (the agent may hold its own locks while it waits for
// the store): a call that arrives while another call of this store is
// still running on the same thread fails the test.
//
// Header-only: it needs the agent's interfaces, and testing/ links only
// base.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/services.h"
#include "agent/session_checkpoint.h"
#include "gtest/gtest.h"

namespace tw::testing {

class FakeCheckpointer : public agent::SessionCheckpointer,
                         public agent::SessionCacheIdentity,
                         public agent::SessionEventRecorder,
                         public agent::SessionMessageMutationRecorder,
                         public agent::SessionModelContextRecorder,
                         public agent::SessionContextMaintenanceRecorder,
                         public agent::SessionContextMaintenanceReader {
 public:
  // The switches of one ability.
  struct Ability {
    bool accepted = true;
    bool durable = true;
    Error err;
  };

  struct Calls {
    std::vector<std::string> boundaries;
    std::vector<std::pair<std::string, std::vector<provider::Message>>> message_batches;
    std::vector<std::pair<std::string, provider::Message>> upserts;
    std::vector<agent::SessionModelContextCommit> model_contexts;
    std::vector<agent::SessionContextMaintenance> maintenances;
  };

  Ability checkpoint;
  Ability messages;
  Ability upsert;
  Ability model_context;
  Ability maintenance;
  std::string cache_identity;
  std::optional<agent::SessionContextMaintenance> stored_maintenance;

  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Error CheckpointSession(const Context&, std::string_view boundary) override {
    guard g(this);
    std::lock_guard lock(mu_);
    calls_.boundaries.emplace_back(boundary);
    return checkpoint.err;
  }
  std::string ProviderCacheSessionIdentity() override {
    guard g(this);
    return cache_identity;
  }
  Error RecordSessionMessages(const Context&, std::string_view reason,
                              const std::vector<provider::Message>& list) override {
    guard g(this);
    std::lock_guard lock(mu_);
    calls_.message_batches.emplace_back(std::string(reason), list);
    return messages.err;
  }
  Error RecordSessionMessageUpsert(const Context&, std::string_view reason, const provider::Message& m) override {
    guard g(this);
    std::lock_guard lock(mu_);
    calls_.upserts.emplace_back(std::string(reason), m);
    return upsert.err;
  }
  agent::SessionModelContextCommitResult RecordSessionModelContext(const Context&,
                                                                   const agent::SessionModelContextCommit& commit,
                                                                   Error* err) override {
    guard g(this);
    std::lock_guard lock(mu_);
    calls_.model_contexts.push_back(commit);
    if (err) *err = model_context.err;
    return {model_context.accepted, model_context.durable};
  }
  agent::SessionModelContextCommitResult RecordSessionContextMaintenance(const Context&,
                                                                         const agent::SessionContextMaintenance& m,
                                                                         Error* err) override {
    guard g(this);
    std::lock_guard lock(mu_);
    calls_.maintenances.push_back(m);
    if (err) *err = maintenance.err;
    return {maintenance.accepted, maintenance.durable};
  }
  std::optional<agent::SessionContextMaintenance> SessionContextMaintenance() override {
    guard g(this);
    return stored_maintenance;
  }

 private:
  // Fails the test when a call of this store starts inside another one on
  // the same thread.
  struct guard {
    explicit guard(FakeCheckpointer* f) : f_(f) {
      if (depth_ > 0) ADD_FAILURE() << "the store was called back while one of its calls was running";
      ++depth_;
    }
    ~guard() { --depth_; }
    FakeCheckpointer* f_;
    static inline thread_local int depth_ = 0;
  };

  mutable std::mutex mu_;
  Calls calls_;  // guarded by mu_
};

}  // namespace tw::testing
