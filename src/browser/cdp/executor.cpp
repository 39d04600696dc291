// The DevTools executor's construction, health, shutdown, tab registry,
// tabs, opening, navigation and closing; and Lazy.

#include "browser/cdp/executor.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"

namespace tw::browser::cdp {

namespace {

constexpr Duration kDefaultNavWait = std::chrono::seconds(30);
constexpr Duration kDefaultEndpointWait = std::chrono::seconds(10);
// How long a successful health probe is believed before the browser is asked again.
constexpr Duration kHealthFresh = std::chrono::seconds(30);
constexpr Duration kHealthProbe = std::chrono::seconds(5);
constexpr Duration kShutdownLimit = std::chrono::seconds(5);
// Bounds the record of used operation ids, which is never pruned.
constexpr size_t kMaxOperations = 50000;

std::string targetParams(const std::string& target) {
  json::Writer w;
  w.BeginObject().Key("targetId").String(target).EndObject();
  return w.Take();
}

// The number in a tab id, used for sorting: "tab-12" gives 12. Anything without the prefix, or
// with a non-digit after it, gives 0 and so sorts first.
int64_t tabIndex(const std::string& id) {
  if (!HasPrefix(id, "tab-")) return 0;
  int64_t n = 0;
  for (char c : std::string_view(id).substr(4)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The artifact directory: a configured one (kept), or a fresh temporary one
// (owned, removed at shutdown).
Result<std::pair<std::string, bool>> makeArtifactDir(const std::string& configured) {
  const std::string dir(TrimSpace(configured));
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("cdp: artifact dir %s: %w", dir, Error::New(ec.message()));
    ::chmod(dir.c_str(), 0700);
    return std::pair<std::string, bool>{dir, false};
  }
  std::error_code ec;
  // mkdtemp replaces the X's in this buffer, so afterwards it holds the path of the new directory,
  // which is created for the owner only.
  std::string pattern = JoinPath(std::filesystem::temp_directory_path(ec).string(), "tarnwick-browser-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("cdp: artifact dir: %w", ErrnoError("mkdtemp", pattern, errno));
  }
  return std::pair<std::string, bool>{pattern, true};
}

}  // namespace

// The wait is computed from opts_, because options has already been moved from. opts_ must
// therefore be declared before nav_wait_ in the class.
Executor::Executor(Options options, Clock& clock)
    : opts_(std::move(options)),
      now_(clock),
      nav_wait_(opts_.navigate_timeout > Duration(0) ? opts_.navigate_timeout : kDefaultNavWait) {}

// Harmless after an explicit shutdown, since closed_ turns the second run into a no-op.
Executor::~Executor() {
  Shutdown();
}

// Builds the executor in stages: artifact directory, a launched or attached browser, the
// connection, the event handlers, then download handling. A failure before the connection exists
// needs only cleanup(); after that the full Shutdown() has to run, to stop the handlers as well.
Result<std::shared_ptr<Executor>> Executor::New(const Context& ctx, Options options) {
  // Reads the options before they are moved into the executor on the next line.
  TW_ASSIGN_OR_RETURN(auto dir, makeArtifactDir(options.artifact_dir));
  std::shared_ptr<Executor> e(new Executor(std::move(options), RealClock()));
  e->artifacts_ = dir.first;
  e->owned_dir_ = dir.second;
  e->uploads_.emplace(e->opts_.upload_roots, e->artifacts_);

  if (TrimSpace(e->opts_.endpoint).empty()) {
    auto launched = launchChrome(ctx, e->opts_);
    if (!launched.ok()) {
      e->cleanup();
      return launched.error();
    }
    e->proc_ = std::move(launched->first);
    e->ws_url_ = std::move(launched->second);
  } else {
    // This limit covers only the search for the endpoint; the dial further down runs under the
    // caller's context.
    const Duration limit = e->opts_.launch_timeout > Duration(0) ? e->opts_.launch_timeout : kDefaultEndpointWait;
    auto [wctx, cancel] = WithTimeout(ctx, limit);
    Result<std::string> url =
        waitForEndpoint(wctx, e->opts_.endpoint, e->opts_.http_client, e->opts_.allow_remote_endpoint);
    cancel();
    if (!url.ok()) {
      e->cleanup();
      return url.error();
    }
    e->ws_url_ = *url;
  }
  Result<std::unique_ptr<Conn>> conn = Conn::Dial(ctx, e->ws_url_);
  if (!conn.ok()) {
    e->cleanup();
    return conn.error();
  }
  e->conn_ = std::move(*conn);
  // The handlers go in before downloads are configured, so that no download event arrives
  // unobserved.
  e->watch();
  if (Error err = e->setDownloadBehavior(ctx, "")) {
    e->Shutdown();
    return err;
  }
  return e;
}

void Executor::watch() {
  // An empty session subscribes to the events of every session. The handlers hold a bare this, so
  // Shutdown() must stop them before the executor goes away.
  watch_.push_back(conn_->On("", "Target.detachedFromTarget", [this](const json::Value& params) {
    const std::string session = member(params, "sessionId");
    if (session.empty()) return;
    // The page stays registered but is marked dead, so that a later lookup can answer with the
    // page's own reason instead of "no tab".
    if (std::shared_ptr<page> p = pageBySession(session)) p->markDead();
  }));
  watch_.push_back(
      conn_->On("", "Browser.downloadWillBegin", [this](const json::Value& params) { downloadWillBegin(params); }));
  watch_.push_back(
      conn_->On("", "Browser.downloadProgress", [this](const json::Value& params) { downloadProgress(params); }));
}

pid_t Executor::browserPid() const {
  // 0 when attached to a configured endpoint, where there is no process of our own.
  return proc_ ? proc_->pid() : 0;
}

const std::string& Executor::profileDir() const {
  static const std::string none;
  return proc_ ? proc_->dir() : none;
}

// Answers from the last good probe while it is under 30 seconds old; otherwise asks the browser
// for its version, waiting at most 5 seconds.
bool Executor::Available(const Context& ctx) const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!conn_ || conn_->Ended()) return false;
    if (healthy_at_ && now_.Monotonic() - *healthy_at_ < kHealthFresh) return true;
  }
  // The lock is released during the probe, so a slow browser does not stall the other methods that
  // need it.
  auto [pctx, cancel] = WithTimeout(ctx, kHealthProbe);
  Result<json::Value> v = conn_->Call(pctx, "", "Browser.getVersion");
  cancel();
  if (!v.ok()) return false;
  std::lock_guard lock(mu_);
  // Only success is remembered; after a failure the next call probes again.
  healthy_at_ = now_.Monotonic();
  return true;
}

