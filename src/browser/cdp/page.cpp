// Page tracking and evaluation: a tab's record kept current from its
// protocol events, and the page helper run in an isolated world of the
// tab's main frame.

#include <algorithm>

#include "base/strings.h"
#include "browser/cdp/executor.h"
#include "browser/cdp/page_helper.h"

namespace tw::browser::cdp {

namespace {

constexpr std::string_view kWorldName = "tarnwick-browser";

std::string firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// Whether the error says that the helper's execution context went away.
bool staleContext(const Error& err) {
  const ProtocolError* pe = As<ProtocolError>(err);
  if (!pe) return false;
  const std::string msg = ToLower(pe->message);
  return msg.find("cannot find context") != std::string::npos ||
         msg.find("execution context was destroyed") != std::string::npos;
}

// The exception of a Runtime.evaluate reply, or none.
Error exceptionOf(const json::Value& reply) {
  std::optional<json::Value> details = reply.Find("exceptionDetails");
  if (!details || !details->IsObject()) return Error();
  std::string text;
  if (std::optional<json::Value> ex = details->Find("exception")) text = firstLine(member(*ex, "description"));
  if (text.empty()) text = member(*details, "text");
  return Errorf("page script failed: %s", text);
}

}  // namespace

std::string member(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.IsObject() ? v.Find(key) : std::nullopt;
  return m && m->IsString() ? std::string(m->AsString()) : std::string();
}

double number(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.IsObject() ? v.Find(key) : std::nullopt;
  return m && m->IsNumber() ? m->AsDouble().value_or(0) : 0.0;
}

// --- page record -----------------------------------------------------------

void page::retire(std::string_view new_url) {
  std::lock_guard lock(mu);
  pageDocument fresh;
  fresh.frame = doc.frame;
  doc = std::move(fresh);
  if (!new_url.empty()) url = std::string(new_url);
}

browser::Tab page::tab() const {
  std::lock_guard lock(mu);
  browser::Tab t;
  t.id = ident.id;
  t.url = url;
  t.title = title;
  t.loading = loading;
  t.temporary = ident.temporary;
  return t;
}

void page::setLoading(bool value) {
  std::lock_guard lock(mu);
  loading = value;
}

void page::markDead() {
  std::map<uint64_t, std::function<void(Error)>> waiting;
  {
    std::lock_guard lock(mu);
    dead = true;
    doc.world = 0;
    doc.token.clear();
    waiting.swap(inflight_);
  }
  const Error err = gone();
  for (auto& [id, cancel] : waiting) cancel(err);
}

bool page::isDead() const {
  std::lock_guard lock(mu);
  return dead;
}

Error page::gone() const {
  return Errorf("tab %s is gone: the page crashed or the browser closed it", ident.id);
}

page::CallScope::CallScope(page& p, const Context& ctx) : page_(p) {
  auto [child, cancel] = WithCancelCause(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  bool dead = false;
  {
    std::lock_guard lock(p.mu);
    dead = p.dead;
    if (!dead) {
      id_ = ++p.next_call_;
      p.inflight_[id_] = cancel_;
    }
  }
  if (dead) cancel_(p.gone());
}

page::CallScope::~CallScope() {
  {
    std::lock_guard lock(page_.mu);
    page_.inflight_.erase(id_);
  }
  cancel_(Error());
}

Error page::CallScope::adjust(const Context& caller, Error err) const {
  if (!err || caller.Err() || !ctx_.Err()) return err;
  if (page_.isDead()) {
    Error gone = page_.gone();
    // Nothing was written when the page was already gone.
    if (As<Unsent>(err)) return Error::Typed(Unsent{}, gone.Message(), {gone});
    return gone;
  }
  return err;
}

// --- executor's page methods -------------------------------------------------

Result<json::Value> Executor::call(const Context& ctx, page& p, std::string_view method, std::string_view params) {
  page::CallScope scope(p, ctx);
  if (scope.ctx().Err()) {
    Error gone = p.gone();
    return Error::Typed(Unsent{}, gone.Message(), {gone});
  }
  Result<json::Value> r = conn_->Call(scope.ctx(), p.ident.session, method, params);
  if (!r.ok()) return scope.adjust(ctx, r.error());
  return r;
}

Result<std::shared_ptr<page>> Executor::attach(const Context& ctx, pageIdentity identity) {
  json::Writer w;
  w.BeginObject().Key("targetId").String(identity.target).Key("flatten").Bool(true).EndObject();
  Result<json::Value> attached = conn_->Call(ctx, "", "Target.attachToTarget", w.str());
  if (!attached.ok()) return Errorf("attach to tab: %w", attached.error());
  identity.session = member(*attached, "sessionId");
  if (identity.session.empty()) return Errorf("attach to tab: %w", Error::New("no sessionId in the reply"));
  auto p = std::make_shared<page>(std::move(identity));
  if (Result<json::Value> enabled = call(ctx, *p, "Page.enable"); !enabled.ok()) {
    return Errorf("enable page events: %w", enabled.error());
  }
  subscribe(p);
  refreshFrame(ctx, *p);
  return p;
}

void Executor::subscribe(const std::shared_ptr<page>& shared) {
  page& p = *shared;
  const std::string& s = p.ident.session;
  // A handler may still run once after its subscription was cancelled, so
  // it holds the record weakly.
  std::weak_ptr<page> weak = shared;
  auto with = [weak](auto fn) {
    return [weak, fn](const json::Value& params) {
      if (std::shared_ptr<page> pp = weak.lock()) fn(pp.get(), params);
    };
  };
  p.detach.push_back(
      conn_->On(s, "Page.frameNavigated", with([](page* pp, const json::Value& params) {
                  std::optional<json::Value> frame = params.IsObject() ? params.Find("frame") : std::nullopt;
                  if (!frame || !frame->IsObject()) return;
                  if (std::optional<json::Value> parent = frame->Find("parentId"); parent && !parent->IsNull()) return;
                  {
                    std::lock_guard lock(pp->mu);
                    pp->doc.frame = member(*frame, "id");
                  }
                  pp->retire(member(*frame, "url"));
                })));
  p.detach.push_back(
      conn_->On(s, "Page.frameStartedLoading", with([](page* pp, const json::Value&) { pp->setLoading(true); })));
  p.detach.push_back(
      conn_->On(s, "Page.frameStoppedLoading", with([](page* pp, const json::Value&) { pp->setLoading(false); })));
  p.detach.push_back(
      conn_->On(s, "Runtime.executionContextsCleared", with([](page* pp, const json::Value&) { pp->retire(""); })));
  p.detach.push_back(
      conn_->On(s, "Inspector.targetCrashed", with([](page* pp, const json::Value&) { pp->markDead(); })));
}

void Executor::refreshFrame(const Context& ctx, page& p) {
  Result<json::Value> tree = call(ctx, p, "Page.getFrameTree");
  if (!tree.ok()) return;
  std::optional<json::Value> ft = tree->Find("frameTree");
  std::optional<json::Value> frame = ft && ft->IsObject() ? ft->Find("frame") : std::nullopt;
  if (!frame || !frame->IsObject()) return;
  std::lock_guard lock(p.mu);
  p.doc.frame = member(*frame, "id");
  if (p.url.empty()) p.url = member(*frame, "url");
}

Result<int64_t> Executor::ensureWorld(const Context& ctx, page& p) {
  std::string frame;
  {
    std::lock_guard lock(p.mu);
    if (p.doc.world != 0) return p.doc.world;
    frame = p.doc.frame;
  }
  if (frame.empty()) {
    refreshFrame(ctx, p);
    std::lock_guard lock(p.mu);
    frame = p.doc.frame;
  }
  if (frame.empty()) return Errorf("tab %s has no main frame", p.ident.id);
  json::Writer w;
  w.BeginObject().Key("frameId").String(frame).Key("worldName").String(kWorldName).EndObject();
  Result<json::Value> world = call(ctx, p, "Page.createIsolatedWorld", w.str());
  if (!world.ok()) return Errorf("create isolated world: %w", world.error());
  std::optional<json::Value> id_value = world->Find("executionContextId");
  Result<int64_t> id = id_value ? id_value->AsInt64() : Result<int64_t>(Error::New("no executionContextId"));
  if (!id.ok()) return Errorf("create isolated world: %w", id.error());
  json::Writer ew;
  ew.BeginObject()
      .Key("expression")
      .String(kPageHelperScript)
      .Key("contextId")
      .Int(*id)
      .Key("returnByValue")
      .Bool(true)
      .Key("awaitPromise")
      .Bool(true)
      .Key("userGesture")
      .Bool(true)
      .EndObject();
  Result<json::Value> installed = call(ctx, p, "Runtime.evaluate", ew.str());
  if (!installed.ok()) return Errorf("install page helper: %w", installed.error());
  TW_TRY(exceptionOf(*installed));
  std::lock_guard lock(p.mu);
  p.doc.world = *id;
  p.doc.last_seq = 0;
  return *id;
}

Result<json::Value> Executor::eval(const Context& ctx, page& p, const std::string& expression, bool by_value) {
  for (int attempt = 0;; ++attempt) {
    TW_ASSIGN_OR_RETURN(int64_t world, ensureWorld(ctx, p));
    json::Writer w;
    w.BeginObject()
        .Key("expression")
        .String(expression)
        .Key("contextId")
        .Int(world)
        .Key("returnByValue")
        .Bool(by_value)
        .Key("awaitPromise")
        .Bool(true)
        .Key("userGesture")
        .Bool(true)
        .EndObject();
    Result<json::Value> reply = call(ctx, p, "Runtime.evaluate", w.str());
    if (!reply.ok()) {
      if (attempt == 0 && staleContext(reply.error())) {
        p.retire("");
        continue;
      }
      return reply.error();
    }
    TW_TRY(exceptionOf(*reply));
    if (!by_value) return json::Value();
    std::optional<json::Value> result = reply->Find("result");
    std::optional<json::Value> value = result && result->IsObject() ? result->Find("value") : std::nullopt;
    if (!value) return Error::New("page helper returned no value");
    return *value;
  }
}

Result<std::string> Executor::evalHandle(const Context& ctx, page& p, const std::string& expression) {
  TW_ASSIGN_OR_RETURN(int64_t world, ensureWorld(ctx, p));
  json::Writer w;
  w.BeginObject()
      .Key("expression")
      .String(expression)
      .Key("contextId")
      .Int(world)
      .Key("returnByValue")
      .Bool(false)
      .Key("awaitPromise")
      .Bool(true)
      .Key("userGesture")
      .Bool(true)
      .EndObject();
  TW_ASSIGN_OR_RETURN(json::Value reply, call(ctx, p, "Runtime.evaluate", w.str()));
  TW_TRY(exceptionOf(reply));
  std::optional<json::Value> result = reply.Find("result");
  if (!result || !result->IsObject()) return browser::ErrStaleReference;
  const std::string object_id = member(*result, "objectId");
  if (member(*result, "subtype") == "null" || object_id.empty()) return browser::ErrStaleReference;
  return object_id;
}

void Executor::releaseHandle(const Context& ctx, page& p, const std::string& object_id) {
  if (object_id.empty()) return;
  json::Writer w;
  w.BeginObject().Key("objectId").String(object_id).EndObject();
  (void)call(ctx, p, "Runtime.releaseObject", w.str());
}

Error Executor::observe(const Context& ctx, page& p) {
  TW_ASSIGN_OR_RETURN(json::Value state, eval(ctx, p, "__qv.state()"));
  int64_t seq = 0;
  if (std::optional<json::Value> s = state.Find("userSeq")) seq = s->AsInt64().value_or(0);
  std::lock_guard lock(p.mu);
  p.url = member(state, "url");
  p.title = member(state, "title");
  if (seq != p.doc.last_seq) {
    p.doc.last_seq = seq;
    p.doc.taken_over = true;
  }
  return Error();
}

Error Executor::markAgentInput(const Context& ctx, page& p, int64_t ms) {
  TW_ASSIGN_OR_RETURN(json::Value seq, eval(ctx, p, "__qv.window(" + std::to_string(ms) + ")"));
  Result<int64_t> n = seq.AsInt64();
  if (!n.ok()) return Errorf("page helper: %w", n.error());
  std::lock_guard lock(p.mu);
  p.doc.last_seq = *n;
  return Error();
}

Result<elementRect> Executor::locate(const Context& ctx, page& p, const std::string& ref) {
  TW_ASSIGN_OR_RETURN(json::Value box, eval(ctx, p, "__qv.rect(" + json::Quote(ref) + ")"));
  if (!box.IsObject()) return browser::ErrStaleReference;
  elementRect r;
  auto num = [&](std::string_view key) {
    std::optional<json::Value> v = box.Find(key);
    return v && v->IsNumber() ? v->AsDouble().value_or(0) : 0.0;
  };
  if (std::optional<json::Value> h = box.Find("hidden"); h && h->IsBool()) r.hidden = h->AsBool();
  r.x = num("x");
  r.y = num("y");
  r.width = num("width");
  r.height = num("height");
  r.tag = member(box, "tag");
  r.type = member(box, "type");
  return r;
}

}  // namespace tw::browser::cdp
