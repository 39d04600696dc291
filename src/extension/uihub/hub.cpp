/*
 * Carries UI traffic between extension sidecars and the host in both directions and redacts
 * displayed text on the way. Inbound calls enter through a Binding, pass a gate on plug-in,
 * generation and session, are decoded, and become an event for the emit sink or a question for the
 * request function. Outbound actions and form submissions obtain a client from the resolver and
 * call it after the lock is released. One mutex guards the bound session, the known and crashed
 * plug-ins, the declared actions and the open forms. A plug-in must be named through HandlerFor or
 * RegisterActions before its calls can pass.
 */
#include "extension/uihub/hub.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "extension/protocol/errors.h"
#include "secrets/mask.h"
#include "secrets/redact.h"

namespace tw::extension::uihub {
namespace {

// Credentials are removed first and the masker then works on that result. Empty text skips both
// passes.
std::string redact(std::string_view text) {
  if (text.empty()) return std::string();
  return secrets::Masker().String(secrets::RedactCredentials(text));
}

std::vector<std::string> redactStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& s : in) out.push_back(redact(s));
  return out;
}

std::string quoteJSON(std::string_view s) {
  return json::Quote(s);
}

// Only strings are rewritten; other JSON kinds pass unchanged. The redacted text is quoted and
// parsed again to get a value. If that parse fails, an empty value is returned, not the unredacted
// original.
json::Value redactDefault(const json::Value& v) {
  if (!v.IsString()) return v;
  Result<json::Value> r = json::Value::Parse(quoteJSON(redact(v.AsString())));
  return r.ok() ? *r : json::Value();
}

