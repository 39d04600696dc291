// The host's prompts and resources (fetched per server into one combined
// list each, refreshed on list-changed notices) and its tool-list
// subscribers, to whom every published change of a server's tool catalog
// goes.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "event/event.h"
#include "event/sink.h"
#include "plugin/client.h"
#include "plugin/host.h"

namespace tw::plugin {

namespace {

// Each list fetch gets its own limit, so slow prompts do not use up the time for resources.
constexpr Duration kSurfaceFetchTimeout = std::chrono::seconds(5);

void emitSurfaceReady(const std::shared_ptr<event::Sink>& sink, std::string text) {
  // Refreshes after a list-changed notice pass a null sink and therefore announce nothing.
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kMCPSurfaceReady;
  e.text = std::move(text);
  sink->Emit(std::move(e));
}

}  // namespace

Result<std::string> Host::ReadResource(const Context& ctx, const std::string& server, const std::string& uri) {
  std::shared_ptr<Client> c;
  {
    // The lock covers only the search. The shared pointer keeps the client alive during the
    // request, which may take long and must not block the host.
    std::shared_lock lock(mu_);
    for (const auto& x : clients_) {
      if (x->name() == server) {
        c = x;
        break;
      }
    }
  }
  if (!c) return Errorf("no MCP server named %q", server);
  return c->readResource(ctx, uri);
}

void Host::fetchPrompts(const Context& ctx, const std::shared_ptr<Client>& c, std::shared_ptr<event::Sink> sink) {
  auto [fctx, cancel] = WithTimeout(ctx, kSurfaceFetchTimeout);
  Result<std::vector<Prompt>> list = c->listPrompts(fctx);
  cancel();
  if (!list.ok()) {
    // The caller's ctx is tested, not fctx: running into the five-second limit is logged, while a
    // cancelled caller or a closed client stays quiet. Either way the earlier list is kept.
    if (!ctx.Done() && !c->closed())
      log::Warn("plugin: listPrompts failed", {{"server", c->name()}, {"err", list.error()}});
    return;
  }
  const size_t n = list->size();
  {
    std::unique_lock lock(mu_);
    // The fetch ran without the lock, so the client may have been removed or replaced meanwhile;
    // its late answer must not enter the list.
    if (closed_ || lookupClientLocked(c->name()) != c) return;
    std::erase_if(prompts_, [&](const Prompt& p) { return p.client.lock() == c; });
    // New entries go to the end: with prompts of servers A and B, a refresh of A leaves B's first
    // and A's after them.
    prompts_.insert(prompts_.end(), list->begin(), list->end());
  }
  emitSurfaceReady(sink, Sprintf("%s: prompts ready (%d items)", {c->name(), static_cast<int64_t>(n)}));
}

void Host::fetchResources(const Context& ctx, const std::shared_ptr<Client>& c, std::shared_ptr<event::Sink> sink) {
  auto [fctx, cancel] = WithTimeout(ctx, kSurfaceFetchTimeout);
  Result<std::vector<Resource>> list = c->listResources(fctx);
  cancel();
  if (!list.ok()) {
    if (!ctx.Done() && !c->closed())
      log::Warn("plugin: listResources failed", {{"server", c->name()}, {"err", list.error()}});
    return;
  }
  const size_t n = list->size();
  {
    std::unique_lock lock(mu_);
    if (closed_ || lookupClientLocked(c->name()) != c) return;
    // Resources are matched by server name, where fetchPrompts compares the client instance. The
    // check above ensures that c is the current holder of the name.
    std::erase_if(resources_, [&](const Resource& r) { return r.Server == c->name(); });
    resources_.insert(resources_.end(), list->begin(), list->end());
  }
  emitSurfaceReady(sink, Sprintf("%s: resources ready (%d items)", {c->name(), static_cast<int64_t>(n)}));
}

// --- tool-list changes

void Host::bindToolListChanges(const std::shared_ptr<Client>& c) {
  if (!c) return;
  std::weak_ptr<Host> self = weak_from_this();
  Host* raw = this;
  // The client holds this callback, so a strong pointer to itself would be a cycle that keeps it
  // alive.
  std::weak_ptr<Client> weak = c;
  c->setToolsChangedCallback([self, raw, weak](const std::vector<tool::ToolPtr>& tools) {
    // A host made outside a shared pointer (tests) is reached through raw;
    // the client's close, which Close runs, removes the callback first.
    std::shared_ptr<Host> h = self.lock();
    Host* host = h ? h.get() : raw;
    if (std::shared_ptr<Client> cl = weak.lock()) host->publishToolListChange(cl, tools);
  });
  // Watching starts after the callback is set, so the first change already finds a receiver.
  c->watchToolListChanges();
  watchAuxiliaryListChanges(c);
}

// Subscribers are copied under the lock and called after it is released, so a callback may call
// back into the host.
void Host::publishToolListChange(const std::shared_ptr<Client>& c, const std::vector<tool::ToolPtr>& tools) {
  Spec spec;
  std::vector<std::shared_ptr<subscriber>> subs;
  {
    std::shared_lock lock(mu_);
    if (closed_ || lookupClientLocked(c->name()) != c) return;
    spec = c->spec();
    for (const auto& [_, s] : subscribers_) subs.push_back(s);
  }
  for (const auto& s : subs) {
    // Keeps the calls to one subscriber in sequence, and makes a change wait while
    // subscribeToolListChanges is still replaying to it.
    std::lock_guard delivery(s->deliveryMu);
    // The subscriber may have ended after the list was copied.
    if (s->ctx.Done()) continue;
    // Each subscriber gets its own vector, so edits by one do not show up in the next one's list.
    std::vector<tool::ToolPtr> copy = tools;
    s->callback(spec, copy);
  }
}

void Host::watchAuxiliaryListChanges(const std::shared_ptr<Client>& c) {
  // Notices can only come over a transport that delivers notifications; for others there is
  // nothing to watch.
  if (!dynamic_cast<notificationTransport*>(c->t_.get()) || c->closed()) return;
  const Context ctx = c->refreshContext();
  std::weak_ptr<Client> weak = c;
  std::vector<std::function<void()>> stops;
  if (c->capabilities().promptsListChanged) {
    stops.push_back(c->registerNotification("notifications/prompts/list_changed", [this, weak, ctx](std::string_view) {
      if (std::shared_ptr<Client> cl = weak.lock()) {
        // The revision is raised before the start attempt. If a refresh is already running, the
        // attempt returns at once and the running loop picks up the new number.
        cl->prompt_refresh_.revision.fetch_add(1);
        startPromptRefresh(ctx, cl);
      }
    }));
  }
  if (c->capabilities().resourcesListChanged) {
    stops.push_back(
        c->registerNotification("notifications/resources/list_changed", [this, weak, ctx](std::string_view) {
          if (std::shared_ptr<Client> cl = weak.lock()) {
            cl->resource_refresh_.revision.fetch_add(1);
            startResourceRefresh(ctx, cl);
          }
        }));
  }
  // A registration can yield an empty function, which must not be kept among the stops to call
  // later.
  std::erase_if(stops, [](const std::function<void()>& f) { return !f; });
  if (!stops.empty()) c->addSurfaceStops(std::move(stops));
}

namespace {

// One refresh loop of prompts or resources, as a surface task of the host.
template <class Fetch, class Again>
void runAuxiliaryRefresh(const Context& ctx, const std::shared_ptr<Client>& c, std::atomic<uint64_t>& revision,
                         std::atomic<uint64_t>& applied, std::atomic<bool>& running, Fetch fetch, Again again) {
  while (!ctx.Done() && !c->closed()) {
    // Read before the fetch: if revision is 1 here and a notice makes it 2 during the fetch, the
    // comparison below fails and the list is fetched again. Several notices during one fetch cost
    // one more round.
    const uint64_t rev = revision.load();
    fetch();
    applied.store(rev);
    if (revision.load() == rev) break;
  }
  running.store(false);
  // A notice between the last comparison and the store to running finds the flag still set and
  // starts nothing. This second look catches it, since applied is then behind revision.
  if (!ctx.Done() && !c->closed() && applied.load() < revision.load()) again();
}

}  // namespace

void Host::startPromptRefresh(const Context& ctx, const std::shared_ptr<Client>& c) {
  bool expected = false;
  // Lets one prompt refresh run per client; a losing call may return because the revision already
  // records its notice.
  if (!c->prompt_refresh_.running.compare_exchange_strong(expected, true)) return;
  // The state lives inside the client, and the task's copy of c keeps it alive for as long as st
  // is used.
  auto& st = c->prompt_refresh_;
  if (!goSurface([this, ctx, c, &st] {
        runAuxiliaryRefresh(
            ctx, c, st.revision, st.applied, st.running, [&] { fetchPrompts(ctx, c, nullptr); },
            [&] { startPromptRefresh(ctx, c); });
      })) {
    // The task was not taken, so the flag is cleared here; otherwise no later notice could start a
    // refresh.
    st.running.store(false);
  }
}

void Host::startResourceRefresh(const Context& ctx, const std::shared_ptr<Client>& c) {
  bool expected = false;
  // Resources have their own flag and counters, so a long prompt refresh does not hold them up.
  if (!c->resource_refresh_.running.compare_exchange_strong(expected, true)) return;
  auto& st = c->resource_refresh_;
  if (!goSurface([this, ctx, c, &st] {
        runAuxiliaryRefresh(
            ctx, c, st.revision, st.applied, st.running, [&] { fetchResources(ctx, c, nullptr); },
            [&] { startResourceRefresh(ctx, c); });
      })) {
    st.running.store(false);
  }
}

// --- subscriptions

std::function<void()> Host::SubscribeToolListChanges(const Context& ctx, ToolListCallback cb) {
  return subscribeToolListChanges(ctx, std::move(cb), false);
}

std::function<void()> Host::SubscribeToolListChangesWithReplay(const Context& ctx, ToolListCallback cb) {
  return subscribeToolListChanges(ctx, std::move(cb), true);
}

std::function<void()> Host::subscribeToolListChanges(const Context& ctx, ToolListCallback cb, bool replay) {
  if (!cb) return [] {};
  auto sub = std::make_shared<subscriber>();
  sub->ctx = ctx;
  sub->callback = std::move(cb);
  std::unique_lock<Mutex> delivery(sub->deliveryMu, std::defer_lock);
  // Locked before the subscriber becomes visible in the map. A change published from then on waits
  // for the replay, so the cached lists arrive first and newer ones after.
  if (replay) delivery.lock();
  const uint64_t id = nextSubscriberID_.fetch_add(1) + 1;
  struct entry {
    Spec spec;
    std::vector<tool::ToolPtr> tools;
  };
  std::vector<entry> replays;
  {
    std::unique_lock lock(mu_);
    // A closed host publishes nothing more, so the caller gets a function that does nothing.
    if (closed_) return [] {};
    subscribers_[id] = sub;
    if (replay) {
      for (const auto& c : clients_) {
        // A client without a cached tool list is left out of the replay.
        if (auto tools = c->cachedTools()) replays.push_back({c->spec(), std::move(*tools)});
      }
    }
  }
  if (replay) {
    for (const entry& e : replays) {
      if (sub->ctx.Done()) break;
      sub->callback(e.spec, e.tools);
    }
    delivery.unlock();
  }
  // Removal can come from the end of the context and from the returned function, even at the same
  // time; the flag lets it happen once.
  auto once = std::make_shared<std::once_flag>();
  // Only a host held by a shared pointer outlives its subscriptions
  // safely; one that is gone has no subscribers left to remove.
  std::weak_ptr<Host> self = weak_from_this();
  auto remove = [once, self, id] {
    std::call_once(*once, [&] {
      if (std::shared_ptr<Host> host = self.lock()) {
        std::unique_lock lock(host->mu_);
        host->subscribers_.erase(id);
      }
    });
  };
  std::function<bool()> stop = ctx.AfterFunc(remove);
  return [stop, remove] {
    // The context hook is dropped first, then the subscriber is removed directly.
    stop();
    remove();
  };
}

}  // namespace tw::plugin
