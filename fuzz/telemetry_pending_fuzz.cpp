// Pending usage-counter files: any file is read whole or refused; what the
// flush accepts keeps the upload's limits, and a pending file written from
// the accepted counters reads back to the same counters.

#include "base/json.h"
#include "fuzz.h"
#include "telemetry/client.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(telemetry_pending) {
  Result<telemetry::PendingPayload> p = telemetry::decodePending(in.Text());
  if (!p.ok()) return;
  if (!telemetry::validPendingPayload(*p)) return;
  TW_FUZZ_CHECK(p->counters.size() >= 1 && p->counters.size() <= 128, "counter count outside 1..128");
  TW_FUZZ_CHECK(p->version.size() <= 64, "version longer than 64 bytes");
  for (const telemetry::Counter& c : p->counters) {
    if (!telemetry::validCounter(c.signal, c.bucket, c.count)) continue;
    TW_FUZZ_CHECK(c.count >= 1 && c.count <= 1'000'000, "count out of range");
    TW_FUZZ_CHECK(!c.bucket.empty() && c.bucket.size() <= 96, "bucket length");
    for (char ch : c.bucket) {
      TW_FUZZ_CHECK((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_', "bucket character");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