std::vector<protocol::UIFormField> redactFormFields(const std::vector<protocol::UIFormField>& fields) {
  std::vector<protocol::UIFormField> out;
  out.reserve(fields.size());
  for (const protocol::UIFormField& f : fields) {
    // Copying the whole field keeps its key, kind and other members. The key stays unredacted
    // because answers are matched to fields by it.
    protocol::UIFormField g = f;
    g.label = redact(f.label);
    g.options = redactStrings(f.options);
    g.default_value = redactDefault(f.default_value);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<event::ExtensionFormField> redactEventFormFields(const std::vector<protocol::UIFormField>& fields) {
  std::vector<event::ExtensionFormField> out;
  out.reserve(fields.size());
  for (const protocol::UIFormField& f : fields) {
    event::ExtensionFormField g;
    g.key = f.key;
    g.label = redact(f.label);
    g.kind = f.kind;
    g.options = redactStrings(f.options);
    // A null default is left out of the event. The second check covers a string that became null
    // in redactDefault. The default travels as raw JSON, so a string keeps its quotes.
    if (!f.default_value.IsNull()) {
      const json::Value d = redactDefault(f.default_value);
      if (!d.IsNull()) g.default_value = json::RawMessage(std::string(d.Raw()));
    }
    g.required = f.required;
    out.push_back(std::move(g));
  }
  return out;
}

Error protoError(std::string_view reason, std::string message) {
  return protocol::ProtocolError{std::string(reason), std::move(message)}.ToError();
}

Error unknownClientError(std::string_view plugin) {
  return protoError(protocol::kReasonInternal, "host/ui call from an unknown extension client " + Quote(plugin));
}

Error crashedError(std::string_view plugin) {
  return protoError(protocol::kReasonProviderInterrupted, "extension sidecar " + std::string(plugin) + " crashed");
}

// Used when the hub has no request function or no resolver: the caller is told that the method is
// unknown, not that its call was malformed.
Error unavailableError() {
  return protoError(protocol::kReasonUnknownMethod, "extension UI is not available on this host");
}

// The NUL separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise share the
// key "abc".
std::string formKey(std::string_view plugin, std::string_view surface) {
  std::string k(plugin);
  k.push_back('\0');
  k.append(surface);
  return k;
}

// The event payload of a decoded surface, every displayed text redacted.
event::ExtensionSurfacePayload decodePublishEvent(const std::string& plugin, const protocol::UIPublishParams& p,
                                                  const protocol::UIPublishPayload& payload) {
  event::ExtensionSurfacePayload ev;
  ev.plugin_id = plugin;
  ev.surface_id = p.surface_id;
  ev.session_id = p.session_id;
  ev.generation = p.generation;
  ev.kind = p.kind;
  // At most one view is set, chosen by the alternative the variant holds. form_instance_id stays
  // empty here; PublishFrom assigns it under the lock.
  if (const auto* s = std::get_if<protocol::UIStatusPayload>(&payload)) {
    auto v = std::make_shared<event::ExtensionStatusView>();
    v->label = redact(s->label);
    v->detail = redact(s->detail);
    v->severity = s->severity;
    v->progress = s->progress;
    ev.status = std::move(v);
  } else if (const auto* c = std::get_if<protocol::UICardPayload>(&payload)) {
    auto v = std::make_shared<event::ExtensionCardView>();
    v->title = redact(c->title);
    v->markdown = redact(c->markdown);
    v->text = redact(c->text);
    for (const protocol::UIKeyValue& kv : c->fields) v->fields.push_back({redact(kv.key), redact(kv.value)});
    v->progress = c->progress;
    // The identifier is passed on unredacted because it has to match the declared one when it
    // comes back through InvokeAction.
    for (const protocol::UIActionRef& a : c->actions) v->actions.push_back({a.action_id, redact(a.label)});
    ev.card = std::move(v);
  } else if (const auto* f = std::get_if<protocol::UIFormPayload>(&payload)) {
    auto v = std::make_shared<event::ExtensionFormView>();
    v->title = redact(f->title);
    v->message = redact(f->message);
    v->fields = redactEventFormFields(f->fields);
    ev.form = std::move(v);
  } else if (const auto* n = std::get_if<protocol::UINotificationPayload>(&payload)) {
    auto v = std::make_shared<event::ExtensionNotificationView>();
    v->title = redact(n->title);
    v->body = redact(n->body);
    v->severity = n->severity;
    ev.notification = std::move(v);
  }
  return ev;
}

// One plug-in's UI handler.
class Binding : public sidecar::UIHandler {
 public:
  // The hub is held weakly, so a handler that outlives it does not keep it alive. The plug-in name
  // is fixed here, so a call is attributed to the binding and not to anything in its parameters.
  Binding(std::string plugin, std::weak_ptr<Hub> hub) : plugin_(std::move(plugin)), hub_(std::move(hub)) {}
  Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& params) override {
    // The locked pointer keeps the hub alive until the call returns.
    std::shared_ptr<Hub> h = hub_.lock();
    if (!h) return unknownClientError(plugin_);
    return h->PublishFrom(plugin_, ctx, params);
  }
  Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& params) override {
    std::shared_ptr<Hub> h = hub_.lock();
    if (!h) return unknownClientError(plugin_);
    return h->RequestFrom(plugin_, ctx, params);
  }

 private:
  const std::string plugin_;
  const std::weak_ptr<Hub> hub_;
};

// Shares ownership of the client, so a call in progress keeps it alive even if the resolver has
// moved on to another one.
class SidecarActionClient : public ActionClient {
 public:
  explicit SidecarActionClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& params) override {
    return c_->UIAction(ctx, params);
  }
  Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& params) override {
    return c_->UISubmit(ctx, params);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

}  // namespace

std::shared_ptr<ActionClient> SidecarActions(std::shared_ptr<sidecar::Client> client) {
  // Null in gives null out, which the hub's callers of the resolver read as "no live sidecar".
  if (!client) return nullptr;
  return std::make_shared<SidecarActionClient>(std::move(client));
}

// "acme" and "run" give "/acme:run", the form that ParseSlashName takes apart.
std::string SlashName(std::string_view plugin, std::string_view action) {
  std::string s = "/";
  s.append(plugin);
  s.push_back(':');
  s.append(action);
  return s;
}

// Accepts "run-2" but not "Run", "a_b" or an empty text. Since a colon is not allowed either,
// splitting a slash name at its first colon cannot cut an action in two.
bool ValidActionID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Splits at the first colon after trimming: " /acme:run " gives acme, run and true. "/a:b:c" fails
// because "b:c" is not a valid action, and "/acme:run x" fails because of the blank. On failure
// both texts are empty.
std::tuple<std::string, std::string, bool> ParseSlashName(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.front() != '/') return {"", "", false};
  const std::string_view rest = t.substr(1);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {"", "", false};
  const std::string_view plugin = rest.substr(0, colon);
  const std::string_view action = rest.substr(colon + 1);
  if (TrimSpace(plugin).empty() || !ValidActionID(action)) return {"", "", false};
  return {std::string(plugin), std::string(action), true};
}

