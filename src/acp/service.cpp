/*
 * Serves editor sessions over a connection: requests are decoded, checked and passed to the
 * session's controller, while progress goes out as notifications. service keeps the live sessions
 * in a map under its mutex; acpSession guards one session's state with its own. A prompt claims
 * the session with begin, runs, saves its status and metadata, and ends in finishTurn, which frees
 * the session and then works off config changes and reloads queued meanwhile. Turns and
 * maintenance exclude each other through running_ and maintenance_done_. Controllers are called on
 * handles copied out of the session's mu_, after it is released.
 */
#include "acp/service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "acp/client_io.h"
#include "acp/mcp_specs.h"
#include "acp/update_sink.h"
#include "agent/recovery_errors.h"
#include "agent/run_budget.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::acp {

// Trims and lowercases first, so " Plan " gives "plan". Empty or unknown text falls back to
// "normal" and is no error.
std::string normalizeACPCollaborationMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "goal" || m == "plan") return m;
  return "normal";
}

// ---------------------------------------------------------------------------
// acpSession

acpSession::acpSession(std::string session_id, Controller ctrl, std::shared_ptr<updateSink> sink, std::string cwd)
    : id(std::move(session_id)), sink_(std::move(sink)), ctrl_(std::move(ctrl)), cwd_(std::move(cwd)) {}

// Claims the session for one turn. On success, cancel_ and done_ are what abort and abortAndWait
// work with until finish clears them. On refusal, ok is false and the returned context is already
// cancelled. A caller that got ok must reach finish, or running_ stays set and later prompts are
// refused.
acpSession::Begun acpSession::begin(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  // A prompt that meets a mode change in progress is refused at once and does not wait. The lock
  // order is stateChangeMu, then mu_, as in emitModeDrift and sessionSetMode; taking them the
  // other way round could deadlock.
  if (!stateChangeMu.TryLock()) {
    cancel();
    return {ctx, cancel, false};
  }
  bool refused = false;
  {
    std::lock_guard<Mutex> l(mu_);
    // Queued config changes refuse a turn as well, so a prompt cannot slip in between the end of
    // one turn and the changes that turn held up.
    refused = running_ || deleted_ || maintenance_done_ || !pending_config_.empty();
    if (!refused) {
      // The flag, the cancel function and the notification change under one lock: abortAndWait
      // sees either no turn or a complete one that it can both cancel and wait for.
      running_ = true;
      cancel_ = cancel;
      done_ = std::make_shared<Notification>();
    }
  }
  stateChangeMu.Unlock();
  if (refused) cancel();
  return {ctx, cancel, !refused};
}

// Ends the turn that begin opened. running_ is cleared before the notification, so a thread woken
// in abortAndWait finds the session idle. Without an open turn done_ is null and nothing is
// notified.
void acpSession::finish() {
  std::shared_ptr<Notification> done;
  {
    std::lock_guard<Mutex> l(mu_);
    done = std::move(done_);
    done_.reset();
    running_ = false;
    cancel_ = nullptr;
  }
  if (done) done->Notify();
}

