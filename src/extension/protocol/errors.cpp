/*
 * Maps a failure reason to one fixed row holding its JSON-RPC code, default text and retry flag,
 * and builds outgoing errors and checks received ones from that row. LookupErrorReason is the
 * single way into the table. NewProtocolError uses it to fill in a message, RPCError uses it again
 * when the error goes on the wire, and ProtocolErrorData::Validate uses it to check a peer's data.
 * Since code and flag are read from the row at the moment of conversion, a ProtocolError carries
 * only its reason and message.
 */
#include "extension/protocol/errors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

TW_PROTO_DEFINE(ProtocolErrorData);
TW_JSON_DEFINE(ErrorContract);

namespace {

// Row order does not matter, because lookups scan and the published list is sorted separately.
// Reasons must be unique, since the first match wins. Sixteen rows share -32000, so a peer has to
// read the reason in the data to tell those failures apart.
constexpr ErrorSpec kErrorTable[] = {
    {kReasonProtocolError, -32600, "The extension protocol frame or envelope is invalid.", false},
    {kReasonUnknownMethod, -32601, "The method is not registered in Extension Protocol v2.", false},
    {kReasonInvalidParams, -32602, "The params do not match the registered method schema.", false},
    {kReasonFrameTooLarge, -32000, "The frame exceeds the frozen protocol size limit.", false},
    {kReasonContentRefExpired, -32000, "The referenced content has expired.", true},
    {kReasonUnsupportedVersion, -32000, "The peer's extension protocol version is not supported.", false},
    {kReasonCapabilityNotDeclared, -32000, "The extension used a capability its manifest did not declare.", false},
    {kReasonShutdownTimeout, -32000, "The extension did not shut down within the requested timeout.", true},
    {kReasonStreamGap, -32000, "A provider stream chunk is missing from the ordered sequence.", true},
    {kReasonStreamCancelled, -32000, "The provider stream was cancelled.", false},
    {kReasonProviderFailed, -32000, "The extension provider stream failed.", true},
    {kReasonProviderInterrupted, -32000, "The extension provider stream was interrupted.", true},
    {kReasonInterceptTimeout, -32000, "The extension did not answer an intercept within its timeout.", true},
    {kReasonDependencyUnsatisfied, -32000, "A required dependency is missing or not version-compatible.", false},
    {kReasonDependencyCycle, -32000, "The dependency graph contains a required cycle.", false},
    {kReasonSchemaMismatch, -32000, "A capability schema hash does not match the expected pin.", false},
    {kReasonActivationFailed, -32000, "Component activation failed; the new generation was not published.", false},
    {kReasonStaleGeneration, -32000, "The message belongs to a superseded runtime generation.", false},
    {kReasonCleanupFailed, -32000, "Component cleanup failed while disposing scoped effects.", true},
    {kReasonInternal, -32603, "An internal extension protocol error occurred.", true},
};

}  // namespace

// The match is exact and case-sensitive. The returned pointer refers to the constexpr table, so it
// stays valid for the whole run and the caller must not free it.
const ErrorSpec* LookupErrorReason(std::string_view reason) {
  for (const ErrorSpec& spec : kErrorTable) {
    if (spec.reason == reason) return &spec;
  }
  return nullptr;
}

Error ProtocolError::ToError() const {
  const rpcwire::RPCError rpc = RPCError();
  // The JSON-RPC form goes in as a cause, so As<rpcwire::RPCError> finds code and data further
  // down the chain while the text stays the bare message.
  return Error::Typed(*this, message, {rpcwire::NewRPCError(rpc.code, rpc.message, rpc.data)});
}

rpcwire::RPCError ProtocolError::RPCError() const {
  const ErrorSpec* spec = LookupErrorReason(reason);
  // The row for kReasonInternal must stay in the table, because its pointer is dereferenced below
  // without another check.
  if (spec == nullptr) spec = LookupErrorReason(kReasonInternal);
  // The row's reason is sent, not the member's. For reason "made_up" the peer gets -32603 with
  // {"internal", true}, which passes its Validate, while the message remains the caller's.
  return rpcwire::RPCError{spec->code, message, ProtocolErrorData{std::string(spec->reason), spec->retryable}};
}

rpcwire::RPCError RPCErrorOf(const ProtocolError* err) {
  if (err == nullptr) return rpcwire::RPCError{-32603, "internal error", {}};
  return err->RPCError();
}

Result<ProtocolError> NewProtocolError(std::string_view reason) {
  const ErrorSpec* spec = LookupErrorReason(reason);
  if (spec == nullptr) return Errorf("protocol: unknown extension error reason %q", reason);
  return ProtocolError{std::string(reason), std::string(spec->message)};
}

ProtocolError MustProtocolError(std::string_view reason) {
  Result<ProtocolError> made = NewProtocolError(reason);
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    // Stops in release builds too, so the dereference below is reached only with a value.
    std::abort();
  }
  return *std::move(made);
}

const ProtocolError* AsProtocolError(const Error& err) {
  return As<ProtocolError>(err);
}

Error ProtocolErrorData::Validate() const {
  // The reason is checked first, because without a row there is no flag to compare with.
  const ErrorSpec* spec = LookupErrorReason(reason);
  if (spec == nullptr) return Errorf("unknown extension error reason %q", reason);
  if (retryable != spec->retryable) return Errorf("retryable must match the frozen error table for %q", reason);
  return Error();
}

std::vector<ErrorContract> ErrorContracts() {
  std::vector<ErrorContract> out;
  out.reserve(std::size(kErrorTable));
  for (std::string_view reason : SortedErrorReasons()) {
    // Cannot be null, as the sorted reasons are taken from the same table.
    const ErrorSpec* spec = LookupErrorReason(reason);
    out.push_back({std::string(reason), spec->code, std::string(spec->message), spec->retryable});
  }
  return out;
}

const std::vector<std::string_view>& SortedErrorReasons() {
  // Built on the first call, and the language makes that initialisation thread-safe. The views
  // point at string literals, so they outlive any caller.
  static const std::vector<std::string_view> kSorted = [] {
    std::vector<std::string_view> reasons;
    for (const ErrorSpec& spec : kErrorTable) reasons.push_back(spec.reason);
    std::sort(reasons.begin(), reasons.end());
    return reasons;
  }();
  return kSorted;
}

}  // namespace tw::extension::protocol