// Adapts a question-and-answer function to the hub's request function: fields become questions,
// and the selected answers become JSON values under the field keys.
RequestFunc AskRequestFunc(AskFunc ask) {
  return [ask = std::move(ask)](const Context& ctx, const HubRequest& req) -> Result<RequestAnswer> {
    std::vector<protocol::UIFormField> fields = req.fields;
    // A request without fields is turned into a single field named "value" that has the request's
    // kind and message, so the code below needs no second path.
    if (fields.empty()) {
      protocol::UIFormField f;
      f.key = "value";
      f.label = req.message;
      f.kind = req.kind;
      fields.push_back(std::move(f));
    }
    std::vector<event::AskQuestion> questions;
    questions.reserve(fields.size());
    for (const protocol::UIFormField& f : fields) {
      event::AskQuestion q;
      q.id = f.key;
      // A field without a label borrows the request's title and message.
      q.header = f.label.empty() ? req.title : f.label;
      q.prompt = f.label.empty() ? req.message : f.label;
      // Only these three kinds get options; a question of any other kind has none.
      if (f.kind == "confirm") {
        q.options = {{"Yes", ""}, {"No", ""}};
      } else if (f.kind == "select" || f.kind == "multiselect") {
        for (const std::string& o : f.options) q.options.push_back({o, ""});
        q.multi = f.kind == "multiselect";
      }
      questions.push_back(std::move(q));
    }
    // A failure of the ask function is returned as an error and so stays distinct from a cancelled
    // request.
    TW_ASSIGN_OR_RETURN(std::vector<event::AskAnswer> answers, ask(ctx, questions));
    RequestAnswer out;
    for (const protocol::UIFormField& f : fields) {
      // Matched by identifier, not by position, so the answers may come in any order; the first
      // match is used.
      const auto it = std::find_if(answers.begin(), answers.end(),
                                   [&](const event::AskAnswer& a) { return a.question_id == f.key; });
      // An unanswered field is left out of the result instead of being stored as null.
      if (it == answers.end() || it->selected.empty()) continue;
      std::string text;
      if (f.kind == "confirm") {
        // Ignores ASCII case, so "yes" is true as well; any other selection is false.
        text = EqualFoldASCII(it->selected.front(), "Yes") ? "true" : "false";
      } else if (f.kind == "multiselect") {
        // The result is an array even for a single choice: selecting only a gives ["a"].
        json::Writer w;
        w.BeginArray();
        for (const std::string& s : it->selected) w.String(s);
        w.EndArray();
        text = w.Take();
      } else {
        text = quoteJSON(it->selected.front());
      }
      // At this point the text is JSON, such as true, ["a","b"] or "a", so one parse serves the
      // three branches.
      TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(text));
      out.values[f.key] = std::move(v);
    }
    // Cancelled means that no field was answered. With two fields and one answer, the request
    // still counts as answered.
    out.cancelled = out.values.empty();
    return out;
  };
}

// A missing owner ends the process here. The shared pointer is needed as well: HandlerFor calls
// weak_from_this, which yields an empty pointer for a hub that no shared_ptr owns.
std::shared_ptr<Hub> New(Options options) {
  if (!options.owner) {
    std::fputs("extension UI hub requires a runtime owner\n", stderr);
    std::abort();
  }
  return std::make_shared<Hub>(std::move(options));
}

Hub::Hub(Options o)
    : owner_(std::move(o.owner)),
      warn_(std::move(o.warn)),
      session_id_(TrimSpace(o.session_id)),
      generation_(o.generation),
      emit_(std::move(o.emit)),
      request_(std::move(o.request)),
      resolve_(std::move(o.resolver)) {
  // Tests the member and not the option, which has already been moved from. This also covers hubs
  // constructed without New.
  if (!owner_) {
    std::fputs("extension UI hub requires a runtime owner\n", stderr);
    std::abort();
  }
}

