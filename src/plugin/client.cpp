/*
 * Opens a session with an MCP server, sends its requests and takes it down again. The handshake
 * goes through the same request path as all other traffic, and its reply fills the capabilities
 * that later decide on repeated listings and Apps. A request without a deadline gets a configured
 * time-out, and an expiry of that time-out is reworded to name the settings to raise. Shutdown
 * first refuses new catalogs and stops notices, then waits for refresh work, and closes the
 * transport last.
 */
#include "plugin/client.h"

#include <nlohmann/json.hpp>
#include "base/humanize.h"
#include "base/json.h"

#include "base/json_nlohmann.h"
#include "base/log.h"
#include "base/strings.h"
#include "plugin/launch_approval.h"
#include "plugin/launcher_lock.h"
#include "plugin/startup.h"
#include "tool/bindings.h"

namespace tw::plugin {

namespace {

std::string clientTransportName(const Spec& spec) {
  std::string t = ToLowerASCII(TrimSpace(spec.Type));
  return t.empty() ? "stdio" : t;
}

// Gives "" for anything but an object with a string name; callTimeout then uses the server-wide
// values.
std::string rawToolNameFromCallParams(const nlohmann::json* params) {
  if (!params || !params->is_object()) return "";
  auto it = params->find("name");
  if (it == params->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::optional<std::set<std::string>> parseServerExtensions(std::string_view raw) {
  if (TrimSpace(raw).empty()) return std::nullopt;
  Result<json::Value> v = json::Value::Parse(raw);
  // An unparsable value is treated as absent instead of failing the handshake, and so is "{}".
  if (!v.ok() || !v->IsObject() || v->size() == 0) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [k, _] : v->Members()) out.insert(std::string(k));
  return out;
}

std::string formatTimeout(Duration d) {
  // 90 s has no remainder and gives "90s"; 1500 ms leaves 500 ms and takes the general form,
  // "1.5s". Zero goes there too.
  if (d > Duration::zero() && d % std::chrono::seconds(1) == Duration::zero())
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  return FormatDuration(d);
}

Client::~Client() {
  close();
}

// Capabilities stay unset without a handshake, so an empty tool list is not asked for again. The
// refresh context has no parent that ends, so it lasts until close.
std::shared_ptr<Client> Client::newForTesting(const Spec& spec, const HostProfile& profile,
                                              std::shared_ptr<transport> t) {
  std::shared_ptr<Client> c(new Client());
  c->name_ = spec.Name;
  c->t_ = std::move(t);
  c->spec_ = spec;
  c->profile_ = profile.Normalize();
  c->transport_name_ = clientTransportName(spec);
  auto [ctx, cancel] = WithCancel(Background());
  c->refresh_ctx_ = ctx;
  c->refresh_cancel_ = cancel;
  return c;
}

// life governs the transport and the refresh context, while request covers the authorization and
// the handshake alone. A short deadline for the start therefore does not become the lifetime of
// the session.
Result<std::shared_ptr<Client>> Client::start(const Context& life, const Context& request, const HostProfile& profile,
                                              const Spec& in) {
  const MonoTime begin = std::chrono::steady_clock::now();
  // The lock is applied before the authorization, so the approval is judged on the spec that will
  // be launched.
  Result<Spec> pinned = applyStoredLauncherLock(in);
  if (!pinned.ok()) return newStartupFailure("launch", begin, "", pinned.error());
  Result<Spec> spec = resolveProjectLaunchAuthorization(request, *pinned);
  if (!spec.ok()) return newStartupFailure("authorization", begin, "", spec.error());
  Result<std::shared_ptr<sdkSessionTransport>> t = newSDKSessionTransport(life, profile, *spec);
  if (!t.ok()) return newStartupFailure("launch", begin, "", t.error());
  std::shared_ptr<Client> c(new Client());
  c->name_ = spec->Name;
  c->t_ = *t;
  c->spec_ = *spec;
  c->profile_ = profile.Normalize();
  c->transport_name_ = clientTransportName(*spec);
  auto [ctx, cancel] = WithCancel(life);
  c->refresh_ctx_ = ctx;
  c->refresh_cancel_ = cancel;
  if (Error err = c->initialize(request)) {
    // Read before close, while the transport is still open.
    std::string tail = c->startupStderr();
    c->close();
    return newStartupFailure("initialize", begin, tail, err);
  }
  return c;
}

// A failed request fails the start, but a reply that is no JSON object is just logged: the client
// then lives on with no capabilities.
Error Client::initialize(const Context& ctx) {
  TW_ASSIGN_OR_RETURN(std::string raw, call(ctx, "initialize", ""));
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsObject()) {
    log::Warn("plugin: parse initialize capabilities",
              {{"server", name_}, {"err", v.ok() ? Error::New("not an object") : v.error()}});
    return Error();
  }
  if (auto pv = v->Find("protocolVersion"); pv && pv->IsString()) protocol_ = std::string(pv->AsString());
  std::optional<json::Value> caps = v->Find("capabilities");
  if (!caps || !caps->IsObject()) return Error();
  // A key that is present and not null counts as supported even if its value is no object:
  // "tools":{} sets tools and leaves toolsListChanged false.
  auto listChanged = [&](std::string_view key, bool& present, bool& changed, bool warn) {
    std::optional<json::Value> m = caps->Find(key);
    if (!m || m->IsNull()) return;
    present = true;
    if (!m->IsObject()) {
      if (warn) log::Warn("plugin: parse tools capability", {{"server", name_}, {"err", Error::New("not an object")}});
      return;
    }
    if (auto lc = m->Find("listChanged"); lc && lc->IsBool()) changed = lc->AsBool();
  };
  listChanged("tools", caps_.tools, caps_.toolsListChanged, true);
  listChanged("prompts", caps_.prompts, caps_.promptsListChanged, false);
  listChanged("resources", caps_.resources, caps_.resourcesListChanged, false);
  if (auto ext = caps->Find("extensions")) caps_.serverExtensions = parseServerExtensions(ext->Raw());
  return Error();
}

bool Client::appsNegotiated() const {
  return profile_.String() == kProfileDesktopApps && caps_.serverExtensions &&
         caps_.serverExtensions->count("io.modelcontextprotocol/ui") > 0;
}

Duration Client::callTimeout(std::string_view tool_name) const {
  if (!tool_name.empty()) {
    // A zero or negative entry counts as unset and falls through to the server's values.
    if (auto it = spec_.ToolTimeouts.find(std::string(tool_name));
        it != spec_.ToolTimeouts.end() && it->second > Duration::zero())
      return it->second;
  }
  if (spec_.CallTimeout > Duration::zero()) return spec_.CallTimeout;
  if (spec_.DefaultCallTimeout > Duration::zero()) return spec_.DefaultCallTimeout;
  return std::chrono::seconds(300);
}

Result<std::string> Client::call(const Context& ctx, std::string_view method, std::string_view params) {
  std::string sent(params);
  std::optional<nlohmann::json> obj;
  if (!TrimSpace(params).empty()) {
    // Parses without exceptions. Text that is no JSON object is sent unchanged, without a progress
    // token or a tool name.
    nlohmann::json j = nlohmann::json::parse(params, nullptr, false);
    if (!j.is_discarded() && j.is_object()) obj = std::move(j);
  }
  std::function<void()> unregister;
  if (method == "tools/call" && obj) {
    tool::ProgressFunc progress = tool::ProgressFrom(ctx);
    auto* pt = dynamic_cast<progressTransport*>(t_.get());
    if (progress && pt) {
      // fetch_add returns the old value, so the first token is "tarnwick-1"; the counter keeps
      // concurrent calls of this client apart.
      const std::string token = "tarnwick-" + std::to_string(progressID_.fetch_add(1) + 1);
      nlohmann::json copy = *obj;
      // Other members survive: {"other":1} becomes {"other":1,"progressToken":"tarnwick-1"}. A
      // _meta of another type is replaced.
      nlohmann::json meta =
          copy.contains("_meta") && copy["_meta"].is_object() ? copy["_meta"] : nlohmann::json::object();
      meta["progressToken"] = token;
      copy["_meta"] = std::move(meta);
      sent = copy.dump();
      // Registered before the request is sent, so that an early progress notice finds its handler.
      unregister = pt->registerProgress(token, progress);
    }
  }
  // Limited to tools/call, since other methods may carry a "name" that is no tool.
  const std::string tool_name = method == "tools/call" ? rawToolNameFromCallParams(obj ? &*obj : nullptr) : "";
  Context call_ctx = ctx;
  std::function<void()> cancel;
  Duration budget{};
  if (!ctx.Deadline()) {
    budget = callTimeout(tool_name);
    std::tie(call_ctx, cancel) = WithTimeout(ctx, budget);
  }
  Result<std::string> out =
      t_ ? t_->call(call_ctx, method, sent) : Result<std::string>(Error::New("MCP client has no transport"));
  // Rewords the error just when the time-out added here ran out: cancel is set for no other case,
  // and a caller's context that has ended keeps the transport's error. The new errors still wrap
  // kErrDeadlineExceeded, so Is finds it.
  if (cancel && !out.ok() && Is(out.error(), kErrDeadlineExceeded) && Is(call_ctx.Err(), kErrDeadlineExceeded) &&
      !ctx.Done()) {
    log::Warn(
        "plugin: MCP call timed out",
        {{"server", name_}, {"method", std::string(method)}, {"tool", tool_name}, {"timeout", formatTimeout(budget)}});
    if (!tool_name.empty()) {
      out = Errorf(
          "MCP tool %q timed out after %s; execution may have completed, so it was not retried automatically; "
          "increase tool_timeout_seconds or call_timeout_seconds to allow longer runs: %w",
          name_ + "." + tool_name, formatTimeout(budget), kErrDeadlineExceeded);
    } else {
      out = Errorf(
          "MCP method %q on server %q timed out after %s; increase mcp_call_timeout_seconds or call_timeout_seconds "
          "to allow longer runs: %w",
          method, name_, formatTimeout(budget), kErrDeadlineExceeded);
    }
  }
  // Reached on success and failure alike, so neither the timer nor the progress handler outlives
  // the call.
  if (cancel) cancel();
  if (unregister) unregister();
  return out;
}

std::string Client::startupStderr() const {
  if (auto* d = dynamic_cast<startupDiagnosticTransport*>(t_.get())) return d->startupStderr();
  return "";
}

void Client::close() {
  std::call_once(close_once_, [this] {
    // Set first, so that publishToolCatalog refuses a catalog from a refresh still under way.
    closed_.store(true);
    // The functions are moved out under the lock and run after it is released, because one that
    // takes refresh_mu_ itself would deadlock.
    std::function<void()> cancel, stop;
    {
      std::lock_guard lock(refresh_mu_);
      on_changed_ = nullptr;
      stop = std::move(stop_notifications_);
      signalRefreshWaitersLocked();
      cancel = std::move(refresh_cancel_);
    }
    if (stop) stop();
    if (cancel) cancel();
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lock(surface_stops_mu_);
      stops.swap(surface_stops_);
    }
    for (auto& f : stops) f();
    // A refresh cycle ends at its next check; a close from inside the cycle
    // does not wait for itself.
    if (refresh_thread_.load() != std::this_thread::get_id()) refresh_tasks_.Wait();
    // Comes after the wait, so a refresh on another thread does not lose its transport in
    // mid-request.
    if (t_) t_->close();
  });
}

}  // namespace tw::plugin
