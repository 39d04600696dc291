#include "acp/service.h"

#include "acp/client_io.h"
#include "acp/update_sink.h"
#include "base/strings.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::acp {

std::string normalizeACPCollaborationMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "goal" || m == "plan") return m;
  return "normal";
}

// ---------------------------------------------------------------------------
// acpSession

acpSession::acpSession(std::string session_id, Controller ctrl, std::shared_ptr<updateSink> sink, std::string cwd)
    : id(std::move(session_id)), sink_(std::move(sink)), ctrl_(std::move(ctrl)), cwd_(std::move(cwd)) {}

acpSession::Begun acpSession::begin(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!stateChangeMu.TryLock()) {
    cancel();
    return {ctx, cancel, false};
  }
  bool refused = false;
  {
    std::lock_guard<Mutex> l(mu_);
    refused = running_ || deleted_ || maintenance_done_ || !pending_config_.empty();
    if (!refused) {
      running_ = true;
      cancel_ = cancel;
      done_ = std::make_shared<Notification>();
    }
  }
  stateChangeMu.Unlock();
  if (refused) cancel();
  return {ctx, cancel, !refused};
}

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

void acpSession::abort() {
  std::function<void()> cancel;
  {
    std::lock_guard<Mutex> l(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

namespace {

void stopAndWait(const std::function<void()>& cancel, const std::shared_ptr<Notification>& done,
                 const std::shared_ptr<Notification>& maintenance) {
  if (cancel) cancel();
  if (done) done->Wait();
  if (maintenance) maintenance->Wait();
}

}  // namespace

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
    deleted_ = true;
    cancel = cancel_;
    done = done_;
    maintenance = maintenance_done_;
  }
  stopAndWait(cancel, done, maintenance);
}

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
    if (maintenance_done_ != done) return;
    maintenance_done_.reset();
  }
  done->Notify();
}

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

std::string acpSession::toolApprovalMode() const {
  std::lock_guard<Mutex> l(mu_);
  return tool_approval_mode_;
}

void acpSession::addPendingConfig(pendingConfigChange change) {
  std::lock_guard<Mutex> l(mu_);
  pending_config_.push_back(std::move(change));
}

std::vector<pendingConfigChange> acpSession::takePendingConfig() {
  std::lock_guard<Mutex> l(mu_);
  return std::exchange(pending_config_, {});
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

// ---------------------------------------------------------------------------
// service

service::service(Conn& conn, std::shared_ptr<Factory> factory, AgentInfo info)
    : conn_(conn), factory_(std::move(factory)), info_(std::move(info)) {}

void service::registerHandlers() {
  conn_.HandleRequest("initialize",
                      [this](const Context& ctx, std::string_view params) { return initialize(ctx, params); });
  conn_.HandleRequest("authenticate",
                      [this](const Context& ctx, std::string_view params) { return authenticate(ctx, params); });
}

void service::setClientCapabilities(ClientCapabilities caps) {
  std::lock_guard<Mutex> l(mu_);
  client_caps_ = std::move(caps);
}

ClientCapabilities service::clientCapabilities() const {
  std::lock_guard<Mutex> l(mu_);
  return client_caps_;
}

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

void service::bindClientIO(SessionParams& params, const std::string& session_id) const {
  const ClientCapabilities caps = clientCapabilities();
  params.mcp_interactions = clientMCPInteractionSupported(caps);
  auto io = std::make_shared<clientIO>(&conn_, session_id, caps);
  if (caps.fs.read_text_file || caps.fs.write_text_file) params.file_overlay = io;
  if (caps.terminal) params.terminal = io;
}

void service::addSession(std::shared_ptr<acpSession> s) {
  std::lock_guard<Mutex> l(mu_);
  sessions_[s->id] = std::move(s);
}

std::shared_ptr<acpSession> service::session(const std::string& id) const {
  std::lock_guard<Mutex> l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<acpSession> service::takeSession(const std::string& id) {
  std::lock_guard<Mutex> l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<acpSession> s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

std::vector<std::shared_ptr<acpSession>> service::liveSessions() const {
  std::lock_guard<Mutex> l(mu_);
  std::vector<std::shared_ptr<acpSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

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
  caps.mcp_capabilities = {true, false};

  TarnwickExtensionCapabilities ext;
  ext.mcp_interaction = MCPInteractionCapability{true, 1, std::string(kMCPInteractionMethod)};
  ext.session_steer = SessionSteerCapability{"_tarnwick/session/steer"};
  SessionInboxCapability inbox;
  inbox.schema_version = 1;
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
  if (!params.empty() && !DecodeParams(params, p)) setClientCapabilities(std::move(p.client_capabilities));
  return Reply::Of(initializeResult(info_));
}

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
    taken.swap(sessions_);
  }
  for (auto& [id, s] : taken) {
    s->abortAndWait();
    Controller ctrl = s->currentCtrl();
    if (ctrl.lifecycle) ctrl.lifecycle->Close();
  }
}

Error Serve(const Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory, std::string name,
            std::string version) {
  Conn conn(in_fd, out_fd);
  service svc(conn, std::move(factory), AgentInfo{std::move(name), std::move(version)});
  svc.registerHandlers();
  Error end = conn.Serve(ctx);
  svc.closeAll();
  // A prompt raised after the end gets "acp: connection closed" at once.
  svc.tasks()->Wait();
  return end;
}

}  // namespace tw::acp