std::string Hub::SessionID() const {
  std::lock_guard l(mu_);
  return session_id_;
}

uint64_t Hub::Generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

// Session and generation change under one lock, so the gate cannot see a new session with an old
// generation. Open forms are dropped, which makes a later SubmitExact for them stale. Known
// plug-ins, crash marks and declared actions survive the switch.
void Hub::BindGeneration(std::string_view session_id, uint64_t generation) {
  std::lock_guard l(mu_);
  session_id_ = std::string(TrimSpace(session_id));
  generation_ = generation;
  active_forms_.clear();
}

void Hub::SetResolver(ClientResolver resolver) {
  std::lock_guard l(mu_);
  resolve_ = std::move(resolver);
}

// Asking for a handler is also what clears a crash mark, so a restarted plug-in needs this call.
// Marks are kept by name, so earlier handlers of the same plug-in pass the crash check again too.
std::shared_ptr<sidecar::UIHandler> Hub::HandlerFor(std::string_view plugin) {
  std::string name(TrimSpace(plugin));
  {
    std::lock_guard l(mu_);
    known_.insert(name);
    crashed_.erase(name);
  }
  return std::make_shared<Binding>(std::move(name), weak_from_this());
}

void Hub::ClientCrashed(std::string_view plugin) {
  const std::string name(TrimSpace(plugin));
  std::lock_guard l(mu_);
  // A name that was never registered gets no mark. Open forms of the plug-in are removed in either
  // case, even one with a submission in progress, which is why SubmitExact looks its form up again
  // afterwards.
  if (known_.contains(name)) crashed_.insert(name);
  std::erase_if(active_forms_, [&](const auto& kv) { return kv.second.plugin_id == name; });
}

// A call made directly on the hub names no plug-in and is refused. Sidecar calls arrive through a
// Binding, which leads to PublishFrom or RequestFrom.
Result<protocol::UIPublishResult> Hub::Publish(const Context&, const protocol::UIPublishParams&) {
  return unknownClientError("");
}

Result<protocol::UIRequestResult> Hub::Request(const Context&, const protocol::UIRequestParams&) {
  return unknownClientError("");
}

// The caller must hold mu_. An unknown or crashed plug-in is an error, while a call for another
// generation or session is only dropped: with generation 5 bound, a call carrying 4 is logged at
// debug level and goes no further.
Hub::GateResult Hub::gateLocked(const std::string& plugin, std::string_view session_id, uint64_t generation) const {
  if (!known_.contains(plugin)) return {GateOutcome::kError, unknownClientError(plugin)};
  if (crashed_.contains(plugin)) return {GateOutcome::kError, crashedError(plugin)};
  if (generation != generation_) {
    log::Debug("uihub: dropping stale-generation UI call",
               {{"plugin", plugin}, {"got", generation}, {"current", generation_}});
    return {GateOutcome::kDrop, {}};
  }
  // The owner's gate can declare even the bound generation stale; without a gate this check is
  // skipped. It runs while mu_ is held, so it must not call back into the hub.
  if (owner_->gate && owner_->gate->IsStale(generation)) {
    log::Debug("uihub: dropping publish-gate-stale UI call", {{"plugin", plugin}, {"got", generation}});
    return {GateOutcome::kDrop, {}};
  }
  if (session_id == session_id_) return {GateOutcome::kPass, {}};
  log::Debug("uihub: dropping UI call for an unbound session",
             {{"plugin", plugin}, {"session", session_id}, {"bound", session_id_}});
  return {GateOutcome::kDrop, {}};
}

Hub::GateResult Hub::gate(const std::string& plugin, std::string_view session_id, uint64_t generation) const {
  std::lock_guard l(mu_);
  return gateLocked(plugin, session_id, generation);
}

