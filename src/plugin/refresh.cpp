// The tool-list refresh of a Client: list-changed notices coalesced into at
// most one refresh cycle at a time, which lists again, publishes and hands a
// changed list to the host.

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "plugin/client.h"

namespace tw::plugin {

std::function<void()> Client::registerNotification(std::string_view method, std::function<void(std::string_view)> cb) {
  auto* nt = dynamic_cast<notificationTransport*>(t_.get());
  if (!nt) return nullptr;
  return nt->registerNotification(method, std::move(cb));
}

void Client::addSurfaceStops(std::vector<std::function<void()>> stops) {
  {
    std::lock_guard lock(surface_stops_mu_);
    if (!closed_.load()) {
      for (auto& f : stops) surface_stops_.push_back(std::move(f));
      return;
    }
  }
  for (auto& f : stops) {
    if (f) f();
  }
}

void Client::watchToolListChanges() {
  if (!caps_.toolsListChanged || !dynamic_cast<notificationTransport*>(t_.get())) return;
  std::lock_guard lock(refresh_mu_);
  if (closed_.load() || stop_notifications_) return;
  // The handler holds no strong reference: close removes it.
  std::weak_ptr<Client> weak = weak_from_this();
  stop_notifications_ = registerNotification("notifications/tools/list_changed", [weak](std::string_view) {
    if (std::shared_ptr<Client> c = weak.lock()) c->requestToolsRefresh();
  });
}

void Client::setToolsChangedCallback(std::function<void(const std::vector<tool::ToolPtr>&)> fn) {
  std::lock_guard lock(refresh_mu_);
  if (!closed_.load()) on_changed_ = std::move(fn);
}

Duration Client::toolListRefreshTimeout() const {
  Duration call = spec_.CallTimeout > Duration::zero()          ? spec_.CallTimeout
                  : spec_.DefaultCallTimeout > Duration::zero() ? spec_.DefaultCallTimeout
                                                                : Duration(std::chrono::seconds(300));
  return std::min(ResolvedStartupTimeout(spec_), call);
}

void Client::requestToolsRefresh() {
  {
    std::lock_guard lock(refresh_mu_);
    if (closed_.load()) return;
    noticeRevision_.fetch_add(1);
    if (refresh_running_) return;
    refresh_running_ = true;
    // Counted under the lock, so that close (which sets closed under it
    // first) waits for the cycle.
    refresh_tasks_.Go([this] { runToolsRefreshes(); });
  }
}

void Client::ensureToolsRefresh() {
  std::lock_guard lock(refresh_mu_);
  if (!toolCatalogStale() || refresh_running_ || closed_.load()) return;
  refresh_running_ = true;
  refresh_tasks_.Go([this] { runToolsRefreshes(); });
}

void Client::signalRefreshWaitersLocked() {
  refresh_signal_->Notify();
  refresh_signal_ = std::make_shared<Notification>();
}

void Client::endRefreshCycleLocked() {
  refresh_running_ = false;
  ++refresh_cycles_;
  refresh_hurry_ = std::make_shared<Notification>();
  signalRefreshWaitersLocked();
}

bool Client::waitToolsRefreshed(const Context& ctx) {
  std::optional<uint64_t> awaited;
  for (;;) {
    std::shared_ptr<Notification> signal;
    {
      std::lock_guard lock(refresh_mu_);
      if (!toolCatalogStale()) return true;
      if (closed_.load()) return false;
      // The cycle this call waited for is over and left the notice
      // unapplied: its listing failed.
      if (awaited && refresh_cycles_ != *awaited) return false;
      if (!refresh_running_) {
        refresh_running_ = true;
        refresh_tasks_.Go([this] { runToolsRefreshes(); });
      }
      if (!awaited) awaited = refresh_cycles_;
      refresh_hurry_->Notify();
      signal = refresh_signal_;
    }
    if (signal->Wait(ctx)) return false;
  }
}

void Client::runToolsRefreshes() {
  refresh_thread_.store(std::this_thread::get_id());
  Context ctx;
  std::shared_ptr<Notification> hurry;
  {
    std::lock_guard lock(refresh_mu_);
    ctx = refresh_ctx_;
    hurry = refresh_hurry_;
  }
  Duration delay = refresh_delay_;
  auto finish = [this] {
    std::lock_guard lock(refresh_mu_);
    endRefreshCycleLocked();
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The delay gathers a burst of notices into one listing. A call waiting
    // for this cycle ends the first one: a server that announces a change
    // while it starts (server-everything does, twice) would otherwise hold
    // its first call for the whole delay. Later delays are kept, so that a
    // server still sending notices is listed a few times, not once a notice.
    if (attempt == 0) {
      auto [sleep_ctx, cancel_sleep] = WithTimeout(ctx, delay);
      (void)hurry->Wait(sleep_ctx);
      cancel_sleep();
      if (ctx.Done()) return finish();
    } else if (SleepFor(ctx, delay)) {
      return finish();
    }
    if (closed_.load()) return finish();
    const uint64_t revision = noticeRevision_.load();
    auto [list_ctx, cancel] = WithTimeout(ctx, toolListRefreshTimeout());
    Result<std::pair<std::vector<tool::ToolPtr>, bool>> r = refreshTools(list_ctx, revision);
    cancel();
    if (!r.ok()) {
      if (!ctx.Done() && !closed_.load()) {
        log::Warn("plugin: refresh tools after list_changed failed", {{"server", name_}, {"err", r.error()}});
      }
      return finish();
    }
    if (r->second && !closed_.load()) {
      std::function<void(const std::vector<tool::ToolPtr>&)> cb;
      {
        std::lock_guard lock(refresh_mu_);
        cb = on_changed_;
      }
      if (cb) cb(r->first);
    }
    {
      std::lock_guard lock(refresh_mu_);
      if (noticeRevision_.load() == revision) {
        endRefreshCycleLocked();
        return;
      }
    }
    delay = delay >= std::chrono::milliseconds(2500) ? Duration(std::chrono::seconds(5))
                                                     : std::min<Duration>(delay * 2, std::chrono::seconds(5));
  }
  finish();
}

}  // namespace tw::plugin
