#pragma once

// The extension UI hub of one session runtime: where the surfaces that
// extension sidecars publish ("host/ui/publish") become events of the
// session, where their questions ("host/ui/request") reach the user, and
// where the user runs their declared actions and submits their forms.
//
//   auto hub = uihub::New({.session_id = id, .generation = gen, .owner = owner, .emit = emit});
//   client options.ui = hub->HandlerFor("acme");        // one binding per plug-in
//   hub->RegisterActions("acme", handshake.ui_actions);
//   hub->SetResolver(resolver);                          // plug-in name -> live client
//   hub->InvokeAction(ctx, "acme", "fix", hub->SessionID(), args);
//
// Every call of a sidecar is gated: it must come from a known, not crashed
// plug-in, for the bound generation (and one the publish gate does not call
// stale) and the bound session; otherwise it is refused or silently dropped.
// Every text an extension displays or asks passes credential redaction and
// the secret mask; identifiers are left as they are.
//
// Threads: every operation may be called from any thread at once. One mutex
// guards the hub's state; extension calls, the request function and the
// emit operation run outside it. The resolver runs while it is held, so the
// lock order is the hub's lock first, then whatever the resolver takes (the
// sidecar manager's lock); a resolver must not call back into the hub.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/event.h"
#include "extension/protocol/messages.h"
#include "extension/runtime.h"
#include "sidecar/client.h"

namespace tw::extension::uihub {

// What the hub calls on one plug-in's sidecar.
class ActionClient {
 public:
  virtual ~ActionClient() = default;
  virtual Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& params) = 0;
  virtual Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& params) = 0;
};

// The ActionClient of a running sidecar client.
std::shared_ptr<ActionClient> SidecarActions(std::shared_ptr<sidecar::Client> client);

// The live client of a plug-in, or null.
using ClientResolver = std::function<std::shared_ptr<ActionClient>(std::string_view plugin)>;

// A question of an extension as the user is asked it (texts redacted).
struct HubRequest {
  std::string plugin_id;
  std::string surface_id;
  std::string session_id;
  std::string kind;  // confirm, input, select or multiselect
  std::string title;
  std::string message;
  std::vector<protocol::UIFormField> fields;
};

struct RequestAnswer {
  bool cancelled = false;
  std::map<std::string, json::Value> values;  // by field key
};

// Asks the user; lasts until the user answers or ctx ends.
using RequestFunc = std::function<Result<RequestAnswer>(const Context& ctx, const HubRequest& request)>;
// The session's question prompt.
using AskFunc =
    std::function<Result<std::vector<event::AskAnswer>>(const Context& ctx, const std::vector<event::AskQuestion>&)>;

// A RequestFunc that asks through a question prompt: one question per field
// (a request without fields asks one "value" question), confirm fields with
// the options "Yes" and "No", select and multiselect fields with theirs.
RequestFunc AskRequestFunc(AskFunc ask);

struct ActionView {
  std::string plugin_id;
  std::string action_id;
  std::string label;
  std::string slash;  // "/<plugin>:<action>"
};

// "/" + plugin + ":" + action.
std::string SlashName(std::string_view plugin, std::string_view action);
// One or more of a-z, 0-9 and "-".
bool ValidActionID(std::string_view id);
// "/<plugin>:<action>" (trimmed) with a non-blank plug-in part and a valid
// action id: (plug-in as written, action id, true); anything else ("", "", false).
std::tuple<std::string, std::string, bool> ParseSlashName(std::string_view text);

struct Options {
  std::string session_id;
  uint64_t generation = 0;
  std::shared_ptr<const RuntimeOwner> owner;   // required: its publish gate judges staleness
  std::function<void(event::Event)> emit;      // may be absent
  RequestFunc request;                         // may be absent
  std::function<void(std::string_view)> warn;  // may be absent: logged at warning level
  ClientResolver resolver;                     // may be absent until SetResolver
};

class Hub;

// Builds a hub; a missing runtime owner is a programming error and aborts
// with "extension UI hub requires a runtime owner".
std::shared_ptr<Hub> New(Options options);