// The first caller sets closed_ and takes the tabs out under the lock; later callers return at
// once. The browser calls that follow run without the lock, because the event handlers need it
// too, in pageBySession().
void Executor::Shutdown() {
  std::map<std::string, std::shared_ptr<page>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(pages_);
  }
  if (conn_) {
    // The deadline is independent of any caller, and its 5 seconds are shared by all tabs rather
    // than granted to each.
    auto [sctx, cancel] = WithTimeout(Background(), kShutdownLimit);
    for (auto& [id, p] : taken) {
      for (auto& d : p->detach) d();
      (void)conn_->Call(sctx, "", "Target.closeTarget", targetParams(p->ident.target));
    }
    cancel();
    // Stopped while the connection is still there, and before the state their handlers use is torn
    // down.
    for (auto& w : watch_) w();
    conn_->Shutdown(kErrConnClosed);
  }
  cleanup();
}

void Executor::cleanup() {
  // The browser is stopped first, so it is no longer writing when its artifact directory is
  // removed. A configured directory is not owned and stays.
  if (proc_) proc_->Stop();
  if (owned_dir_ && !artifacts_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(artifacts_, ec);
  }
}

// Books an operation id before its write is attempted. The entry is not taken back when the write
// fails, so repeating an id is refused whatever the first attempt's outcome, and a retry cannot
// perform a write twice.
Error Executor::reserve(const std::string& operation_id, std::string description) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("the browser is closed");
  if (auto it = ops_.find(operation_id); it != ops_.end()) {
    return Errorf(
        "operationId %q was already used for %s; that attempt's outcome stands. Take a browser_snapshot to see the "
        "page before deciding what to do next",
        operation_id, it->second);
  }
  if (ops_.size() >= kMaxOperations) {
    return Errorf("this session has run %d browser writes, the ceiling for one browser",
                  static_cast<int64_t>(kMaxOperations));
  }
  ops_.emplace(operation_id, std::move(description));
  return Error();
}

