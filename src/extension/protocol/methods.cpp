/*
 * Holds the method table and the value lists of the protocol's enums, and turns raw text into
 * typed records by way of the table. The table and its name index are built together on first use
 * and stay unchanged afterwards. A decode looks up the method, compares the direction asked for,
 * then hands the text to the params or result record type that the spec points to. The version
 * check and the size threshold don't use the table.
 */
#include "extension/protocol/methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "extension/protocol/errors.h"
#include "extension/protocol/messages.h"

namespace tw::extension::protocol {

namespace {

// The interception points in declaration order.
constexpr std::string_view kInterceptEventsDeclared[] = {
    "session.start",       "session.end",        "session.load",        "session.save",        "session.rotate",
    "input.receive",       "agent.before_start", "system_prompt.build", "context.prepare",     "provider.request",
    "provider.response",   "tool.before",        "tool.after",          "permission.decision", "compaction.prepare",
    "compaction.complete", "frontend.event",
};

// P is the params record and R the result record. The spec keeps the addresses of what
// RecordTypeOf returns, so those objects must outlive the table.
template <class P, class R>
MethodSpec hostRequest(std::string_view name, std::string_view klass) {
  return {name, kHostToExtensionRequest, klass, &RecordTypeOf<P>(), &RecordTypeOf<R>()};
}
template <class P, class R>
MethodSpec extensionRequest(std::string_view name, std::string_view klass) {
  return {name, kExtensionToHostRequest, klass, &RecordTypeOf<P>(), &RecordTypeOf<R>()};
}
// NoResult fills the result slot, so the result pointer is non-null for notifications as well.
template <class P>
MethodSpec hostNotification(std::string_view name, std::string_view klass) {
  return {name, kHostToExtensionNotification, klass, &RecordTypeOf<P>(), &RecordTypeOf<NoResult>()};
}
template <class P>
MethodSpec extensionNotification(std::string_view name, std::string_view klass) {
  return {name, kExtensionToHostNotification, klass, &RecordTypeOf<P>(), &RecordTypeOf<NoResult>()};
}

// Aborts instead of returning, so a table with a repeated name never reaches a caller.
[[noreturn]] void tableDefect(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// index holds pointers into list, so list must not grow, or be copied apart from it, once index is
// filled.
struct Registry {
  std::vector<MethodSpec> list;
  std::map<std::string_view, const MethodSpec*> index;
};

const Registry& registry() {
  static const Registry kRegistry = [] {
    Registry r;
    r.list = {
        hostRequest<InitializeParams, InitializeResult>(kMethodInitialize, kClassLifecycle),
        hostNotification<InitializedParams>(kMethodInitialized, kClassLifecycle),
        hostRequest<ShutdownParams, ShutdownResult>(kMethodShutdown, kClassLifecycle),
        hostRequest<InterceptParams, InterceptResult>(kMethodIntercept, kClassIntercept),
        hostNotification<EventParams>(kMethodEvent, kClassObservation),
        hostNotification<ResourcesChangedParams>(kMethodResourcesChanged, kClassObservation),
        hostRequest<ProviderCatalogParams, ProviderCatalogResult>(kMethodProviderCatalog, kClassProvider),
        hostRequest<StreamOpenParams, StreamOpenResult>(kMethodStreamOpen, kClassProvider),
        hostRequest<StreamCancelParams, StreamCancelResult>(kMethodStreamCancel, kClassProvider),
        extensionNotification<StreamChunkParams>(kMethodStreamChunk, kClassProvider),
        extensionNotification<StreamEndParams>(kMethodStreamEnd, kClassProvider),
        hostRequest<UIActionParams, UIActionResult>(kMethodUIAction, kClassUI),
        hostRequest<UISubmitParams, UISubmitResult>(kMethodUISubmit, kClassUI),
        extensionRequest<UIPublishParams, UIPublishResult>(kMethodUIPublish, kClassUI),
        extensionRequest<UIRequestParams, UIRequestResult>(kMethodUIRequest, kClassUI),
        extensionRequest<ContentReadParams, ContentReadResult>(kMethodContentRead, kClassContent),
    };
    // The index is filled after list is complete: a later insertion could reallocate the vector
    // and leave the pointers dangling.
    for (const MethodSpec& spec : r.list) {
      if (!r.index.emplace(spec.name, &spec).second) {
        tableDefect("protocol: duplicate method " + std::string(spec.name));
      }
    }
    // Elided or moved, not copied: the vector's buffer keeps its address, so the pointers in index
    // stay valid.
    return r;
  }();
  return kRegistry;
}

std::vector<std::string_view> sortedInterceptEvents() {
  std::vector<std::string_view> out(std::begin(kInterceptEventsDeclared), std::end(kInterceptEventsDeclared));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether text is an optional sign and decimal digits; *value gets the
// number when it fits.
bool parseInteger(std::string_view text, bool& fits, long long& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  fits = true;
  unsigned long long magnitude = 0;
  // The loop runs on after an overflow, so a later non-digit still makes the text no integer
  // rather than a number too large.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests magnitude * 10 + digit against the limit without computing it. With magnitude
    // 922337203685477580, a 7 passes since (limit - 7) / 10 equals it, while an 8 gives
    // 922337203685477579 and clears fits.
    if (magnitude > (9223372036854775807ull - digit) / 10) fits = false;
    if (fits) magnitude = magnitude * 10 + digit;
  }
  // magnitude never exceeds the largest long long, so neither cast nor negation can overflow. When
  // fits is false it holds just the leading digits, so callers must look at fits before value.
  value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

}  // namespace

const std::vector<std::string_view>& EnumValues(EnumType type) {
  static const std::map<EnumType, std::vector<std::string_view>> kRegistry = [] {
    std::map<EnumType, std::vector<std::string_view>> r;
    // The explicit empty entry lets kNone pass the lookup below instead of throwing.
    r[EnumType::kNone] = {};
    r[EnumType::kDirection] = {kHostToExtensionRequest, kExtensionToHostRequest, kHostToExtensionNotification,
                               kExtensionToHostNotification};
    r[EnumType::kOperationClass] = {kClassLifecycle, kClassIntercept, kClassObservation,
                                    kClassProvider,  kClassUI,        kClassContent};
    r[EnumType::kInterceptEvent] = sortedInterceptEvents();
    r[EnumType::kInterceptDecision] = {"continue", "block", "replace", "allow", "deny"};
    r[EnumType::kUIHostKind] = {"tui", "desktop", "acp", "headless"};
    r[EnumType::kUISurfaceKind] = {"status", "card", "form", "notification"};
    r[EnumType::kUIRequestKind] = {"confirm", "input", "select", "multiselect"};
    r[EnumType::kUIFieldKind] = {"confirm", "input", "select", "multiselect"};
    r[EnumType::kUISeverity] = {"info", "warn", "error"};
    r[EnumType::kProviderRole] = {"system", "user", "assistant", "tool"};
    r[EnumType::kProviderChunkType] = {
        "text", "reasoning", "tool_call_start", "tool_call_args_delta", "tool_call", "usage", "done", "error"};
    r[EnumType::kProviderErrorCode] = {"provider_failed", "provider_interrupted"};
    r[EnumType::kContentEncoding] = {"utf8"};
    r[EnumType::kErrorReason] = SortedErrorReasons();
    return r;
  }();
  // at() throws std::out_of_range for a type without an entry, so a new EnumType value needs a row
  // above.
  return kRegistry.at(type);
}

bool IsNotification(std::string_view direction) {
  return direction == kHostToExtensionNotification || direction == kExtensionToHostNotification;
}

const std::vector<MethodSpec>& Methods() {
  return registry().list;
}

// The pointer refers into the static table, so callers may keep it but don't own it. Names match
// byte for byte.
const MethodSpec* LookupMethod(std::string_view method) {
  const auto& index = registry().index;
  auto it = index.find(method);
  return it == index.end() ? nullptr : it->second;
}

// The checks run from method to direction to side, and raw is not parsed until they pass. A method
// that is registered the other way round fails on direction, even if it is also a notification
// asked for its result.
Result<std::any> DecodeForDirection(std::string_view method, std::string_view raw, std::string_view direction,
                                    bool params) {
  const MethodSpec* spec = LookupMethod(method);
  if (spec == nullptr) return Errorf("protocol: unregistered method %q", method);
  if (spec->direction != direction) return Errorf("protocol: %q is not a %s", method, direction);
  // Params come before the notification check because notifications do have params.
  if (params) return spec->params->decode(raw);
  if (spec->Notification()) return Errorf("protocol: %q is a notification and has no result", method);
  return spec->result->decode(raw);
}

Result<std::any> DecodeHostRequestResult(std::string_view method, std::string_view raw) {
  return DecodeForDirection(method, raw, kHostToExtensionRequest, false);
}

Result<std::any> DecodeExtensionRequestParams(std::string_view method, std::string_view raw) {
  return DecodeForDirection(method, raw, kExtensionToHostRequest, true);
}

Result<std::any> DecodeExtensionNotificationParams(std::string_view method, std::string_view raw) {
  return DecodeForDirection(method, raw, kExtensionToHostNotification, true);
}

Error CompareProtocolVersion(std::string_view protocol_id, std::string_view version) {
  // The identifier is compared first, so a foreign one gives unsupported_version even when the
  // version is not a number.
  if (protocol_id != kProtocolID) return MustProtocolError(kReasonUnsupportedVersion).ToError();
  bool fits = false;
  long long value = 0;
  if (!parseInteger(version, fits, value)) return MustProtocolError(kReasonProtocolError).ToError();
  // fits is tested first because value is not the written number after an overflow. "-2" parses
  // and fits, but differs from 2.
  if (!fits || value != kProtocolVersion) return MustProtocolError(kReasonUnsupportedVersion).ToError();
  return Error();
}

bool RequiresExternalization(size_t size) {
  // The limit itself stays inline: 65536 gives false, 65537 true.
  return size > kExternalizationThreshold;
}

std::vector<std::string> InterceptEvents() {
  std::vector<std::string> out;
  for (std::string_view e : sortedInterceptEvents()) out.emplace_back(e);
  return out;
}

}  // namespace tw::extension::protocol
