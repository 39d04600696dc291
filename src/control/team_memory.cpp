// Shared memory of the team through the controller. Reading is free within
// the team service's tier rules; every change is a standing change to what
// the whole team or group sees, so it is refused in a read-only situation,
// may carry no credential, must name the exact revision it changes and
// needs a fresh decision of the person, after which the seat and the
// restriction are checked again before the commit.

#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/team_directory.h"
#include "event/event.h"
#include "memory/memory.h"
#include "memory/tools.h"
#include "secrets/mask.h"
#include "secrets/redact.h"
#include "team/shared_memory.h"
#include "tool/bindings.h"
#include "tool/tool.h"

namespace tw::control {
namespace {

constexpr std::string_view kReadOnly = "read-only";

// Whether the text looks like or holds a credential: the shape redaction or
// the process's secret mask changes it.
bool carriesCredential(std::string_view text) {
  if (text.empty()) return false;
  if (secrets::RedactCredentials(text) != text) return true;
  return secrets::Masker().StringBoundaries(text, false, false) != text;
}

}  // namespace

Error validateSharedMemoryRequest(const tool::TeamSharedMemoryRequest& r) {
  if (r.operation != "save" && r.operation != "archive") {
    return teamRefuse("team.invalid", "operation must be save or archive");
  }
  const bool exact = !r.id.empty() ? r.expected_revision >= 1 : r.operation != "archive" && r.expected_revision == 0;
  if (!exact) {
    return teamRefuse("team.invalid",
                      "Updates require the exact memory id and revision returned by read_shared_memory.");
  }
  if (r.operation == "save" && (TrimSpace(r.description).empty() || TrimSpace(r.body).empty())) {
    return teamRefuse("team.invalid", "A memory description and body are required.");
  }
  for (std::string_view text : {std::string_view(r.name), std::string_view(r.description), std::string_view(r.body)}) {
    if (carriesCredential(text)) return teamRefuse("team.credential", "Credentials cannot be stored in shared memory.");
  }
  return Error();
}

bool teamDirectory::readOnly(const Context& ctx, const seatCall& s) const {
  return s.controller->PlanMode() || tool::ExecutionCeiling(ctx) == kReadOnly ||
         s.controller->currentTeamTurn().ceiling == kReadOnly;
}

Result<std::string> teamDirectory::ReadSharedMemory(const Context& ctx, std::string_view tier, std::string_view group,
                                                    std::string_view raw_arguments) {
  TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
  Result<team::SharedTarget> target = s.service->SharedMemoryTarget(tier, group, false, s.caller);
  if (!target.ok()) return teamRefusal(target.error());
  return memory::NewRecallTool(target->store)->Execute(ctx, raw_arguments);
}

Result<std::string> teamDirectory::RememberShared(const Context& ctx, const tool::TeamSharedMemoryRequest& request) {
  TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
  if (readOnly(ctx, s)) {
    return teamRefuse("team.memory_read_only",
                      "This work cannot change shared memory under its current execution restriction.");
  }
  TW_TRY(validateSharedMemoryRequest(request));
  Result<team::SharedTarget> target = s.service->SharedMemoryTarget(request.tier, request.group, true, s.caller);
  if (!target.ok()) return teamRefusal(target.error());
  if (!request.id.empty()) {
    std::optional<memory::Memory> found = target->store.Read(request.id);
    if (!found || found->id != request.id || found->revision != request.expected_revision) {
      return teamRefuse("team.memory_conflict", "This memory changed. Read it again before proposing an update.");
    }
  }
  return approveSharedMemory(ctx, s, target->group_id, target->roster_revision, request);
}

Result<std::string> teamDirectory::approveSharedMemory(const Context& ctx, seatCall& s, const std::string& group_id,
                                                       uint64_t roster_revision,
                                                       tool::TeamSharedMemoryRequest request) {
  request.group = group_id;
  TW_ASSIGN_OR_RETURN(std::string change, json::Marshal(request));
  const std::string detail_json = "{\"agent\":" + json::Quote(s.caller.Agent) +
                                  ",\"rosterRevision\":" + std::to_string(roster_revision) + ",\"change\":" + change +
                                  "}";
  TW_ASSIGN_OR_RETURN(approvalReply reply,
                      s.controller->requestApprovalDecisionWithOptions(
                          ctx, "team_shared_memory", request.tier + ":" + group_id,
                          "Apply this exact shared memory change?", detail_json, Controller::approvalOptions{}));
  if (!reply.allow) return teamRefuse("team.declined", "The user declined this shared memory change.");
  // The seat may have moved on while the person decided.
  TW_ASSIGN_OR_RETURN(seatCall now, caller(ctx));
  if (now.caller.Agent != s.caller.Agent || now.caller.Group != s.caller.Group || now.caller.Turn != s.caller.Turn) {
    return teamRefuse("team.disabled", kTeamDisabledMessage);
  }
  if (readOnly(ctx, now)) {
    return teamRefuse("team.memory_read_only",
                      "The current execution restriction changed; this shared memory approval is no longer valid.");
  }
  s.caller.ConfigurationApproved = true;
  memory::Memory entry;
  entry.id = request.id;
  entry.name = request.name.empty() && request.id.empty() ? request.description : request.name;
  entry.description = request.description;
  entry.body = request.body;
  entry.type = memory::NormalizeType(request.type);
  const bool archive = request.operation == "archive";
  Result<memory::Memory> saved =
      s.service->CommitSharedMemory(ctx, s.caller, request.tier, group_id, roster_revision,
                                    static_cast<int>(request.expected_revision), entry, archive);
  if (!saved.ok()) return teamRefusal(saved.error());
  const std::string notice = "Shared memory updated. Review the entry in Team settings.";
  s.controller->NotifyTeamMemory(notice);
  TW_TRY(s.service->RecordMemoryChange(ctx, s.caller.Agent, group_id, notice));
  if (archive) return std::string("Shared memory archived.");
  return Sprintf("Saved shared memory %s at revision %d.", {saved->id, saved->revision});
}

void Controller::NotifyTeamMemory(std::string_view text) {
  event::SinkPtr sink = Sink();
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.text = std::string(text);
  e.code = "team.memory_updated";
  sink->Emit(std::move(e));
}

}  // namespace tw::control