Result<protocol::UIPublishResult> Hub::PublishFrom(const std::string& plugin, const Context&,
                                                   const protocol::UIPublishParams& params) {
  // This early check keeps stale calls from being decoded, so a dropped call gets a plain "not
  // accepted" even when its payload is invalid.
  GateResult g = gate(plugin, params.session_id, params.generation);
  if (g.outcome == GateOutcome::kError) return g.err;
  if (g.outcome == GateOutcome::kDrop) return protocol::UIPublishResult{false};
  Result<protocol::UIPublishPayload> decoded = protocol::DecodeUIPublishPayload(params.kind, params.payload.str());
  if (!decoded.ok()) {
    return protoError(protocol::kReasonInvalidParams,
                      "invalid " + params.kind + " surface payload: " + decoded.error().Message());
  }
  // Decoding and redaction run without the lock, so a large payload does not hold up other
  // callers.
  auto payload = std::make_shared<event::ExtensionSurfacePayload>(decodePublishEvent(plugin, params, *decoded));
  {
    std::lock_guard l(mu_);
    // A rebind or a crash may have happened during decoding. Without this second check, a form of
    // the old generation could be stored after BindGeneration had cleared the list.
    g = gateLocked(plugin, params.session_id, params.generation);
    if (g.outcome == GateOutcome::kError) return g.err;
    if (g.outcome == GateOutcome::kDrop) return protocol::UIPublishResult{false};
    const std::string key = formKey(plugin, params.surface_id);
    if (params.kind == "form") {
      // Each published form gets a new instance. Publishing the same surface twice gives, say,
      // form-1 and then form-2, and the second replaces the first, so a submission that names
      // form-1 is refused. BindGeneration does not restart the counter.
      ++form_seq_;
      payload->form_instance_id = "form-" + std::to_string(form_seq_);
      active_forms_[key] =
          ActiveForm{plugin, params.surface_id, params.session_id, params.generation, payload->form_instance_id, false};
    } else {
      // Any other kind published on the same surface takes the place of its form, which can then
      // no longer be submitted through SubmitExact.
      active_forms_.erase(key);
    }
  }
  event::Event ev;
  // Only status has an event kind of its own; the other surfaces share one and are told apart by
  // the kind in the payload.
  ev.kind = params.kind == "status" ? event::Kind::kExtensionStatus : event::Kind::kExtensionSurface;
  ev.extension = std::move(payload);
  emitEvent(std::move(ev));
  // True means that the hub let the surface through, not that a sink received it; emitEvent drops
  // the event when no sink is set.
  return protocol::UIPublishResult{true};
}

Result<protocol::UIRequestResult> Hub::RequestFrom(const std::string& plugin, const Context& ctx,
                                                   const protocol::UIRequestParams& params) {
  GateResult g = gate(plugin, params.session_id, params.generation);
  if (g.outcome == GateOutcome::kError) return g.err;
  if (g.outcome == GateOutcome::kDrop) {
    // A dropped request is answered as cancelled, so the plug-in gets an ordinary reply instead of
    // an error.
    protocol::UIRequestResult r;
    r.cancelled = true;
    return r;
  }
  Result<protocol::UIFormPayload> decoded = protocol::DecodeUIRequestPayload(params.kind, params.payload.str());
  if (!decoded.ok()) {
    return protoError(protocol::kReasonInvalidParams,
                      "invalid " + params.kind + " request payload: " + decoded.error().Message());
  }
  RequestFunc fn;
  {
    std::lock_guard l(mu_);
    // Copied under the lock and called outside it, because the answer may take as long as the user
    // does and the hub must stay usable meanwhile.
    fn = request_;
  }
  if (!fn) return unavailableError();
  // The initialisers are positional and must stay in the order of HubRequest's members.
  HubRequest req{plugin,
                 params.surface_id,
                 params.session_id,
                 params.kind,
                 redact(decoded->title),
                 redact(decoded->message),
                 redactFormFields(decoded->fields)};
  TW_ASSIGN_OR_RETURN(RequestAnswer a, fn(ctx, req));
  protocol::UIRequestResult r;
  r.cancelled = a.cancelled;
  r.values = std::move(a.values);
  return r;
}

// The caller holds mu_, and so the warn callback runs under the lock and must not call back into
// the hub. When a callback is set, nothing goes to the log.
void Hub::warnLocked(const std::string& text) const {
  if (warn_) {
    warn_(text);
    return;
  }
  log::Warn("uihub: " + text);
}

