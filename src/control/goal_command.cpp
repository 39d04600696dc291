// The /goal command: a typed goal line is carried out by the controller's
// goal operations and answered with notices; it never reaches the model. A
// new running goal starts its first goal turn through the normal admission.

#include "control/goal_command.h"

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "control/controller.h"
#include "control/goal_machine.h"
#include "control/slash_commands.h"
#include "control/turn_pipeline.h"
#include "event/event.h"
#include "i18n/messages.h"

namespace tw::control {

namespace {

// Sent to the model in place of the typed line; the goal text itself travels separately as the
// turn's reference text.
constexpr std::string_view kGoalStartInput = "Start pursuing the active goal now.";

}  // namespace

std::vector<GoalNotice> GoalStatusNotices(std::string_view goal, const GoalRuntimeView& runtime, bool complete) {
  const i18n::Messages& t = i18n::Current();
  // The trimmed copy just decides whether there is a goal; the notice shows the text as it was
  // given.
  const std::string g(TrimSpace(goal));
  if (g.empty()) return {{t.GoalEmpty, ""}};
  std::vector<GoalNotice> out;
  out.push_back({Sprintf(t.GoalCurrentFmt, std::string(goal)), ""});
  out.push_back({Sprintf(t.GoalRuntimeFmt, runtime.turns_used, runtime.requests_used, runtime.tokens_used,
                         GoalWorkDurationText(runtime.work_duration_ms)),
                 ""});
  if (!runtime.last_reason.empty()) out.push_back({t.GoalRuntimeLastReason, runtime.last_reason});
  if (complete) {
    out.push_back({t.GoalCompleteHint, ""});
  } else if (!runtime.stop_cause.empty()) {
    out.push_back({Sprintf(t.GoalPausedFmt, runtime.stop_cause), ""});
  }
  return out;
}

// The return value tells whether the line was a goal command, not whether it worked: a failed set
// is answered with a notice and still returns true, so the caller doesn't treat the line as a
// prompt. The admission result is handed on by "set" alone; the other actions leave it untouched.
bool Controller::applyGoalCommandWithAdmission(std::string_view input, std::string_view display,
                                               std::shared_ptr<const preparedImageReferences> images,
                                               const Context& ctx, AdmissionCode* result) {
  const GoalCommand cmd = ParseGoalCommand(input);
  if (!cmd.ok) return false;
  const bool exclusive = exclusiveGoalBinding();
  if (cmd.action == "set") {
    if (exclusive) {
      // A goal that could not be stored leaves plan mode as it was and starts no turn.
      if (Error err = SetGoalDurable(cmd.text)) {
        notice("goal: " + err.Message());
        return true;
      }
    } else {
      SetGoal(cmd.text);
    }
    // Plan mode goes off after the goal is stored and before the turn is submitted, so a failed
    // set doesn't change it and the goal turn isn't admitted under it.
    applyPlanMode(false);
    startGoalCommandTurnWithAdmission(cmd.action, cmd.text, display, std::move(images), ctx, result);
  } else if (cmd.action == "clear") {
    if (exclusive) {
      if (Error err = SetGoalDurable("")) {
        notice("goal: " + err.Message());
        return true;
      }
    } else {
      ClearGoal();
    }
    notice(i18n::Current().GoalCleared);
  } else if (cmd.action == "pause") {
    if (!PauseGoal()) notice(i18n::Current().GoalNotRunning);
  } else if (cmd.action == "resume") {
    if (!ResumeGoal()) notice(i18n::Current().GoalNotPaused);
  } else {
    // Whatever action is left, such as the bare command, is answered with the status.
    for (GoalNotice& n : GoalStatusNotices(Goal(), GoalRuntime(), GoalStatus() == "complete")) {
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.level = event::kLevelInfo;
      e.text = std::move(n.text);
      e.detail = std::move(n.detail);
      if (event::SinkPtr sink = Sink()) sink->Emit(std::move(e));
    }
  }
  return true;
}

void Controller::startGoalCommandTurnWithAdmission(std::string_view action, std::string_view text,
                                                   std::string_view display,
                                                   std::shared_ptr<const preparedImageReferences> images,
                                                   const Context& ctx, AdmissionCode* result) {
  (void)action;
  // Setting a goal may leave it in another state; then it is neither announced nor started.
  if (GoalStatus() != "running") return;
  // Marked before admission, and just for a goal kept outside an exclusive session binding.
  if (!exclusiveGoalBinding()) goals_->markExplicitStart();
  notice(Sprintf(i18n::Current().GoalSetFmt, ShortGoalForNotice(Goal())));
  // Without a runner the goal stays set and announced, but no turn is queued.
  if (!runner_) return;
  // The goal text is where the turn's images come from; the person's line
  // is what the session shows.
  auto spec = std::make_shared<turnSpec>();
  // The images are read through the pointer here, so this must come before the pointer is moved
  // into the spec below.
  const Context base = images ? withPreparedImageReferences(ctx, *images) : ctx;
  spec->ctx = withPlannerTurnMetadata(base, kGoalStartInput, false, static_cast<size_t>(messageCount()));
  spec->input = std::string(kGoalStartInput);
  spec->raw = std::string(display);
  spec->ref_text = std::string(text);
  spec->images = std::move(images);
  admitOrQueue(std::move(spec), result);
}

}  // namespace tw::control
