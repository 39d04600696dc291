#pragma once

// The team directory a seat's controller binds into its team tools: who is
// calling, which changes the person must approve, and the coded refusals
// the model gets for the team service's errors.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent_lifecycle.h"
#include "base/error.h"
#include "base/result.h"
#include "control/controller.h"
#include "control/owners.h"
#include "control/team_binding.h"
#include "team/seat.h"
#include "teamroster/roster.h"
#include "tool/errors.h"
#include "tool/team.h"

namespace tw::control {

inline constexpr std::string_view kTeamDisabledMessage = "this session is not an agent on the user's team";
inline constexpr std::string_view kTeamChildMessage = "A task subagent cannot use its parent team identity.";

// The refusal a team service or roster error stands for: the code of the
// first table row whose error err is or wraps, with err's full text as
// message; err unchanged when no row matches; nothing for nothing.
Error teamRefusal(const Error& err);

// A coded team refusal.
Error teamRefuse(std::string_view code, std::string_view message);

// The checks of a shared memory change before anyone is asked, in order:
// the operation, the exact revision, the texts of a save, no credential in
// the name, description or body.
Error validateSharedMemoryRequest(const tool::TeamSharedMemoryRequest& r);

// A value holding a reference to its controller; the controller owns the
// tools that hold the directory, so the reference is weak.
class teamDirectory final : public tool::TeamDirectory,
                            public tool::TeamMemoryDirectory,
                            public tool::TeamSecretDirectory {
 public:
  explicit teamDirectory(std::weak_ptr<Controller> c) : c_(std::move(c)) {}

  struct seatCall {
    std::shared_ptr<Controller> controller;
    std::shared_ptr<team::Service> service;
    team::Caller caller;
  };

  // Who calls: the seat, the team turn and the ceiling, read afresh.
  Result<seatCall> caller(const Context& ctx) const {
    if (Error err = ctx.Err()) return err;
    std::shared_ptr<Controller> c = c_.lock();
    if (!c) return teamRefuse("team.disabled", kTeamDisabledMessage);
    {
      std::lock_guard lock(c->mu_);
      if (c->closed_) return teamRefuse("team.disabled", kTeamDisabledMessage);
    }
    if (agent::SubagentDepth(ctx) > 0) return teamRefuse("team.child", kTeamChildMessage);
    std::shared_ptr<TeamSeat> seat = c->team_.bound();
    if (!seat) return teamRefuse("team.disabled", kTeamDisabledMessage);
    auto [service, ref] = seat->Team();
    if (!service) return teamRefuse("team.disabled", kTeamDisabledMessage);
    teamTurn turn = c->currentTeamTurn();
    if (turn.id.empty()) turn.id = c->RuntimeStateSnapshot().turn_id;
    seatCall out;
    out.controller = std::move(c);
    out.service = std::move(service);
    out.caller.Agent = ref.agent_id;
    out.caller.Group = ref.group_id;
    out.caller.Turn = turn.id;
    if (!turn.steps.empty()) out.caller.Step = turn.steps.back();
    out.caller.Serving = turn.serving;
    out.caller.Ceiling = out.controller->PlanMode() ? std::string("read-only")
                                                    : stricterApproval(out.controller->approval_.mode(), turn.ceiling);
    return out;
  }

  Result<std::string> ListAgents(const Context& ctx) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::string> r = s.service->ListAgents(s.caller);
    if (!r.ok()) return teamRefusal(r.error());
    return r;
  }

