/*
 * Describes what host and extension say to each other as plain structs without behaviour beyond a
 * few Validate methods. Each struct is followed by a TW_PROTO_RECORD entry that ties its members
 * to JSON keys and rules, so a member added to one has to be added to the other. schema::kOptional
 * marks members a sender may leave out, and schema::Rules and schema::Enum limit their values.
 * Small records are nested in larger ones by value and so must be declared first. Payloads whose
 * shape depends on another member stay raw JSON and are decoded in a second step.
 */
#pragma once

// The params and result records of the extension protocol's methods (see
// methods.h) and the records nested in them, with their JSON keys, presence
// and rules (schema.h). Decode what an extension sent through methods.h or
// DecodeAndValidate, never with a plain JSON read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "extension/protocol/provider_forms.h"
#include "extension/protocol/schema.h"

namespace tw::extension::protocol {

// The empty records: params of "extension/initialized" and of
// "extension/provider/catalog", and the result of every notification.
struct InitializedParams {
  // With no members to compare, two such records are always equal.
  bool operator==(const InitializedParams&) const = default;
};
TW_PROTO_RECORD(InitializedParams);
struct ProviderCatalogParams {
  bool operator==(const ProviderCatalogParams&) const = default;
};
TW_PROTO_RECORD(ProviderCatalogParams);
// Gives a method without an answer a result type of its own, so it can be described in the same
// way as the methods that have one.
struct NoResult {
  bool operator==(const NoResult&) const = default;
};
TW_PROTO_RECORD(NoResult);

// ---------------------------------------------------------------------------
// Lifecycle: "extension/initialize", "extension/shutdown".

// The wire form of a capability contract (extensioncontract::Capability),
// the key's three parts flattened into the record.
struct CapabilityWire {
  // The trailing underscore is there because namespace is a C++ keyword. The JSON key has none.
  std::string namespace_;   // "namespace"
  std::string kind;         // "kind"
  std::string id;           // "id"
  std::string version;      // "version"
  std::string schema_hash;  // "schemaHash"
  bool operator==(const CapabilityWire&) const = default;
};
// The three parts of the address must have text, since a capability cannot be named without them.
// Version and hash may be left out.
TW_PROTO_RECORD(CapabilityWire, TW_PROTO_FIELD(namespace_, "namespace", schema::Rules("nonempty")),
                TW_PROTO_FIELD(kind, "kind", schema::Rules("nonempty")),
                TW_PROTO_FIELD(id, "id", schema::Rules("nonempty")),
                TW_PROTO_FIELD(version, "version", schema::kOptional),
                TW_PROTO_FIELD(schema_hash, "schemaHash", schema::kOptional));

// The wire form of a requirement (extensioncontract::Requirement).
struct RequirementWire {
  std::string namespace_;     // "namespace"
  std::string kind;           // "kind"
  std::string id;             // "id"
  // Separate from version_range below. The rules of this record do not relate the two, so code
  // that reads it must be ready for either, both or neither.
  std::string version;        // "version": an exact pin
  std::string schema_hash;    // "schemaHash"
  std::string version_range;  // "versionRange"
  // A value sent on the wire about the requirement itself. It is not the same thing as
  // schema::kOptional, which says that a JSON key may be missing.
  bool optional = false;      // "optional"
  bool operator==(const RequirementWire&) const = default;
};
TW_PROTO_RECORD(RequirementWire, TW_PROTO_FIELD(namespace_, "namespace", schema::Rules("nonempty")),
                TW_PROTO_FIELD(kind, "kind", schema::Rules("nonempty")),
                TW_PROTO_FIELD(id, "id", schema::Rules("nonempty")),
                TW_PROTO_FIELD(version, "version", schema::kOptional),
                TW_PROTO_FIELD(schema_hash, "schemaHash", schema::kOptional),
                TW_PROTO_FIELD(version_range, "versionRange", schema::kOptional),
                TW_PROTO_FIELD(optional, "optional", schema::kOptional));

// What the extension's package manifest declares.
struct ManifestExpectation {
  std::vector<std::string> intercepts;     // "intercepts": interception point names
  std::vector<std::string> replaces;       // "replaces": replacement slots
  std::vector<std::string> providers;      // "providers": provider capability addresses
  std::vector<std::string> ui_actions;     // "uiActions"
  std::vector<std::string> capabilities;   // "capabilities": granted capability words
  // Underscored because requires is a keyword since C++20.
  std::vector<RequirementWire> requires_;  // "requires"
  std::vector<CapabilityWire> provides;    // "provides"
  bool operator==(const ManifestExpectation&) const = default;
};
// All of the members may be left out, so an extension that declares nothing is described by an
// empty object. A missing list and an empty one look the same in the struct.
TW_PROTO_RECORD(ManifestExpectation, TW_PROTO_FIELD(intercepts, "intercepts", schema::kOptional),
                TW_PROTO_FIELD(replaces, "replaces", schema::kOptional),
                TW_PROTO_FIELD(providers, "providers", schema::kOptional),
                TW_PROTO_FIELD(ui_actions, "uiActions", schema::kOptional),
                TW_PROTO_FIELD(capabilities, "capabilities", schema::kOptional),
                TW_PROTO_FIELD(requires_, "requires", schema::kOptional),
                TW_PROTO_FIELD(provides, "provides", schema::kOptional));

// Names the session an extension is started for. The generation has no minimum, so 0 is a legal
// value, and it must be written out, whereas epoch may be missing.
struct SessionContext {
  std::string session_id;      // "sessionId"
  std::string workspace_root;  // "workspaceRoot"
  uint64_t generation = 0;     // "generation"
  std::string epoch;           // "epoch"
  bool operator==(const SessionContext&) const = default;
};
TW_PROTO_RECORD(SessionContext, TW_PROTO_FIELD(session_id, "sessionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(workspace_root, "workspaceRoot", schema::Rules("nonempty")),
                TW_PROTO_FIELD(generation, "generation"), TW_PROTO_FIELD(epoch, "epoch", schema::kOptional));

// What the host tells an extension about itself during initialisation. ui_host starts as an empty
// string, which is none of the four listed words, so code that builds this record has to set it.
struct HostCapabilities {
  bool content_refs = false;              // "contentRefs"
  std::string ui_host;                    // "uiHost": tui, desktop, acp or headless
  std::string protocol_version;           // "protocolVersion"
  int64_t dependency_schema_version = 0;  // "dependencySchemaVersion"
  bool operator==(const HostCapabilities&) const = default;
};
// dependencySchemaVersion is signed, so -1 fits the type and it is the min=0 rule that turns it
// away. Being optional, it may also be absent, and the struct does not record whether it was.
TW_PROTO_RECORD(HostCapabilities, TW_PROTO_FIELD(content_refs, "contentRefs"),
                TW_PROTO_FIELD(ui_host, "uiHost", schema::Enum(EnumType::kUIHostKind)),
                TW_PROTO_FIELD(protocol_version, "protocolVersion", schema::Rules("nonempty")),
                TW_PROTO_FIELD(dependency_schema_version, "dependencySchemaVersion", schema::kOptional,
                               schema::Rules("min=0")));

// The first message's content: the protocol spoken, what the manifest declares, the session and
// the host's abilities. The protocol version and the dependency schema version also occur inside
// capabilities. No rule here compares the copies, so code that fills this record must set both
// places.
struct InitializeParams {
  std::string protocol_version;           // "protocolVersion"
  std::string protocol_id;                // "protocolId"
  ManifestExpectation manifest;           // "manifest"
  SessionContext session;                 // "session"
  HostCapabilities capabilities;          // "capabilities"
  int64_t dependency_schema_version = 0;  // "dependencySchemaVersion"
  bool operator==(const InitializeParams&) const = default;
};
// The three nested records are not optional, so a sender with nothing to declare still writes
// "manifest" as an object.
TW_PROTO_RECORD(InitializeParams, TW_PROTO_FIELD(protocol_version, "protocolVersion", schema::Rules("nonempty")),
                TW_PROTO_FIELD(protocol_id, "protocolId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(manifest, "manifest"), TW_PROTO_FIELD(session, "session"),
                TW_PROTO_FIELD(capabilities, "capabilities"),
                TW_PROTO_FIELD(dependency_schema_version, "dependencySchemaVersion", schema::kOptional,
                               schema::Rules("min=0")));

// A model an extension serves.
struct ProviderDescriptor {
  // For a plug-in "acme" and a name "fast" this is "plugin/acme/fast". It is the one member that
  // must be sent, and StreamOpenParams::provider_ref has the same role when a stream is opened.
  std::string ref;                                   // "ref": "plugin/" + plug-in + "/" + name
  std::string display_name;                          // "displayName"
  std::string model;                                 // "model"
  // A plain number has no state for "not given", so a reader cannot tell a missing context window
  // from one sent as 0. The same holds for the prices below.
  int64_t context_window = 0;                        // "contextWindow"
  std::string pricing_currency;                      // "pricingCurrency"
  double cache_hit_per_million = 0;                  // "cacheHitPerMillion"
  double input_per_million = 0;                      // "inputPerMillion"
  double output_per_million = 0;                     // "outputPerMillion"
  std::vector<std::string> input_modalities;         // "inputModalities"
  bool tools = false;                                // "tools"
  bool reasoning = false;                            // "reasoning"
  std::vector<std::string> efforts;                  // "efforts"
  std::string default_effort;                        // "defaultEffort"
  bool tool_call_reasoning = false;                  // "toolCallReasoning"
  bool reasoning_round_trip = false;                 // "reasoningRoundTrip"
  bool warn_on_missing_tool_call_reasoning = false;  // "warnOnMissingToolCallReasoning"
  // The prices are doubles and are compared exactly: 0.1 + 0.2 does not equal 0.3. Compare
  // descriptors that were decoded or copied, not ones whose prices were worked out in different
  // ways.
  bool operator==(const ProviderDescriptor&) const = default;
};
// The min=0 rules refuse a negative window or price but let 0 through.
TW_PROTO_RECORD(
    ProviderDescriptor, TW_PROTO_FIELD(ref, "ref", schema::Rules("nonempty")),
    TW_PROTO_FIELD(display_name, "displayName", schema::kOptional), TW_PROTO_FIELD(model, "model", schema::kOptional),
    TW_PROTO_FIELD(context_window, "contextWindow", schema::kOptional, schema::Rules("min=0")),
    TW_PROTO_FIELD(pricing_currency, "pricingCurrency", schema::kOptional),
    TW_PROTO_FIELD(cache_hit_per_million, "cacheHitPerMillion", schema::kOptional, schema::Rules("min=0")),
    TW_PROTO_FIELD(input_per_million, "inputPerMillion", schema::kOptional, schema::Rules("min=0")),
    TW_PROTO_FIELD(output_per_million, "outputPerMillion", schema::kOptional, schema::Rules("min=0")),
    TW_PROTO_FIELD(input_modalities, "inputModalities", schema::kOptional),
    TW_PROTO_FIELD(tools, "tools", schema::kOptional), TW_PROTO_FIELD(reasoning, "reasoning", schema::kOptional),
    TW_PROTO_FIELD(efforts, "efforts", schema::kOptional),
    TW_PROTO_FIELD(default_effort, "defaultEffort", schema::kOptional),
    TW_PROTO_FIELD(tool_call_reasoning, "toolCallReasoning", schema::kOptional),
    TW_PROTO_FIELD(reasoning_round_trip, "reasoningRoundTrip", schema::kOptional),
    TW_PROTO_FIELD(warn_on_missing_tool_call_reasoning, "warnOnMissingToolCallReasoning", schema::kOptional));

// A UI action an extension offers.
struct UIActionDecl {
  // The identifier that comes back in UIActionParams when the action is run, and that UIActionRef
  // uses to put the action on a card.
  std::string action_id;  // "actionId"
  // May be missing here, unlike the label of UIActionRef, so code that displays the action needs
  // something to show when it is empty.
  std::string label;      // "label"
  bool operator==(const UIActionDecl&) const = default;
};
TW_PROTO_RECORD(UIActionDecl, TW_PROTO_FIELD(action_id, "actionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(label, "label", schema::kOptional));

// The extension's answer to InitializeParams. Several lists mirror those of ManifestExpectation,
// so what the extension claims can be compared with what its manifest declared. That comparison is
// no part of the rules below, which look at one member at a time.
struct InitializeResult {
  // The record's own rule asks just for some text. Whether the version is acceptable is a separate
  // step after decoding.
  std::string protocol_version;               // "protocolVersion": must pass CompareProtocolVersion
  std::string name;                           // "name"
  std::string version;                        // "version"
  std::string component_id;                   // "componentId"
  // Plain strings without an enumeration rule, unlike InterceptParams::event, so decoding alone
  // does not show that a name is a known interception point.
  std::vector<std::string> subscriptions;     // "subscriptions": interception point names
  std::vector<std::string> replaces;          // "replaces"
  std::vector<ProviderDescriptor> providers;  // "providers"
  std::vector<UIActionDecl> ui_actions;       // "uiActions"
  std::vector<RequirementWire> requires_;     // "requires"
  std::vector<CapabilityWire> provides;       // "provides"
  int64_t state_schema_version = 0;           // "stateSchemaVersion"
  bool operator==(const InitializeResult&) const = default;
};
// stateSchemaVersion is not optional, unlike the dependency schema version in InitializeParams: an
// extension whose state version is 0 must write the 0.
TW_PROTO_RECORD(InitializeResult, TW_PROTO_FIELD(protocol_version, "protocolVersion", schema::Rules("nonempty")),
                TW_PROTO_FIELD(name, "name", schema::Rules("nonempty")),
                TW_PROTO_FIELD(version, "version", schema::Rules("nonempty")),
                TW_PROTO_FIELD(component_id, "componentId", schema::kOptional),
                TW_PROTO_FIELD(subscriptions, "subscriptions", schema::kOptional),
                TW_PROTO_FIELD(replaces, "replaces", schema::kOptional),
                TW_PROTO_FIELD(providers, "providers", schema::kOptional),
                TW_PROTO_FIELD(ui_actions, "uiActions", schema::kOptional),
                TW_PROTO_FIELD(requires_, "requires", schema::kOptional),
                TW_PROTO_FIELD(provides, "provides", schema::kOptional),
                TW_PROTO_FIELD(state_schema_version, "stateSchemaVersion", schema::Rules("min=0")));

// The time the extension is given to stop, in milliseconds, so one and a half seconds is 1500.
// Zero passes the rule and a negative value does not. An extension that overruns it has an error
// reason of its own, kReasonShutdownTimeout.
struct ShutdownParams {
  int64_t timeout_millis = 0;  // "timeoutMillis"
  bool operator==(const ShutdownParams&) const = default;
};
TW_PROTO_RECORD(ShutdownParams, TW_PROTO_FIELD(timeout_millis, "timeoutMillis", schema::Rules("min=0")));

// A false here is a well-formed answer, not a protocol error, so the caller has to look at the
// member and not just at whether the call succeeded.
struct ShutdownResult {
  bool accepted = false;  // "accepted"
  bool operator==(const ShutdownResult&) const = default;
};
TW_PROTO_RECORD(ShutdownResult, TW_PROTO_FIELD(accepted, "accepted"));

// ---------------------------------------------------------------------------
// Interception and observation: "extension/intercept", "extension/event",
// "extension/resources/changed".

// A member moved to the content store, named by its JSON pointer.
struct ExternalizedField {
  // In JSON pointer syntax "/payload" names the member payload of the object it is applied to, and
  // a "/" inside a key is written "~1". The empty pointer would mean the whole document, and the
  // nonempty rule excludes it.
  std::string json_pointer;  // "jsonPointer"
  std::string content_ref;   // "contentRef"
  // The size of the content that was moved, which lets a reader know what to expect before
  // fetching it. Zero is allowed.
  int64_t total_bytes = 0;   // "totalBytes"
  std::string sha256;        // "sha256": 64 lower-case hex digits
  bool operator==(const ExternalizedField&) const = default;
};
// None of the four may be missing: the reference says where to read, and the size and hash let the
// reader check that it got the complete, unchanged content.
TW_PROTO_RECORD(ExternalizedField, TW_PROTO_FIELD(json_pointer, "jsonPointer", schema::Rules("nonempty")),
                TW_PROTO_FIELD(content_ref, "contentRef", schema::Rules("nonempty")),
                TW_PROTO_FIELD(total_bytes, "totalBytes", schema::Rules("min=0")),
                TW_PROTO_FIELD(sha256, "sha256", schema::Rules("sha256")));

// Asks an extension to decide about something the host is about to do. The answer is an
// InterceptResult, and one that comes too late has the reason kReasonInterceptTimeout.
struct InterceptParams {
  std::string event;                            // "event": the interception point
  // The default 0 breaks the min=1 rule, so a record whose number was never set is refused instead
  // of passing as the first message.
  uint64_t seq = 0;                             // "seq": from 1 per connection
  // Look at externalized before using this: a null may stand for content that must first be read
  // through its reference.
  json::RawMessage payload;                     // "payload": null when externalised
  int64_t timeout_millis = 0;                   // "timeoutMillis"
  std::vector<ExternalizedField> externalized;  // "externalized"
  bool operator==(const InterceptParams&) const = default;
};
// Only payload is marked kExternalizable, so it is the one member here that may be replaced by a
// reference. The list of references itself is optional and normally needs no key when nothing was
// moved.
TW_PROTO_RECORD(InterceptParams, TW_PROTO_FIELD(event, "event", schema::Enum(EnumType::kInterceptEvent)),
                TW_PROTO_FIELD(seq, "seq", schema::Rules("min=1")),
                TW_PROTO_FIELD(payload, "payload", schema::kExternalizable),
                TW_PROTO_FIELD(timeout_millis, "timeoutMillis", schema::Rules("min=0")),
                TW_PROTO_FIELD(externalized, "externalized", schema::kOptional));

struct InterceptResult {
  // Starts empty, which is none of the five words, so a result has to be given a decision before
  // it is sent.
  std::string decision;                         // "decision": continue, block, replace, allow or deny
  std::string reason;                           // "reason"
  // Raw because its shape depends on the event being answered. No rule of this record ties it to
  // the decision "replace", so a reader must handle that decision arriving without a replacement.
  json::RawMessage replacement;                 // "replacement": null when externalised
  std::vector<ExternalizedField> externalized;  // "externalized"
  bool operator==(const InterceptResult&) const = default;
};
// replacement carries both marks: the key may be missing because most decisions need no new value,
// and it may be null because a large value can be moved out.
TW_PROTO_RECORD(InterceptResult, TW_PROTO_FIELD(decision, "decision", schema::Enum(EnumType::kInterceptDecision)),
                TW_PROTO_FIELD(reason, "reason", schema::kOptional),
                TW_PROTO_FIELD(replacement, "replacement", schema::kOptional, schema::kExternalizable),
                TW_PROTO_FIELD(externalized, "externalized", schema::kOptional));

// Tells an extension about an event without asking for a decision. It uses the same event names as
// InterceptParams but has neither a sequence number nor a timeout.
struct EventParams {
  std::string event;                            // "event"
  json::RawMessage payload;                     // "payload": null when externalised
  std::vector<ExternalizedField> externalized;  // "externalized"
  bool operator==(const EventParams&) const = default;
};
TW_PROTO_RECORD(EventParams, TW_PROTO_FIELD(event, "event", schema::Enum(EnumType::kInterceptEvent)),
                TW_PROTO_FIELD(payload, "payload", schema::kExternalizable),
                TW_PROTO_FIELD(externalized, "externalized", schema::kOptional));

// The paths key must be present, but there is no nonempty rule, so an empty list passes.
struct ResourcesChangedParams {
  std::vector<std::string> paths;  // "paths"
  bool operator==(const ResourcesChangedParams&) const = default;
};
TW_PROTO_RECORD(ResourcesChangedParams, TW_PROTO_FIELD(paths, "paths"));

// ---------------------------------------------------------------------------
// Models served by extensions: "extension/provider/catalog" and the
// "extension/provider/stream/..." methods.

struct ProviderCatalogResult {
  std::vector<ProviderDescriptor> providers;  // "providers"
  bool operator==(const ProviderCatalogResult&) const = default;
};
TW_PROTO_RECORD(ProviderCatalogResult, TW_PROTO_FIELD(providers, "providers"));

// Starts a model stream. The stream_id given here is what ties the later chunks, the end message
// and a cancellation to this request, so it must be distinct among the streams that are open at
// the same time.
struct StreamOpenParams {
  std::string stream_id;     // "streamId"
  std::string provider_ref;  // "providerRef"
  std::string model;         // "model"
  std::string effort;        // "effort"
  ProviderRequest request;   // "request"
  // Zero is allowed although the chunks themselves are numbered from 1.
  int64_t seq_base = 0;      // "seqBase"
  uint64_t generation = 0;   // "generation"
  std::string epoch;         // "epoch"

  // "streamId and providerRef are required", else the request's Validate.
  Error Validate() const;
  // Compares the nested request as well, so it depends on ProviderRequest having an equality of
  // its own.
  bool operator==(const StreamOpenParams&) const = default;
};
// The nonempty rules act when JSON is decoded. Validate states the same need for the two
// identifiers, so it can also be called on a record that was filled in by code. Generation and
// epoch may be absent here, while SessionContext insists on the generation.
TW_PROTO_RECORD(StreamOpenParams, TW_PROTO_FIELD(stream_id, "streamId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(provider_ref, "providerRef", schema::Rules("nonempty")),
                TW_PROTO_FIELD(model, "model", schema::kOptional), TW_PROTO_FIELD(effort, "effort", schema::kOptional),
                TW_PROTO_FIELD(request, "request"), TW_PROTO_FIELD(seq_base, "seqBase", schema::Rules("min=0")),
                TW_PROTO_FIELD(generation, "generation", schema::kOptional),
                TW_PROTO_FIELD(epoch, "epoch", schema::kOptional));

// Says only whether the stream was taken on. The model's output follows separately in
// StreamChunkParams.
struct StreamOpenResult {
  bool accepted = false;  // "accepted"
  bool operator==(const StreamOpenResult&) const = default;
};
TW_PROTO_RECORD(StreamOpenResult, TW_PROTO_FIELD(accepted, "accepted"));

struct StreamCancelParams {
  std::string stream_id;  // "streamId"
  bool operator==(const StreamCancelParams&) const = default;
};
TW_PROTO_RECORD(StreamCancelParams, TW_PROTO_FIELD(stream_id, "streamId", schema::Rules("nonempty")));

// False is a regular answer, so a caller must not take a successful call as proof that the stream
// was cancelled.
struct StreamCancelResult {
  bool cancelled = false;  // "cancelled"
  bool operator==(const StreamCancelResult&) const = default;
};
TW_PROTO_RECORD(StreamCancelResult, TW_PROTO_FIELD(cancelled, "cancelled"));

// One piece of a stream's output. The receiver follows seq to notice loss: after 1 and 2, a 4
// means that 3 is missing, the failure that kReasonStreamGap describes.
struct StreamChunkParams {
  std::string stream_id;    // "streamId"
  // Signed, so a negative number can be held and then refused. The default 0 is refused too, which
  // catches a chunk that was never numbered.
  int64_t seq = 0;          // "seq": from 1
  ProviderChunk chunk;      // "chunk"
  uint64_t generation = 0;  // "generation"
  std::string epoch;        // "epoch"

  // "streamId is required", "seq must be >= 1", then the chunk's Validate.
  Error Validate() const;
  bool operator==(const StreamChunkParams&) const = default;
};
// The seq rule and Validate agree on a minimum of 1, so a change to where numbering starts has to
// be made in both.
TW_PROTO_RECORD(StreamChunkParams, TW_PROTO_FIELD(stream_id, "streamId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(seq, "seq", schema::Rules("min=1")), TW_PROTO_FIELD(chunk, "chunk"),
                TW_PROTO_FIELD(generation, "generation", schema::kOptional),
                TW_PROTO_FIELD(epoch, "epoch", schema::kOptional));

// Closes a stream. It has no generation or epoch, unlike the chunks, so it is matched to its
// stream by stream_id alone.
struct StreamEndParams {
  std::string stream_id;     // "streamId"
  // Lets the receiver notice chunks lost at the very end, which no later chunk would reveal: if
  // the last one seen was 4 and this says 5, one is missing. Zero fits a stream that ended without
  // a chunk, which is why the minimum is 0 and not 1.
  int64_t last_seq = 0;      // "lastSeq"
  std::string error;         // "error"
  // Kept apart from the error text, matching the separate reasons kReasonProviderFailed and
  // kReasonProviderInterrupted.
  bool interrupted = false;  // "interrupted"
  bool operator==(const StreamEndParams&) const = default;
};
TW_PROTO_RECORD(StreamEndParams, TW_PROTO_FIELD(stream_id, "streamId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(last_seq, "lastSeq", schema::Rules("min=0")),
                TW_PROTO_FIELD(error, "error", schema::kOptional),
                TW_PROTO_FIELD(interrupted, "interrupted", schema::kOptional));

// ---------------------------------------------------------------------------
// Extension UI: "extension/ui/action", "extension/ui/submit",
// "host/ui/publish", "host/ui/request".

struct UIActionParams {
  std::string action_id;                    // "actionId"
  std::string session_id;                   // "sessionId"
  uint64_t generation = 0;                  // "generation"
  // Text values only, unlike UISubmitParams::values, which can hold any JSON. A number has to be
  // sent as its text, for example "3".
  std::map<std::string, std::string> args;  // "args"
  bool operator==(const UIActionParams&) const = default;
};
TW_PROTO_RECORD(UIActionParams, TW_PROTO_FIELD(action_id, "actionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(session_id, "sessionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(generation, "generation"), TW_PROTO_FIELD(args, "args", schema::kOptional));

// The optional message can accompany either outcome, so read accepted to learn whether the action
// was taken.
struct UIActionResult {
  bool accepted = false;  // "accepted"
  std::string message;    // "message"
  bool operator==(const UIActionResult&) const = default;
};
TW_PROTO_RECORD(UIActionResult, TW_PROTO_FIELD(accepted, "accepted"),
                TW_PROTO_FIELD(message, "message", schema::kOptional));

// Sends the values filled in on a surface, which surface_id ties back to the UIPublishParams that
// showed it. There is no operator== here, so compare such records member by member.
struct UISubmitParams {
  std::string surface_id;                     // "surfaceId"
  std::string session_id;                     // "sessionId"
  uint64_t generation = 0;                    // "generation"
  std::map<std::string, json::Value> values;  // "values": by field key
};
// values is not optional: a form submitted without answers is sent with an empty object.
TW_PROTO_RECORD(UISubmitParams, TW_PROTO_FIELD(surface_id, "surfaceId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(session_id, "sessionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(generation, "generation"), TW_PROTO_FIELD(values, "values"));

struct UISubmitResult {
  bool accepted = false;  // "accepted"
  bool operator==(const UISubmitResult&) const = default;
};
TW_PROTO_RECORD(UISubmitResult, TW_PROTO_FIELD(accepted, "accepted"));

// Shows or updates something on the host's screen. Decoding takes two steps: this record first,
// then the payload with the kind found in it.
struct UIPublishParams {
  std::string surface_id;    // "surfaceId"
  std::string session_id;    // "sessionId"
  uint64_t generation = 0;   // "generation"
  // Decides how the payload is read, so the two must be set together: a card's payload sent with
  // the kind "status" would be decoded as a UIStatusPayload.
  std::string kind;          // "kind": status, card, form or notification
  json::RawMessage payload;  // "payload": by kind (DecodeUIPublishPayload)
  bool operator==(const UIPublishParams&) const = default;
};
// An unknown kind already fails the enumeration rule here, before the payload is looked at. A new
// kind needs an entry in the enumeration, in UIPublishPayload and in DecodeUIPublishPayload.
TW_PROTO_RECORD(UIPublishParams, TW_PROTO_FIELD(surface_id, "surfaceId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(session_id, "sessionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(generation, "generation"),
                TW_PROTO_FIELD(kind, "kind", schema::Enum(EnumType::kUISurfaceKind)),
                TW_PROTO_FIELD(payload, "payload"));

struct UIPublishResult {
  bool accepted = false;  // "accepted"
  bool operator==(const UIPublishResult&) const = default;
};
TW_PROTO_RECORD(UIPublishResult, TW_PROTO_FIELD(accepted, "accepted"));

// Asks the user something and expects the answer in UIRequestResult, whereas a published surface
// is answered later through UISubmitParams or UIActionParams.
struct UIRequestParams {
  std::string surface_id;    // "surfaceId"
  std::string session_id;    // "sessionId"
  uint64_t generation = 0;   // "generation"
  // A different set of words from UIPublishParams::kind. Here the kind does not change the
  // payload's type, which is a form for all four.
  std::string kind;          // "kind": confirm, input, select or multiselect
  json::RawMessage payload;  // "payload": a form (DecodeUIRequestPayload)
  bool operator==(const UIRequestParams&) const = default;
};
TW_PROTO_RECORD(UIRequestParams, TW_PROTO_FIELD(surface_id, "surfaceId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(session_id, "sessionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(generation, "generation"),
                TW_PROTO_FIELD(kind, "kind", schema::Enum(EnumType::kUIRequestKind)),
                TW_PROTO_FIELD(payload, "payload"));

// Read cancelled first. The values may be missing, so an empty map alone does not tell a dismissed
// question from one answered with nothing; {"cancelled":true} is a complete result.
struct UIRequestResult {
  bool cancelled = false;                     // "cancelled"
  std::map<std::string, json::Value> values;  // "values": answers by field key
};
TW_PROTO_RECORD(UIRequestResult, TW_PROTO_FIELD(cancelled, "cancelled"),
                TW_PROTO_FIELD(values, "values", schema::kOptional));

// A button that runs a UI action.
struct UIActionRef {
  std::string action_id;  // "actionId"
  std::string label;      // "label"
  bool operator==(const UIActionRef&) const = default;
};
// The label must have text, as a button without one could not be recognised.
TW_PROTO_RECORD(UIActionRef, TW_PROTO_FIELD(action_id, "actionId", schema::Rules("nonempty")),
                TW_PROTO_FIELD(label, "label", schema::Rules("nonempty")));

// Used in a vector and not as a map, so a card keeps its rows in the order sent and may repeat a
// key.
struct UIKeyValue {
  std::string key;    // "key"
  std::string value;  // "value"
  bool operator==(const UIKeyValue&) const = default;
};
// The value must be present but may be empty, so a row can show a key with nothing beside it.
TW_PROTO_RECORD(UIKeyValue, TW_PROTO_FIELD(key, "key", schema::Rules("nonempty")), TW_PROTO_FIELD(value, "value"));

struct UIStatusPayload {
  std::string label;               // "label"
  std::string detail;              // "detail"
  std::string severity;            // "severity": info, warn or error
  // An optional, so that a progress of 0 differs from no progress at all. The rules set no range,
  // so this record does not say which number means finished.
  std::optional<double> progress;  // "progress"
  bool operator==(const UIStatusPayload&) const = default;
};
// Only the label is needed. The severity may be left out, but one that is sent has to be among the
// listed words.
TW_PROTO_RECORD(UIStatusPayload, TW_PROTO_FIELD(label, "label", schema::Rules("nonempty")),
                TW_PROTO_FIELD(detail, "detail", schema::kOptional),
                TW_PROTO_FIELD(severity, "severity", schema::kOptional, schema::Enum(EnumType::kUISeverity)),
                TW_PROTO_FIELD(progress, "progress", schema::kOptional));

// None of the members is required, and markdown and text may both be present, so code that draws a
// card must cope with any combination, including an empty one.
struct UICardPayload {
  std::string title;                 // "title"
  std::string markdown;              // "markdown"
  std::string text;                  // "text"
  std::vector<UIKeyValue> fields;    // "fields"
  std::optional<double> progress;    // "progress"
  std::vector<UIActionRef> actions;  // "actions"
  bool operator==(const UICardPayload&) const = default;
};
TW_PROTO_RECORD(UICardPayload, TW_PROTO_FIELD(title, "title", schema::kOptional),
                TW_PROTO_FIELD(markdown, "markdown", schema::kOptional),
                TW_PROTO_FIELD(text, "text", schema::kOptional), TW_PROTO_FIELD(fields, "fields", schema::kOptional),
                TW_PROTO_FIELD(progress, "progress", schema::kOptional),
                TW_PROTO_FIELD(actions, "actions", schema::kOptional));

struct UIFormField {
  // Keys should differ within one form: the answers come back in a map, which has a single place
  // for each key.
  std::string key;                   // "key": of the answer in the values
  std::string label;                 // "label"
  std::string kind;                  // "kind": confirm, input, select or multiselect
  // Gives the choices of a select or multiselect. The rules do not ask for it with those kinds, so
  // a reader must be ready for an empty list.
  std::vector<std::string> options;  // "options"
  // Named default_value because default is a C++ keyword. Any JSON type is allowed, since the
  // fitting one depends on the field's kind.
  json::Value default_value;         // "default": any JSON value
  bool required = false;             // "required"
};
TW_PROTO_RECORD(UIFormField, TW_PROTO_FIELD(key, "key", schema::Rules("nonempty")),
                TW_PROTO_FIELD(label, "label", schema::kOptional),
                TW_PROTO_FIELD(kind, "kind", schema::Enum(EnumType::kUIFieldKind)),
                TW_PROTO_FIELD(options, "options", schema::kOptional),
                TW_PROTO_FIELD(default_value, "default", schema::kOptional),
                TW_PROTO_FIELD(required, "required", schema::kOptional));

// Serves both a published form and the payload of a UI request. As it has no operator==, the
// UIPublishPayload variant that contains it cannot be compared with == either.
struct UIFormPayload {
  std::string title;                // "title"
  std::string message;              // "message"
  std::vector<UIFormField> fields;  // "fields"
};
// The fields key must be present even for a form that shows just a title and a message.
TW_PROTO_RECORD(UIFormPayload, TW_PROTO_FIELD(title, "title", schema::kOptional),
                TW_PROTO_FIELD(message, "message", schema::kOptional), TW_PROTO_FIELD(fields, "fields"));

struct UINotificationPayload {
  std::string title;     // "title"
  std::string body;      // "body"
  std::string severity;  // "severity"
  bool operator==(const UINotificationPayload&) const = default;
};
// Needs a title, as it may be all the user sees; the body and the severity can be left out.
TW_PROTO_RECORD(UINotificationPayload, TW_PROTO_FIELD(title, "title", schema::Rules("nonempty")),
                TW_PROTO_FIELD(body, "body", schema::kOptional),
                TW_PROTO_FIELD(severity, "severity", schema::kOptional, schema::Enum(EnumType::kUISeverity)));

// A published surface's payload, by its kind.
using UIPublishPayload = std::variant<UIStatusPayload, UICardPayload, UIFormPayload, UINotificationPayload>;
// Decodes a "host/ui/publish" payload as the record of its kind ("status",
// "card", "form", "notification") the checked way (DecodeAndValidate);
// any other kind fails with "protocol: unknown UI surface kind %q".
Result<UIPublishPayload> DecodeUIPublishPayload(std::string_view kind, std::string_view raw);
// Decodes a "host/ui/request" payload as a UIFormPayload for "confirm",
// "input", "select" and "multiselect"; any other kind fails with
// "protocol: unknown UI request kind %q".
Result<UIFormPayload> DecodeUIRequestPayload(std::string_view kind, std::string_view raw);

// ---------------------------------------------------------------------------
// Content references: "host/content/read".

struct ContentReadParams {
  std::string content_ref;  // "contentRef"
  // Start at 0, then pass the next_offset of each result until one comes without it.
  int64_t offset = 0;       // "offset"
  bool operator==(const ContentReadParams&) const = default;
};
TW_PROTO_RECORD(ContentReadParams, TW_PROTO_FIELD(content_ref, "contentRef", schema::Rules("nonempty")),
                TW_PROTO_FIELD(offset, "offset", schema::Rules("min=0")));

// One chunk of a content reference; next_offset is present exactly when
// bytes remain after it.
struct ContentReadResult {
  std::string content_ref;             // "contentRef"
  int64_t offset = 0;                  // "offset"
  // Each chunk has its own padding, so decode the chunks one by one and join the bytes; joining
  // the Base64 text first can put padding in the middle. Four bytes take eight characters here.
  std::string data_base64;             // "dataBase64": standard padded Base64
  // With 10 bytes in chunks of 4, the results at offsets 0 and 4 carry 4 and 8, and the one at
  // offset 8 carries none. Test for presence, not for a number above zero.
  std::optional<int64_t> next_offset;  // "nextOffset"
  int64_t total_bytes = 0;             // "totalBytes"
  // Can be checked only after the last chunk has been joined on, since it does not cover a single
  // chunk.
  std::string sha256;                  // "sha256": of the whole content
  std::string encoding;                // "encoding": "utf8"
  bool operator==(const ContentReadResult&) const = default;
};
// dataBase64 has no nonempty rule, so a result for empty content is valid, with a totalBytes of 0.
TW_PROTO_RECORD(ContentReadResult, TW_PROTO_FIELD(content_ref, "contentRef", schema::Rules("nonempty")),
                TW_PROTO_FIELD(offset, "offset", schema::Rules("min=0")), TW_PROTO_FIELD(data_base64, "dataBase64"),
                TW_PROTO_FIELD(next_offset, "nextOffset", schema::kOptional, schema::Rules("min=0")),
                TW_PROTO_FIELD(total_bytes, "totalBytes", schema::Rules("min=0")),
                TW_PROTO_FIELD(sha256, "sha256", schema::Rules("sha256")),
                TW_PROTO_FIELD(encoding, "encoding", schema::Enum(EnumType::kContentEncoding)));

}  // namespace tw::extension::protocol
