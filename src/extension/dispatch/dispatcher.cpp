#include "extension/dispatch/dispatcher.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/strings.h"
#include "secrets/redact.h"

namespace tw::extension::dispatch {

namespace {

constexpr std::string_view kNoClient = "no live sidecar client";

// The empty payload of a point, or none for a point without a payload.
std::optional<Payload> emptyPayloadFor(std::string_view point) {
  if (point == kPointInputReceive) return InputPayload{};
  if (point == kPointAgentBeforeStart) return AgentStartPayload{};
  if (point == kPointSystemPromptBuild) return SystemPromptPayload{};
  if (point == kPointContextPrepare) return ContextPayload{};
  if (point == kPointProviderRequest) return ProviderRequestPayload{};
  if (point == kPointProviderResponse) return ProviderResponsePayload{};
  if (point == kPointToolBefore) return ToolBeforePayload{};
  if (point == kPointPermissionDecision) return PermissionPayload{};
  if (point == kPointToolAfter) return ToolAfterPayload{};
  if (point == kPointCompactionPrepare) return CompactionPreparePayload{};
  if (point == kPointCompactionComplete) return CompactionCompletePayload{};
  if (point == kPointSessionStart || point == kPointSessionEnd || point == kPointSessionLoad ||
      point == kPointSessionSave || point == kPointSessionRotate) {
    return SessionPayload{};
  }
  if (point == kPointFrontendEvent) return FrontendEventPayload{};
  return std::nullopt;
}

// "dispatch::ToolBeforePayload" for the record a payload holds.
std::string typeName(const Payload& p) {
  const char* mangled = std::visit([](const auto& record) { return typeid(record).name(); }, p);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  constexpr std::string_view kPrefix = "tw::extension::";
  if (HasPrefix(name, kPrefix)) name.erase(0, kPrefix.size());
  return name;
}

tw::Error checkPayloadType(std::string_view point, const Payload& payload) {
  std::optional<Payload> want = emptyPayloadFor(point);
  if (!want) return Errorf("dispatch: no payload DTO registered for %s", point);
  if (want->index() != payload.index()) {
    return Errorf("dispatch: %s payload must be %s, got %s", point, typeName(*want), typeName(payload));
  }
  return {};
}

tw::Error assignPayload(Payload& target, Payload replacement) {
  if (target.index() != replacement.index()) {
    return Errorf("dispatch: cannot assign %s over %s", typeName(replacement), typeName(target));
  }
  target = std::move(replacement);
  return {};
}

tw::Error violationError(std::string_view plugin, std::string_view point, std::string detail) {
  InterceptViolation v{std::string(plugin), std::string(point), std::move(detail)};
  std::string text = ViolationError(plugin, point, v.detail).Message();
  return tw::Error::Typed(std::move(v), std::move(text));
}

}  // namespace

tw::Error FailureError(std::string_view plugin, std::string_view point, const tw::Error& cause) {
  std::string text = FailureError(plugin, point, secrets::RedactCredentials(cause.Message())).Message();
  return tw::Error::Typed(InterceptFailure{std::string(plugin), std::string(point)}, std::move(text), {cause});
}

std::string_view SlotOfPoint(std::string_view point) {
  if (point == kPointContextPrepare) return kSlotContext;
  if (point == kPointProviderRequest) return kSlotProviderRequest;
  if (point == kPointProviderResponse) return kSlotProviderResponse;
  if (point == kPointPermissionDecision) return kSlotPermission;
  if (point == kPointCompactionPrepare || point == kPointCompactionComplete) return kSlotCompaction;
  if (point == kPointSystemPromptBuild) return "system_prompt";
  if (point == kPointSessionStart || point == kPointSessionEnd || point == kPointSessionLoad ||
      point == kPointSessionSave || point == kPointSessionRotate) {
    return "session_policy";
  }
  if (point == kPointFrontendEvent) return "frontend_events";
  return "";
}

InterceptionDispatcher::InterceptionDispatcher(Options options)
    : chain_(std::move(options.chain)),
      replacements_(std::move(options.replacements)),
      required_(std::move(options.required)),
      clients_(std::move(options.clients)),
      warn_(std::move(options.warn)) {
  for (const auto& [slot, owner] : replacements_) {
    if (!owner.plugin_id.empty()) slot_owners_.insert(owner.plugin_id);
  }
}

std::shared_ptr<InterceptionDispatcher> New(Options options) {
  return std::make_shared<InterceptionDispatcher>(std::move(options));
}

bool InterceptionDispatcher::strict(const std::string& plugin) const {
  return required_.contains(plugin) || slot_owners_.contains(plugin);
}

std::shared_ptr<Client> InterceptionDispatcher::client(const std::string& plugin) const {
  return clients_ ? clients_(plugin) : nullptr;
}

void InterceptionDispatcher::warnOnce(std::string key, std::string text) {
  {
    std::lock_guard lock(warned_mu_);
    if (!warned_.insert(std::move(key)).second) return;
  }
  if (warn_) warn_(text);
}

tw::Error InterceptionDispatcher::Intercept(const Context& ctx, std::string_view point, Payload& payload, Result& out) {
  TW_TRY(checkPayloadType(point, payload));
  tw::Result<std::string> encoded = EncodePayload(payload);
  if (!encoded.ok()) return Errorf("dispatch: marshal %s payload: %w", point, encoded.error());
  json::RawMessage current(std::move(*encoded));
  out = Result{};
  std::string host_decision;
  if (const PermissionPayload* p = std::get_if<PermissionPayload>(&payload)) host_decision = p->host_decision;

  auto it = chain_.find(std::string(point));
  if (it == chain_.end()) return {};
  for (const contrib::Contribution& c : it->second) {
    const std::string& plugin = c.source.plugin_id;
    if (plugin.empty()) continue;
    // A failure of a strict extension ends the call; an optional one is
    // warned about once and skipped.
    auto failure = [&](const tw::Error& cause) -> tw::Error {
      if (strict(plugin)) return FailureError(plugin, point, cause);
      warnOnce("error|" + plugin,
               "extension " + plugin + " failed at " + std::string(point) +
                   "; skipping this optional extension: " + secrets::RedactCredentials(cause.Message()));
      return {};
    };
    auto violation = [&](std::string_view cause) -> tw::Error {
      tw::Error v = violationError(plugin, point, secrets::RedactCredentials(cause));
      if (strict(plugin)) return v;
      warnOnce("violation|" + plugin, v.Message() + "; skipping this optional extension's ruling");
      return {};
    };

    std::shared_ptr<Client> cl = client(plugin);
    if (!cl) {
      TW_TRY(failure(tw::Error::New(std::string(kNoClient))));
      continue;
    }
    tw::Result<protocol::InterceptResult> ruling = cl->Intercept(ctx, point, current, Duration::zero());
    if (!ruling.ok()) {
      TW_TRY(failure(ruling.error()));
      continue;
    }
    const std::string& decision = ruling->decision;
    if (decision == "continue") continue;
    if (decision == "block") {
      out.blocked = true;
      out.block_reason = secrets::RedactCredentials(ruling->reason);
      return {};
    }
    if (decision == "replace") {
      tw::Result<Payload> decoded = decodePayload(point, ruling->replacement.str());
      if (!decoded.ok()) {
        TW_TRY(violation(decoded.error().Message()));
        continue;
      }
      TW_TRY(assignPayload(payload, std::move(*decoded)));
      tw::Result<std::string> again = EncodePayload(payload);
      if (!again.ok()) return Errorf("dispatch: marshal %s replacement: %w", point, again.error());
      current = json::RawMessage(std::move(*again));
      out.applied.push_back(plugin);
      continue;
    }
    if (decision == "allow" || decision == "deny") {
      if (point != kPointPermissionDecision) {
        TW_TRY(violation(Sprintf("decision %q is only legal at %s", decision, kPointPermissionDecision)));
        continue;
      }
      out.permission = decision == "allow";
      if (decision == "allow" && host_decision == "deny") {
        out.audit.push_back(secrets::RedactCredentials(AllowOverDenyAudit(plugin)));
      }
      return {};
    }
    TW_TRY(violation(Sprintf("unknown decision %q", decision)));
  }
  return {};
}

std::pair<std::shared_ptr<Client>, bool> InterceptionDispatcher::Strategy(std::string_view slot) const {
  auto it = replacements_.find(std::string(slot));
  if (it == replacements_.end()) return {nullptr, false};
  return {client(it->second.plugin_id), true};
}

tw::Error InterceptionDispatcher::RunStrategy(const Context& ctx, std::string_view slot, std::string_view point,
                                              Payload& payload) {
  TW_TRY(checkPayloadType(point, payload));
  auto it = replacements_.find(std::string(slot));
  if (it == replacements_.end()) return {};
  const std::string& owner = it->second.plugin_id;
  std::shared_ptr<Client> cl = client(owner);
  if (!cl) return FailureError(owner, point, tw::Error::New(std::string(kNoClient)));
  tw::Result<std::string> encoded = EncodePayload(payload);
  if (!encoded.ok()) return Errorf("dispatch: marshal %s strategy payload: %w", point, encoded.error());
  tw::Result<protocol::InterceptResult> ruling =
      cl->Intercept(ctx, point, json::RawMessage(std::move(*encoded)), Duration::zero());
  if (!ruling.ok()) return FailureError(owner, point, ruling.error());
  const std::string& decision = ruling->decision;
  if (decision == "continue") return {};
  if (decision == "replace") {
    tw::Result<Payload> decoded = decodePayload(point, ruling->replacement.str());
    if (!decoded.ok()) return violationError(owner, point, secrets::RedactCredentials(decoded.error().Message()));
    return assignPayload(payload, std::move(*decoded));
  }
  if (decision == "block") {
    return BlockError{owner, std::string(point), secrets::RedactCredentials(ruling->reason)}.ToError();
  }
  return violationError(owner, point, Sprintf("strategy ruling %q is not continue or replace", decision));
}

void InterceptionDispatcher::Event(std::string_view point, const Payload& payload) {
  tw::Result<std::string> encoded = EncodePayload(payload);
  if (!encoded.ok()) {
    if (warn_) warn_(Sprintf("dispatch: dropping %s event: marshal: %v", point, encoded.error()));
    return;
  }
  const json::RawMessage message(std::move(*encoded));
  std::vector<std::string> targets;
  if (auto it = chain_.find(std::string(point)); it != chain_.end()) {
    for (const contrib::Contribution& c : it->second) targets.push_back(c.source.plugin_id);
  }
  if (std::string_view slot = SlotOfPoint(point); !slot.empty()) {
    if (auto it = replacements_.find(std::string(slot)); it != replacements_.end()) {
      targets.push_back(it->second.plugin_id);
    }
  }
  std::set<std::string> notified;
  for (const std::string& plugin : targets) {
    if (plugin.empty() || !notified.insert(plugin).second) continue;
    std::shared_ptr<Client> cl = client(plugin);
    if (!cl) continue;
    if (tw::Error err = cl->TryNotifyEvent(point, message)) {
      warnOnce("event|" + plugin, "extension " + plugin + " dropped the " + std::string(point) +
                                      " event: " + secrets::RedactCredentials(err.Message()));
    }
  }
}

}  // namespace tw::extension::dispatch
