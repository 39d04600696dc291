// Plan decisions: the person's answer to a plan that waits for approval
// before it is carried out. The approval to leave plan mode is filed with
// the prompt owner as a "plan" prompt; its answers (and those of plan
// prompts registered by the goals work) go to the plan-decision hook, which
// by default resolves the pending "exit_plan_mode" approval here.

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "event/event.h"

namespace tw::control {

namespace {

Result<std::string> planDecisionRecord(std::string_view action, std::string_view feedback, std::string_view id) {
  json::Writer w;
  w.BeginObject();
  w.Key("decision");
  w.String(action);
  w.Key("feedback");
  w.String(feedback);
  w.Key("requestId");
  w.String(id);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace

Error Controller::resolvePlanAnswer(const std::string& id, const PromptAnswer& answer) {
  std::function<Error(const std::string&, const std::string&, const std::string&)> hook;
  {
    std::shared_lock lock(prompt_epoch_mu_);
    hook = plan_decision_;
  }
  // An answer that carries only a yes or no (a bot channel's) starts the
  // execution or sends the plan back for revision.
  std::string action = answer.Action;
  if (action.empty()) action = answer.Allow ? "start_execution" : "revise_plan";
  if (hook) return hook(id, action, answer.Feedback);
  return ResolvePlanDecisionWithFeedback(id, action, answer.Feedback);
}

Error Controller::ResolvePlanDecision(const std::string& id, std::string_view action) {
  return ResolvePlanDecisionWithFeedback(id, action, "");
}

Error Controller::ResolvePlanDecisionWithFeedback(const std::string& request_id, std::string_view action,
                                                  std::string_view feedback_text) {
  Error err = resolvePlanDecision(request_id, action, feedback_text);
  refreshRuntimeState();
  return err;
}

Error Controller::resolvePlanDecision(const std::string& request_id, std::string_view action,
                                      std::string_view feedback_text) {
  const std::string id(TrimSpace(request_id));
  if (id.empty()) return Error::New("empty plan approval id");
  if (action != "start_execution" && action != "revise_plan" && action != "exit_plan") {
    return Errorf("unknown plan decision %q", {std::string(action)});
  }
  const std::string act(action);
  const std::string feedback(TrimSpace(feedback_text));
  TW_ASSIGN_OR_RETURN(const std::string record, planDecisionRecord(act, feedback, id));
  const std::string state = act == "start_execution" ? "answered" : "rejected";
  // The revision queued for this decision, until the decision stands.
  std::string queued;
  approvalManager::resolution res =
      approval_.resolveToolAfter(id, "exit_plan_mode", [&](const pendingRequest& r) -> Error {
        if (act == "revise_plan" && !feedback.empty()) {
          InboxRequest req;
          req.Intent = "followup";
          req.Display = feedback;
          req.Raw = feedback;
          req.Submit = feedback;
          req.Source = "plan_revision";
          req.Idempotency = "plan-revision:" + id;
          Result<sessioninbox::InboxReceipt> receipt = EnqueueInbox(req);
          if (!receipt.ok()) return Errorf("queue plan revision: %w", {receipt.error()});
          if (!receipt->idempotent) queued = receipt->item_id;
        }
        event::Event e;
        e.kind = event::Kind::kPromptAnswered;
        e.item_id = id;
        e.turn_id = r.turn_id;
        e.prompt_kind = "plan";
        e.interaction_state = state;
        e.domain_kind = "plan/state";
        e.domain_payload = json::RawMessage(record);
        if (Error emit = emitTurnEventChecked(std::move(e))) {
          if (!queued.empty()) (void)DeleteInboxItem(queued);
          queued.clear();
          return emit;
        }
        return Error();
      });
  if (res.err) return res.err;
  if (!res.resolved) {
    if (!queued.empty()) (void)DeleteInboxItem(queued);
    return Error();
  }
  const pendingRequest& r = *res.request;
  if (r.waiter) {
    prompt_owner_.MarkIDTerminal(id, state);
    recordDecisionReceipt(act, r, "plan");
    approvalReply reply;
    reply.allow = act == "start_execution";
    reply.decision = act;
    r.deliver([&](pendingRequest::reply& w) { w.approval = reply; });
  } else {
    prompt_owner_.Withdraw(id);
  }
  return Error();
}

}  // namespace tw::control