// Finds a tab the calling session may use. Ownership is checked before liveness, so another
// session's tab gives ErrNoGrant whether or not it is still alive.
Result<std::shared_ptr<page>> Executor::lookup(const Context& ctx, const std::string& tab_id) {
  std::shared_ptr<page> p;
  {
    std::lock_guard lock(mu_);
    if (closed_) return browser::ErrNoGrant;
    auto it = pages_.find(tab_id);
    if (it == pages_.end()) return Errorf("no tab %q is open for this task; call browser_tabs to list them", tab_id);
    p = it->second;
  }
  if (p->ident.owner != SessionFromContext(ctx)) return browser::ErrNoGrant;
  if (p->isDead()) return p->gone();
  return p;
}

// Returns null for a session that has no registered tab, which is also the case for one still
// being attached.
std::shared_ptr<page> Executor::pageBySession(const std::string& session) {
  std::lock_guard lock(mu_);
  for (auto& [id, p] : pages_) {
    if (p->ident.session == session) return p;
  }
  return nullptr;
}

Result<std::string> Executor::artifactPath(std::string_view kind, std::string_view name) const {
  // Separators and dot names are refused so that the result stays inside the directory for its
  // kind. An empty name is allowed and yields that directory itself.
  if (!name.empty() && (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
                        name == "." || name == "..")) {
    return Errorf("%s name %q is not a plain file name", kind, name);
  }
  const std::string dir = JoinPath(artifacts_, kind);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("prepare %s directory: %w", kind, Error::New(ec.message()));
  ::chmod(dir.c_str(), 0700);
  return name.empty() ? dir : JoinPath(dir, name);
}

Result<std::vector<browser::Tab>> Executor::Tabs(const Context& ctx) {
  const std::string owner = SessionFromContext(ctx);
  // Tabs are collected under the lock but refreshed after it is released, since each refresh is a
  // round trip to the browser. The shared pointers keep them valid if one is closed meanwhile.
  std::vector<std::shared_ptr<page>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pages_) {
      if (p->ident.owner == owner && !p->isDead()) live.push_back(p);
    }
  }
  // Numeric order: as text, "tab-10" would sort before "tab-2".
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return tabIndex(a->ident.id) < tabIndex(b->ident.id); });
  std::vector<browser::Tab> out;
  for (auto& p : live) {
    refreshTarget(ctx, *p);
    out.push_back(p->tab());
  }
  return out;
}

// Best effort: when the browser does not answer, the tab keeps the URL and title it had. The
// page's lock is held only for the assignment, not across the call.
void Executor::refreshTarget(const Context& ctx, page& p) {
  page::CallScope scope(p, ctx);
  Result<json::Value> info = conn_->Call(scope.ctx(), "", "Target.getTargetInfo", targetParams(p.ident.target));
  if (!info.ok()) return;
  std::optional<json::Value> ti = info->Find("targetInfo");
  if (!ti || !ti->IsObject()) return;
  std::lock_guard lock(p.mu);
  p.url = member(*ti, "url");
  p.title = member(*ti, "title");
}