Error Hub::RegisterActions(std::string_view plugin, const std::vector<protocol::UIActionDecl>& actions) {
  const std::string name(TrimSpace(plugin));
  if (name.empty()) return Error::New("uihub: plugin id is required");
  // The identifiers are checked before anything is stored, so one invalid identifier leaves the
  // plug-in's previous list untouched.
  for (const protocol::UIActionDecl& a : actions) {
    if (!ValidActionID(a.action_id))
      return Errorf("uihub: extension %s declared invalid action id %q", name, a.action_id);
  }
  std::lock_guard l(mu_);
  std::vector<protocol::UIActionDecl> kept;
  std::set<std::string> seen;
  for (const protocol::UIActionDecl& a : actions) {
    // A repeated identifier is no error: the first declaration wins and each later one only causes
    // a warning.
    if (!seen.insert(a.action_id).second) {
      warnLocked("extension " + name + " re-declared action " + a.action_id + "; keeping the first declaration");
      continue;
    }
    kept.push_back({a.action_id, redact(a.label)});
  }
  // Replaces the whole list, so an action missing from the new declaration is gone and an empty
  // declaration removes them all.
  actions_[name] = std::move(kept);
  // Makes the plug-in known but does not clear a crash mark; that is left to HandlerFor.
  known_.insert(name);
  return {};
}

std::vector<ActionView> Hub::Actions() const {
  std::vector<ActionView> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [plugin, list] : actions_) {
      for (const protocol::UIActionDecl& a : list)
        out.push_back({plugin, a.action_id, a.label, SlashName(plugin, a.action_id)});
    }
  }
  // Sorting by slash name can differ from sorting by plug-in: a comes before a-b, but "/a-b:x"
  // comes before "/a:x" because '-' is less than ':'. The copies are sorted after the lock is
  // released.
  std::sort(out.begin(), out.end(), [](const ActionView& a, const ActionView& b) { return a.slash < b.slash; });
  return out;
}

// The caller must hold mu_, and the resolver runs under it, so the resolver must not call back
// into the hub. Unlike in the inbound gate, a wrong session is an error here and not a silent
// drop.
Result<Hub::Target> Hub::actionTargetLocked(const std::string& plugin, std::string_view session_id) const {
  if (!known_.contains(plugin)) return unknownClientError(plugin);
  if (crashed_.contains(plugin)) return crashedError(plugin);
  if (session_id != session_id_)
    return protoError(protocol::kReasonInvalidParams, "extension UI call for a stale session");
  if (!resolve_) return unavailableError();
  std::shared_ptr<ActionClient> c = resolve_(plugin);
  if (!c) return protoError(protocol::kReasonProviderInterrupted, "extension " + plugin + " has no live sidecar");
  // Client and generation are taken under the same lock, so the outgoing call carries the
  // generation that was bound when its client was resolved.
  return Target{std::move(c), generation_};
}

Result<Hub::ActionAnswer> Hub::InvokeAction(const Context& ctx, std::string_view plugin, std::string_view action_id,
                                            std::string_view session_id,
                                            const std::map<std::string, std::string>& args) {
  if (!ValidActionID(action_id))
    return protoError(protocol::kReasonInvalidParams, "invalid action id " + Quote(action_id));
  // Not trimmed here, whereas registration trims, so the caller has to pass the name exactly as it
  // was stored.
  const std::string name(plugin);
  Target t;
  {
    std::lock_guard l(mu_);
    TW_ASSIGN_OR_RETURN(t, actionTargetLocked(name, session_id));
    const auto it = actions_.find(name);
    // An action that the plug-in did not declare is refused before its sidecar is called.
    const bool declared = it != actions_.end() && std::any_of(it->second.begin(), it->second.end(),
                                                              [&](const auto& a) { return a.action_id == action_id; });
    if (!declared) {
      return protoError(protocol::kReasonInvalidParams,
                        "extension " + name + " declared no action " + std::string(action_id));
    }
  }
  protocol::UIActionParams p;
  p.action_id = std::string(action_id);
  p.session_id = std::string(session_id);
  p.generation = t.generation;
  p.args = args;
  // Runs without the lock, so a slow sidecar does not block the hub; the target's shared pointer
  // keeps the client alive.
  TW_ASSIGN_OR_RETURN(protocol::UIActionResult r, t.client->UIAction(ctx, p));
  // The message comes from the plug-in, so it is redacted like any published text.
  return ActionAnswer{r.accepted, redact(r.message)};
}

