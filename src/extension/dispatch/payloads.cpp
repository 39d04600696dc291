// The checks of the interception payloads and the decoding of the
// replacements extensions send for them.

#include <functional>
#include <map>

#include "base/strings.h"
#include "extension/dispatch/dispatch.h"
#include "extension/providerconv/providerconv.h"
#include "provider/transcript_gate.h"

namespace tw::extension::dispatch {

namespace {

// The values are the suffixes of the session points, so "save" belongs to session.save.
// SessionPayload::Validate names all five by index in its message, so a new phase has to be added
// there too.
constexpr std::string_view kPhases[] = {"start", "end", "load", "save", "rotate"};

// Converts the messages to the provider's own form first, so replacements are held to the
// provider's transcript rules and not to a second copy of them.
tw::Error transcriptOf(const std::vector<protocol::ProviderMessage>& messages) {
  return provider::ValidateModelTranscript(provider::MessageList(providerconv::MessagesFromProtocol(messages)));
}

using decoder = std::function<tw::Result<Payload>(const json::Value& value)>;

// Gives a decoder that fills a default-built T. Unknown fields are refused but key case is
// ignored. A field left out keeps its default, so it is up to Validate to notice, say, a missing
// name.
template <class T>
decoder decoderOf() {
  return [](const json::Value& value) -> tw::Result<Payload> {
    T out{};
    json::DecodeOptions options;
    options.refuse_unknown = true;
    options.fold_case = true;
    TW_TRY(json::UnmarshalValue(value, out, options));
    return Payload(std::move(out));
  };
}

// The payload factory table: built once, never changed.
const std::map<std::string, decoder, std::less<>>& factories() {
  // Initialising a function-local static is thread-safe, and the map is never freed, so it stays
  // usable during program exit. std::less<> lets a string_view be looked up without building a
  // string. The five session points share one payload type, which is why decodePayload compares
  // the phase with the point afterwards.
  static const auto* table = new std::map<std::string, decoder, std::less<>>{
      {std::string(kPointInputReceive), decoderOf<InputPayload>()},
      {std::string(kPointAgentBeforeStart), decoderOf<AgentStartPayload>()},
      {std::string(kPointSystemPromptBuild), decoderOf<SystemPromptPayload>()},
      {std::string(kPointContextPrepare), decoderOf<ContextPayload>()},
      {std::string(kPointProviderRequest), decoderOf<ProviderRequestPayload>()},
      {std::string(kPointProviderResponse), decoderOf<ProviderResponsePayload>()},
      {std::string(kPointToolBefore), decoderOf<ToolBeforePayload>()},
      {std::string(kPointToolAfter), decoderOf<ToolAfterPayload>()},
      {std::string(kPointPermissionDecision), decoderOf<PermissionPayload>()},
      {std::string(kPointCompactionPrepare), decoderOf<CompactionPreparePayload>()},
      {std::string(kPointCompactionComplete), decoderOf<CompactionCompletePayload>()},
      {std::string(kPointSessionStart), decoderOf<SessionPayload>()},
      {std::string(kPointSessionEnd), decoderOf<SessionPayload>()},
      {std::string(kPointSessionLoad), decoderOf<SessionPayload>()},
      {std::string(kPointSessionSave), decoderOf<SessionPayload>()},
      {std::string(kPointSessionRotate), decoderOf<SessionPayload>()},
      {std::string(kPointFrontendEvent), decoderOf<FrontendEventPayload>()},
  };
  return *table;
}

// Whether the replacement gives "messages" as a list: the records keep no
// trace of an absent list, so the presence is read off the document.
bool messagesPresent(const json::Value& value) {
  if (!value.IsObject()) return false;
  std::optional<json::Value> m = value.Find("messages");
  // The exact key wins; otherwise keys are compared without case, as the decoder does, so
  // {"Messages":[]} counts as present. If several spellings match, the last is used. A null value
  // is not a list and gives false.
  if (!m) {
    for (const auto& [key, v] : value.Members()) {
      if (EqualFoldASCII(key, "messages")) m = v;
    }
  }
  return m && m->IsArray();
}

}  // namespace

// Empty text is accepted as no arguments. Otherwise the leading brace and the validity check
// together admit only a complete object: [1] fails the first test and {"a":1 the second.
tw::Error validateArguments(std::string_view arguments) {
  if (arguments.empty()) return tw::Error();
  const std::string_view t = TrimSpace(arguments);
  if (!HasPrefix(t, "{") || !json::Valid(t)) return tw::Error::New("arguments must be a JSON object");
  return tw::Error();
}

tw::Error InputPayload::Validate() const {
  return text.empty() ? tw::Error::New("text must be non-empty") : tw::Error();
}

tw::Error AgentStartPayload::Validate() const {
  return session_id.empty() ? tw::Error::New("sessionId must be non-empty") : tw::Error();
}

tw::Error SystemPromptPayload::Validate() const {
  return workspace_root.empty() ? tw::Error::New("workspaceRoot must be non-empty") : tw::Error();
}

tw::Error ContextPayload::Validate() const {
  return transcriptOf(messages);
}

// The request's own check comes first. Messages are optional here, and the transcript rules apply
// only when they are given.
tw::Error ProviderRequestPayload::Validate() const {
  TW_TRY(request.Validate());
  if (request.messages) return transcriptOf(*request.messages);
  return tw::Error();
}

// An empty list passes. Otherwise the first bad entry is reported by its zero-based index, as in
// "calls[1]: id and name must be non-empty".
tw::Error ProviderResponsePayload::Validate() const {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].id.empty() || calls[i].name.empty()) {
      return Errorf("calls[%d]: id and name must be non-empty", static_cast<int64_t>(i));
    }
  }
  return tw::Error();
}

