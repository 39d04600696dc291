// Opening a stored session again: session/load (its history replayed
// before the answer) and session/resume, and the projection sent after
// either answer.

#include "acp/mcp_specs.h"
#include "acp/service.h"
#include "acp/update_sink.h"
#include "base/strings.h"
#include "event/records.h"
#include "permissionpreset/permissionpreset.h"
#include "provider/provider.h"

namespace tw::acp {

namespace {

// Puts the method name in front, as in "session/load: unknown session x", so the shared opening
// code can report under whichever method called it.
Error loadRPC(int64_t code, std::string_view method, std::string_view text) {
  return NewRPCError(code, std::string(method) + ": " + std::string(text));
}

// Restores a stored collaboration mode on a controller: the mode and
// whether the next prompt becomes the goal.
struct loadedMode {
  std::string mode;
  // True only when the mode is goal and the controller has no goal text yet.
  bool goal_draft = false;
};
// Maps the stored name to a known mode, then sets the controller's plan switch to match. A stored
// "normal" can still come back as "goal" when the controller says a goal is running.
loadedMode applyLoadedACPMode(const Controller& ctrl, std::string_view stored) {
  const std::string mode = normalizeACPCollaborationMode(stored);
  // With no turn interface there is nothing to switch, so the normalised mode is only reported.
  if (!ctrl.turns) return {mode, false};
  if (mode == "goal") {
    ctrl.turns->SetPlanMode(false);
    // Goal mode with blank goal text means the goal was never given, so the next prompt has to
    // supply it.
    return {"goal", TrimSpace(ctrl.turns->Goal()).empty()};
  }
  if (mode == "plan") {
    ctrl.turns->SetPlanMode(true);
    return {"plan", false};
  }
  if (ctrl.turns->GoalStatus() == "running") return {"goal", false};
  ctrl.turns->SetPlanMode(false);
  return {"normal", false};
}

}  // namespace

// Opens the session with replay on, so the history goes out before this returns its reply. The
// projection is attached to the reply as a follow-up to run afterwards.
Result<Reply> service::sessionLoad(const Context& ctx, std::string_view params) {
  constexpr std::string_view m = "session/load";
  SessionLoadParams p;
  if (Error err = DecodeParams(params, p)) return loadRPC(kCodeInvalidParams, m, err.Message());
  TW_ASSIGN_OR_RETURN(SessionConfigState st, openExistingSession(ctx, m, p.session_id, p.cwd, p.mcp_servers, true));
  SessionLoadResult r;
  r.modes = sessionModes(session(p.session_id) ? session(p.session_id)->currentModeID() : "normal");
  r.config_options = std::move(st.config_options);
  const std::string id = p.session_id;
  // The callback outlives this call, so it holds a copy of the id and looks the session up when it
  // runs. A session closed in the meantime comes back null, and the projection then does nothing.
  return Reply::Of(r, [this, id] { sendSessionProjection(session(id)); });
}

Result<Reply> service::sessionResume(const Context& ctx, std::string_view params) {
  constexpr std::string_view m = "session/resume";
  SessionResumeParams p;
  if (Error err = DecodeParams(params, p)) return loadRPC(kCodeInvalidParams, m, err.Message());
  // The last argument is the difference from session/load: no history is sent to the client.
  TW_ASSIGN_OR_RETURN(SessionConfigState st, openExistingSession(ctx, m, p.session_id, p.cwd, p.mcp_servers, false));
  SessionResumeResult r;
  r.modes = sessionModes(session(p.session_id) ? session(p.session_id)->currentModeID() : "normal");
  r.config_options = std::move(st.config_options);
  const std::string id = p.session_id;
  return Reply::Of(r, [this, id] { sendSessionProjection(session(id)); });
}

void service::sendSessionProjection(const std::shared_ptr<acpSession>& s) {
  if (!s) return;
  sendAvailableCommands(s);
  Controller ctrl = s->currentCtrl();
  if (!ctrl.lifecycle) return;
  planUpdate u;
  u.entries = planEntriesFromTodos(ctrl.lifecycle->RuntimeStateSnapshot().todos);
  json::WriteOptions o;
  o.escape_html = false;
  json::Writer w(o);
  w.BeginObject();
  w.Key("sessionId").String(s->id);
  w.Key("update").Write(u);
  w.EndObject();
  (void)conn_.NotifyRaw("session/update", w.Take());
}

// Validates the request, answers from a live session if there is one, and otherwise builds a
// controller, opens the stored session on it, restores its settings and registers it. The order
// matters: registration comes after everything that can fail, so a refusal leaves no half-opened
// session behind.
Result<SessionConfigState> service::openExistingSession(const Context& ctx, std::string_view method,
                                                        const std::string& session_id, std::string_view requested_cwd,
                                                        const std::vector<MCPServerSpec>& mcp_servers, bool replay) {
  const std::string m(method);
  // The id later becomes part of a metadata path, so it is checked before anything else uses it.
  if (Error err = validateSessionID(m, session_id)) return err;
  Result<std::string> cwd = resolveSessionCwd(requested_cwd, session_id);
  if (!cwd.ok()) return loadRPC(kCodeInvalidParams, m, cwd.error().Message());
  Result<std::vector<plugin::Spec>> specs = mcpSpecs(mcp_servers, *cwd);
  if (!specs.ok()) return loadRPC(kCodeInvalidParams, m, specs.error().Message());

  // A live session is answered again: nothing is built or written.
  auto answerLive = [&](const std::shared_ptr<acpSession>& live) -> Result<SessionConfigState> {
    if (replay) {
      Controller c = live->currentCtrl();
      if (c.turns) {
        auto temp = std::make_shared<updateSink>(&conn_, &tasks_, live->id, live->cwd(), false);
        temp->replay(c.turns->History());
      }
    }
    Result<SessionConfigState> st = configStateForSession(ctx, live);
    if (!st.ok()) return loadRPC(kCodeInternalError, m, st.error().Message());
    return st;
  };
  if (std::shared_ptr<acpSession> live = session(session_id)) return answerLive(live);

  // With no session directory, meta_path stays empty and stored keeps its defaults; the save
  // further down is then skipped as well.
  const std::string dir = sessionDir();
  std::string meta_path;
  acpSessionMeta stored;
  if (!dir.empty()) {
    meta_path = metaPathFor(dir, session_id);
    Result<LoadedMeta> loaded = loadACPMeta(meta_path);
    if (!loaded.ok()) return loadRPC(kCodeInternalError, m, loaded.error().Message());
    // A missing metadata file is not an error; the session opens with default settings.
    if (loaded->found) stored = std::move(loaded->meta);
  }

  Result<SessionConfigState> config = sessionConfigState(ctx, *cwd, stored.model, stored.effort_override);
  // A stored model or effort may no longer be accepted, so the defaults are tried before giving
  // up. When neither was stored, a second try would repeat the same call.
  if (!config.ok() && (!TrimSpace(stored.model).empty() || stored.effort_override)) {
    config = sessionConfigState(ctx, *cwd, "", std::nullopt);
  }
  if (!config.ok()) return loadRPC(kCodeInternalError, m, config.error().Message());
  Result<SessionRuntimeState> runtime = sessionRuntimeState(ctx, *cwd, config->model);
  if (!runtime.ok()) return loadRPC(kCodeInternalError, m, runtime.error().Message());

  // The sink exists before the controller because the session params carry it; the controller's
  // approvals are bound to it once the controller has been made.
  auto sink = std::make_shared<updateSink>(&conn_, &tasks_, session_id, *cwd, extensionSurfaceSupported());
  SessionParams sp;
  sp.cwd = *cwd;
  sp.mcp_servers = *specs;
  sp.sink = sink;
  sp.model = config->model;
  sp.effort_override = config->effort_override;
  // Has to run before NewSession, which receives these params, and before mcp_interactions is read
  // below.
  bindClientIO(sp, session_id);
  Result<Controller> made = factory_->NewSession(ctx, sp);
  if (!made.ok()) return loadRPC(kCodeInternalError, m, made.error().Message());
  Controller ctrl = *made;
  if (ctrl.approvals) {
    ctrl.approvals->EnableInteractiveApproval();
    sink->bindControllerPrompts(ctrl.approvals, sp.mcp_interactions);
  }
  // From here on a controller is open, so refusals go through this helper, which closes it before
  // returning the error.
  auto fail = [&](Error err) -> Result<SessionConfigState> {
    ctrl.lifecycle->Close();
    return err;
  };
  bool exists = false;
  if (ctrl.store && ctrl.store->HasSessionService()) {
    Result<bool> found = ctrl.store->StoredSessionExists(ctx, session_id);
    if (!found.ok()) return fail(loadRPC(kCodeInternalError, m, found.error().Message()));
    exists = *found;
  }
  // A controller without a session store ends here too, because exists stays false.
  if (!exists) return fail(loadRPC(kCodeInvalidParams, m, "unknown session " + session_id));
  if (Error err = ctrl.store->OpenStoredSession(ctx, session_id)) {
    return fail(loadRPC(kCodeInvalidParams, m, "unknown session " + session_id));
  }

  // A blank stored mode means none was saved and gives "workspace-write"; other values are
  // normalised.
  const std::string approval = TrimSpace(stored.tool_approval_mode).empty()
                                   ? "workspace-write"
                                   : permissionpreset::Normalize(stored.tool_approval_mode);
  if (ctrl.approvals) ctrl.approvals->SetToolApprovalMode(approval);
  // Runs after the stored session is opened, because it reads the goal text and status from the
  // controller.
  const loadedMode mode = applyLoadedACPMode(ctrl, stored.collaboration_mode);

  // Read once, so the metadata and the replay below work from the same messages.
  const std::vector<provider::Message> history = ctrl.turns ? ctrl.turns->History() : std::vector<provider::Message>{};
  acpSessionMeta meta = metadataForLoadedSession(meta_path, session_id, *cwd, history);
  config->config_options = withToolApprovalConfig(std::move(config->config_options), approval);

  auto s = std::make_shared<acpSession>(session_id, ctrl, sink, meta.cwd);
  acpSession::State st;
  st.meta_path = meta_path;
  st.model = config->model;
  st.effort_override = config->effort_override;
  st.mcp_servers = *specs;
  st.runtime_state = *runtime;
  st.title = meta.title;
  st.created_at = meta.created_at;
  st.updated_at = meta.updated_at;
  s->setState(std::move(st));
  // The controller was given the same value above; this copy is what the session itself reports.
  s->setToolApprovalMode(approval);
  s->swapModeID(mode.mode);
  s->setGoalDraftMode(mode.goal_draft);
  // Stored telemetry goes in before status events are bound, so it cannot overwrite a newer event.
  s->setStatus(restoreStatusTelemetry(stored.status));
  bindStatusEvents(s);
  if (!meta_path.empty()) {
    // A failed save still comes before registration, so closing the controller is enough to undo
    // the opening.
    if (Error err = saveACPMeta(meta_path, s->meta())) return fail(loadRPC(kCodeInternalError, m, err.Message()));
  }
  // Two openings of one stored session may race: the first to register
  // keeps it, and the other's controller never writes to it.
  if (!addSessionIfAbsent(s)) {
    ctrl.lifecycle->Close();
    // The loser of the race answers from the winner's session, replay included. If the winner has
    // already been closed again, there is nothing to answer from.
    if (std::shared_ptr<acpSession> live = session(session_id)) return answerLive(live);
    return loadRPC(kCodeInternalError, m, "session closed while opening");
  }
  // Replaying only after registration keeps the loser of a race from sending the history twice,
  // since answerLive does its own replay.
  if (replay) sink->replay(history);
  return enrichStateWithExtensionModels(std::move(*config), ctrl.lifecycle->ProviderCatalog());
}

}  // namespace tw::acp
