/*
 * Builds the view of one scope that both Ledger::Diagnostics and ReadDiagnostics return. Matching
 * operations are counted, copied into shortened records, sorted and only then cut to the limit, so
 * matched keeps the full count. It takes no lock itself; a caller passing a shared table must hold
 * that table's lock.
 */
#include <algorithm>

#include "desktop/browserops/ledger.h"

namespace tw::desktop::browserops {

TW_JSON_DEFINE(DiagnosticOperation);
TW_JSON_DEFINE(DiagnosticSnapshot);

namespace {

constexpr std::string_view kCoverage =
    "Only records with explicit diagnostic attribution; pre-upgrade or downgraded records cannot be attributed. "
    "Reserved states are observed without recovery or replay.";

// s cut to at most n bytes; `cut` is set when anything was cut.
std::string clip(const std::string& s, size_t n, bool& cut) {
  // The flag is left alone when s fits, so one flag can gather the result of many calls.
  if (s.size() <= n) return s;
  cut = true;
  return s.substr(0, n);
}

}  // namespace

namespace internal {

DiagnosticSnapshot diagnosticSnapshot(const std::map<std::string, std::optional<Operation>>& operations,
                                      std::string_view scope) {
  DiagnosticSnapshot out;
  out.available = true;
  out.limit = kDiagnosticLimit;
  out.coverage = std::string(kCoverage);
  // Records without attribution have an empty scope too, and would all match if this went on.
  if (scope.empty()) {
    out.available = false;
    return out;
  }
  for (const auto& [id, op] : operations) {
    if (!op || op->diagnostic_scope != scope) continue;
    ++out.matched;
    DiagnosticOperation d;
    d.operation_id = clip(op->id, 100, out.fields_truncated);
    d.tab_id = clip(op->tab_id, 160, out.fields_truncated);
    d.action = clip(op->action, 64, out.fields_truncated);
    d.state = clip(op->state, 32, out.fields_truncated);
    d.reserved_at = op->reserved_at;
    d.settled_at = op->settled_at;
    out.operations.push_back(std::move(d));
  }
  // Sorting must precede the cut: of 250 matches the newest 200 stay. Ids order equal times.
  std::sort(out.operations.begin(), out.operations.end(),
            [](const DiagnosticOperation& a, const DiagnosticOperation& b) {
              if (a.reserved_at.time != b.reserved_at.time) return a.reserved_at.time > b.reserved_at.time;
              return a.operation_id < b.operation_id;
            });
  if (out.operations.size() > static_cast<size_t>(kDiagnosticLimit)) out.operations.resize(kDiagnosticLimit);
  out.truncated = out.matched > kDiagnosticLimit;
  return out;
}

}  // namespace internal
}  // namespace tw::desktop::browserops
