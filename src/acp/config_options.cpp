// A session's configuration options: the list, session/set_config_option,
// the runtime rebuild a model or effort change needs, the changes deferred
// while a turn or a maintenance runs, and the drift of the tool approval
// mode a turn made.

#include <algorithm>
#include <set>

#include "acp/service.h"
#include "acp/update_sink.h"
#include "base/strings.h"
#include "event/records.h"
#include "extension/protocol/model_ref.h"
#include "permissionpreset/permissionpreset.h"
#include "provider/provider.h"

namespace tw::acp {

namespace {

Error configRPC(int64_t code, std::string_view method, std::string_view text) {
  return NewRPCError(code, std::string(method) + ": " + std::string(text));
}

constexpr std::string_view kSetConfig = "session/set_config_option";

// A refusal because of work in progress.
Error activeSessionConfigWorkError(std::string_view reason) {
  return NewRPCError(kCodeInvalidRequest, "session config: " + std::string(reason));
}

Error configFailure(std::string_view what, const Error& err) {
  return NewRPCError(kCodeInternalError, "session config: " + std::string(what) + err.Message());
}

bool modelOnly(const std::vector<sessionConfigDelta>& deltas) {
  if (deltas.empty()) return false;
  return std::all_of(deltas.begin(), deltas.end(), [](const sessionConfigDelta& d) { return d.axis == "model"; });
}

}  // namespace

std::vector<sessionConfigDelta> mergePendingConfig(std::vector<sessionConfigDelta> pending, sessionConfigDelta delta) {
  auto it =
      std::find_if(pending.begin(), pending.end(), [&](const sessionConfigDelta& p) { return p.axis == delta.axis; });
  if (it == pending.end()) {
    pending.push_back(std::move(delta));
  } else if (delta.axis == "model" && it->model != delta.model) {
    pending.erase(it);
    pending.push_back(std::move(delta));
  } else {
    *it = std::move(delta);
  }
  return pending;
}

std::vector<SessionConfigOption> withToolApprovalConfig(std::vector<SessionConfigOption> options,
                                                        std::string_view mode) {
  SessionConfigOption tool = toolApprovalOption(permissionpreset::Normalize(mode));
  auto it = std::find_if(options.begin(), options.end(),
                         [](const SessionConfigOption& o) { return TrimSpace(o.id) == "tool_approval"; });
  if (it != options.end()) {
    *it = std::move(tool);
  } else {
    options.push_back(std::move(tool));
  }
  return options;
}

const SessionConfigOption* findConfigOption(const std::vector<SessionConfigOption>& options, std::string_view id) {
  const std::string_view want = TrimSpace(id);
  for (const SessionConfigOption& o : options) {
    if (TrimSpace(o.id) == want) return &o;
  }
  return nullptr;
}

std::string configOptionCategory(const SessionConfigOption& option) {
  if (!option.category.empty()) return option.category;
  const std::string_view id = TrimSpace(option.id);
  if (id == "model") return "model";
  if (id == "effort") return "thought_level";
  if (id == "tool_approval") return "tool_approval";
  return "";
}

SessionConfigState enrichStateWithExtensionModels(SessionConfigState state,
                                                  const std::vector<provider::Descriptor>& catalog) {
  struct extModel {
    std::string ref;
    std::string name;
  };
  std::vector<extModel> models;
  std::set<std::string> seen;
  for (const provider::Descriptor& d : catalog) {
    std::string ref(TrimSpace(d.ref));
    if (ref.empty() || extension::protocol::PluginRefOwner(ref).empty() || !seen.insert(ref).second) continue;
    std::string name(TrimSpace(d.display_name));
    if (name.empty()) name = ref;
    models.push_back({std::move(ref), std::move(name)});
  }
  if (models.empty()) return state;
  bool found = false;
  for (SessionConfigOption& o : state.config_options) {
    if (o.category != "model") continue;
    found = true;
    for (const extModel& m : models) {
      const bool listed = std::any_of(o.options.begin(), o.options.end(),
                                      [&](const SessionConfigSelectOption& c) { return c.value == m.ref; });
      if (!listed) o.options.push_back({m.ref, m.name, m.name});
    }
  }
  if (!found) {
    SessionConfigOption o;
    o.id = "model";
    o.name = "Model";
    o.category = "model";
    o.type = "select";
    o.current_value = state.model;
    for (const extModel& m : models) o.options.push_back({m.ref, m.name, m.name});
    state.config_options.push_back(std::move(o));
  }
  return state;
}

// ---------------------------------------------------------------------------
// service

void service::sendConfigOptions(const std::string& session_id, const std::vector<SessionConfigOption>& options) {
  configOptionUpdate u;
  u.config_options = options;
  json::WriteOptions o;
  o.escape_html = false;
  json::Writer w(o);
  w.BeginObject();
  w.Key("sessionId").String(session_id);
  w.Key("update").Write(u);
  w.EndObject();
  (void)conn_.NotifyRaw("session/update", w.Take());
}

Result<SessionConfigState> service::sessionConfigState(const Context& ctx, const std::string& cwd,
                                                       const std::string& model,
                                                       const std::optional<std::string>& effort_override) const {
  auto* provider = dynamic_cast<SessionConfigStateProvider*>(factory_.get());
  if (!provider) return SessionConfigState{};
  return provider->GetSessionConfigState(ctx, SessionConfigStateParams{cwd, model, effort_override});
}

Result<SessionConfigState> service::configStateForSession(const Context& ctx,
                                                          const std::shared_ptr<acpSession>& s) const {
  const SessionConfigStateParams p = s->configStateParams();
  TW_ASSIGN_OR_RETURN(SessionConfigState st, sessionConfigState(ctx, p.cwd, p.model, p.effort_override));
  Controller ctrl = s->currentCtrl();
  if (ctrl.lifecycle) st = enrichStateWithExtensionModels(std::move(st), ctrl.lifecycle->ProviderCatalog());
  st.config_options = withToolApprovalConfig(std::move(st.config_options), s->currentToolApprovalMode());
  return st;
}

Result<SessionConfigState> service::resolveSessionConfigDeltas(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                               const std::vector<sessionConfigDelta>& deltas) const {
  SessionConfigStateParams p = s->configStateParams();
  for (const sessionConfigDelta& d : deltas) {
    if (d.axis == "model") {
      if (d.model != p.model) p.effort_override.reset();
      p.model = d.model;
    } else if (d.axis == "thought_level") {
      p.effort_override = d.effort_override;
    }
  }
  TW_ASSIGN_OR_RETURN(SessionConfigState st, sessionConfigState(ctx, p.cwd, p.model, p.effort_override));
  st.config_options = withToolApprovalConfig(std::move(st.config_options), s->currentToolApprovalMode());
  return st;
}

Result<Reply> service::sessionSetConfigOption(const Context& ctx, std::string_view params) {
  SetSessionConfigOptionParams p;
  if (Error err = DecodeParams(params, p)) return configRPC(kCodeInvalidParams, kSetConfig, err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  if (!s) return configRPC(kCodeInvalidParams, kSetConfig, "unknown session " + p.session_id);
  Result<SessionConfigState> full = configStateForSession(ctx, s);
  if (!full.ok()) return configRPC(kCodeInternalError, kSetConfig, full.error().Message());
  const SessionConfigOption* option = findConfigOption(full->config_options, p.config_id);
  if (!option) return configRPC(kCodeInvalidParams, kSetConfig, "unknown config option " + p.config_id);
  const bool offered = std::any_of(option->options.begin(), option->options.end(),
                                   [&](const SessionConfigSelectOption& c) { return c.value == p.value; });
  if (!offered) return configRPC(kCodeInvalidParams, kSetConfig, "invalid value " + p.value + " for " + option->id);
  const std::string category = configOptionCategory(*option);
  Result<SessionConfigState> switched = Error();
  if (category == "model") {
    switched = switchSessionConfig(ctx, s, {sessionConfigDelta{"model", p.value, std::nullopt}});
  } else if (category == "thought_level") {
    const std::string value(TrimSpace(p.value));
    switched =
        switchSessionConfig(ctx, s, {sessionConfigDelta{"thought_level", "", value == "auto" ? std::string() : value}});
  } else if (category == "tool_approval") {
    switched = switchSessionToolApproval(ctx, s, p.value);
  } else {
    return configRPC(kCodeInvalidParams, kSetConfig, "unsupported config option " + option->id);
  }
  if (!switched.ok()) return switched.error();
  return Reply::Of(SetSessionConfigOptionResult{std::move(switched->config_options)});
}

Result<SessionConfigState> service::switchSessionConfig(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                        const std::vector<sessionConfigDelta>& deltas) {
  auto validate = [&]() -> Result<SessionConfigState> {
    Result<SessionConfigState> r = resolveSessionConfigDeltas(ctx, s, deltas);
    if (!r.ok()) return configRPC(kCodeInvalidParams, kSetConfig, r.error().Message());
    if (deltas.size() == 1 && deltas[0].axis == "model" && TrimSpace(r->model).empty()) {
      return configRPC(kCodeInvalidRequest, kSetConfig, "model switching is unavailable in this session");
    }
    return r;
  };
  if (!s->stateChangeMu.TryLock()) {
    TW_ASSIGN_OR_RETURN(SessionConfigState resolved, validate());
    // A maintenance holds the lock: the change waits behind it, and the
    // maintenance applies it when it ends.
    bool queued = false;
    if (s->maintenanceRunning() && !s->deleted()) {
      for (const sessionConfigDelta& d : deltas) s->addPendingConfig(d);
      queued = true;
    }
    if (queued) {
      sendConfigOptions(s->id, resolved.config_options);
      return resolved;
    }
    s->stateChangeMu.Lock();
  }
  Result<SessionConfigState> resolved = validate();
  if (!resolved.ok()) {
    s->stateChangeMu.Unlock();
    return resolved.error();
  }
  bool started = false;
  Error err = rebuildSessionLocked(ctx, s, deltas, started, *resolved);
  s->stateChangeMu.Unlock();
  Result<SessionConfigState> answer = std::move(resolved);
  if (started) {
    if (Error later = applyPendingSessionConfig(ctx, s)) {
      reportPendingSessionConfigError(ctx, s, later, "after maintenance");
    }
    drainPendingReload(ctx, s);
    if (Result<SessionConfigState> full = configStateForSession(ctx, s); full.ok()) answer = std::move(full);
  }
  if (err) return err;
  return answer;
}

Result<SessionConfigState> service::switchSessionToolApproval(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                                              std::string_view value) {
  std::lock_guard<Mutex> l(s->stateChangeMu);
  const std::string mode = permissionpreset::Normalize(value);
  Controller ctrl = s->currentCtrl();
  if (ctrl.approvals) ctrl.approvals->SetToolApprovalMode(mode);
  s->setToolApprovalMode(mode);
  s->saveMetaIfPresent();
  Result<SessionConfigState> full = configStateForSession(ctx, s);
  if (!full.ok()) return configRPC(kCodeInternalError, kSetConfig, full.error().Message());
  sendConfigOptions(s->id, full->config_options);
  return full;
}

Error service::rebuildSessionLocked(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                    const std::vector<sessionConfigDelta>& deltas, bool& started,
                                    const SessionConfigState& resolved) {
  started = false;
  if (s->deleted()) return NewRPCError(kCodeInvalidRequest, "session config: session is deleted");
  const Controller old = s->currentCtrl();
  const event::RuntimeStateSnapshot snap =
      old.lifecycle ? old.lifecycle->RuntimeStateSnapshot() : event::RuntimeStateSnapshot{};
  if (snap.pending_prompt) return activeSessionConfigWorkError("answer pending prompts before switching config");
  const bool only_model = modelOnly(deltas);
  const bool turn_running = s->running() || snap.running;
  // Background jobs move to the replacement of a model-only change unless
  // work that depends on the runtime holds them; any other change needs
  // them stopped.
  if (!turn_running && snap.background_jobs > 0) {
    const bool blocked = !only_model || !old.replacement || old.replacement->ModelReplacementBlocked();
    if (blocked) return activeSessionConfigWorkError("stop background jobs before switching config");
  }
  std::shared_ptr<Notification> done;
  acpSession::RebuildCapture cap;
  if (!s->beginRebuild(deltas, snap.running, done, cap)) {
    // A turn or a maintenance runs: the change waits for its end.
    sendConfigOptions(s->id, resolved.config_options);
    return Error();
  }
  started = true;
  struct ending {
    const std::shared_ptr<acpSession>& s;
    std::shared_ptr<Notification> done;
    ~ending() { s->finishMaintenance(done); }
  } end{s, done};

  if (old.lifecycle) {
    if (Error err = old.lifecycle->Snapshot()) return configFailure("snapshot before switch: ", err);
  }
  std::string goal;
  if (old.turns && old.turns->GoalStatus() == "running") goal = old.turns->Goal();

  SessionParams sp;
  sp.cwd = cap.cwd;
  sp.mcp_servers = cap.mcp_servers;
  sp.sink = s->sink();
  sp.model = resolved.model;
  sp.effort_override = resolved.effort_override;
  bindClientIO(sp, s->id);
  Result<Controller> built = buildConfigReplacement(ctx, old, only_model, sp);
  if (!built.ok()) return configFailure("", built.error());
  Controller next = *built;
  auto release = [&] {
    if (next.lifecycle) next.lifecycle->ReleaseResources();
  };
  if (next.approvals) next.approvals->EnableInteractiveApproval();
  Result<SessionRuntimeState> runtime = sessionRuntimeState(ctx, cap.cwd, resolved.model);
  if (!runtime.ok()) {
    release();
    return configFailure("runtime state: ", runtime.error());
  }
  if (next.approvals) next.approvals->SetToolApprovalMode(cap.tool_approval_mode);
  if (next.turns) {
    if (cap.mode == "plan") {
      next.turns->SetPlanMode(true);
    } else {
      next.turns->SetPlanMode(false);
      if (cap.mode == "goal" && !goal.empty() && TrimSpace(next.turns->Goal()).empty()) {
        (void)next.turns->SetGoalDurable(goal);
      }
    }
  }
  if (next.replacement) {
    if (Error err = next.replacement->InheritLifecycle(old)) {
      release();
      return NewRPCError(kCodeInvalidRequest,
                         "session config: active Goal continuation must finish before switching config");
    }
    if (next.replacement->SessionBinding().runtime) {
      const std::vector<provider::Message> history =
          next.turns ? next.turns->History() : std::vector<provider::Message>{};
      if (Error err = next.replacement->AdoptRebuiltModelContext(history)) {
        release();
        return configFailure("prepare current model context: ", err);
      }
    }
  }
  const rebuildFailureTexts texts{
      configFailure, "snapshot after switch: ", NewRPCError(kCodeInvalidRequest, "session config: session is deleted"),
      activeSessionConfigWorkError("session changed while switching config; retry")};
  TW_TRY(installRebuiltController(s, old, next, sp.mcp_interactions, texts, [&] {
    s->installReplacement(next, resolved.model, resolved.effort_override, cap.tool_approval_mode, *runtime, cap.mode,
                          cap.goal_draft);
  }));
  sendConfigOptions(s->id, resolved.config_options);
  return Error();
}

Error service::installRebuiltController(const std::shared_ptr<acpSession>& s, const Controller& old,
                                        const Controller& next, bool mcp_interactions, const rebuildFailureTexts& texts,
                                        const std::function<void()>& install) {
  auto release = [&] {
    if (next.lifecycle) next.lifecycle->ReleaseResources();
  };
  if (next.lifecycle) {
    if (Error err = next.lifecycle->Snapshot()) {
      release();
      return texts.failure(texts.snapshot_after, err);
    }
  }
  if (s->deleted()) {
    release();
    return texts.deleted;
  }
  if (!(s->currentCtrl() == old)) {
    release();
    return texts.changed;
  }
  if (old.replacement) {
    if (Error err = old.replacement->ActivateReplacement(next)) {
      release();
      return texts.failure("activate replacement: ", err);
    }
  }
  install();
  s->saveMetaIfPresent();

  if (next.replacement) next.replacement->ActivateGoalDriverAfterRebuild();
  if (s->sink() && next.approvals) s->sink()->bindControllerPrompts(next.approvals, mcp_interactions);
  if (old.lifecycle) old.lifecycle->ReleaseResources();
  sendAvailableCommands(s);
  return Error();
}

Result<Controller> service::buildConfigReplacement(const Context& ctx, const Controller& old, bool model_only,
                                                   SessionParams params) {
  const SessionReplacement::Binding bound =
      old.replacement ? old.replacement->SessionBinding() : SessionReplacement::Binding{};
  // Without a session runtime nothing of the conversation is stored to go
  // on with: only one that has not begun can move.
  if (!bound.runtime && old.turns) {
    for (const provider::Message& m : old.turns->History()) {
      if (m.role != provider::kRoleSystem) {
        return Error::New("rebuilding a conversation requires a current session runtime");
      }
    }
  }
  params.session_runtime = bound.runtime;
  SessionReplacement::BackgroundReservation reserved{nullptr, [](const Controller&) { return Error(); }, [] {},
                                                     Error()};
  if (old.replacement) {
    if (model_only) {
      params.session_temp = old.replacement->SessionTemp();
      params.persistent_shell = old.replacement->PersistentShell();
      reserved = old.replacement->ReserveBackgroundReplacement();
      if (reserved.err) return reserved.err;
      params.background_scope = reserved.scope;
    } else {
      // No job runs (a change that is not model-only is refused while
      // one does), but the session keeps its one background scope.
      params.background_scope = old.replacement->BackgroundScope();
    }
  }
  Result<Controller> built = factory_->NewSession(ctx, params);
  if (!built.ok()) {
    reserved.release();
    return built.error();
  }
  Controller next = *built;
  auto discard = [&] {
    if (next.lifecycle) next.lifecycle->ReleaseResources();
    reserved.release();
  };
  const SessionReplacement::Binding now =
      next.replacement ? next.replacement->SessionBinding() : SessionReplacement::Binding{};
  if (now.runtime != bound.runtime || (bound.runtime && now.service != bound.service)) {
    discard();
    return Error::New("replacement changed the current session runtime");
  }
  if (Error err = reserved.commit(next)) {
    discard();
    return err;
  }
  reserved.release();
  return next;
}

Error service::applyPendingSessionConfig(const Context& ctx, const std::shared_ptr<acpSession>& s) {
  Error first;
  while (session(s->id) == s) {
    s->stateChangeMu.Lock();
    if (s->deleted()) {
      s->stateChangeMu.Unlock();
      break;
    }
    std::vector<sessionConfigDelta> pending = s->pendingConfig();
    if (pending.empty()) {
      s->stateChangeMu.Unlock();
      break;
    }
    Result<SessionConfigState> resolved = resolveSessionConfigDeltas(ctx, s, pending);
    if (!resolved.ok()) {
      s->dropPendingAxes(pending, true);
      s->stateChangeMu.Unlock();
      if (first) {
        reportPendingSessionConfigError(ctx, s, resolved.error(), "after failed maintenance");
        return first;
      }
      return resolved.error();
    }
    bool started = false;
    Error err = rebuildSessionLocked(ctx, s, pending, started, *resolved);
    if (err && !started) s->dropPendingAxes(pending, true);
    s->stateChangeMu.Unlock();
    if (err) {
      if (first) {
        reportPendingSessionConfigError(ctx, s, err, "after failed maintenance");
      } else {
        first = err;
      }
    }
    // A change that did not start is queued behind work in progress (whose
    // end applies it) or failed and was dropped.
    if (!started) break;
  }
  return first;
}

void service::reportPendingSessionConfigError(const Context& ctx, const std::shared_ptr<acpSession>& s,
                                              const Error& err, std::string_view moment) {
  if (!err || !s || !s->sink()) return;
  event::Event notice;
  notice.kind = event::Kind::kNotice;
  notice.level = event::kLevelWarning;
  notice.text = SharedText("session config switch failed " + std::string(moment) + ": " + err.Message());
  s->sink()->Emit(notice);
  if (Result<SessionConfigState> full = configStateForSession(ctx, s); full.ok()) {
    sendConfigOptions(s->id, full->config_options);
  }
}

void service::emitToolApprovalDrift(const Context& ctx, const std::shared_ptr<acpSession>& s) {
  Controller ctrl = s->currentCtrl();
  if (!ctrl.approvals) return;
  std::lock_guard<Mutex> l(s->stateChangeMu);
  const std::string mode = permissionpreset::Normalize(ctrl.approvals->ToolApprovalMode());
  const std::string previous = s->swapToolApprovalMode(mode);
  if (previous == mode) return;
  if (Result<SessionConfigState> full = configStateForSession(ctx, s); full.ok()) {
    sendConfigOptions(s->id, full->config_options);
  }
  s->saveMetaIfPresent();
}

}  // namespace tw::acp
