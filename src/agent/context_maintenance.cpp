#include "agent/context_maintenance.h"

#include "base/time.h"

namespace tw::agent {

namespace {
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

void WriteJson(json::Writer& w, const ReceiptTime& t) {
  if (!t.value) {
    w.String(kZeroTime);
    return;
  }
  w.String(FormatRFC3339Nano(*t.value));
}

Error ReadJson(const json::Value& v, ReceiptTime& t) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  if (v.AsString() == kZeroTime) {
    t.value.reset();
    return Error();
  }
  TW_ASSIGN_OR_RETURN(WallTime parsed, ParseRFC3339(v.AsString()));
  t.value = parsed;
  return Error();
}

std::optional<SessionContextMaintenance> CloneSessionContextMaintenance(
    const std::optional<SessionContextMaintenance>& in) {
  if (!in) return std::nullopt;
  SessionContextMaintenance out = *in;
  if (in->receipt) out.receipt = std::make_shared<ContextMaintenanceReceipt>(*in->receipt);
  return out;
}

TW_JSON_DEFINE(ContextMaintenanceReceipt);
TW_JSON_DEFINE(SessionContextMaintenance);

}  // namespace tw::agent
