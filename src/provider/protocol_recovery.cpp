/*
 * Turns a stored record into a struct plus one ok flag that covers both parse errors and failed
 * field checks.
 */
#include "provider/protocol_recovery.h"

namespace tw::provider {

DecodedProtocolRecovery DecodeProtocolRecovery(std::string_view raw) {
  DecodedProtocolRecovery out;
  // The error only feeds ok, so whatever decoded still reaches the caller.
  tw::Error err = json::UnmarshalInto(raw, out.record);
  const ProtocolRecoveryRecord& r = out.record;
  out.ok = !err && r.version == 1 && !r.id.empty() && !r.fingerprint.empty() && r.prefix > 0 &&
           (r.state == "pending" || r.state == "consumed");
  return out;
}

TW_JSON_DEFINE(ProtocolRecoveryAction);
TW_JSON_DEFINE(ProtocolRecoveryRecord);

}  // namespace tw::provider