// Checks the session but not whether the surface has an open form, and sends the hub's current
// generation. SubmitExact is the variant tied to one published form.
Result<bool> Hub::Submit(const Context& ctx, std::string_view plugin, std::string_view surface_id,
                         std::string_view session_id, const std::map<std::string, json::Value>& values) {
  if (TrimSpace(surface_id).empty()) return protoError(protocol::kReasonInvalidParams, "surface id is required");
  Target t;
  {
    std::lock_guard l(mu_);
    TW_ASSIGN_OR_RETURN(t, actionTargetLocked(std::string(plugin), session_id));
  }
  protocol::UISubmitParams p;
  p.surface_id = std::string(surface_id);
  p.session_id = std::string(session_id);
  p.generation = t.generation;
  p.values = values;
  TW_ASSIGN_OR_RETURN(protocol::UISubmitResult r, t.client->UISubmit(ctx, p));
  return r.accepted;
}

// Submits one particular form instance, at most one submission at a time. The entry in
// active_forms_ is marked before the call and settled after it, with the lock released in between.
Result<bool> Hub::SubmitExact(const Context& ctx, std::string_view plugin, std::string_view surface_id,
                              std::string_view session_id, uint64_t generation, std::string_view form_instance_id,
                              const std::map<std::string, json::Value>& values) {
  if (TrimSpace(surface_id).empty() || TrimSpace(form_instance_id).empty()) {
    return protoError(protocol::kReasonInvalidParams, "exact form identity is required");
  }
  const std::string name(plugin);
  const std::string key = formKey(name, surface_id);
  std::shared_ptr<ActionClient> client;
  {
    std::lock_guard l(mu_);
    // Surface, session, generation and instance must all match. If form-1 was on display and
    // form-2 has since been published, submitting form-1 ends here.
    auto it = active_forms_.find(key);
    if (it == active_forms_.end() || it->second.session_id != session_id || it->second.generation != generation ||
        it->second.instance_id != form_instance_id) {
      return protoError(protocol::kReasonInvalidParams, "extension form is stale");
    }
    if (it->second.submitting) {
      return protoError(protocol::kReasonInvalidParams, "extension form submission is already in progress");
    }
    if (!known_.contains(name)) return unknownClientError(name);
    if (crashed_.contains(name) || !resolve_) {
      return protoError(protocol::kReasonProviderInterrupted, "extension sidecar is unavailable");
    }
    client = resolve_(name);
    if (!client) return protoError(protocol::kReasonProviderInterrupted, "extension " + name + " has no live sidecar");
    // Set only after the last possible refusal; otherwise a missing client would leave the form
    // marked as busy with no call to clear it.
    it->second.submitting = true;
  }
  protocol::UISubmitParams p;
  p.surface_id = std::string(surface_id);
  p.session_id = std::string(session_id);
  p.generation = generation;
  p.values = values;
  Result<protocol::UISubmitResult> r = client->UISubmit(ctx, p);
  {
    std::lock_guard l(mu_);
    // The old iterator cannot be reused, since the form may have been erased or replaced during
    // the call. Comparing the instance keeps this result from closing or unlocking a newer form on
    // the same surface.
    auto it = active_forms_.find(key);
    if (it != active_forms_.end() && it->second.instance_id == form_instance_id) {
      // Acceptance and a failed call both end the form, so a retry with the same instance is
      // stale. If the sidecar answers but does not accept, the form opens again for another
      // attempt.
      if (!r.ok() || r->accepted) {
        active_forms_.erase(it);
      } else {
        it->second.submitting = false;
      }
    }
  }
  if (!r.ok()) return r.error();
  return r->accepted;
}

void Hub::emitEvent(event::Event&& ev) const {
  std::function<void(event::Event)> emit;
  {
    std::lock_guard l(mu_);
    // The sink is copied under the lock and called after its release, so it may call back into the
    // hub. Without a sink, the event is logged and dropped, and the publisher sees no error.
    emit = emit_;
  }
  if (!emit) {
    log::Debug("uihub: dropping extension event (no emit sink)", {{"kind", static_cast<int>(ev.kind)}});
    return;
  }
  emit(std::move(ev));
}

}  // namespace tw::extension::uihub
