// The turns that are not a person's plain message: the recovery turn after
// a broken provider protocol ("/recover-context") and the synchronous run
// of a subagent skill profile.

#include <thread>

#include "agent/agent.h"
#include "agent/recovery_errors.h"
#include "base/log.h"
#include "base/process_threads.h"
#include "base/strings.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/refs_resolve.h"
#include "control/submission_sources.h"
#include "event/event.h"
#include "provider/protocol_recovery.h"

namespace tw::control {

// Splits on whitespace, so "/recover-context r1 check   it" gives id "r1" and guidance "check it".
// A missing id still parses and comes back empty, which the run methods below take as whichever
// record is pending.
std::tuple<std::string, std::string, bool> ParseProtocolRecoveryCommand(std::string_view line) {
  std::vector<std::string> words = Fields(line);
  if (words.empty() || words[0] != "/recover-context") return {"", "", false};
  std::string id = words.size() > 1 ? words[1] : "";
  std::vector<std::string> rest;
  for (size_t i = 2; i < words.size(); ++i) rest.push_back(words[i]);
  return {std::move(id), Join(rest, " "), true};
}

std::string protocolRecoveryInput(std::string_view guidance) {
  std::string out(kProtocolRecoveryPrompt);
  const std::string_view g = TrimSpace(guidance);
  if (!g.empty()) out += "\n\nUser guidance: " + std::string(g);
  return out;
}

std::optional<provider::ProtocolRecoveryAction> Controller::PendingProtocolRecovery() const {
  if (!executor_) return std::nullopt;
  {
    // The lock covers just the look at the turn state and is released before the executor is
    // asked.
    std::lock_guard lock(mu_);
    if (turns_.done) return std::nullopt;
  }
  return executor_->PendingProtocolRecovery();
}

// The id is checked first, then the admission callback may still refuse, and its error is returned
// before a turn starts.
Error Controller::RunProtocolRecoveryWithAdmission(const Context& ctx, std::string_view id, std::string_view guidance,
                                                   const std::function<Error()>& admitted) {
  std::optional<provider::ProtocolRecoveryAction> pending = PendingProtocolRecovery();
  if (!pending || (!id.empty() && id != pending->id)) return agent::ErrProtocolRecoveryUnavailable;
  if (admitted) TW_TRY(admitted());
  // Uses the pending record's id because the caller's may be blank.
  const Context turn_ctx = agent::WithInputMessageOrigin(agent::WithProtocolRecovery(ctx, pending->id), "host");
  return Run(turn_ctx, protocolRecoveryInput(guidance));
}

// The first check runs on the caller's thread, so a stale id is refused at once. An empty error
// means that the background run was started, not that it succeeded.
Error Controller::SubmitProtocolRecovery(std::string_view id, std::string_view guidance) {
  std::optional<provider::ProtocolRecoveryAction> pending = PendingProtocolRecovery();
  if (!pending || (!id.empty() && id != pending->id)) {
    emitReferenceNotice(agent::ErrProtocolRecoveryUnavailable.Message());
    return agent::ErrProtocolRecoveryUnavailable;
  }
  // The thread holds a weak pointer, so waiting to run does not keep the controller alive. The
  // strings are copied because the views may end with this call.
  std::weak_ptr<Controller> weak = weak_from_this();
  GoProcessThread([weak, id = std::string(id), guidance = std::string(guidance)] {
    std::shared_ptr<Controller> c = weak.lock();
    if (!c) return;
    // Checks the pending record again, since it can change before the thread gets here.
    if (Error err = c->RunProtocolRecoveryWithAdmission(Background(), id, guidance, nullptr)) {
      log::Warn("controller: protocol recovery turn", {{"err", err.Message()}});
      // These two refusals mean the turn did not start, so the person is told as well as the log.
      if (Is(err, agent::ErrProtocolRecoveryUnavailable) || Is(err, kErrTurnAlreadyRunning)) {
        c->emitReferenceNotice(err.Message());
      }
    }
  });
  return Error();
}

Result<std::string> Controller::RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                                   bool read_only) {
  TW_TRY(authentication_.admissionError());
  std::string profile(TrimSpace(name));
  if (HasPrefix(profile, "/")) profile.erase(0, 1);
  const std::string work(TrimSpace(task));
  if (profile.empty()) return Error::New("subagent name is required");
  if (work.empty()) return Error::New("subagent task is required");
  const skill::Skill* found = nullptr;
  for (const skill::Skill& s : skills_) {
    // Matched by slash name: "audit" from plugin "sec" answers to "sec:audit", not to "audit".
    if (s.SlashName() == profile) {
      found = &s;
      break;
    }
  }
  if (!found) return Errorf("unknown or disabled subagent profile %q", profile);
  if (found->RunAs != "subagent") return Errorf("skill %q is not runAs=subagent", profile);
  // A missing read-only runner is an error below; the ordinary runner does not stand in for it.
  const SubagentSkillRunner& runner = read_only ? read_only_skill_runner_ : skill_runner_;
  if (!runner) return Errorf("subagent skill runner is unavailable for %q", profile);
  // Images named in the task are prepared before the runner is called, so a bad reference ends the
  // call here.
  TW_ASSIGN_OR_RETURN(preparedImageReferences images, prepareSubmissionImages(ctx, work, {}));
  SubagentSkillRun run;
  run.profile = profile;
  run.skill = found->Name;
  run.task = work;
  run.parent_session = parentSessionID();
  run.read_only = read_only;
  return runner(withPreparedImageReferences(ctx, std::move(images)), run);
}

}  // namespace tw::control