// Returns "" for an ordinary tab, which here stands for the browser's default context;
// releaseContext() ignores that value, so callers need not tell the two apart.
Result<std::string> Executor::openContext(const Context& ctx, bool temporary) {
  if (!temporary) return std::string();
  Result<json::Value> made = conn_->Call(ctx, "", "Target.createBrowserContext", R"({"disposeOnDetach":true})");
  if (!made.ok()) return Errorf("create temporary partition: %w", made.error());
  std::string id = member(*made, "browserContextId");
  if (id.empty()) return Errorf("create temporary partition: %w", Error::New("no browserContextId in the reply"));
  // Download handling is set per browser context, so the one configured at startup does not cover
  // a new partition.
  if (Error err = setDownloadBehavior(ctx, id)) {
    releaseContext(id);
    return err;
  }
  return id;
}

// Drops one tab's hold on a partition and disposes of it with the last: with two tabs the first
// release goes from 2 to 1 and returns, the second reaches 0 and disposes. A context with no count
// yet, as when opening failed before registration, is disposed of directly.
void Executor::releaseContext(const std::string& context) {
  if (context.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = contexts_.find(context);
    if (it != contexts_.end()) {
      if (--it->second > 0) return;
      contexts_.erase(it);
    }
  }
  json::Writer w;
  w.BeginObject().Key("browserContextId").String(context).EndObject();
  // Uses its own deadline, so the partition is still removed when the caller's context has ended.
  auto [dctx, cancel] = WithTimeout(Background(), kShutdownLimit);
  (void)conn_->Call(dctx, "", "Target.disposeBrowserContext", w.str());
  cancel();
}

Result<std::shared_ptr<page>> Executor::registerTarget(const Context& ctx, const std::string& target,
                                                       const std::string& context, bool temporary) {
  pageIdentity ident;
  {
    std::lock_guard lock(mu_);
    // The number is taken before attaching and never handed back, so a failed attach leaves a gap
    // but no id is used twice.
    ident.id = "tab-" + std::to_string(++next_tab_);
  }
  ident.target = target;
  ident.context = context;
  ident.owner = SessionFromContext(ctx);
  ident.temporary = temporary;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, attach(ctx, std::move(ident)));
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Attaching runs without the lock, so a shutdown may have happened meanwhile. It has already
    // taken the tab map, and a page added now would be missed by it; the page is detached here and
    // Open() closes the target.
    closed = closed_;
    if (!closed) {
      pages_[p->ident.id] = p;
      if (!context.empty()) ++contexts_[context];
    }
  }
  if (closed) {
    for (auto& d : p->detach) d();
    return Error::New("the browser is closed");
  }
  return p;
}

// Opens in steps that are undone on failure: reserve the id, create the partition if asked for,
// create the target, attach and register it, then navigate.
Result<browser::Tab> Executor::Open(const Context& ctx, const browser::OpenRequest& request) {
  TW_TRY(reserve(request.operation_id, "browser_open " + request.url));
  TW_ASSIGN_OR_RETURN(std::string context, openContext(ctx, request.temporary));
  json::Writer w;
  // The tab starts blank so that it is attached and registered before the requested page begins to
  // load.
  w.BeginObject().Key("url").String("about:blank");
  if (!context.empty()) w.Key("browserContextId").String(context);
  w.EndObject();
  Result<json::Value> created = conn_->Call(ctx, "", "Target.createTarget", w.str());
  std::string target = created.ok() ? member(*created, "targetId") : std::string();
  if (!created.ok() || target.empty()) {
    releaseContext(context);
    return Errorf("open tab: %w", created.ok() ? Error::New("no targetId in the reply") : created.error());
  }
  Result<std::shared_ptr<page>> p = registerTarget(ctx, target, context, request.temporary);
  if (!p.ok()) {
    // The target exists but no registered page refers to it, so it has to be closed here. The
    // separate deadline lets that happen even when the caller's context is what ended.
    auto [cctx, cancel] = WithTimeout(Background(), kShutdownLimit);
    (void)conn_->Call(cctx, "", "Target.closeTarget", targetParams(target));
    cancel();
    releaseContext(context);
    return p.error();
  }
  Error err = navigate(ctx, **p, request.url);
  if (err) {
    // The tab stays open and registered; the caller sees it with the error.
    return err;
  }
  return (*p)->tab();
}

