// The controller's permission state: the tool approval mode and how a change
// reaches the gates, a running turn and the session's background jobs; the
// interactive and headless gates of the executor; write access; the
// permission snapshot front ends change at a revision; session grants.
//
// Locks: permissionMu serialises every change, permissionStateMu (write)
// covers the state a change swaps, the approval manager's lock is taken
// under both. A change raises permissionRevision once.

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "base/path.h"
#include "base/strings.h"
#include "control/controller.h"
#include "guardian/guardian.h"
#include "jobs/jobs.h"
#include "memory/set.h"
#include "memory/tools.h"
#include "permission/gate.h"
#include "permissionpreset/permissionpreset.h"
#include "sandbox/wrap.h"
#include "sandbox/writable_roots.h"

namespace tw::control {

// Asks the person through the controller for the calls the mode's policy
// sends to a person; a session grant answers without asking.
class Controller::interactiveApprover final : public permission::Approver, public permission::PolicyReasonedApprover {
 public:
  // Held weakly, as in the other adapters here: the controller owns the executor whose gate holds
  // this approver, so a strong pointer would close an ownership cycle.
  explicit interactiveApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  permission::ApproveResult Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                    std::string_view raw_args) override {
    // Both entry points share one path; a caller without a policy reason passes an empty one.
    return ApproveWithPolicyReason(ctx, tool, subject, raw_args, "");
  }
  permission::ApproveResult ApproveWithPolicyReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                                    std::string_view raw_args,
                                                    std::string_view policy_reason) override {
    permission::ApproveResult out;
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) {
      // With the controller gone there is nobody left to ask, so the call ends with the aborted
      // reason and no error.
      out.reason = std::string(permission::kApprovalAborted);
      return out;
    }
    const std::string rule = permission::SessionGrantRuleForScope(tool, subject);
    // A call whose rule already holds a session grant skips the guardian, so a right the person
    // gave is not judged again on each use.
    if (!c->approval_.granted(rule)) {
      if (std::optional<permission::ApproveResult> g =
              c->guardianDecision(ctx, tool, subject, raw_args, policy_reason)) {
        // guardianDecision yields a value for a denial alone, so this return is a refusal and the
        // person is not asked.
        return *g;
      }
    }
    approvalOptions o;
    o.fresh = false;
    o.tool = std::string(tool);
    o.reason = std::string(policy_reason);
    Result<approvalReply> reply = c->requestApprovalDecisionWithOptions(ctx, "", subject, policy_reason, raw_args, o);
    if (!reply.ok()) {
      // A failed request is reported as an error, which keeps it apart from a person who answered
      // no.
      out.error = reply.error();
      return out;
    }
    out.approved = reply->allow;
    // The request can wait a long time, and another call may have granted the same rule meanwhile.
    // Looking it up again keeps the revision from rising for a grant that is already there.
    if (reply->allow && reply->session && !c->approval_.granted(rule)) {
      c->approval_.grant(rule);
      c->permission_revision_.fetch_add(1);
      // The installed gate works from the grants collected when it was built, so it is rebuilt to
      // let the next matching call pass on policy.
      c->refreshInteractiveGate();
    }
    return out;
  }

 private:
  std::weak_ptr<Controller> c_;
};

// The executor's gate: the fresh-approval tools are put to the person (or,
// headless, refused) unless a rule denies them or the low-risk check lets
// them through; every other call goes to the mode's permission gate.
class Controller::interactiveGate final : public agent::Gate, public agent::ExplicitDenyGate {
 public:
  interactiveGate(std::weak_ptr<Controller> c, std::shared_ptr<permission::Gate> g, bool interactive)
      : c_(std::move(c)), g_(std::move(g)), interactive_(interactive) {}
  // For a fresh-approval tool the order is: deny rule, low-risk check, refusal when nobody can be
  // asked, then the person. A session answer is not turned into a grant here, so the next such
  // call goes through the same steps again.
  Result<Decision> Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override {
    if (RequiresFreshApproval(tool)) {
      // The deny rule comes first so that neither the low-risk check nor a person's yes can
      // override it.
      if (g_->ExplicitlyDenies(tool, args)) return Decision{false, std::string(permission::kDeniedReason)};
      std::shared_ptr<Controller> c = c_.lock();
      // This stands before the interactive test, so a low-risk "remember" also passes in a
      // headless run. The call has a side effect too: it notes the write with the memory state.
      if (c && c->allowLowRiskRemember(tool, args)) return Decision{true, ""};
      if (!interactive_ || !c) return Decision{false, std::string(kFreshApprovalRefusal)};
      approvalOptions o;
      o.fresh = true;
      o.tool = std::string(tool);
      TW_ASSIGN_OR_RETURN(approvalReply reply, c->requestApprovalDecisionWithOptions(ctx, tool, args, "", args, o));
      if (reply.allow) return Decision{true, ""};
      return Decision{false, std::string(permission::kDeclinedReason)};
    }
    permission::CheckResult r = g_->Check(ctx, tool, args, read_only);
    // A gate error travels as an error and not as a refusal, so the caller can tell a failed check
    // from a denied call.
    if (r.error) return r.error;
    return Decision{r.allowed, r.reason};
  }
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override {
    return g_->ExplicitlyDenies(tool, args);
  }

