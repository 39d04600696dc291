#pragma once

// The protocol-recovery record that the agent stores in a message's
// "protocol_recovery" member, and the action a failed turn or a notice offers
// to run it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tw::provider {

// The recovery action offered by a failed turn or a notice.
struct ProtocolRecoveryAction {
  std::string id;  // "id": the identifier of a protocol-recovery record

  bool operator==(const ProtocolRecoveryAction&) const = default;
};
TW_JSON_RECORD(ProtocolRecoveryAction, TW_JSON_FIELD(id, "id"));

struct ProtocolRecoveryRecord {
  std::string evidence;     // "evidence", omitted when empty
  bool projected = false;   // "projected", omitted when false
  int version = 0;          // "version"
  std::string id;           // "id"
  std::string state;        // "state": "pending" or "consumed"
  std::string scope;        // "scope"
  std::string fingerprint;  // "fingerprint"
  int64_t prefix = 0;       // "prefix"
  int64_t count = 0;        // "count"
  std::string anchor;       // "anchor"
  uint64_t run = 0;         // "run"

  bool operator==(const ProtocolRecoveryRecord&) const = default;
};
TW_JSON_RECORD(ProtocolRecoveryRecord, TW_JSON_FIELD(evidence, "evidence", json::OmitEmpty),
               TW_JSON_FIELD(projected, "projected", json::OmitEmpty), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(fingerprint, "fingerprint"), TW_JSON_FIELD(prefix, "prefix"),
               TW_JSON_FIELD(count, "count"), TW_JSON_FIELD(anchor, "anchor"), TW_JSON_FIELD(run, "run"));

struct DecodedProtocolRecovery {
  ProtocolRecoveryRecord record;  // what decoded, also when not usable
  bool ok = false;                // decoded, version 1, id and fingerprint set, prefix > 0, state known
};

// Decodes a stored record; never fails.
DecodedProtocolRecovery DecodeProtocolRecovery(std::string_view raw);

}  // namespace tw::provider