Result<browser::Tab> Executor::Navigate(const Context& ctx, const browser::NavigateRequest& request) {
  // The tab is looked up before the id is reserved, so a wrong tab id does not use up the
  // operation.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  TW_TRY(reserve(request.operation_id, "browser_navigate " + request.action + " on " + request.tab_id));
  p->retire("");
  Error err;
  if (request.action == "url") {
    err = navigate(ctx, *p, request.url);
  } else if (request.action == "back" || request.action == "forward") {
    err = history(ctx, *p, request.action);
  } else if (request.action == "reload") {
    err = withLoad(ctx, *p, [&](const Context& c) { return call(c, *p, "Page.reload").error(); });
  } else {
    return Errorf("unknown navigate action %q", request.action);
  }
  if (err) return err;
  refreshTarget(ctx, *p);
  return p->tab();
}

Error Executor::navigate(const Context& ctx, page& p, const std::string& url) {
  // Filled inside the command, because withLoad() passes only an Error back. The browser can
  // answer Page.navigate successfully and still report a failed load in errorText.
  std::string error_text;
  TW_TRY(withLoad(ctx, p, [&](const Context& c) -> Error {
    json::Writer w;
    w.BeginObject().Key("url").String(url).EndObject();
    TW_ASSIGN_OR_RETURN(json::Value reply, call(c, p, "Page.navigate", w.str()));
    error_text = member(reply, "errorText");
    return Error();
  }));
  if (!error_text.empty()) return Errorf("navigate to %s: %s", url, error_text);
  refreshTarget(ctx, p);
  return Error();
}

// Moves by position in the tab's history but tells the browser the entry's id, so both have to be
// read first.
Error Executor::history(const Context& ctx, page& p, const std::string& action) {
  TW_ASSIGN_OR_RETURN(json::Value h, call(ctx, p, "Page.getNavigationHistory"));
  int64_t current = 0;
  if (std::optional<json::Value> c = h.Find("currentIndex")) current = c->AsInt64().value_or(0);
  std::vector<int64_t> ids;
  if (std::optional<json::Value> entries = h.Find("entries"); entries && entries->IsArray()) {
    for (const json::Value& e : entries->Elements()) {
      std::optional<json::Value> id = e.IsObject() ? e.Find("id") : std::nullopt;
      // An entry without a usable id still takes a slot, so the positions keep matching
      // currentIndex.
      ids.push_back(id ? id->AsInt64().value_or(0) : 0);
    }
  }
  // With three entries and currentIndex 2, back gives 1, while forward gives 3, which is past the
  // end and refused.
  const int64_t index = action == "back" ? current - 1 : current + 1;
  if (index < 0 || index >= static_cast<int64_t>(ids.size())) {
    return Errorf("the tab has no %s entry in its history", action);
  }
  return withLoad(ctx, p, [&](const Context& c) {
    json::Writer w;
    w.BeginObject().Key("entryId").Int(ids[static_cast<size_t>(index)]).EndObject();
    return call(c, p, "Page.navigateToHistoryEntry", w.str()).error();
  });
}

// Runs a command that starts a load, then waits for the load to stop. Only the command's own
// failure is returned: when the wait runs out the result is still success and the page stays
// marked as loading.
Error Executor::withLoad(const Context& ctx, page& p, const std::function<Error(const Context&)>& command) {
  // Subscribed before the command is sent, so that a load which finishes at once is not missed.
  auto [stopped, cancel_once] = conn_->Once(p.ident.session, "Page.frameStoppedLoading");
  p.setLoading(true);
  if (Error err = command(ctx)) {
    p.setLoading(false);
    cancel_once();
    return err;
  }
  {
    page::CallScope scope(p, ctx);
    auto [wctx, cancel] = WithTimeout(scope.ctx(), nav_wait_);
    if (stopped->Receive(wctx).ok()) p.setLoading(false);
    cancel();
  }
  cancel_once();
  return Error();
}

