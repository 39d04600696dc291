/*
 * Converts receipt times to and from JSON, defines the JSON of both maintenance records and copies
 * a session's maintenance state.
 */
#include "agent/context_maintenance.h"

#include "base/time.h"

namespace tw::agent {

void WriteJson(json::Writer& w, const ReceiptTime& t) {
  // No time is written as the zero time.
  w.String(t.value ? FormatRFC3339Nano(*t.value) : Time().FormatRFC3339Nano());
}

Error ReadJson(const json::Value& v, ReceiptTime& t) {
  // A null leaves t as it was instead of clearing it.
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(Time parsed, Time::ParseRFC3339(v.AsString()));
  if (parsed.IsZero()) {
    t.value.reset();
    return Error();
  }
  TW_ASSIGN_OR_RETURN(t.value, parsed.ToWallTime());
  return Error();
}

std::optional<SessionContextMaintenance> CloneSessionContextMaintenance(
    const std::optional<SessionContextMaintenance>& in) {
  if (!in) return std::nullopt;
  SessionContextMaintenance out = *in;
  // Copying the struct alone would leave both states sharing one receipt through the shared_ptr.
  if (in->receipt) out.receipt = std::make_shared<ContextMaintenanceReceipt>(*in->receipt);
  return out;
}

TW_JSON_DEFINE(ContextMaintenanceReceipt);
TW_JSON_DEFINE(SessionContextMaintenance);

}  // namespace tw::agent