tw::Error ToolBeforePayload::Validate() const {
  if (name.empty()) return tw::Error::New("name must be non-empty");
  return validateArguments(arguments);
}

tw::Error ToolAfterPayload::Validate() const {
  if (name.empty()) return tw::Error::New("name must be non-empty");
  return validateArguments(arguments);
}

tw::Error PermissionPayload::Validate() const {
  if (name.empty()) return tw::Error::New("name must be non-empty");
  // The comparison is exact, so a replacement must carry a host decision too: leaving it out or
  // writing "Allow" is refused.
  if (host_decision != "allow" && host_decision != "deny") {
    return Errorf("hostDecision must be %q or %q", "allow", "deny");
  }
  return validateArguments(arguments);
}

// Accepts any content; the one demand, that messages be given as a list, is made in decodePayload,
// where the document is still at hand.
tw::Error CompactionPreparePayload::Validate() const {
  return tw::Error();
}

tw::Error CompactionCompletePayload::Validate() const {
  return summary.empty() ? tw::Error::New("summary must be non-empty") : tw::Error();
}

// Checks only that the phase is a known one. It cannot see the point, so the match between the two
// is left to decodePayload.
tw::Error SessionPayload::Validate() const {
  for (std::string_view p : kPhases) {
    if (phase == p) return tw::Error();
  }
  return Errorf("phase must be one of %q, %q, %q, %q, %q", kPhases[0], kPhases[1], kPhases[2], kPhases[3], kPhases[4]);
}

tw::Error FrontendEventPayload::Validate() const {
  return kind.empty() ? tw::Error::New("kind must be non-empty") : tw::Error();
}

tw::Result<Payload> decodePayload(std::string_view point, std::string_view replacement) {
  const auto& table = factories();
  auto it = table.find(point);
  if (it == table.end()) return Errorf("no payload DTO registered for %s", point);
  if (TrimSpace(replacement).empty()) return tw::Error::New("replacement is empty");
  // Reads one value and notes where it ended. What follows is examined only after decoding, so a
  // document of the wrong shape is reported as such before any trailing data.
  tw::Result<json::FirstValue> first = json::ParseFirst(replacement);
  if (!first.ok()) return first.error().Wrap("replacement does not match the " + std::string(point) + " payload");
  tw::Result<Payload> decoded = it->second(first->value);
  if (!decoded.ok()) return decoded.error().Wrap("replacement does not match the " + std::string(point) + " payload");
  if (json::ClassifyRemainder(replacement.substr(first->end)) != json::Remainder::kNone) {
    return tw::Error::New("replacement contains trailing JSON");
  }
  // For these two types an absent list and an empty one decode alike, so the parsed document is
  // consulted before validation.
  const bool lists_messages =
      std::holds_alternative<ContextPayload>(*decoded) || std::holds_alternative<CompactionPreparePayload>(*decoded);
  if (lists_messages && !messagesPresent(first->value)) return tw::Error::New("messages must be an array");
  TW_TRY(std::visit([](const auto& p) { return p.Validate(); }, *decoded));
  if (const SessionPayload* s = std::get_if<SessionPayload>(&*decoded)) {
    // At session.save a phase of "load" gives "session.load", which differs from the point and is
    // refused, although "load" is a valid phase in itself.
    if (point != "session." + s->phase) return Errorf("phase %q does not match point %s", s->phase, point);
  }
  return decoded;
}

TW_JSON_DEFINE(InputPayload);
TW_JSON_DEFINE(SystemPromptPayload);
TW_JSON_DEFINE(SessionPayload);
TW_JSON_DEFINE(FrontendEventPayload);

}  // namespace tw::extension::dispatch