Error Executor::Close(const Context& ctx, const browser::CloseRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<page> p, lookup(ctx, request.tab_id));
  TW_TRY(reserve(request.operation_id, "browser_close " + request.tab_id));
  {
    std::lock_guard lock(mu_);
    // Removed before the browser is asked, so the tab can no longer be looked up while the close
    // is under way.
    pages_.erase(p->ident.id);
  }
  for (auto& d : p->detach) d();
  if (Result<json::Value> r = conn_->Call(ctx, "", "Target.closeTarget", targetParams(p->ident.target)); !r.ok()) {
    return Errorf("close tab %s: %w", request.tab_id, r.error());
  }
  // The last tab of a temporary partition takes the partition with it.
  releaseContext(p->ident.context);
  return Error();
}

// --- Lazy ----------------------------------------------------------------------

Result<std::shared_ptr<cdp::Executor>> Lazy::ensure(const Context& ctx) {
  // Held for the whole start, so that callers arriving together wait for one browser instead of
  // starting several.
  std::lock_guard lock(mu_);
  if (exec_) return exec_;
  if (err_) return err_;
  Result<std::shared_ptr<cdp::Executor>> made = cdp::Executor::New(ctx, opts_);
  if (!made.ok()) {
    // A failed start is remembered and returned to later callers, unless the caller's own context
    // had ended; then the next call tries again.
    if (!ctx.Err()) err_ = made.error();
    return made.error();
  }
  exec_ = *made;
  return exec_;
}

std::shared_ptr<cdp::Executor> Lazy::started() const {
  std::lock_guard lock(mu_);
  return exec_;
}

bool Lazy::Available(const Context& ctx) const {
  std::shared_ptr<cdp::Executor> e;
  {
    std::lock_guard lock(mu_);
    // Before the first use this reports true without starting anything, and false once a start has
    // failed for good.
    if (!exec_) return !err_;
    // The pointer is copied out so that the probe, which may take seconds, runs without the lock.
    e = exec_;
  }
  return e->Available(ctx);
}

void Lazy::Shutdown() {
  std::shared_ptr<cdp::Executor> e;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and shut down outside it; calls already running keep the executor
    // alive through their own pointers.
    e.swap(exec_);
  }
  if (e) e->Shutdown();
}

Result<browser::ActResult> Lazy::Act(const Context& ctx, const browser::ActRequest& request) {
  // The first call of this kind starts the browser. The local pointer keeps the executor alive for
  // the length of the call; the forwarding methods below work the same way.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Act(ctx, request);
}
Error Lazy::Close(const Context& ctx, const browser::CloseRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Close(ctx, request);
}
Result<std::vector<browser::Download>> Lazy::Downloads(const Context& ctx, const browser::DownloadsRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Downloads(ctx, request);
}
Result<browser::Tab> Lazy::Navigate(const Context& ctx, const browser::NavigateRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Navigate(ctx, request);
}
Result<browser::Tab> Lazy::Open(const Context& ctx, const browser::OpenRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Open(ctx, request);
}
Result<browser::Screenshot> Lazy::Screenshot(const Context& ctx, const browser::ScreenshotRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Screenshot(ctx, request);
}
Result<browser::Snapshot> Lazy::Snapshot(const Context& ctx, const browser::SnapshotRequest& request) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Snapshot(ctx, request);
}
Result<std::vector<browser::Tab>> Lazy::Tabs(const Context& ctx) {
  // Even listing tabs starts the browser if none is running yet.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cdp::Executor> e, ensure(ctx));
  return e->Tabs(ctx);
}

}  // namespace tw::browser::cdp
