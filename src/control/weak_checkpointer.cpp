/*
 * Presents a controller to the agent through one adapter that implements all the checkpoint,
 * recording and reading interfaces. Each call locks the weak pointer for its own duration,
 * forwards its arguments and lets go again on return. Once the controller is gone, calls returning
 * an Error report that, commits return an empty result and set the error through their out
 * parameter, and plain reads return an empty value.
 */
#include "control/weak_checkpointer.h"

#include "agent/services.h"
#include "agent/session_checkpoint.h"
#include "control/controller.h"

namespace tw::control {

namespace {

const Error kErrControllerGone = Error::New("controller is closed");

// The factory hands this out as a SessionCheckpointer, and the other interfaces are reached by
// dynamic_cast. Dropping a base here would still compile for such callers but turn their cast into
// null.
class weakSessionCheckpointer final : public agent::SessionCheckpointer,
                                      public agent::SessionEventRecorder,
                                      public agent::SessionMessageMutationRecorder,
                                      public agent::SessionCacheIdentity,
                                      public agent::SessionModelContextRecorder,
                                      public agent::SessionContextMaintenanceReader,
                                      public agent::SessionContextMaintenanceRecorder {
 public:
  explicit weakSessionCheckpointer(std::weak_ptr<Controller> c) : c_(std::move(c)) {}

  Error CheckpointSession(const Context& ctx, std::string_view boundary) override {
    // Capturing by reference is fine in these lambdas, since the helper runs them before it
    // returns and keeps no copy.
    return errorFrom([&](Controller& c) { return c.CheckpointSession(ctx, boundary); });
  }
  Error RecordSessionMessages(const Context& ctx, std::string_view reason,
                              const std::vector<provider::Message>& messages) override {
    return errorFrom([&](Controller& c) { return c.RecordSessionMessages(ctx, reason, messages); });
  }
  Error RecordSessionMessageUpsert(const Context& ctx, std::string_view reason,
                                   const provider::Message& message) override {
    return errorFrom([&](Controller& c) { return c.RecordSessionMessageUpsert(ctx, reason, message); });
  }
  Error RecordSessionRecords(const Context& ctx, std::string_view reason,
                             const std::vector<std::shared_ptr<const provider::Message>>& records) override {
    return errorFrom([&](Controller& c) { return c.RecordSessionRecords(ctx, reason, records); });
  }
  Error RecordSessionMessageUpsertShared(const Context& ctx, std::string_view reason,
                                         const std::shared_ptr<const provider::Message>& message) override {
    return errorFrom([&](Controller& c) { return c.RecordSessionMessageUpsertShared(ctx, reason, message); });
  }
  // There is no error channel here, so an empty string is all a caller sees after the controller
  // has gone.
  std::string ProviderCacheSessionIdentity() override {
    std::shared_ptr<Controller> c = c_.lock();
    return c ? c->ProviderCacheSessionIdentity() : std::string();
  }
  agent::SessionModelContextCommitResult RecordSessionModelContext(const Context& ctx,
                                                                   const agent::SessionModelContextCommit& commit,
                                                                   Error* err) override {
    // The helper writes err only when the controller is gone; otherwise the controller receives
    // the same pointer, so the two never both write it.
    return commitTo(err, [&](Controller& c) { return c.RecordSessionModelContext(ctx, commit, err); });
  }
  std::optional<agent::SessionContextMaintenance> SessionContextMaintenance() override {
    std::shared_ptr<Controller> c = c_.lock();
    return c ? c->SessionContextMaintenance() : std::nullopt;
  }
  agent::SessionModelContextCommitResult RecordSessionContextMaintenance(const Context& ctx,
                                                                         const agent::SessionContextMaintenance& m,
                                                                         Error* err) override {
    return commitTo(err, [&](Controller& c) { return c.RecordSessionContextMaintenance(ctx, m, err); });
  }

 private:
  // A model-context commit on the controller while it lives; else nothing
  // accepted and "controller is closed" in *err.
  template <typename Commit>
  agent::SessionModelContextCommitResult commitTo(Error* err, Commit&& commit) {
    // The strong reference lasts until the commit has returned, so an owner letting go in the
    // middle of a call cannot destroy the controller under it. If that was the last owner,
    // destruction happens here, on the calling thread.
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) {
      // A caller may pass a null err and then sees only the empty result.
      if (err) *err = kErrControllerGone;
      return {};
    }
    return commit(*c);
  }

  // What fn gives on the controller while it lives; else "controller is
  // closed".
  template <typename Fn>
  Error errorFrom(Fn&& fn) {
    // One lock both tests and pins the controller; asking expired() first would leave a gap in
    // which it could vanish.
    std::shared_ptr<Controller> c = c_.lock();
    return c ? fn(*c) : kErrControllerGone;
  }

  std::weak_ptr<Controller> c_;
};

}  // namespace

// The pointer is not checked here: an expired one still yields a usable object whose calls take
// the closed-controller path.
std::shared_ptr<agent::SessionCheckpointer> newWeakSessionCheckpointer(std::weak_ptr<Controller> controller) {
  return std::make_shared<weakSessionCheckpointer>(std::move(controller));
}

}  // namespace tw::control