class Hub : public sidecar::UIHandler, public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(Options options);

  std::string SessionID() const;
  uint64_t Generation() const;
  // Rebinds to a new generation and session; active forms are discarded,
  // known plug-ins, crash marks and actions stay.
  void BindGeneration(std::string_view session_id, uint64_t generation);
  void SetResolver(ClientResolver resolver);
  // The UI handler of one plug-in's sidecar client; the plug-in becomes
  // known and loses a crash mark.
  std::shared_ptr<sidecar::UIHandler> HandlerFor(std::string_view plugin);
  // Marks a known plug-in crashed and drops its active forms.
  void ClientCrashed(std::string_view plugin);

  // Not bound to a plug-in: always the unknown-client refusal.
  Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& params) override;
  Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& params) override;

  // "uihub: plugin id is required", "uihub: extension %s declared invalid
  // action id %q"; a repeated id is warned about and the first one kept.
  Error RegisterActions(std::string_view plugin, const std::vector<protocol::UIActionDecl>& actions);
  // Every registered action, sorted by slash name.
  std::vector<ActionView> Actions() const;
  struct ActionAnswer {
    bool accepted = false;
    std::string message;  // redacted
  };
  Result<ActionAnswer> InvokeAction(const Context& ctx, std::string_view plugin, std::string_view action_id,
                                    std::string_view session_id, const std::map<std::string, std::string>& args);
  // A submission without form identity.
  Result<bool> Submit(const Context& ctx, std::string_view plugin, std::string_view surface_id,
                      std::string_view session_id, const std::map<std::string, json::Value>& values);
  // A submission of the one active form with this identity; at most one in
  // flight per form.
  Result<bool> SubmitExact(const Context& ctx, std::string_view plugin, std::string_view surface_id,
                           std::string_view session_id, uint64_t generation, std::string_view form_instance_id,
                           const std::map<std::string, json::Value>& values);

  // The calls of one plug-in's binding.
  Result<protocol::UIPublishResult> PublishFrom(const std::string& plugin, const Context& ctx,
                                                const protocol::UIPublishParams& params);
  Result<protocol::UIRequestResult> RequestFrom(const std::string& plugin, const Context& ctx,
                                                const protocol::UIRequestParams& params);

 private:
  struct ActiveForm {
    std::string plugin_id;
    std::string surface_id;
    std::string session_id;
    uint64_t generation = 0;
    std::string instance_id;
    bool submitting = false;
  };
  enum class GateOutcome { kPass, kDrop, kError };
  struct GateResult {
    GateOutcome outcome = GateOutcome::kPass;
    Error err;
  };
  GateResult gateLocked(const std::string& plugin, std::string_view session_id, uint64_t generation) const;
  GateResult gate(const std::string& plugin, std::string_view session_id, uint64_t generation) const;
  struct Target {
    std::shared_ptr<ActionClient> client;
    uint64_t generation = 0;
  };
  Result<Target> actionTargetLocked(const std::string& plugin, std::string_view session_id) const;
  void warnLocked(const std::string& text) const;
  void emitEvent(event::Event&& ev) const;

  const std::shared_ptr<const RuntimeOwner> owner_;
  std::function<void(std::string_view)> warn_;
  // The hub's lock: taken before whatever the resolver takes.
  mutable Mutex mu_{"uihub.Hub.mu", LockRank::kExtensionUIHub};
  std::string session_id_;                                              // guarded by mu_
  uint64_t generation_ = 0;                                             // guarded by mu_
  std::function<void(event::Event)> emit_;                              // guarded by mu_
  RequestFunc request_;                                                 // guarded by mu_
  ClientResolver resolve_;                                              // guarded by mu_
  std::set<std::string> known_;                                         // guarded by mu_
  std::set<std::string> crashed_;                                       // guarded by mu_
  std::map<std::string, std::vector<protocol::UIActionDecl>> actions_;  // guarded by mu_
  uint64_t form_seq_ = 0;                                               // guarded by mu_
  std::map<std::string, ActiveForm> active_forms_;                      // guarded by mu_
};

}  // namespace tw::extension::uihub
