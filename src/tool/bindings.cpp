/*
 * Stores per-call values in a Context under file-private keys and reads them back. Each With
 * function derives a context through WithValue, and its reader looks the key up and turns a null
 * result into an empty function, null pointer, empty text, false, zero or no value. The execution
 * ceiling, the goal lifecycle and the write intent hook add rules of their own on top of that
 * lookup. TeamLink stands apart: it is a lock-guarded slot that can be filled after its users
 * exist.
 */
#include "tool/bindings.h"

#include <mutex>

namespace tw::tool {
namespace {

const ContextKey<ProgressFunc> kProgressKey{"tool.progress"};
const ContextKey<NoticeFunc> kNoticeKey{"tool.notice"};
const ContextKey<std::shared_ptr<const ConfigWriteApprover>> kApproverKey{"tool.config_write_approver"};
const ContextKey<std::shared_ptr<ContextCompressor>> kCompressorKey{"tool.context_compressor"};
const ContextKey<std::string> kCeilingKey{"tool.execution_ceiling"};
// An empty owner is the marker of WithoutGoalLifecycle.
const ContextKey<GoalLifecycleBinding> kGoalKey{"tool.goal_lifecycle"};
const ContextKey<bool> kReaderIntentKey{"tool.reader_execution_intent"};
const ContextKey<bool> kNonDestructiveIntentKey{"tool.non_destructive_mcp_intent"};
const ContextKey<std::function<void()>> kDispatchObserverKey{"tool.remote_dispatch_observer"};
const ContextKey<std::string> kRecoveryIdempotencyKey{"tool.recovery_idempotency_key"};
const ContextKey<WriteIntentHook> kWriteIntentKey{"tool.write_intent_hook"};
const ContextKey<int> kSubagentDepthKey{"tool.subagent_depth"};

// Gives the preset names an order that can be compared as numbers. The match is exact, and -1
// marks a name that has no place in the order.
int presetRank(std::string_view preset) {
  if (preset == "read-only") return 0;
  if (preset == "workspace-write") return 1;
  if (preset == "danger-full-access") return 2;
  return -1;
}

}  // namespace

Context WithProgress(const Context& ctx, ProgressFunc fn) {
  return WithValue(ctx, kProgressKey, std::move(fn));
}

// Returns a copy of the function, so the caller can keep it apart from the context but must test
// it before calling. Binding an empty function is a way to silence an outer one.
ProgressFunc ProgressFrom(const Context& ctx) {
  const ProgressFunc* fn = ctx.Value(kProgressKey);
  return fn != nullptr ? *fn : ProgressFunc();
}

Context WithNotice(const Context& ctx, NoticeFunc fn) {
  return WithValue(ctx, kNoticeKey, std::move(fn));
}

NoticeFunc NoticeFrom(const Context& ctx) {
  const NoticeFunc* fn = ctx.Value(kNoticeKey);
  return fn != nullptr ? *fn : NoticeFunc();
}

Context WithConfigWriteApprover(const Context& ctx, std::shared_ptr<const ConfigWriteApprover> approver) {
  return WithValue(ctx, kApproverKey, std::move(approver));
}

std::shared_ptr<const ConfigWriteApprover> ConfigWriteApproverFrom(const Context& ctx) {
  const auto* a = ctx.Value(kApproverKey);
  return a != nullptr ? *a : nullptr;
}

Context WithContextCompressor(const Context& ctx, std::shared_ptr<ContextCompressor> compressor) {
  return WithValue(ctx, kCompressorKey, std::move(compressor));
}

std::shared_ptr<ContextCompressor> ContextCompressorFromContext(const Context& ctx) {
  const auto* c = ctx.Value(kCompressorKey);
  return c != nullptr ? *c : nullptr;
}

Context WithExecutionCeiling(const Context& ctx, std::string preset) {
  return WithValue(ctx, kCeilingKey, std::move(preset));
}

std::string ExecutionCeiling(const Context& ctx) {
  const std::string* s = ctx.Value(kCeilingKey);
  return s != nullptr ? *s : "";
}

bool ExecutionPresetAllowed(const Context& ctx, std::string_view preset) {
  const std::string ceiling = ExecutionCeiling(ctx);
  // An empty ceiling reads the same as no ceiling, so both let every preset through, even an
  // unknown name.
  if (ceiling.empty() || preset.empty()) return true;
  const int c = presetRank(ceiling);
  const int p = presetRank(preset);
  // Must come before the comparison: an unknown preset has rank -1, and -1 <= 1 would otherwise
  // pass it under "workspace-write".
  if (c < 0 || p < 0) return false;
  return p <= c;
}

Context WithGoalLifecycle(const Context& ctx, std::shared_ptr<GoalLifecycleOwner> owner, GoalAuthority authority) {
  // Storing a null owner would act like WithoutGoalLifecycle and hide the outer binding, so the
  // context is handed back as it came.
  if (!owner) return ctx;
  return WithValue(ctx, kGoalKey, GoalLifecycleBinding{std::move(owner), std::move(authority)});
}

Context WithoutGoalLifecycle(const Context& ctx) {
  return WithValue(ctx, kGoalKey, GoalLifecycleBinding{});
}

std::optional<GoalLifecycleBinding> GoalLifecycleFromContext(const Context& ctx) {
  const GoalLifecycleBinding* b = ctx.Value(kGoalKey);
  // A binding without an owner is the hiding marker, so it reads the same as no binding.
  if (b == nullptr || !b->owner) return std::nullopt;
  return *b;
}

Context WithReaderExecutionIntent(const Context& ctx) {
  return WithValue(ctx, kReaderIntentKey, true);
}

bool HasReaderExecutionIntent(const Context& ctx) {
  const bool* b = ctx.Value(kReaderIntentKey);
  return b != nullptr && *b;
}

Context WithNonDestructiveMCPExecutionIntent(const Context& ctx) {
  return WithValue(ctx, kNonDestructiveIntentKey, true);
}

bool HasNonDestructiveMCPExecutionIntent(const Context& ctx) {
  const bool* b = ctx.Value(kNonDestructiveIntentKey);
  return b != nullptr && *b;
}

Context WithRemoteDispatchObserver(const Context& ctx, std::function<void()> observer) {
  return WithValue(ctx, kDispatchObserverKey, std::move(observer));
}

void ObserveRemoteDispatch(const Context& ctx) {
  const auto* fn = ctx.Value(kDispatchObserverKey);
  // Both tests are needed: the key may be unbound, or bound to an empty function, and calling an
  // empty std::function throws.
  if (fn != nullptr && *fn) (*fn)();
}

Context WithSubagentDepth(const Context& ctx, int depth) {
  return WithValue(ctx, kSubagentDepthKey, depth);
}

int SubagentDepth(const Context& ctx) {
  const int* v = ctx.Value(kSubagentDepthKey);
  // The bound number is returned as it is, so a negative depth reaches the caller unchanged.
  return v ? *v : 0;
}

Context WithRecoveryIdempotencyKey(const Context& ctx, std::string key) {
  return WithValue(ctx, kRecoveryIdempotencyKey, std::move(key));
}

std::string RecoveryIdempotencyKey(const Context& ctx) {
  const std::string* v = ctx.Value(kRecoveryIdempotencyKey);
  return v ? *v : std::string();
}

Context WithWriteIntentHook(const Context& ctx, WriteIntentHook hook) {
  return WithValue(ctx, kWriteIntentKey, std::move(hook));
}

bool HasWriteIntentHook(const Context& ctx) {
  const WriteIntentHook* h = ctx.Value(kWriteIntentKey);
  return h != nullptr && static_cast<bool>(*h);
}

// Runs the hook on the calling thread and waits for it, so the caller has the answer before it
// starts to write.
Error RecordWriteIntent(const Context& ctx, const FileWriteIntent& intent) {
  const WriteIntentHook* h = ctx.Value(kWriteIntentKey);
  if (h == nullptr || !*h) return Error();
  return (*h)(intent);
}

void TeamLink::Bind(std::shared_ptr<TeamDirectory> dir) {
  // The exclusive lock keeps readers out while the pointer is replaced.
  std::unique_lock lock(mu_);
  dir_ = std::move(dir);
}

// Hands out a shared copy, so a directory already fetched stays alive when Bind replaces it.
std::shared_ptr<TeamDirectory> TeamLink::Directory() const {
  std::shared_lock lock(mu_);
  return dir_;
}

TW_JSON_DEFINE(FileWriteIntent);

}  // namespace tw::tool
