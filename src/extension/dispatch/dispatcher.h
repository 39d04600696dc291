#pragma once

// The runtime's interception dispatcher: the Dispatcher of dispatch.h over
// one generation's interceptor chains and replacement slot owners. It holds
// no connection: it finds an extension's live client by plug-in id and
// speaks to it through the two operations of Client. Interceptors of a
// point run one after another in chain order; a strict extension (required,
// or the owner of a slot) that fails or breaks the contract fails the
// call, an optional one is warned about once and skipped. Every text an
// extension supplies passes credential redaction before it reaches a
// result, an error or a warning.
//
// Threads: every operation may be called from several tasks at once; the
// tables are read-only after New, only the warning keys are locked, and
// the warning function runs after that lock is released.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "extension/contrib/contrib.h"
#include "extension/dispatch/dispatch.h"
#include "extension/protocol/messages.h"

namespace tw::extension::dispatch {

// The host's side of one running extension.
class Client {
 public:
  virtual ~Client() = default;
  // "extension/intercept" of the point's payload; a zero time-out means the
  // client's own time-out for the point.
  virtual tw::Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                                          const json::RawMessage& payload, Duration timeout) = 0;
  // Queues an "extension/event" notification without waiting.
  virtual tw::Error TryNotifyEvent(std::string_view point, const json::RawMessage& payload) = 0;
};

// The live client of a plug-in id, or null.
using ClientLookup = std::function<std::shared_ptr<Client>(std::string_view plugin)>;

struct Options {
  // Per point, its interceptors in run order; each source names the
  // extension by its plug-in id.
  std::map<std::string, std::vector<contrib::Contribution>> chain;
  // Slot to the source that owns it.
  std::map<contrib::Slot, contrib::ContributionSource> replacements;
  ClientLookup clients;
  // Plug-in ids of required extensions.
  std::set<std::string> required;
  // Receives warnings; none discards them.
  std::function<void(std::string_view)> warn;
};

// What a FailureError carries (tw::As); the cause stays reachable.
struct InterceptFailure {
  std::string plugin;
  std::string point;
};
// What a ViolationError carries (tw::As).
struct InterceptViolation {
  std::string plugin;
  std::string point;
  std::string detail;  // redacted
};

// "extension <plugin> failed at <point>: <cause, redacted>", unwrapping to
// cause (so cancellation and time-outs stay recognisable).
tw::Error FailureError(std::string_view plugin, std::string_view point, const tw::Error& cause);

// The replacement slot whose owner takes over the point's step, or "".
std::string_view SlotOfPoint(std::string_view point);

class InterceptionDispatcher final : public Dispatcher {
 public:
  explicit InterceptionDispatcher(Options options);

  tw::Error Intercept(const Context& ctx, std::string_view point, Payload& payload, Result& out) override;
  tw::Error RunStrategy(const Context& ctx, std::string_view slot, std::string_view point, Payload& payload) override;
  void Event(std::string_view point, const Payload& payload) override;
  // The slot owner's client (possibly null) and whether the slot has an
  // owner at all.
  std::pair<std::shared_ptr<Client>, bool> Strategy(std::string_view slot) const;

 private:
  bool strict(const std::string& plugin) const;
  std::shared_ptr<Client> client(const std::string& plugin) const;
  void warnOnce(std::string key, std::string text);

  const std::map<std::string, std::vector<contrib::Contribution>> chain_;
  const std::map<contrib::Slot, contrib::ContributionSource> replacements_;
  const std::set<std::string> required_;
  std::set<std::string> slot_owners_;
  const ClientLookup clients_;
  const std::function<void(std::string_view)> warn_;
  mutable Mutex warned_mu_{"dispatch.warned", LockRank::kExtensionDispatchWarned};
  std::set<std::string> warned_;  // guarded by warned_mu_
};

// A dispatcher over copies of the options' tables.
std::shared_ptr<InterceptionDispatcher> New(Options options);

}  // namespace tw::extension::dispatch