  Result<tool::TeamReceipt> MessageAgent(const Context& ctx, const tool::TeamMessage& m) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    team::MessageRequest req;
    req.To = m.to;
    req.Message = m.message;
    req.ReplyTo = m.reply_to;
    req.Steer = m.now;
    req.RequestID = m.request_id;
    Result<team::MessageReceipt> r = s.service->MessageAgent(ctx, s.caller, req);
    if (!r.ok()) return teamRefusal(r.error());
    tool::TeamReceipt out;
    out.exchange = r->Exchange;
    out.to = r->To;
    out.to_name = r->ToName;
    out.state = r->State;
    return out;
  }

  Result<tool::TeamAgentView> CreateAgent(const Context& ctx, const tool::TeamAgentSpec& spec) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    // A refused caller is refused before anybody is asked.
    if (Error err = s.service->CheckCreateAgent(s.caller)) return teamRefusal(err);
    if (spec.folder && !spec.folder->empty()) {
      const std::string name = spec.name && !spec.name->empty() ? *spec.name : std::string("new agent");
      TW_TRY(s.controller->confirmTeamChange(ctx, name, *spec.folder));
    }
    Result<teamroster::Agent> a = s.service->CreateAgent(ctx, s.caller, agentChange(spec));
    if (!a.ok()) return teamRefusal(a.error());
    return view(*a);
  }

  Result<tool::TeamAgentView> UpdateAgent(const Context& ctx, std::string_view agent,
                                          const tool::TeamAgentSpec& spec) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::pair<uint64_t, teamroster::Agent>> at = s.service->AgentForUpdateAt(s.caller, agent);
    if (!at.ok()) return teamRefusal(at.error());
    const auto& [revision, target] = *at;
    const team::AgentChange change = agentChange(spec);
    if (change.RequiresApproval(target)) {
      TW_TRY(s.controller->confirmTeamConfiguration(
          ctx, target.id, target.name,
          {spec.name, spec.role, spec.instructions, spec.model, spec.folder, spec.glyph, spec.color}));
      s.caller.ConfigurationApproved = true;
      s.caller.ConfigurationRevision = revision;
    }
    Result<teamroster::Agent> a = s.service->UpdateAgent(ctx, s.caller, target.id, change);
    if (!a.ok()) return teamRefusal(a.error());
    return view(*a);
  }

  Result<bool> StopAgent(const Context& ctx, std::string_view agent) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<bool> r = s.service->StopAgent(s.caller, agent);
    if (!r.ok()) return teamRefusal(r.error());
    return r;
  }

  Result<std::string> CreateGroup(const Context& ctx, const tool::TeamGroupSpec& g) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<teamroster::Group> r = s.service->CreateGroup(ctx, s.caller, g.name, g.notice, g.members, g.admin, g.mode);
    if (!r.ok()) return teamRefusal(r.error());
    return r->id;
  }

  Result<std::vector<std::string>> UpdateGroup(const Context& ctx, std::string_view group,
                                               const tool::TeamGroupChange& change) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::string> id = s.service->GroupID(group);
    if (!id.ok()) return teamRefusal(id.error());
    team::GroupChange c;
    c.Name = change.name;
    c.Notice = change.notice;
    c.Add = change.add;
    c.Remove = change.remove;
    c.Admin = change.admin;
    c.Mode = change.mode;
    Result<std::vector<std::string>> r = s.service->UpdateGroup(ctx, s.caller, *id, c);
    if (!r.ok()) return teamRefusal(r.error());
    return r;
  }

  Error DeleteGroup(const Context& ctx, std::string_view group) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::string> id = s.service->GroupID(group);
    if (!id.ok()) return teamRefusal(id.error());
    return teamRefusal(s.service->DeleteGroup(ctx, s.caller, *id));
  }

  Error PostToGroup(const Context& ctx, std::string_view group, std::string_view message,
                    const std::vector<std::string>& mentions) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::string> id = s.service->GroupID(group);
    if (!id.ok()) return teamRefusal(id.error());
    return teamRefusal(s.service->AgentPost(ctx, *id, message, s.caller, mentions).err);
  }

  Error PassTurn(const Context& ctx) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    return teamRefusal(s.service->PassTurn(s.caller));
  }

  Error HandTurn(const Context& ctx, const std::vector<std::string>& members) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    return teamRefusal(s.service->HandTurn(members, s.caller));
  }

  Result<std::string> ReadGroup(const Context& ctx, std::string_view group, int64_t before, int64_t limit) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    Result<std::string> id = s.service->GroupID(group);
    if (!id.ok()) return teamRefusal(id.error());
    const int lines = limit >= 1 && limit <= 50 ? static_cast<int>(limit) : 50;
    Result<std::string> r = s.service->ReadGroup(*id, before, lines, s.caller);
    if (!r.ok()) return teamRefusal(r.error());
    return r;
  }

  Result<std::string> RequestTeamSecret(const Context& ctx, std::string_view name, std::string_view purpose,
                                        std::string_view request_id) override {
    TW_ASSIGN_OR_RETURN(seatCall s, caller(ctx));
    if (Error err = s.service->RequestSecret(ctx, name, purpose, request_id, s.caller)) return teamRefusal(err);
    return std::string(
        "Requested secret authorization. The user enters its value only in the private secret request card. Never "
        "ask them to paste it into chat; inspect Team settings for its authorization status.");
  }

  Result<std::string> ReadSharedMemory(const Context& ctx, std::string_view tier, std::string_view group,
                                       std::string_view raw_arguments) override;
  Result<std::string> RememberShared(const Context& ctx, const tool::TeamSharedMemoryRequest& request) override;

 private:
  // The change a tool's agent record asks for; an avatar only when a glyph
  // or a colour is given (the image stays empty).
  static team::AgentChange agentChange(const tool::TeamAgentSpec& spec) {
    team::AgentChange c;
    c.Name = spec.name;
    c.Role = spec.role;
    c.Instructions = spec.instructions;
    c.Model = spec.model;
    c.Folder = spec.folder;
    if (spec.glyph || spec.color) {
      teamroster::Avatar a;
      a.glyph = spec.glyph.value_or("");
      a.color = spec.color.value_or("");
      c.Avatar = a;
    }
    return c;
  }
  static tool::TeamAgentView view(const teamroster::Agent& a) { return {a.id, a.name, a.role, a.main}; }
  // Plan mode, or the ceiling "read-only" in the context or the team turn.
  bool readOnly(const Context& ctx, const seatCall& s) const;
  // The human decision on a shared memory change and its commit.
  Result<std::string> approveSharedMemory(const Context& ctx, seatCall& s, const std::string& group_id,
                                          uint64_t roster_revision, tool::TeamSharedMemoryRequest request);

  std::weak_ptr<Controller> c_;
};

}  // namespace tw::control
