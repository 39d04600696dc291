#include "historywork/historywork.h"

#include <algorithm>

#include "base/sync.h"

namespace tw::historywork {

Result<std::function<void()>> Coordinator::Foreground(const Context& ctx) {
  TW_TRY(ctx.Err());
  std::unique_lock l(mu_);
  {
    internal::ContextWake wake(ctx, mu_, cv_);
    while (token_held_ && !wake.fired()) cv_.wait(l);
    if (token_held_ || wake.fired()) {
      l.unlock();
      return ctx.Err() ? ctx.Err() : kErrCanceled;
    }
    token_held_ = true;
    active_++;
    l.unlock();
  }
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, once] {
    std::call_once(*once, [this] {
      std::lock_guard g(mu_);
      active_--;
      token_held_ = false;
      cv_.notify_all();
    });
  });
}

int Coordinator::ActiveForeground() const {
  std::lock_guard l(mu_);
  return active_;
}

Error Coordinator::WaitForegroundIdle(const Context& ctx) {
  TW_TRY(ctx.Err());
  std::unique_lock l(mu_);
  Error err;
  {
    internal::ContextWake wake(ctx, mu_, cv_);
    while (active_ > 0 && !wake.fired()) cv_.wait(l);
    if (active_ > 0) err = ctx.Err() ? ctx.Err() : kErrCanceled;
    l.unlock();
  }
  return err;
}

void Coordinator::Meter(int64_t bytes) {
  std::lock_guard l(mu_);
  bytes_ += bytes;
  reads_++;
}

int64_t Coordinator::BytesRead() const {
  std::lock_guard l(mu_);
  return bytes_;
}

int64_t Coordinator::Reads() const {
  std::lock_guard l(mu_);
  return reads_;
}

Context WithCoordinator(const Context& parent, std::shared_ptr<Coordinator> coordinator) {
  return WithValue(parent, kCoordinatorKey, std::move(coordinator));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  TW_TRY(Context.Err());
  if (!Source) return Error::New("historywork: reader has no source");
  n = std::min(n, kReadChunk);
  TW_ASSIGN_OR_RETURN(size_t got, Source(buf, n));
  Bytes += static_cast<int64_t>(got);
  if (const auto* c = Context.Value(kCoordinatorKey); c && *c) (*c)->Meter(static_cast<int64_t>(got));
  return got;
}

}  // namespace tw::historywork