 private:
  std::weak_ptr<Controller> c_;
  std::shared_ptr<permission::Gate> g_;
  bool interactive_;
};

// A run without a person: the guardian's denial refuses with its
// rationale; everything else is refused as without a guardian.
class Controller::guardedHeadlessApprover final : public permission::Approver {
 public:
  // The fallback is the same kind of approver that installExecutorGate uses when no person is
  // there, so without a guardian verdict the outcome matches a plain headless run.
  explicit guardedHeadlessApprover(std::weak_ptr<Controller> c) : c_(std::move(c)), fallback_(NewHeadlessApprover()) {}
  permission::ApproveResult Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                    std::string_view raw_args) override {
    if (std::shared_ptr<Controller> c = c_.lock()) {
      // Only a denial comes back as a value; a guardian that allows, fails or is not set falls
      // through to the headless approver.
      if (std::optional<permission::ApproveResult> g = c->guardianDecision(ctx, tool, subject, raw_args, "")) return *g;
    }
    return fallback_->Approve(ctx, tool, subject, raw_args);
  }

 private:
  std::weak_ptr<Controller> c_;
  std::shared_ptr<permission::Approver> fallback_;
};

namespace {

// The agent keeps its services strongly; these hold the controller weakly
// so that the agent never keeps a closed controller alive.
class weakAsker final : public agent::Asker {
 public:
  explicit weakAsker(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    std::shared_ptr<Controller> c = c_.lock();
    // The agent may still be running when the controller has gone, so the question fails with an
    // error instead of waiting for an answer.
    if (!c) return Error::New("controller is closed");
    return c->Ask(ctx, questions);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// Forwards write checks to Controller::CheckWriteAccess. A closed controller gives a refusal, not
// an error, so the write is denied with a reason.
class weakWriteAccessGate final : public agent::WriteAccessGate {
 public:
  explicit weakWriteAccessGate(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<agent::WriteAccessDecision> CheckWriteAccess(const Context& ctx,
                                                      const agent::WriteAccessCheck& check) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return agent::WriteAccessDecision{false, "controller is closed", {}, false, ""};
    return c->CheckWriteAccess(ctx, check);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// Forwards MCP interactions to the controller. When it is closed the caller gets both a "cancel"
// result and an error, so either half of the pair tells it that nothing was answered.
class weakBroker final : public mcpinteraction::Broker {
 public:
  explicit weakBroker(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  std::pair<mcpinteraction::Result, Error> Interact(const Context& ctx,
                                                    const mcpinteraction::Request& request) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return {mcpinteraction::Result{"cancel", {}}, Error::New("controller is closed")};
    return c->Interact(ctx, request);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// Puts a planner's plan on the controller's approval route. With the controller closed, run is not
// called, so an unapproved plan is not carried out.
class weakPlanApprover final : public agent::PlannerPlanApprover {
 public:
  explicit weakPlanApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return Error::New("controller is closed");
    return c->RunWithPlannerApproval(ctx, plan, run);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// A word of a command line as the user reads it: quoted when it is empty
// or holds a blank, a quote or a shell character.
std::string commandWord(const std::string& w) {
  // A plain word such as npx stays as it is, while my pkg becomes "my pkg" and an empty word
  // becomes a visible pair of quotes. The quoting is JSON's, so a newline shows as \n; the result
  // is meant for reading, not for a shell.
  if (!w.empty() && w.find_first_of(" \t\r\n\"'\\$`;&|<>*?") == std::string::npos) return w;
  return json::Quote(w);
}

// Asks the person before a managed configuration write or an install. Both methods ask for a fresh
// approval and read only whether the reply allows, so they record no grant. A closed controller or
// a declined request gives a negative Decision; a failed request gives an error.
class configWriteApprover final : public tool::ConfigWriteApprover, public tool::InstallApprover {
 public:
  explicit configWriteApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<Decision> ApproveManagedConfigWrite(const Context& ctx,
                                             const tool::ConfigWriteRequest& request) const override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return Decision{false, "controller is closed"};
    Controller::approvalOptions o;
    o.fresh = true;
    o.tool = "config_write";
    // The path serves as the subject, appears in the question and goes into a small JSON object as
    // the arguments. It is quoted there because a path may hold quotes or backslashes.
    TW_ASSIGN_OR_RETURN(
        approvalReply reply,
        c->requestApprovalDecisionWithOptions(ctx, "config_write", request.path, "Allow writing " + request.path + "?",
                                              "{\"path\":" + json::Quote(request.path) + "}", o));
    return Decision{reply.allow, reply.allow ? "" : std::string(permission::kDeclinedReason)};
  }

  // A fresh "install_source" approval: the subject names every program, the
  // detail carries the program, arguments, source and scope for the card.
  Result<Decision> ApproveInstall(const Context& ctx, const tool::InstallApprovalRequest& request) const override {
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return Decision{false, "controller is closed"};
    // One loop fills two views of the programs: readable lines for the subject and exact values
    // for the JSON detail. A program "server" run as npx with arguments -y and my pkg gives the
    // line server: npx -y "my pkg", while the JSON keeps my pkg without the added quotes.
    std::vector<std::string> lines;
    json::Writer w;
    w.BeginObject();
    w.Key("kind").String(request.kind);
    w.Key("name").String(request.name);
    w.Key("source").String(request.source);
    w.Key("scope").String(request.scope);
    w.Key("target").String(request.target);
    w.Key("programs").BeginArray();
    for (const tool::InstallProgram& p : request.programs) {
      std::vector<std::string> words = {commandWord(p.program)};
      for (const std::string& a : p.args) words.push_back(commandWord(a));
      lines.push_back(p.what + ": " + Join(words, " "));
      w.BeginObject();
      w.Key("what").String(p.what);
      w.Key("program").String(p.program);
      w.Key("args").BeginArray();
      for (const std::string& a : p.args) w.String(a);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.Key("notes").BeginArray();
    for (const std::string& n : request.notes) w.String(n);
    w.EndArray();
    w.EndObject();
    Controller::approvalOptions o;
    o.fresh = true;
    o.tool = "install_source";
    const std::string question = "Install " + request.kind + " " + request.name + " from " + request.source + " (" +
                                 request.scope + ", " + request.target + ")? It runs outside the sandbox.";
    // Several programs are joined with "; " so that the subject names each of them and the
    // approval covers the whole set.
    TW_ASSIGN_OR_RETURN(approvalReply reply, c->requestApprovalDecisionWithOptions(
                                                 ctx, "install_source", Join(lines, "; "), question, w.Take(), o));
    return Decision{reply.allow, reply.allow ? "" : std::string(permission::kDeclinedReason)};
  }

 private:
  std::weak_ptr<Controller> c_;
};

// getenv returns null for an unset variable, and building a string from null is undefined, so a
// missing HOME becomes an empty string.
std::string userHome() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

// The refusal when nobody can approve a directory outside the roots (the
// same text the agent gives without a gate).
constexpr std::string_view kOutsideRoots =
    "this directory is outside the writable roots. Restart with --add-dir /abs/path, add it to [sandbox].allow_write "
    "in tarnwick.toml, or use an interactive session to approve the directory. Needed: ";

// Turns a mode word into its preset name, so that the snapshot and the executor's preset provider
// speak of presets whatever word the mode was set with.
std::string presetOf(std::string_view mode) {
  return permissionpreset::Normalize(mode);
}

}  // namespace

// Returns a value only for a denial; nullopt means undecided, and the caller goes on with its own
// next step. No permission lock is taken here, so a slow review does not hold up a mode change.
std::optional<permission::ApproveResult> Controller::guardianDecision(const Context& ctx, std::string_view tool,
                                                                      std::string_view subject,
                                                                      std::string_view raw_args,
                                                                      std::string_view reason) {
  if (!guardian_) return std::nullopt;
  guardian::Request r;
  r.id = approval_.nextID("guardian");
  r.tool = std::string(tool);
  r.subject = std::string(subject);
  r.raw_args = std::string(raw_args);
  r.reason = std::string(reason);
  Result<guardian::Assessment> a = guardian_->Review(ctx, r);
  // The guardian only narrows: its "deny" refuses the call. An "allow", a
  // failed review or an unreadable answer decides nothing, and the call
  // goes on as without a guardian (the person is asked, or with nobody to
  // ask it is refused).
  if (!a.ok() || !a->readable || a->outcome != "deny") return std::nullopt;
  permission::ApproveResult out;
  // The text is worded for the model that made the call: it gives the rationale, or a stock phrase
  // when that is empty, and tells it not to try the same call again.
  out.reason = "the guardian denied this tool call: " +
               (a->rationale.empty() ? std::string("it judged the risk too high") : a->rationale) +
               " — do not retry it; choose another approach or stop and explain.";
  return out;
}

// The starting point for each executor gate. It comes from the configured gate, not from the gate
// installed last, so modes and grants do not pile up from one install to the next. Without a
// configured gate it is "ask" with no rules.
permission::Policy Controller::basePolicy() const {
  if (gate_) return gate_->CurrentPolicy();
  return permission::New("ask", {}, {}, {});
}

// Lets a "remember" call through without a person when the memory store assesses the write as
// allowed. Without a memory set nothing can be assessed, so the answer is no.
bool Controller::allowLowRiskRemember(std::string_view tool, std::string_view args) {
  if (tool != "remember") return false;
  if (memory_set_) {
    memory::RememberAssessment a = memory::AssessRememberWrite(memory_set_->store, args);
    if (a.allowed) {
      memory_.noteAutoWrite(args, true);
      return true;
    }
  }
  // The refusal is noted as well, so the memory state learns which writes did not pass
  // automatically.
  memory_.noteAutoWrite(args, false);
  return false;
}

// Builds a new gate from the base policy, the current mode, the session grants and the interactive
// flag, and swaps it in whole. It reads these values as they are now, so callers change the state
// first and install afterwards. The callers in this file release permission_state_mu_ before they
// call it.
void Controller::installExecutorGate() {
  if (!executor_) return;
  const bool interactive = interactive_.load();
  // mode() is used here and not persistentMode(), because a ceiling set by holdTeamCeiling has to
  // reach the executor without changing the mode the session keeps.
  permission::Policy policy = PolicyForApprovalMode(basePolicy(), approval_.mode());
  // The grants go on top of the mode's policy, so a mode change keeps them for as long as the
  // approval state does.
  policy = policy.WithSessionAllow(approval_.snapshotGrants());
  std::shared_ptr<permission::Approver> approver =
      interactive
          ? std::static_pointer_cast<permission::Approver>(std::make_shared<interactiveApprover>(weak_from_this()))
          : NewHeadlessApprover();
  auto gate = std::shared_ptr<permission::Gate>(permission::NewGate(std::move(policy), std::move(approver)));
  executor_->SetGate(std::make_shared<interactiveGate>(weak_from_this(), std::move(gate), interactive));
}

// Rebuilds the gate after a grant. A headless controller is left as it is, because this approver
// and its grants come from a person's answers.
void Controller::refreshInteractiveGate() {
  if (interactive_.load()) installExecutorGate();
}

// This gate is updated in place through Update on a mode change, unlike the executor's gate, which
// is replaced. A subagent that already holds it therefore follows the new mode.
std::shared_ptr<agent::Gate> Controller::SubagentGate() const {
  return subagent_gate_;
}

void Controller::EnableInteractiveApproval() {
  std::lock_guard lock(permission_mu_);
  // The flag is set before the install because installExecutorGate reads it to choose the
  // approver.
  interactive_.store(true);
  installExecutorGate();
  std::weak_ptr<Controller> self = weak_from_this();
  // A runner that plans first puts its plans on the approval route to the
  // person through the controller.
  if (auto* planner = dynamic_cast<agent::PlannerPlanApproverSetter*>(runner_.get())) {
    planner->SetPlannerPlanApprover(std::make_shared<weakPlanApprover>(self));
  }
  // The planner is connected above this test, so a controller with a planning runner and no
  // executor still gets its plan approval.
  if (!executor_) return;
  executor_->SetConfigWriteApprover(std::make_shared<configWriteApprover>(self));
  executor_->SetWriteAccessGate(std::make_shared<weakWriteAccessGate>(self));
  executor_->SetWriteRoots(writable_roots_);
  // The executor calls this whenever it needs the preset, so it sees the mode of that moment. Once
  // the controller is gone it falls back to read-only, the narrowest preset.
  executor_->SetPermissionPresetProvider([self] {
    std::shared_ptr<Controller> c = self.lock();
    return c ? presetOf(c->approval_.mode()) : std::string(permissionpreset::kReadOnly);
  });
  executor_->SetAsker(std::make_shared<weakAsker>(self));
  // A planner asks its questions of the same person.
  if (auto* coordinator = dynamic_cast<agent::Coordinator*>(runner_.get())) {
    coordinator->SetAsker(std::make_shared<weakAsker>(self));
  }
  executor_->SetInteractionBroker(std::make_shared<weakBroker>(self));
}

// Puts the controller in headless mode under the given approval mode. Unlike
// applyToolApprovalModeLocked it neither cancels a turn nor stops jobs.
void Controller::ApplyHeadlessApprovalMode(std::string_view mode) {
  std::lock_guard lock(permission_mu_);
  const std::string m = normalizeToolApprovalMode(mode);
  interactive_.store(false);
  {
    std::lock_guard state(permission_state_mu_);
    // Only a real change of the kept mode raises the revision, so applying the same mode twice
    // leaves front ends' revisions valid.
    if (approval_.persistentMode() != m) {
      approval_.setMode(m);
      permission_revision_.fetch_add(1);
    }
    if (subagent_gate_) subagent_gate_->Update(approval_.mode());
  }
  // Installed even when the mode stayed the same, because the interactive flag may have changed
  // and the approver depends on it.
  installExecutorGate();
  if (!executor_) return;
  std::weak_ptr<Controller> self = weak_from_this();
  // The write check stays connected without a person: CheckWriteAccess then refuses directories
  // outside the roots with a message on how to add them, or admits them in the full-access mode.
  executor_->SetWriteAccessGate(std::make_shared<weakWriteAccessGate>(self));
  executor_->SetWriteRoots(writable_roots_);
  executor_->SetPermissionPresetProvider([self] {
    std::shared_ptr<Controller> c = self.lock();
    return c ? presetOf(c->approval_.mode()) : std::string(permissionpreset::kReadOnly);
  });
}

// Kills the running jobs of this session and returns the ids of those actually stopped. A job for
// which the kill reports false, for instance one that has just ended, is left out. Without a job
// manager or a session id the list is empty.
std::vector<std::string> Controller::stopSessionJobs() {
  std::vector<std::string> stopped;
  const std::string session = parentSessionID();
  if (!jobs_ || session.empty()) return stopped;
  for (const jobs::View& v : jobs_->RunningForSession(session)) {
    if (jobs_->KillForSession(session, v.id)) stopped.push_back(v.id);
  }
  return stopped;
}

std::vector<std::string> Controller::ApplyToolApprovalMode(std::string_view mode) {
  std::lock_guard lock(permission_mu_);
  return applyToolApprovalModeLocked(mode);
}

// Expects permission_mu_ to be held; callers that already hold it come here directly instead of
// through ApplyToolApprovalMode. Returns the ids of the jobs the change stopped.
std::vector<std::string> Controller::applyToolApprovalModeLocked(std::string_view mode) {
  const std::string m = normalizeToolApprovalMode(mode);
  std::string old;
  {
    std::lock_guard state(permission_state_mu_);
    old = approval_.persistentMode();
    // The comparison uses normalised words, so another spelling of the current mode is no change:
    // the revision stays, the turn goes on and no job stops.
    if (m == old) return {};
    approval_.setMode(m);
    // Mode, subagent gate and revision move together under the state lock, so a snapshot cannot
    // show the new preset with the old revision.
    if (subagent_gate_) subagent_gate_->Update(approval_.mode());
    permission_revision_.fetch_add(1);
  }
  installExecutorGate();
  // A running turn keeps the rights it started with only when they grew to
  // the unconfined mode; any other change ends it. Jobs started under wider
  // rights stop on every lowering, except in a controller that is still a
  // candidate for the background scope: those jobs are the ones it is about
  // to inherit, and their owner is still the controller it replaces.
  const bool raised_to_full = m == permissionpreset::kDangerFullAccess && old != permissionpreset::kDangerFullAccess;
  // Going from read-only to danger-full-access leaves the turn running; going from read-only to
  // workspace-write, or back down, cancels it.
  if (!raised_to_full) Cancel();
  std::vector<std::string> stopped;
  if (approvalRank(m) < approvalRank(old) && !isBackgroundCandidate()) stopped = stopSessionJobs();
  refreshRuntimeState();
  return stopped;
}

// Hands over the goal's reader and its durable writer. Either may be empty: without a reader the
// current goal counts as empty, and without a writer a change of goal fails.
void Controller::SetComposerGoal(std::function<std::string()> current,
                                 std::function<Error(const std::string&)> set_durable) {
  std::lock_guard lock(permission_mu_);
  composer_goal_ = std::move(current);
  composer_set_goal_ = std::move(set_durable);
}

Result<std::vector<std::string>> Controller::ApplyComposerProfile(bool plan, std::string_view mode,
                                                                  std::string_view goal) {
  // The null pointer means no revision check, so this form applies to whatever state it finds.
  return applyComposerProfile(plan, mode, goal, nullptr);
}

Result<std::vector<std::string>> Controller::ApplyComposerProfileAt(bool plan, std::string_view mode,
                                                                    std::string_view goal, uint64_t expected_revision) {
  return applyComposerProfile(plan, mode, goal, &expected_revision);
}

// Works in two steps: the locked part checks and applies goal and mode and decides the plan
// switch, and the switch itself follows once the lock is free. An error in the first step returns
// at once and leaves plan mode untouched.
Result<std::vector<std::string>> Controller::applyComposerProfile(bool plan, std::string_view mode,
                                                                  std::string_view goal,
                                                                  const uint64_t* expected_revision) {
  bool plan_on = false;
  std::vector<std::string> notices;
  {
    std::lock_guard lock(permission_mu_);
    TW_ASSIGN_OR_RETURN(notices, applyComposerProfileLocked(plan, mode, goal, expected_revision, &plan_on));
  }
  // The switch appends its durable record, which is not done under the
  // permission lock.
  applyPlanMode(plan_on);
  return notices;
}

// Runs in the order revision, mode word, goal, mode, so a refused request or a goal that cannot be
// stored leaves the mode as it was. Plan mode and a goal exclude each other: a request with both
// sets plan_on to false.
Result<std::vector<std::string>> Controller::applyComposerProfileLocked(bool plan, std::string_view mode,
                                                                        std::string_view goal,
                                                                        const uint64_t* expected_revision,
                                                                        bool* plan_on) {
  const uint64_t have = permission_revision_.load();
  if (expected_revision && *expected_revision != have) {
    return Errorf("permission revision changed: have %d, expected %d", {have, *expected_revision});
  }
  // Blanks and case do not matter here, so " Auto " is read as auto. The word is checked before
  // the goal is stored, so a bad mode leaves no stored goal behind.
  const std::string m = ToLower(TrimSpace(mode));
  if (m != "ask" && m != "auto" && m != "yolo" && m != "read-only" && m != "workspace-write" &&
      m != "danger-full-access") {
    return Error::New("permission preset must be read-only, workspace-write, or danger-full-access");
  }
  const std::string g(TrimSpace(goal));
  const std::string current = composer_goal_ ? composer_goal_() : std::string();
  // The writer is called only for a different goal. Clearing counts as one: an empty request
  // against a current goal stores the empty text.
  if (g != current) {
    Error err = composer_set_goal_ ? composer_set_goal_(g) : Error::New("goals are unavailable in this session");
    if (err) return Errorf("persist goal state: %w", {err});
  }
  *plan_on = plan && g.empty();
  // The mode goes last because it is the step that cancels turns and stops jobs, which a failed
  // goal write should not bring about.
  return applyToolApprovalModeLocked(m);
}

control::PermissionSnapshot Controller::PermissionSnapshot() const {
  control::PermissionSnapshot s;
  // The shared lock lets several readers in at once but keeps out a change that is half applied.
  std::shared_lock state(permission_state_mu_);
  s.sessionId = parentSessionID();
  s.generation = execution_generation_.load();
  s.revision = permission_revision_.load();
  // The kept mode is shown, so a temporary turn ceiling does not look like a preset the person
  // chose.
  s.preset = presetOf(approval_.persistentMode());
  s.workspaceRoot = workspace_root_;
  // The scope words are those RevokeSessionGrant accepts, so a front end can hand a listed scope
  // and target back to revoke it.
  for (const std::string& g : approval_.snapshotGrants()) s.grants.push_back({"tool", g});
  if (writable_roots_) {
    for (const std::string& d : writable_roots_->SessionRoots()) s.grants.push_back({"directory", d});
  }
  const bool sandboxed = sandbox::Available();
  // Backend tells what the host offers and enforcement what this controller is set to do. They are
  // independent: "bubblewrap" together with "off" is a possible pair.
  s.capabilities.backend = sandboxed ? "bubblewrap" : "none";
  s.capabilities.enforcement = bash_sandbox_enforced_ ? "enforce" : "off";
  s.capabilities.supportedPresets = {std::string(permissionpreset::kReadOnly),
                                     std::string(permissionpreset::kWorkspaceWrite),
                                     std::string(permissionpreset::kDangerFullAccess)};
  return s;
}

// Writes the snapshot by hand in a fixed key order. Strings go through json::Quote, and the
// optional capability fields are left out when empty, so a reader must accept their absence.
std::string MarshalPermissionSnapshot(const control::PermissionSnapshot& s) {
  std::string o = "{\"sessionId\":" + json::Quote(s.sessionId) + ",\"generation\":" + std::to_string(s.generation) +
                  ",\"revision\":" + std::to_string(s.revision) + ",\"preset\":" + json::Quote(s.preset) +
                  ",\"workspaceRoot\":" + json::Quote(s.workspaceRoot) + ",\"grants\":[";
  for (size_t i = 0; i < s.grants.size(); ++i) {
    // The comma goes before every element but the first, so two grants give {…},{…} and an empty
    // list gives []. The std::string is needed because two character literals cannot be joined
    // with a plus.
    o += (i ? "," : "") + std::string("{\"scope\":") + json::Quote(s.grants[i].scope) +
         ",\"target\":" + json::Quote(s.grants[i].target) + "}";
  }
  const PermissionCapabilities& c = s.capabilities;
  o += "],\"capabilities\":{\"backend\":" + json::Quote(c.backend) + ",\"enforcement\":" + json::Quote(c.enforcement) +
       ",\"supportedPresets\":[";
  for (size_t i = 0; i < c.supportedPresets.size(); ++i) o += (i ? "," : "") + json::Quote(c.supportedPresets[i]);
  o += "]";
  // These members are added while the capabilities object is still open; the final "}}" closes it
  // and then the snapshot.
  auto add = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o += ",\"" + std::string(key) + "\":" + json::Quote(v);
  };
  add("unavailableReason", c.unavailableReason);
  add("writeIsolation", c.writeIsolation);
  add("readIsolation", c.readIsolation);
  add("networkIsolation", c.networkIsolation);
  return o + "}}";
}

// Changes the preset only if the caller saw the current revision. With the revision at 7, an
// expected 6 gives an error that names both numbers and changes nothing.
Controller::permissionChange Controller::SetPermissionPreset(std::string_view preset, uint64_t expected_revision) {
  permissionChange out;
  {
    std::lock_guard lock(permission_mu_);
    const uint64_t have = permission_revision_.load();
    if (have != expected_revision) {
      out.err = Errorf("permission revision changed: have %d, expected %d", {have, expected_revision});
    } else if (!permissionpreset::Valid(preset)) {
      out.err = Error::New("permission preset must be read-only, workspace-write, or danger-full-access");
    } else {
      out.notices = applyToolApprovalModeLocked(preset);
      out.notices.clear();
    }
  }
  // The snapshot is filled in on failure too, so a caller with an old revision gets the current
  // one and can decide again. It is read after the permission lock is released and may already
  // include a later change.
  out.snapshot = PermissionSnapshot();
  return out;
}

// Withdraws one session grant at an expected revision. An unknown scope is refused before the
// revision is compared, and a grant that is not found changes nothing and raises no revision.
Controller::permissionChange Controller::RevokeSessionGrant(std::string_view scope, std::string_view target,
                                                            uint64_t expected_revision) {
  permissionChange out;
  {
    std::lock_guard lock(permission_mu_);
    const uint64_t have = permission_revision_.load();
    if (scope != "tool" && scope != "directory" && scope != "command-prefix") {
      out.err = Errorf("unknown session grant scope %q", {scope});
    } else if (have != expected_revision) {
      out.err = Errorf("permission revision changed: have %d, expected %d", {have, expected_revision});
    } else {
      bool found = false;
      {
        std::lock_guard state(permission_state_mu_);
        // Directories live in the writable-root set; the "tool" and "command-prefix" scopes both
        // name rules held by the approval state. Without a root set no directory can be found.
        if (scope == "directory") {
          found = writable_roots_ && writable_roots_->RevokeSession(target);
        } else {
          found = approval_.revoke(std::string(target));
        }
        // Raised under the same lock as the removal, so no snapshot lists the grant as gone under
        // the old revision.
        if (found) permission_revision_.fetch_add(1);
      }
      if (!found) {
        out.err = Error::New("session grant was not found");
      } else {
        // The gate is rebuilt before the turn is cancelled, since the installed policy still
        // carries the withdrawn grant. The running turn and the jobs may have started on that
        // right, so both are ended.
        installExecutorGate();
        Cancel();
        (void)stopSessionJobs();
        refreshRuntimeState();
      }
    }
  }
  out.snapshot = PermissionSnapshot();
  return out;
}

// Raises the revision with no other change, so that a request made against an earlier snapshot
// fails its revision check.
void Controller::InvalidatePermissionSnapshots() {
  std::lock_guard lock(permission_mu_);
  permission_revision_.fetch_add(1);
}

// Brings a session's grants, external folder references and writable roots back from the values
// snapshotSessionAuthorizations collects.
void Controller::RestoreSessionAuthorizations(const std::vector<std::string>& grants,
                                              const std::vector<std::string>& write_roots,
                                              const std::map<std::string, std::string>& external_folder_refs) {
  {
    std::lock_guard lock(permission_mu_);
    std::lock_guard state(permission_state_mu_);
    for (const std::string& g : grants) approval_.grant(g);
    // The outside folders and files the person authorised come back under
    // the same lock (the table's own lock ranks inside it), and the file
    // tools are told of each root again.
    external_folder_refs_.restoreExternalFolderRefs(external_folder_refs);
    if (writable_roots_ && !write_roots.empty()) writable_roots_->GrantSession(write_roots);
  }
  // Called after both locks are released by the end of the block; without it the restored grants
  // would not be in the policy of the installed gate.
  refreshInteractiveGate();
}

// Collects the three kinds of authorisation under one shared lock, so that they belong to the same
// state. Folder references are optional and stay at their default when there are none.
SessionAuthorizations Controller::snapshotSessionAuthorizations() const {
  std::shared_lock state(permission_state_mu_);
  SessionAuthorizations a = approval_.snapshotSessionAuthorizations();
  if (writable_roots_) a.WriteRoots = writable_roots_->SessionRoots();
  if (auto refs = external_folder_refs_.snapshotExternalFolderRefs()) a.externalFolderRefs = std::move(*refs);
  return a;
}

// Limits the mode for a time without touching the kept one, and returns the function that lifts
// the limit. The caller has to run it, or the ceiling stays. An empty ceiling sets nothing and
// returns a function that does nothing.
std::function<void()> Controller::holdTeamCeiling(std::string_view ceiling) {
  if (TrimSpace(ceiling).empty()) return [] {};
  auto set = [this](const std::string& c) {
    std::lock_guard lock(permission_mu_);
    std::lock_guard state(permission_state_mu_);
    approval_.setTurnCeiling(c);
    // mode() is read again after the ceiling is set, so the subagent gate gets the limited mode.
    if (subagent_gate_) subagent_gate_->Update(approval_.mode());
    permission_revision_.fetch_add(1);
  };
  set(normalizeToolApprovalMode(ceiling));
  installExecutorGate();
  std::weak_ptr<Controller> self = weak_from_this();
  // std::function must be copyable and a once_flag is not, so the flag sits behind a shared
  // pointer. Copies of the function share it, and calling several of them lifts the ceiling once.
  return [self, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      std::shared_ptr<Controller> c = self.lock();
      // The release may outlive the controller; there is then no ceiling left to lift.
      if (!c) return;
      {
        std::lock_guard lock(c->permission_mu_);
        std::lock_guard state(c->permission_state_mu_);
        c->approval_.setTurnCeiling("");
        if (c->subagent_gate_) c->subagent_gate_->Update(c->approval_.mode());
        c->permission_revision_.fetch_add(1);
      }
      // Runs after the inner block has released both locks, and gives the executor the mode
      // without the ceiling.
      c->installExecutorGate();
    });
  };
}

// Decides on directories a tool declares for writing. Those already inside the roots pass; the
// rest are refused for a caller that cannot expand them, admitted in the full-access mode, refused
// headless, or put to the person.
Result<agent::WriteAccessDecision> Controller::CheckWriteAccess(const Context& ctx,
                                                                const agent::WriteAccessCheck& check) {
  agent::WriteAccessDecision allow;
  allow.allow = true;
  // Without a writable-root set the tools confine their own writes.
  if (check.declaration.directories.empty() || !writable_roots_) return allow;
  TW_ASSIGN_OR_RETURN(sandbox::NormalizedWriteDirs dirs,
                      sandbox::NormalizeWriteDirs(check.declaration.directories, workspace_root_, userHome(), ""));
  const std::vector<std::string> missing = sandbox::Missing(writable_roots_.get(), dirs.dirs);
  if (missing.empty()) return allow;
  // Tested before the mode, so a check that may not be expanded is refused even under full access.
  if (!check.expandable)
    return agent::WriteAccessDecision{false, agent::SubagentWriteAccessMessage(dirs.display), {}, false, ""};
  if (approval_.mode() == permissionpreset::kDangerFullAccess) {
    // Full access admits the directories for this call alone; the session's root set does not
    // grow, so nothing remains after the mode is lowered.
    allow.per_call_roots = missing;
    return allow;
  }
  if (!interactive_.load()) {
    return agent::WriteAccessDecision{false, std::string(kOutsideRoots) + Join(dirs.display, ", "), {}, false, ""};
  }
  auto wa = std::make_shared<event::WriteAccessApproval>();
  wa->directories = missing;
  wa->display_directories = dirs.display;
  wa->justification = check.declaration.justification;
  // A request that takes in the home directory is marked as broad and as one not offered for
  // keeping, because such a root would cover nearly all of the user's files.
  wa->broad_home_access = dirs.includes_home;
  wa->persist_allowed = !dirs.includes_home;
  approvalOptions o;
  o.fresh = false;
  o.tool = check.tool;
  o.write_access = wa;
  o.reason = check.declaration.justification;
  TW_ASSIGN_OR_RETURN(approvalReply reply,
                      requestApprovalDecisionWithOptions(ctx, "write_access", check.subject, o.reason, check.args, o));
  if (!reply.allow) return agent::WriteAccessDecision{false, std::string(permission::kDeclinedReason), {}, false, ""};
  // A session answer adds the directories to the shared root set, so the decision needs no
  // per-call roots and later checks find nothing missing. For any other yes, say for /data, the
  // directory is passed in per_call_roots and the next call asks again.
  if (reply.scope == "session" && writable_roots_) {
    // The set is changed under the state lock because PermissionSnapshot lists these roots beside
    // the revision.
    std::lock_guard state(permission_state_mu_);
    writable_roots_->GrantSession(missing);
    permission_revision_.fetch_add(1);
    return allow;
  }
  allow.per_call_roots = missing;
  return allow;
}

}  // namespace tw::control