// Asks the running turn to stop and returns without waiting; its own handler ends it later. The
// function is copied and called after the unlock, so that code set off by cancelling can take mu_.
// An idle session has no cancel function, and nothing happens.
void acpSession::abort() {
  std::function<void()> cancel;
  {
    std::lock_guard<Mutex> l(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

namespace {

// Must be called without mu_: finish and finishMaintenance take it before they notify, so waiting
// with it held would hang. Only the turn is cancelled; maintenance is waited out. Null arguments
// are skipped.
void stopAndWait(const std::function<void()>& cancel, const std::shared_ptr<Notification>& done,
                 const std::shared_ptr<Notification>& maintenance) {
  if (cancel) cancel();
  if (done) done->Wait();
  if (maintenance) maintenance->Wait();
}

}  // namespace

// Waits for the work found at the moment of the lock, not for a turn begun later. That is why
// sessionClose and closeAll take the session out of the map before calling this.
void acpSession::abortAndWait() {
  std::function<void()> cancel;
  std::shared_ptr<Notification> done;
  std::shared_ptr<Notification> maintenance;
  {
    std::lock_guard<Mutex> l(mu_);
    cancel = cancel_;
    done = done_;
    maintenance = maintenance_done_;
  }
  stopAndWait(cancel, done, maintenance);
}

void acpSession::deleteAndWait() {
  std::function<void()> cancel;
  std::shared_ptr<Notification> done;
  std::shared_ptr<Notification> maintenance;
  {
    std::lock_guard<Mutex> l(mu_);
    // Set before the waits, because the turn being waited for still has its saving steps ahead.
    // From here on begin refuses new turns and persistAfterTurn gives up.
    deleted_ = true;
    cancel = cancel_;
    done = done_;
    maintenance = maintenance_done_;
  }
  stopAndWait(cancel, done, maintenance);
}

// Marks the session as under maintenance, which makes begin refuse prompts. The returned
// notification is also the token that finishMaintenance needs to end it.
std::shared_ptr<Notification> acpSession::startMaintenance() {
  auto done = std::make_shared<Notification>();
  std::lock_guard<Mutex> l(mu_);
  maintenance_done_ = done;
  return done;
}

void acpSession::finishMaintenance(const std::shared_ptr<Notification>& done) {
  if (!done) return;
  {
    std::lock_guard<Mutex> l(mu_);
    // A token that is no longer the current one must not end maintenance that someone else has
    // started.
    if (maintenance_done_ != done) return;
    maintenance_done_.reset();
  }
  done->Notify();
}

// Returns the old value as stored, which may be empty; callers that compare it normalise it first.
std::string acpSession::swapModeID(std::string mode) {
  std::lock_guard<Mutex> l(mu_);
  std::string previous = std::move(mode_id_);
  mode_id_ = std::move(mode);
  return previous;
}

std::string acpSession::currentModeID() const {
  std::lock_guard<Mutex> l(mu_);
  return mode_id_.empty() ? "normal" : mode_id_;
}

void acpSession::setGoalDraftMode(bool on) {
  std::lock_guard<Mutex> l(mu_);
  goal_draft_mode_ = on;
}

// Reads and clears in one step, so a draft turns one prompt into the goal and not the next one
// too.
bool acpSession::takeGoalDraftMode() {
  std::lock_guard<Mutex> l(mu_);
  return std::exchange(goal_draft_mode_, false);
}

bool acpSession::isGoalDraftMode() const {
  std::lock_guard<Mutex> l(mu_);
  return goal_draft_mode_;
}

void acpSession::setToolApprovalMode(std::string_view mode) {
  std::string normal = permissionpreset::Normalize(mode);
  std::lock_guard<Mutex> l(mu_);
  tool_approval_mode_ = std::move(normal);
}

std::string acpSession::swapToolApprovalMode(std::string_view mode) {
  std::string normal = permissionpreset::Normalize(mode);
  std::lock_guard<Mutex> l(mu_);
  std::string previous = std::exchange(tool_approval_mode_, std::move(normal));
  return permissionpreset::Normalize(previous);
}

// Gives the stored text as it stands; currentToolApprovalMode is the one that normalises it.
std::string acpSession::toolApprovalMode() const {
  std::lock_guard<Mutex> l(mu_);
  return tool_approval_mode_;
}

void acpSession::addPendingConfig(pendingConfigChange change) {
  std::lock_guard<Mutex> l(mu_);
  pending_config_ = mergePendingConfig(std::move(pending_config_), std::move(change));
}

// Claims the session for a rebuild with the given changes, or queues them. On true the caller owns
// the maintenance token in done and has copies in cap to build from without the lock; it must end
// with finishMaintenance. On false neither output has been touched.
bool acpSession::beginRebuild(const std::vector<sessionConfigDelta>& deltas, bool controller_running,
                              std::shared_ptr<Notification>& done, RebuildCapture& cap) {
  std::lock_guard<Mutex> l(mu_);
  if (running_ || controller_running || maintenance_done_) {
    // Merged one by one in the order given, after whatever is queued already; takePendingConfig
    // hands the result over later.
    for (const sessionConfigDelta& d : deltas) pending_config_ = mergePendingConfig(std::move(pending_config_), d);
    return false;
  }
  // A change applied now replaces what was queued for the same axis. Other axes stay: with A and B
  // queued, a rebuild for A leaves B waiting.
  std::erase_if(pending_config_, [&](const sessionConfigDelta& p) {
    return std::any_of(deltas.begin(), deltas.end(), [&](const sessionConfigDelta& d) { return d.axis == p.axis; });
  });
  cap.cwd = cwd_;
  cap.mcp_servers = mcp_servers_;
  cap.mode = normalizeACPCollaborationMode(mode_id_);
  cap.goal_draft = goal_draft_mode_;
  cap.tool_approval_mode = permissionpreset::Normalize(tool_approval_mode_);
  done = std::make_shared<Notification>();
  // Set under the same lock as the busy check. Otherwise a prompt could begin in between and run
  // on the controller being replaced.
  maintenance_done_ = done;
  return true;
}

std::vector<pendingConfigChange> acpSession::takePendingConfig() {
  std::lock_guard<Mutex> l(mu_);
  return std::exchange(pending_config_, {});
}

std::vector<sessionConfigDelta> acpSession::pendingConfig() const {
  std::lock_guard<Mutex> l(mu_);
  return pending_config_;
}

// Removes queued changes on the given axes. With only_idle set, a deleted session, or one with a
// turn or maintenance under way, keeps its queue as it is.
void acpSession::dropPendingAxes(const std::vector<sessionConfigDelta>& deltas, bool only_idle) {
  std::lock_guard<Mutex> l(mu_);
  if (only_idle && (deleted_ || running_ || maintenance_done_)) return;
  std::erase_if(pending_config_, [&](const sessionConfigDelta& p) {
    return std::any_of(deltas.begin(), deltas.end(), [&](const sessionConfigDelta& d) { return d.axis == p.axis; });
  });
}

bool acpSession::maintenanceRunning() const {
  std::lock_guard<Mutex> l(mu_);
  return maintenance_done_ != nullptr;
}

// Notes a reload for later if maintenance is under way. A running turn alone does not count and
// gives false; beginReload is the method that queues behind a turn.
bool acpSession::oweReloadIfBusy() {
  std::lock_guard<Mutex> l(mu_);
  if (!maintenance_done_ || deleted_) return false;
  pending_reload_ = true;
  return true;
}

// Tells whether an owed reload could start now. The debt itself stays recorded: beginReload clears
// it once it has claimed the session. Queued config changes hold the reload back, like a turn or
// maintenance.
bool acpSession::takeOwedReload() {
  std::lock_guard<Mutex> l(mu_);
  if (!pending_reload_ || deleted_ || running_ || maintenance_done_ || !pending_config_.empty()) return false;
  return true;
}

// Claims the session for a reload in the way beginRebuild does. When busy it sets a flag and keeps
// no queue, so three requests during one turn leave a single reload owed.
bool acpSession::beginReload(bool controller_running, std::shared_ptr<Notification>& done, RebuildCapture& cap) {
  std::lock_guard<Mutex> l(mu_);
  if (running_ || controller_running || maintenance_done_) {
    pending_reload_ = true;
    return false;
  }
  pending_reload_ = false;
  cap.cwd = cwd_;
  cap.mcp_servers = mcp_servers_;
  cap.mode = normalizeACPCollaborationMode(mode_id_);
  cap.goal_draft = goal_draft_mode_;
  cap.tool_approval_mode = permissionpreset::Normalize(tool_approval_mode_);
  done = std::make_shared<Notification>();
  maintenance_done_ = done;
  return true;
}

std::optional<std::string> acpSession::effortOverride() const {
  std::lock_guard<Mutex> l(mu_);
  return effort_override_;
}

std::string acpSession::model() const {
  std::lock_guard<Mutex> l(mu_);
  return model_;
}

// Copied under one lock, so the three values belong to the same moment; separate getters could
// straddle a call to installReplacement.
SessionConfigStateParams acpSession::configStateParams() const {
  std::lock_guard<Mutex> l(mu_);
  return SessionConfigStateParams{cwd_, model_, effort_override_};
}

std::string acpSession::currentToolApprovalMode() const {
  std::lock_guard<Mutex> l(mu_);
  return permissionpreset::Normalize(tool_approval_mode_);
}

std::vector<plugin::Spec> acpSession::mcpServers() const {
  std::lock_guard<Mutex> l(mu_);
  return mcp_servers_;
}

void acpSession::setRuntimeState(SessionRuntimeState st) {
  std::lock_guard<Mutex> l(mu_);
  runtime_state_ = std::move(st);
}

// Swaps the controller together with the settings it was built from, so that statusSnapshot cannot
// pair the new controller with the old model. The previous controller is not closed here.
void acpSession::installReplacement(Controller ctrl, std::string model, std::optional<std::string> effort_override,
                                    std::string tool_approval_mode, SessionRuntimeState runtime_state,
                                    std::string mode_id, bool goal_draft) {
  std::lock_guard<Mutex> l(mu_);
  ctrl_ = std::move(ctrl);
  model_ = std::move(model);
  effort_override_ = std::move(effort_override);
  tool_approval_mode_ = std::move(tool_approval_mode);
  runtime_state_ = std::move(runtime_state);
  mode_id_ = std::move(mode_id);
  goal_draft_mode_ = goal_draft;
}

Controller acpSession::currentCtrl() const {
  std::lock_guard<Mutex> l(mu_);
  return ctrl_;
}

void acpSession::setCtrl(Controller ctrl) {
  std::lock_guard<Mutex> l(mu_);
  ctrl_ = std::move(ctrl);
}

std::string acpSession::cwd() const {
  std::lock_guard<Mutex> l(mu_);
  return cwd_;
}

bool acpSession::running() const {
  std::lock_guard<Mutex> l(mu_);
  return running_;
}

// Overwrites these fields as a group: one left unset in st falls back to its default and does not
// keep its earlier value.
void acpSession::setState(State st) {
  std::lock_guard<Mutex> l(mu_);
  meta_path_ = std::move(st.meta_path);
  model_ = std::move(st.model);
  effort_override_ = std::move(st.effort_override);
  mcp_servers_ = std::move(st.mcp_servers);
  runtime_state_ = std::move(st.runtime_state);
  title_ = std::move(st.title);
  created_at_ = st.created_at;
  updated_at_ = st.updated_at;
}

std::string acpSession::metaPath() const {
  std::lock_guard<Mutex> l(mu_);
  return meta_path_;
}

std::shared_ptr<statusTelemetry> acpSession::status() const {
  std::lock_guard<Mutex> l(mu_);
  return status_;
}

// Checked and created under one lock, so that concurrent callers share a single telemetry object
// and its sequence numbers.
std::shared_ptr<statusTelemetry> acpSession::ensureStatus() {
  std::lock_guard<Mutex> l(mu_);
  if (!status_) status_ = std::make_shared<statusTelemetry>();
  return status_;
}

void acpSession::setStatus(std::shared_ptr<statusTelemetry> status) {
  std::lock_guard<Mutex> l(mu_);
  status_ = std::move(status);
}

bool acpSession::deleted() const {
  std::lock_guard<Mutex> l(mu_);
  return deleted_;
}

// The caller must hold mu_, which is not taken again here. Modes are normalised on the way out, so
// an unset mode is stored as "normal". The status part is left alone while the session has no
// telemetry.
acpSessionMeta acpSession::metaLocked() const {
  acpSessionMeta m;
  m.session_id = id;
  m.cwd = cwd_;
  m.model = model_;
  m.effort_override = effort_override_;
  m.tool_approval_mode = permissionpreset::Normalize(tool_approval_mode_);
  m.collaboration_mode = normalizeACPCollaborationMode(mode_id_);
  m.title = title_;
  m.created_at = created_at_;
  m.updated_at = updated_at_;
  if (status_) m.status = status_->persisted();
  return m;
}

acpSessionMeta acpSession::meta() const {
  std::lock_guard<Mutex> l(mu_);
  return metaLocked();
}

SessionInfo acpSession::info() const {
  const acpSessionMeta m = meta();
  Controller ctrl = currentCtrl();
  json::RawMessage extra;
  if (ctrl.turns) {
    const size_t n = ctrl.turns->History().size();
    // Three messages give {"messageCount":3}; an empty history adds nothing, so the field is
    // absent and not zero.
    if (n > 0) extra = json::RawMessage(R"({"messageCount":)" + std::to_string(n) + "}");
  }
  return m.info(std::move(extra));
}

void acpSession::saveMetaIfPresent() {
  acpSessionMeta m;
  std::string path;
  {
    // Checked under the lock: once a delete has removed the file, a late
    // end-of-turn step must not write it back.
    std::lock_guard<Mutex> l(mu_);
    if (deleted_ || meta_path_.empty()) return;
    m = metaLocked();
    path = meta_path_;
  }
  (void)saveACPMeta(path, std::move(m));
}

// Saves the conversation first and the metadata after it. The snapshot runs without mu_, so the
// session may change meanwhile; the state is therefore checked a second time before anything is
// written.
void acpSession::persistAfterTurn(std::string_view prompt) {
  Controller noted;
  {
    std::lock_guard<Mutex> l(mu_);
    if (deleted_) return;
    noted = ctrl_;
  }
  if (noted.lifecycle) (void)noted.lifecycle->Snapshot();
  std::lock_guard<Mutex> l(mu_);
  // If the session was deleted or its controller replaced during the snapshot, the result no
  // longer belongs to it and is dropped.
  if (deleted_ || !(ctrl_ == noted)) return;
  // The first prompt names the session; later ones change the update time but not the title.
  if (title_.empty()) title_ = previewTitle(prompt);
  const WallTime now = RealClock().Now();
  updated_at_ = now;
  if (!created_at_) created_at_ = now;
  // Written with mu_ held, so deleteAndWait cannot set deleted_ between the check above and this
  // write.
  if (!meta_path_.empty()) (void)saveACPMeta(meta_path_, metaLocked());
}

// Copies the session's fields under the lock, then asks telemetry and controller without it. A
// turn may move on in between, so the goal can be slightly newer than the usage figures.
TarnwickSessionStatus acpSession::statusSnapshot() const {
  Controller ctrl;
  std::string model;
  std::optional<std::string> effort;
  std::string mode;
  SessionRuntimeState runtime;
  std::shared_ptr<statusTelemetry> telemetry;
  {
    std::lock_guard<Mutex> l(mu_);
    ctrl = ctrl_;
    model = model_;
    effort = effort_override_;
    mode = mode_id_;
    runtime = runtime_state_;
    telemetry = status_;
  }
  // Stands in for this one call so that the defaults come from one place; it is not kept in the
  // session, unlike the object ensureStatus makes.
  if (!telemetry) telemetry = std::make_shared<statusTelemetry>();
  const statusTelemetry::Snapshot snap = telemetry->snapshot();
  TarnwickSessionStatus st;
  st.session_id = id;
  st.sequence = snap.sequence;
  if (ctrl.turns) {
    const std::string gs = ctrl.turns->GoalStatus();
    // Only these three states are passed on; other text from the controller, including an empty
    // one, is reported as "none".
    st.goal.status = (gs == "blocked" || gs == "running" || gs == "complete") ? gs : "none";
    st.goal.objective = clipStatusText(ctrl.turns->Goal(), 16384);
    if (!TrimSpace(st.goal.objective).empty()) st.goal.runtime = TarnwickGoalRuntime::From(ctrl.turns->GoalRuntime());
    st.protocol_recovery = ctrl.turns->PendingProtocolRecovery();
  }
  // Applied last, so it wins: a controller that says "running" with an override of "blocked" is
  // reported as "blocked".
  if (!snap.goal_override.empty()) st.goal.status = snap.goal_override;
  st.mode = normalizeACPCollaborationMode(mode);
  // Only an explicit "off" turns the planner off here, so an unset value reads as "on".
  st.planner_mode = runtime.planner_mode == "off" ? "off" : "on";
  st.sandbox = runtime.sandbox;
  st.phase = std::string(TrimSpace(snap.phase));
  if (st.phase.empty()) st.phase = "idle";
  // Unlike the phase, which passes as free text, the state is reduced to two values, with "idle"
  // as the fallback.
  st.state = snap.state == "running" ? "running" : "idle";
  st.model = std::string(TrimSpace(model));
  st.effort = normalizeStatusEffort(effort);
  st.turn_outcome = snap.turn_outcome;
  st.final_readiness = snap.final_readiness;
  st.usage.turn = snap.turn_usage;
  st.usage.cumulative = snap.cumulative;
  return st;
}
// ---------------------------------------------------------------------------
// service

service::service(Conn& conn, std::shared_ptr<Factory> factory, AgentInfo info)
    : conn_(conn), factory_(std::move(factory)), info_(std::move(info)) {}

// The handlers capture this as a plain pointer, so the service must outlive the connection's Serve
// call; they must be registered before that call starts.
void service::registerHandlers() {
  conn_.HandleRequest("initialize",
                      [this](const Context& ctx, std::string_view params) { return initialize(ctx, params); });
  conn_.HandleRequest("authenticate",
                      [this](const Context& ctx, std::string_view params) { return authenticate(ctx, params); });
  conn_.HandleRequest("session/new",
                      [this](const Context& ctx, std::string_view params) { return sessionNew(ctx, params); });
  conn_.HandleRequest("session/prompt",
                      [this](const Context& ctx, std::string_view params) { return sessionPrompt(ctx, params); });
  conn_.HandleRequest("session/close",
                      [this](const Context& ctx, std::string_view params) { return sessionClose(ctx, params); });
  conn_.HandleRequest("session/list",
                      [this](const Context& ctx, std::string_view params) { return sessionList(ctx, params); });
  conn_.HandleRequest("session/delete",
                      [this](const Context& ctx, std::string_view params) { return sessionDelete(ctx, params); });
  conn_.HandleRequest("session/set_config_option", [this](const Context& ctx, std::string_view params) {
    return sessionSetConfigOption(ctx, params);
  });
  conn_.HandleRequest("session/load",
                      [this](const Context& ctx, std::string_view params) { return sessionLoad(ctx, params); });
  conn_.HandleRequest("session/resume",
                      [this](const Context& ctx, std::string_view params) { return sessionResume(ctx, params); });
  conn_.HandleRequest("session/set_mode",
                      [this](const Context& ctx, std::string_view params) { return sessionSetMode(ctx, params); });
  conn_.HandleRequest("_tarnwick/session/status",
                      [this](const Context& ctx, std::string_view params) { return sessionStatus(ctx, params); });
  conn_.HandleRequest("_tarnwick/session/steer",
                      [this](const Context& ctx, std::string_view params) { return sessionSteer(ctx, params); });
  conn_.HandleRequest("_tarnwick/session/reloadExtensions", [this](const Context& ctx, std::string_view params) {
    return sessionReloadExtensions(ctx, params);
  });
  registerInboxHandlers();
  conn_.HandleNotification("session/cancel",
                           [this](const Context& ctx, std::string_view params) { sessionCancel(ctx, params); });
}

void service::setClientCapabilities(ClientCapabilities caps) {
  std::lock_guard<Mutex> l(mu_);
  client_caps_ = std::move(caps);
}

ClientCapabilities service::clientCapabilities() const {
  std::lock_guard<Mutex> l(mu_);
  return client_caps_;
}

// Looks for {"tarnwick":{"extensionSurface":{"supported":true}}} in the client's metadata. A
// missing level, invalid JSON or a value that is not a boolean, such as "true" in quotes, means no
// support.
bool service::extensionSurfaceSupported() const {
  const ClientCapabilities caps = clientCapabilities();
  if (caps.meta.empty()) return false;
  Result<json::Value> meta = json::Value::Parse(caps.meta.str());
  if (!meta.ok() || !meta->IsObject()) return false;
  std::optional<json::Value> tarnwick = meta->Find("tarnwick");
  if (!tarnwick || !tarnwick->IsObject()) return false;
  std::optional<json::Value> surface = tarnwick->Find("extensionSurface");
  if (!surface || !surface->IsObject()) return false;
  std::optional<json::Value> supported = surface->Find("supported");
  return supported && supported->IsBool() && supported->AsBool();
}

// Gives the controller the editor's files and terminal only as far as the client offered them. One
// of the two file capabilities is enough for the overlay; the capabilities go along, so the object
// knows which one it has.
void service::bindClientIO(SessionParams& params, const std::string& session_id) const {
  const ClientCapabilities caps = clientCapabilities();
  params.mcp_interactions = clientMCPInteractionSupported(caps);
  auto io = std::make_shared<clientIO>(&conn_, session_id, caps);
  if (caps.fs.read_text_file || caps.fs.write_text_file) params.file_overlay = io;
  if (caps.terminal) params.terminal = io;
}

void service::addSession(std::shared_ptr<acpSession> s) {
  std::lock_guard<Mutex> l(mu_);
  // std::move is just a cast here: the identifier is still read from s before the assignment takes
  // the pointer. An existing session with the same identifier is replaced.
  sessions_[s->id] = std::move(s);
}

// The check and the insert are one step, so of two calls racing for the same identifier one gets
// false, and the session already there stays.
bool service::addSessionIfAbsent(std::shared_ptr<acpSession> s) {
  std::lock_guard<Mutex> l(mu_);
  return sessions_.emplace(s->id, s).second;
}

std::shared_ptr<acpSession> service::session(const std::string& id) const {
  std::lock_guard<Mutex> l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Lookup and removal happen under one lock, so two simultaneous closes cannot both get the session
// and close its controller twice.
std::shared_ptr<acpSession> service::takeSession(const std::string& id) {
  std::lock_guard<Mutex> l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<acpSession> s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// The copied pointers keep the sessions alive after the unlock, even if one is taken out of the
// map while the caller is still going through them.
std::vector<std::shared_ptr<acpSession>> service::liveSessions() const {
  std::lock_guard<Mutex> l(mu_);
  std::vector<std::shared_ptr<acpSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// The factory's directory comes first, then that of the first live session that has one. Empty
// means sessions are not stored on disk, and callers then skip the metadata.
std::string service::sessionDir() const {
  if (const auto* provider = dynamic_cast<const SessionDirProvider*>(factory_.get())) {
    std::string dir(TrimSpace(provider->SessionDir()));
    if (!dir.empty()) return dir;
  }
  // The controllers are asked outside the lock: none is called under it.
  for (const std::shared_ptr<acpSession>& s : liveSessions()) {
    Controller ctrl = s->currentCtrl();
    if (!ctrl.lifecycle) continue;
    std::string dir = ctrl.lifecycle->SessionDir();
    if (!dir.empty()) return dir;
  }
  return "";
}

InitializeResult initializeResult(const AgentInfo& info) {
  InitializeResult r;
  r.protocol_version = 1;
  AgentCapabilities& caps = r.agent_capabilities;
  caps.load_session = true;
  caps.session_capabilities = {EmptyCapability{}, EmptyCapability{}, EmptyCapability{}, EmptyCapability{}};
  caps.prompt_capabilities = {false, false, true};
  // HTTP servers yes, SSE no.
  caps.mcp_capabilities = {true, false};

  TarnwickExtensionCapabilities ext;
  ext.mcp_interaction = MCPInteractionCapability{true, 1, std::string(kMCPInteractionMethod)};
  ext.session_steer = SessionSteerCapability{"_tarnwick/session/steer"};
  SessionInboxCapability inbox;
  inbox.schema_version = 1;
  // The operation names become full method names: "setPaused" maps to
  // "_tarnwick/session/inbox/setPaused". Clients look methods up here, so the names must match
  // those that registerInboxHandlers registers.
  for (const char* op : {"enqueue", "list", "get", "update", "delete", "move", "setPaused", "retry", "refresh"}) {
    inbox.methods[op] = std::string("_tarnwick/session/inbox/") + op;
  }
  ext.session_inbox = std::move(inbox);
  ext.session_reload_extensions = SessionReloadExtensionsCapability{"_tarnwick/session/reloadExtensions"};
  ext.extension_surface = ExtensionSurfaceCapability{true, 1};
  json::WriteOptions o;
  o.escape_html = false;
  json::Writer w(o);
  w.BeginObject();
  w.Key("tarnwick").Write(ext);
  w.Key("_tarnwick/session/status").Write(TarnwickSchemaCapability{2});
  w.Key("_tarnwick/session/status_update").Write(TarnwickSchemaCapability{2});
  w.EndObject();
  caps.meta = json::RawMessage(w.Take());

  r.agent_info = Implementation{info.name, "", info.version};
  AuthMethod setup;
  setup.id = "tarnwick-setup";
  setup.name = "Tarnwick setup";
  setup.description = "Configure Tarnwick providers and credentials in a terminal";
  setup.type = "terminal";
  setup.args = {"setup"};
  r.auth_methods = {std::move(setup)};
  return r;
}

Result<Reply> service::initialize(const Context&, std::string_view params) {
  InitializeParams p;
  // Parameters that cannot be decoded do not fail the handshake: the earlier capabilities stay in
  // place and the client still gets the full answer.
  if (!params.empty() && !DecodeParams(params, p)) setClientCapabilities(std::move(p.client_capabilities));
  return Reply::Of(initializeResult(info_));
}

// The identifier is trimmed for the comparison, but the error repeats it as it was sent. Success
// returns an empty object; the setup itself runs in a terminal.
Result<Reply> service::authenticate(const Context&, std::string_view params) {
  AuthenticateParams p;
  if (Error err = DecodeParams(params, p)) {
    return NewRPCError(kCodeInvalidParams, "authenticate: " + err.Message());
  }
  if (TrimSpace(p.method_id) == "tarnwick-setup") return Reply::Of(EmptyCapability{});
  return NewRPCError(kCodeInvalidParams, "authenticate: unknown methodId " + p.method_id);
}

void service::closeAll() {
  std::map<std::string, std::shared_ptr<acpSession>> taken;
  {
    std::lock_guard<Mutex> l(mu_);
    // The map is emptied under the lock and the waiting done outside it, so handlers that are
    // still finishing can take mu_ and find no session.
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) {
    // The turn has to be over before its controller is closed, or it would go on using a closed
    // one.
    s->abortAndWait();
    Controller ctrl = s->currentCtrl();
    if (ctrl.lifecycle) ctrl.lifecycle->Close();
  }
}

// ---------------------------------------------------------------------------
// Sessions

namespace {

constexpr std::string_view kModeDescNormal = "Work directly and pause when user input is required";
constexpr std::string_view kModeDescPlan = "Research and propose a plan before making changes";
constexpr std::string_view kModeDescGoal = "Keep advancing the next prompt as a goal until complete or blocked";

// Puts the method in front of the text, giving messages like "session/new: cwd must be an absolute
// path".
Error rpc(int64_t code, std::string_view method, std::string_view text) {
  return NewRPCError(code, std::string(method) + ": " + std::string(text));
}

// Tells the editor which mode is active. It is a notification, so there is no reply to wait for,
// and a failure to send is ignored.
void notifyModeUpdate(Conn& conn, const std::string& session_id, const std::string& mode) {
  struct modeNotice {
    std::string session_id;
    currentModeUpdate update;
  } n{session_id, currentModeUpdate{"current_mode_update", mode}};
  json::WriteOptions o;
  o.escape_html = false;
  json::Writer w(o);
  w.BeginObject();
  w.Key("sessionId").String(n.session_id);
  w.Key("update").Write(n.update);
  w.EndObject();
  (void)conn.NotifyRaw("session/update", w.Take());
}

}  // namespace

SessionModeState sessionModes(std::string_view current) {
  SessionModeState m;
  m.current_mode_id = std::string(current);
  m.available_modes = {{"normal", "Normal", std::string(kModeDescNormal)},
                       {"plan", "Plan", std::string(kModeDescPlan)},
                       {"goal", "Goal", std::string(kModeDescGoal)}};
  return m;
}

// The current value is normalised, so an unset mode still selects an entry. The SDK test compares
// the values, their order and the wording exactly.
SessionConfigOption toolApprovalOption(std::string_view current) {
  SessionConfigOption o;
  o.id = "tool_approval";
  o.name = "Permissions";
  o.category = "tool_approval";
  o.type = "select";
  o.current_value = permissionpreset::Normalize(current);
  o.options = {{"read-only", "Read only", "Read files; ask before writes and external side effects"},
               {"workspace-write", "Workspace access", "Write inside the workspace and private session temp directory"},
               {"danger-full-access", "Full access", "Skip ordinary prompts while explicit deny rules remain active"}};
  return o;
}

// Walks the history from the end and returns the latest assistant message with visible text. Blank
// ones are passed over, so a reply of nothing but spaces does not hide an earlier answer.
std::string finalAssistantSummary(const Controller& ctrl) {
  if (!ctrl.turns) return "";
  const std::vector<provider::Message> history = ctrl.turns->History();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == provider::kRoleAssistant && !TrimSpace(it->content.view()).empty()) return it->content.str();
  }
  return "";
}

// Cancellation is checked first, because a cancelled run usually comes back with an error as well,
// and the editor must see "cancelled" and no failure.
Result<StopReason> promptStopReason(const Error& err, bool cancelled, const std::string& session_id) {
  if (cancelled) return StopReason{std::string(kStopCancelled), ""};
  if (!err) return StopReason{std::string(kStopEndTurn), ""};
  const std::string text = clipStatusError(err, 2048);
  const agent::RunPause pause = agent::InspectRunPause(err);
  // A pause is a normal end of the turn, not a failure. Running out of steps has its own stop
  // reason; other kinds end the turn as usual. The text becomes the notice that sessionPrompt
  // shows.
  if (pause.pause) {
    return StopReason{std::string(pause.kind == "max_steps" ? kStopMaxTurnRequests : kStopEndTurn), text};
  }
  log::Error("acp: session/prompt failed", {{"session_id", session_id}, {"err", text}});
  return NewRPCError(kCodeInternalError, "session/prompt: " + text);
}

// Tries the requested directory, then the one stored for the session, then the process's own. The
// first two must be absolute. sessionNew passes an empty identifier and so skips the stored one;
// sessionDelete passes an empty request to get it.
Result<std::string> service::resolveSessionCwd(std::string_view requested, const std::string& session_id) const {
  const std::string_view req = TrimSpace(requested);
  if (!req.empty()) {
    if (req.front() != '/') return Error::New("cwd must be an absolute path");
    return CleanPath(req);
  }
  if (!session_id.empty()) {
    if (std::optional<acpSessionMeta> m = loadMeta(session_id); m && !m->cwd.empty()) {
      if (m->cwd.front() != '/') return Error::New("stored cwd must be an absolute path");
      return CleanPath(m->cwd);
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getcwd", "", errno).Wrap("resolve cwd");
  return std::string(buf);
}

// A missing directory, a missing file and an unreadable one all give nullopt, so the caller falls
// back and does not fail.
std::optional<acpSessionMeta> service::loadMeta(const std::string& session_id) const {
  const std::string dir = sessionDir();
  if (dir.empty()) return std::nullopt;
  Result<LoadedMeta> m = loadACPMeta(metaPathFor(dir, session_id));
  if (!m.ok() || !m->found) return std::nullopt;
  return std::move(m->meta);
}

// Asks the factory if it can answer, and its errors are passed on. A factory without this
// interface gets fixed defaults: planner on, sandbox enforced, writes limited to cwd and no
// network.
Result<SessionRuntimeState> service::sessionRuntimeState(const Context& ctx, const std::string& cwd,
                                                         const std::string& model) const {
  if (auto* provider = dynamic_cast<SessionRuntimeStateProvider*>(factory_.get())) {
    Result<SessionRuntimeState> st = provider->GetSessionRuntimeState(ctx, SessionRuntimeStateParams{cwd, model});
    if (!st.ok()) return st.error();
    if (st->planner_mode.empty()) st->planner_mode = "on";
    return st;
  }
  SessionRuntimeState st;
  st.planner_mode = "on";
  st.sandbox.mode = "enforce";
  st.sandbox.engine = "bubblewrap (bwrap)";
  st.sandbox.available = true;
  st.sandbox.workspace_root = cwd;
  st.sandbox.write_roots = {cwd};
  st.sandbox.network_enabled = false;
  return st;
}

void service::publishStatus(const std::shared_ptr<acpSession>& s, std::string_view event) {
  if (!s) return;
  TarnwickStatusUpdate u;
  u.status = s->statusSnapshot();
  // The outer sequence and identifier repeat those inside the status. They are taken from that
  // same snapshot, so the two cannot disagree.
  u.sequence = u.status.sequence;
  u.session_id = u.status.session_id;
  u.event = std::string(event);
  Result<std::string> params = EncodeParams(u);
  if (params.ok()) (void)conn_.NotifyRaw("_tarnwick/session/status_update", *params);
}

void service::bindStatusEvents(const std::shared_ptr<acpSession>& s) {
  if (!s->sink()) return;
  s->ensureStatus();
  // The session holds the sink and the sink holds this callback; a shared pointer here would close
  // the circle, and neither would be freed. Events that arrive after the session is gone are
  // dropped.
  std::weak_ptr<acpSession> weak = s;
  s->sink()->setStatus([this, weak](const event::Event& e) {
    std::shared_ptr<acpSession> session = weak.lock();
    if (!session) return;
    std::shared_ptr<statusTelemetry> telemetry = session->status();
    if (!telemetry) return;
    // Telemetry decides which events are worth a message; the others only update its counters.
    const statusTelemetry::Published p = telemetry->onEvent(e);
    if (p.publish) publishStatus(session, p.event);
  });
}

// Needs neither begin nor stateChangeMu, so the status can be asked for while a turn or a mode
// change is running.
Result<Reply> service::sessionStatus(const Context&, std::string_view params) {
  SessionIDParams p;
  if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, "_tarnwick/session/status", err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  if (!s) return rpc(kCodeInvalidParams, "_tarnwick/session/status", "unknown session " + p.session_id);
  return Reply::Of(s->statusSnapshot());
}

// Checks the input and resolves the config before the controller exists, so that early failures
// leave nothing to clean up. After that, the failing paths close the controller. The session
// enters the map at the very end, once storage is bound and the metadata written.
Result<Reply> service::sessionNew(const Context& ctx, std::string_view params) {
  constexpr std::string_view m = "session/new";
  SessionNewParams p;
  // The parameters are optional: when they are absent or null, the session starts in the process's
  // own directory with no MCP servers.
  if (!params.empty() && params != "null") {
    if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  }
  Result<std::string> cwd = resolveSessionCwd(p.cwd, "");
  if (!cwd.ok()) return rpc(kCodeInvalidParams, m, cwd.error().Message());
  Result<std::vector<plugin::Spec>> specs = mcpSpecs(p.mcp_servers, *cwd);
  if (!specs.ok()) return rpc(kCodeInvalidParams, m, specs.error().Message());

  SessionConfigState config;
  if (auto* provider = dynamic_cast<SessionConfigStateProvider*>(factory_.get())) {
    Result<SessionConfigState> st = provider->GetSessionConfigState(ctx, SessionConfigStateParams{*cwd, "", {}});
    if (!st.ok()) return rpc(kCodeInternalError, m, st.error().Message());
    config = std::move(*st);
  }
  std::vector<SessionConfigOption> options = withToolApprovalConfig(config.config_options, "workspace-write");
  Result<SessionRuntimeState> runtime = sessionRuntimeState(ctx, *cwd, config.model);
  if (!runtime.ok()) return rpc(kCodeInternalError, m, runtime.error().Message());
  Result<std::string> id = newSessionID();
  if (!id.ok()) return rpc(kCodeInternalError, m, id.error().Message());

  auto sink = std::make_shared<updateSink>(&conn_, &tasks_, *id, *cwd, extensionSurfaceSupported());
  SessionParams sp;
  sp.cwd = *cwd;
  sp.mcp_servers = *specs;
  sp.sink = sink;
  sp.model = config.model;
  sp.effort_override = config.effort_override;
  bindClientIO(sp, *id);
  Result<Controller> ctrl = factory_->NewSession(ctx, sp);
  if (!ctrl.ok()) return rpc(kCodeInternalError, m, ctrl.error().Message());
  if (ctrl->approvals) {
    ctrl->approvals->EnableInteractiveApproval();
    // The controller, the session object and the options in the reply must start from the same
    // preset, so "workspace-write" is set in each of the three places.
    ctrl->approvals->SetToolApprovalMode("workspace-write");
    sink->bindControllerPrompts(ctrl->approvals, sp.mcp_interactions);
  }

  auto s = std::make_shared<acpSession>(*id, *ctrl, sink, *cwd);
  const WallTime now = RealClock().Now();
  acpSession::State st;
  st.model = config.model;
  st.effort_override = config.effort_override;
  st.mcp_servers = *specs;
  st.runtime_state = *runtime;
  st.created_at = now;
  st.updated_at = now;
  s->setToolApprovalMode("workspace-write");
  s->swapModeID("normal");
  s->setStatus(std::make_shared<statusTelemetry>());
  // Needs the session object, so the controller was created before status events had a listener.
  bindStatusEvents(s);

  const bool bound = ctrl->store && ctrl->store->HasSessionService();
  if (bound) {
    // Ties the controller's store to the new identifier, the one that sessionDelete later uses to
    // remove the stored session.
    if (Error err = ctrl->store->BindFreshSession(ctx, *id)) {
      ctrl->lifecycle->Close();
      return rpc(kCodeInternalError, m, err.Message());
    }
    const std::string dir = sessionDir();
    if (!dir.empty()) {
      st.meta_path = metaPathFor(dir, *id);
      const std::string path = st.meta_path;
      // Must come before the save below: meta() reads the model and the times that setState
      // installs.
      s->setState(std::move(st));
      if (Error err = saveACPMeta(path, s->meta())) {
        ctrl->lifecycle->Close();
        return rpc(kCodeInternalError, m, err.Message());
      }
    } else {
      s->setState(std::move(st));
    }
  } else if (!ctrl->lifecycle->SessionDir().empty()) {
    ctrl->lifecycle->Close();
    // The controller names a directory but has no service to store sessions in, so creation fails.
    // One without a directory is accepted and simply leaves no metadata file.
    return rpc(kCodeInternalError, m, "session service is unavailable");
  } else {
    s->setState(std::move(st));
  }
  // From here on other requests can find the session. Doing this earlier would let a prompt reach
  // one whose creation then fails.
  addSession(s);

  // The models extensions serve join the options once the runtime exists.
  config.config_options = std::move(options);
  config = enrichStateWithExtensionModels(std::move(config), ctrl->lifecycle->ProviderCatalog());
  SessionNewResult r;
  r.session_id = *id;
  r.modes = sessionModes("normal");
  r.config_options = std::move(config.config_options);
  // The command list belongs to a session the client must first learn about, so it is handed over
  // as a step for the reply to run.
  return Reply::Of(r, [this, s] { sendAvailableCommands(s); });
}

// Sends nothing when the controller has no commands or the list is empty, so the editor gets no
// empty menu.
void service::sendAvailableCommands(const std::shared_ptr<acpSession>& s) {
  if (!s) return;
  Controller ctrl = s->currentCtrl();
  if (!ctrl.commands) return;
  availableCommandsUpdate u;
  u.available_commands = availableCommandsFor(*ctrl.commands);
  if (u.available_commands.empty()) return;
  json::WriteOptions o;
  o.escape_html = false;
  json::Writer w(o);
  w.BeginObject();
  w.Key("sessionId").String(s->id);
  w.Key("update").Write(u);
  w.EndObject();
  (void)conn_.NotifyRaw("session/update", w.Take());
}

// Works out the mode from what the controller is really doing and tells the editor if it has
// moved, for example when a goal completes during a turn. Plan mode wins over a running goal; a
// goal draft still waiting for its prompt counts as goal.
void service::emitModeDrift(const std::shared_ptr<acpSession>& s) {
  Controller ctrl = s->currentCtrl();
  if (!ctrl.turns) return;
  std::lock_guard<Mutex> l(s->stateChangeMu);
  std::string mode = "normal";
  if (ctrl.turns->PlanMode()) {
    mode = "plan";
  } else if (ctrl.turns->GoalStatus() == "running" || s->isGoalDraftMode()) {
    mode = "goal";
  }
  const std::string previous = s->swapModeID(mode);
  // An empty earlier mode counts as "normal", so a session that had none set does not announce a
  // change. When nothing changed, the metadata is not rewritten either.
  if (normalizeACPCollaborationMode(previous) == mode) return;
  notifyModeUpdate(conn_, s->id, mode);
  s->saveMetaIfPresent();
}

// Closes a turn and catches up on what waited for it. The drift checks run twice: once for what
// the turn changed, and again after the config and reload steps.
void service::finishTurn(const Context& ctx, const std::shared_ptr<acpSession>& s) {
  emitModeDrift(s);
  emitToolApprovalDrift(ctx, s);
  // Comes before the two steps below: beginRebuild and beginReload turn work away for as long as
  // running_ is set, so the changes would just be queued again.
  s->finish();
  if (Error err = applyPendingSessionConfig(ctx, s)) reportPendingSessionConfigError(ctx, s, err, "after turn");
  drainPendingReload(ctx, s);
  emitModeDrift(s);
  emitToolApprovalDrift(ctx, s);
}

// Runs a whole turn and answers when it is over. After begin succeeds, each way out goes through
// close, which frees the session. Updates, the final status and the metadata are sent or saved
// before the answer is returned.
Result<Reply> service::sessionPrompt(const Context& ctx, std::string_view params) {
  constexpr std::string_view m = "session/prompt";
  SessionPromptParams p;
  if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  if (!s) return rpc(kCodeInvalidParams, m, "unknown session " + p.session_id);
  const std::string text = FlattenPrompt(p.prompt);
  const bool recovery_action = p.action == "protocol_recovery";
  // A recovery may come without text, since its text is just guidance, but it needs the identifier
  // of what to recover.
  if (text.empty() && !recovery_action) return rpc(kCodeInvalidParams, m, "empty prompt");
  if (recovery_action && p.recovery_id.empty()) return rpc(kCodeInvalidParams, m, "missing recoveryId");
  if (!p.action.empty() && !recovery_action) return rpc(kCodeInvalidParams, m, "unsupported action " + p.action);

  bool recovery = recovery_action;
  std::string recovery_id = p.recovery_id;
  std::string guidance = text;
  std::string run_text = text;
  if (!recovery) {
    std::vector<std::string> words = Fields(text);
    // The typed form of the same action: "/recover-context r1 try again" gives the identifier "r1"
    // and the guidance "try again". Runs of spaces in the guidance become one.
    if (!words.empty() && words[0] == "/recover-context") {
      recovery = true;
      recovery_id = words.size() > 1 ? words[1] : "";
      guidance.clear();
      for (size_t i = 2; i < words.size(); ++i) {
        if (!guidance.empty()) guidance += ' ';
        guidance += words[i];
      }
    }
  }

  std::string skill;
  if (!recovery) {
    // Resolved before admission: an extension action runs even when the
    // prompt is then refused.
    Controller c = s->currentCtrl();
    ResolvedPrompt resolved = resolveSlashPrompt(ctx, c.commands.get(), text);
    run_text = std::move(resolved.text);
    skill = std::move(resolved.skill);
  }

  acpSession::Begun begun = s->begin(ctx);
  if (!begun.ok) return rpc(kCodeInvalidRequest, m, "session already has an active prompt");
  const std::shared_ptr<updateSink>& sink = s->sink();
  // Takes the turn's context off the sink first, so that later events are not tied to the ended
  // turn, then frees the session, and cancels the context last, after finishTurn has run.
  auto close = [&] {
    if (sink) sink->clearTurnContext();
    finishTurn(ctx, s);
    begun.cancel();
  };

  Controller ctrl = s->currentCtrl();
  // Goal draft: the prompt becomes the session's goal.
  if (s->takeGoalDraftMode() && ctrl.turns) {
    // Stored before the turn starts, so a goal that cannot be saved is not worked on.
    if (Error err = ctrl.turns->SetGoalDurable(run_text)) {
      // The draft flag was already taken above; putting it back lets the user's next prompt become
      // the goal after all.
      s->setGoalDraftMode(true);
      close();
      return rpc(kCodeInternalError, m, "persist goal: " + err.Message());
    }
    s->saveMetaIfPresent();
  }

  bool admitted = false;
  // Starts the status of the turn. An ordinary prompt calls it at once; a recovery passes it to
  // the controller, which calls it when it accepts. That way a stale recovery does not show up as
  // a turn.
  auto admit = [&]() -> Error {
    s->ensureStatus()->beginTurn();
    publishStatus(s, "phase");
    if (sink) sink->setTurnContext(begun.ctx);
    admitted = true;
    return Error();
  };
  Error run_err;
  if (!ctrl.turns) {
    close();
    return NewRPCError(kCodeInternalError, "session/prompt: this session's controller runs no prompts");
  }
  if (recovery) {
    run_err = ctrl.turns->RunProtocolRecoveryWithAdmission(begun.ctx, recovery_id, guidance, admit);
    // Refused before it was accepted: no turn was counted, so the handler leaves without a final
    // status and without saving. An error after acceptance takes the normal path below.
    if (run_err && !admitted && Is(run_err, agent::ErrProtocolRecoveryUnavailable)) {
      close();
      return rpc(kCodeInvalidRequest, m, "protocol recovery is unavailable or stale");
    }
  } else {
    (void)admit();
    // Both texts are passed: the one with slash commands resolved, and the one the user typed.
    run_err = ctrl.turns->RunTurnWithRaw(begun.ctx, run_text, text, skill);
  }
  run_err = drainACPInbox(begun.ctx, s->currentCtrl(), run_err);
  // Must be read before close, which cancels this context itself and would make each turn look
  // cancelled.
  const bool cancelled = static_cast<bool>(begun.ctx.Err());
  // Fetched again, so that the goal and the summary come from the controller the session holds now
  // and not from the one the turn began with.
  Controller now_ctrl = s->currentCtrl();
  const std::string goal_status = now_ctrl.turns ? now_ctrl.turns->GoalStatus() : "";
  const std::string name =
      s->ensureStatus()->finishTurn(run_err, cancelled, goal_status, finalAssistantSummary(now_ctrl));
  publishStatus(s, name);
  // After the final status is recorded, because the saved metadata includes what telemetry wants
  // to keep.
  s->persistAfterTurn(run_text);
  Result<StopReason> stop = promptStopReason(run_err, cancelled, s->id);
  // A paused run tells the user why it stopped. The notice has to go out before close takes the
  // turn's context off the sink.
  if (stop.ok() && !stop->notice.empty() && sink) {
    event::Event notice;
    notice.kind = event::Kind::kNotice;
    notice.level = event::kLevelWarning;
    notice.text = SharedText(stop->notice);
    sink->Emit(notice);
  }
  close();
  if (!stop.ok()) return stop.error();
  return Reply::Of(SessionPromptResult{stop->reason});
}

// Stops the session but keeps its files, so it can still be listed and loaded. An identifier that
// is valid but not live gets the same empty answer, which makes a second close harmless.
Result<Reply> service::sessionClose(const Context&, std::string_view params) {
  constexpr std::string_view m = "session/close";
  SessionIDParams p;
  if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  if (Error err = validateSessionID(m, p.session_id)) return err;
  // Out of the map first, so that no new prompt can find the session while its last turn is being
  // stopped.
  if (std::shared_ptr<acpSession> s = takeSession(p.session_id)) {
    s->abortAndWait();
    Controller ctrl = s->currentCtrl();
    if (ctrl.lifecycle) ctrl.lifecycle->Close();
  }
  return Reply::Of(EmptyCapability{});
}

// Merges the stored sessions with the live ones, filtered by directory, newest first. The whole
// list comes in one answer, so a cursor from the client is refused.
Result<Reply> service::sessionList(const Context&, std::string_view params) {
  constexpr std::string_view m = "session/list";
  SessionListParams p;
  if (!params.empty() && params != "null") {
    if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  }
  const std::string cwd(TrimSpace(p.cwd));
  if (!cwd.empty() && cwd.front() != '/') return rpc(kCodeInvalidParams, m, "cwd must be an absolute path");
  if (!TrimSpace(p.cursor).empty()) return rpc(kCodeInvalidParams, m, "unsupported cursor");
  std::map<std::string, SessionInfo> entries;
  const std::string dir = sessionDir();
  if (!dir.empty()) {
    Result<std::vector<acpSessionMeta>> metas = listACPMetas(dir);
    if (!metas.ok()) return rpc(kCodeInternalError, m, metas.error().Message());
    for (const acpSessionMeta& meta : *metas) {
      SessionInfo info = meta.info();
      if (sessionInfoMatchesCwd(info, cwd)) entries[info.session_id] = std::move(info);
    }
  }
  // Live sessions go in second and overwrite the stored entry of the same identifier, since they
  // carry the newer state and the message count.
  for (const std::shared_ptr<acpSession>& s : liveSessions()) {
    SessionInfo info = s->info();
    if (sessionInfoMatchesCwd(info, cwd)) entries[info.session_id] = std::move(info);
  }
  struct keyed {
    WallTime at;
    SessionInfo info;
  };
  std::vector<keyed> sorted;
  sorted.reserve(entries.size());
  for (auto& [id, info] : entries) {
    Result<WallTime> at = ParseRFC3339(info.updated_at);
    // A time that is missing or cannot be read sorts as the oldest, so the entry moves to the end
    // of the list and is not lost.
    sorted.push_back({at.ok() ? *at : WallTime::min(), std::move(info)});
  }
  // Equal times are ordered by identifier, so repeated calls return the same order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const keyed& a, const keyed& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.info.session_id < b.info.session_id;
  });
  SessionListResult r;
  for (keyed& k : sorted) r.sessions.push_back(std::move(k.info));
  return Reply::Of(r);
}

// Stops the session if it is live, then removes its stored conversation and its metadata file. The
// metadata goes last: if the store fails before that, the session stays listed and the delete can
// be tried again.
Result<Reply> service::sessionDelete(const Context& ctx, std::string_view params) {
  constexpr std::string_view m = "session/delete";
  SessionIDParams p;
  if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  if (Error err = validateSessionID(m, p.session_id)) return err;
  const std::string dir = sessionDir();
  Controller ctrl;
  if (std::shared_ptr<acpSession> s = takeSession(p.session_id)) {
    // Not abortAndWait: the deleted mark keeps the ending turn from saving the metadata again.
    s->deleteAndWait();
    ctrl = s->currentCtrl();
  } else if (!dir.empty()) {
    Result<std::string> cwd = resolveSessionCwd("", p.session_id);
    if (!cwd.ok()) return rpc(kCodeInternalError, m, cwd.error().Message());
    SessionParams sp;
    sp.cwd = *cwd;
    // The session is stored but not live, so a controller is made just to reach its store. Nobody
    // is listening, hence the sink that drops events.
    sp.sink = event::DiscardSink;
    Result<Controller> made = factory_->NewSession(ctx, sp);
    if (!made.ok()) return rpc(kCodeInternalError, m, made.error().Message());
    ctrl = *made;
  }
  if (ctrl.lifecycle) {
    // Closed before the stored session is removed, so the controller is not still using files that
    // are being deleted.
    ctrl.lifecycle->Close();
    if (ctrl.store && ctrl.store->HasSessionService()) {
      if (Error err = ctrl.store->DeleteStoredSession(ctx, p.session_id)) {
        return rpc(kCodeInternalError, m, err.Message());
      }
    }
  }
  if (!dir.empty()) {
    const std::string path = metaPathFor(dir, p.session_id);
    // A file that is already gone is fine, so deleting twice succeeds. Other failures are
    // reported, as the session would still be listed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return rpc(kCodeInternalError, m, ErrnoError("remove", path, errno).Message());
    }
  }
  return Reply::Of(EmptyCapability{});
}

// A notification has no reply, so bad parameters and unknown sessions are ignored. It does not
// wait for the turn either; the pending session/prompt request answers with the cancelled reason.
void service::sessionCancel(const Context&, std::string_view params) {
  SessionIDParams p;
  if (DecodeParams(params, p)) return;
  if (std::shared_ptr<acpSession> s = session(p.session_id)) s->abort();
}

Result<Reply> service::sessionSetMode(const Context&, std::string_view params) {
  constexpr std::string_view m = "session/set_mode";
  SessionSetModeParams p;
  if (Error err = DecodeParams(params, p)) return rpc(kCodeInvalidParams, m, err.Message());
  std::shared_ptr<acpSession> s = session(p.session_id);
  if (!s) return rpc(kCodeInvalidParams, m, "unknown session " + p.session_id);
  // Held through the whole change. A prompt that arrives meanwhile fails TryLock in begin and is
  // refused, so it cannot start with the mode half switched.
  std::lock_guard<Mutex> l(s->stateChangeMu);
  Controller ctrl = s->currentCtrl();
  const std::string& mode = p.mode_id;
  if (mode != "normal" && mode != "plan" && mode != "goal") {
    return rpc(kCodeInvalidParams, m, "unknown modeId " + mode);
  }
  if (ctrl.turns) {
    if (mode == "goal") {
      ctrl.turns->SetPlanMode(false);
    } else {
      // Leaving goal mode clears the stored goal. If that fails, the request ends before the plan
      // flag or the recorded mode has changed.
      if (Error err = ctrl.turns->SetGoalDurable("")) {
        return rpc(kCodeInternalError, m, "persist goal: " + err.Message());
      }
      ctrl.turns->SetPlanMode(mode == "plan");
    }
  }
  // With no goal set yet, the next prompt becomes the goal. If one exists, such as when goal mode
  // is chosen again, the draft stays off and the prompt does not overwrite it.
  s->setGoalDraftMode(mode == "goal" && (!ctrl.turns || TrimSpace(ctrl.turns->Goal()).empty()));
  const std::string previous = s->swapModeID(mode);
  // The editor hears about real changes only; choosing the mode already active still succeeds and
  // is saved.
  if (normalizeACPCollaborationMode(previous) != mode) notifyModeUpdate(conn_, s->id, mode);
  s->saveMetaIfPresent();
  return Reply::Of(EmptyCapability{});
}

// Runs the service on two descriptors until the connection ends, and returns the reason. conn is
// declared before svc, which keeps a reference to it, so it is destroyed after it.
Error Serve(const Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory, std::string name,
            std::string version) {
  Conn conn(in_fd, out_fd);
  service svc(conn, std::move(factory), AgentInfo{std::move(name), std::move(version)});
  svc.registerHandlers();
  Error end = conn.Serve(ctx);
  // Sessions are stopped before the wait for background tasks, since a turn that is still running
  // could go on adding tasks.
  svc.closeAll();
  // A prompt raised after the end gets "acp: connection closed" at once.
  svc.tasks()->Wait();
  return end;
}

}  // namespace tw::acp
