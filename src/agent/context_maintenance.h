#pragma once

// The durable record of context maintenance: the receipt of the last
// maintenance outcome and the maintenance state of a session that the
// session log keeps in "context/maintenance" events. Plain values; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace tw::agent {

// An instant in UTC, written as RFC 3339 with up to nine fraction digits.
// The zero time is written as "0001-01-01T00:00:00Z" and reads back as zero.
struct ReceiptTime {
  std::optional<WallTime> value;
  bool IsZero() const { return !value.has_value(); }
  friend bool operator==(const ReceiptTime&, const ReceiptTime&) = default;
};
void WriteJson(json::Writer& w, const ReceiptTime& t);
Error ReadJson(const json::Value& v, ReceiptTime& t);

inline constexpr std::string_view kMaintenanceApplied = "applied";
inline constexpr std::string_view kMaintenanceBlocked = "blocked";
inline constexpr std::string_view kMaintenanceFailed = "failed";

// What one maintenance did or refused, on which input, at which cost. Every
// member but "created_at" is left out of the JSON when empty or zero.
struct ContextMaintenanceReceipt {
  std::string operation_id;           // "operation_id"
  std::string status;                 // "status": "applied", "blocked" or "failed"
  std::string action;                 // "action": "summary" or "prune"
  std::string trigger;                // "trigger"
  uint64_t source_projection = 0;     // "source_projection"
  uint64_t projection_version = 0;    // "projection_version"
  int64_t covered_count = 0;          // "covered_count"
  std::string covered_prefix_hash;    // "covered_prefix_hash"
  std::string input_hash;             // "input_hash"
  std::string output_hash;            // "output_hash"
  int64_t input_tokens = 0;           // "input_tokens"
  int64_t result_tokens = 0;          // "result_tokens"
  int64_t saved_tokens = 0;           // "saved_tokens"
  int64_t affected_tool_results = 0;  // "affected_tool_results"
  std::string summary_hash;           // "summary_hash"
  std::string archive;                // "archive"
  bool cache_break = false;           // "cache_break"
  std::string reason;                 // "reason"
  std::string blocked_input_hash;     // "blocked_input_hash"
  ReceiptTime created_at;             // "created_at", always written

  friend bool operator==(const ContextMaintenanceReceipt&, const ContextMaintenanceReceipt&) = default;
};
TW_JSON_RECORD(ContextMaintenanceReceipt, TW_JSON_FIELD(operation_id, "operation_id", json::OmitEmpty),
               TW_JSON_FIELD(status, "status", json::OmitEmpty), TW_JSON_FIELD(action, "action", json::OmitEmpty),
               TW_JSON_FIELD(trigger, "trigger", json::OmitEmpty),
               TW_JSON_FIELD(source_projection, "source_projection", json::OmitEmpty),
               TW_JSON_FIELD(projection_version, "projection_version", json::OmitEmpty),
               TW_JSON_FIELD(covered_count, "covered_count", json::OmitEmpty),
               TW_JSON_FIELD(covered_prefix_hash, "covered_prefix_hash", json::OmitEmpty),
               TW_JSON_FIELD(input_hash, "input_hash", json::OmitEmpty),
               TW_JSON_FIELD(output_hash, "output_hash", json::OmitEmpty),
               TW_JSON_FIELD(input_tokens, "input_tokens", json::OmitEmpty),
               TW_JSON_FIELD(result_tokens, "result_tokens", json::OmitEmpty),
               TW_JSON_FIELD(saved_tokens, "saved_tokens", json::OmitEmpty),
               TW_JSON_FIELD(affected_tool_results, "affected_tool_results", json::OmitEmpty),
               TW_JSON_FIELD(summary_hash, "summary_hash", json::OmitEmpty),
               TW_JSON_FIELD(archive, "archive", json::OmitEmpty),
               TW_JSON_FIELD(cache_break, "cache_break", json::OmitEmpty),
               TW_JSON_FIELD(reason, "reason", json::OmitEmpty),
               TW_JSON_FIELD(blocked_input_hash, "blocked_input_hash", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "created_at"));

// The durable maintenance state of a session: the payload of a
// "context/maintenance" event. "receipt" is always written (null when absent).
struct SessionContextMaintenance {
  uint64_t generation = 0;                             // "generation"
  uint64_t projection_version = 0;                     // "projectionVersion"
  std::string lineage_key;                             // "lineageKey"
  std::shared_ptr<ContextMaintenanceReceipt> receipt;  // "receipt"

  friend bool operator==(const SessionContextMaintenance& a, const SessionContextMaintenance& b) {
    if (a.generation != b.generation || a.projection_version != b.projection_version ||
        a.lineage_key != b.lineage_key || (a.receipt == nullptr) != (b.receipt == nullptr))
      return false;
    return a.receipt == nullptr || *a.receipt == *b.receipt;
  }
};
TW_JSON_RECORD(SessionContextMaintenance, TW_JSON_FIELD(generation, "generation"),
               TW_JSON_FIELD(projection_version, "projectionVersion"), TW_JSON_FIELD(lineage_key, "lineageKey"),
               TW_JSON_FIELD(receipt, "receipt"));

// An independent copy: none for none, otherwise a new record whose receipt
// (when present) is a new copy.
std::optional<SessionContextMaintenance> CloneSessionContextMaintenance(
    const std::optional<SessionContextMaintenance>& in);

}  // namespace tw::agent
