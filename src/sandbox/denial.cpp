/*
 * Keeps a process-wide table of refused commands behind one mutex. Issuing stores a hash of the
 * command, the preset and an expiry time under a random token; redeeming takes that entry out
 * first and judges it afterwards. The command text itself is not stored. An approver travels
 * separately, through a context key, and does not touch the table.
 */
#include "sandbox/denial.h"

#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/strings.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::sandbox {

namespace {

struct DenialRecord {
  std::string command_hash;
  std::string preset;
  WallTime expires;
};

struct Ledger {
  std::mutex mu;
  std::map<std::string, DenialRecord> records;  // guarded by mu
};

// Allocated once and never freed, so the mutex is still alive for calls made during static
// destruction.
Ledger& ledger() {
  static Ledger* l = new Ledger();
  return *l;
}

inline const ContextKey<std::shared_ptr<EscapeApprover>> kApproverKey{"sandbox.escape_approver"};

}  // namespace

std::string IssueDenial(std::string_view command, std::string_view preset, const Clock& clock) {
  std::string_view cmd = TrimSpace(command);
  if (cmd.empty()) return "";
  std::string bytes = RandomBytes(16);
  if (bytes.size() != 16) return "";
  std::string token = HexEncode(bytes);
  WallTime now = clock.Now();
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  // Expired entries are swept out at each issue, so no timer is needed; an entry that expires
  // exactly now stays, though redeeming refuses it.
  std::erase_if(l.records, [&](const auto& entry) { return entry.second.expires < now; });
  l.records[token] = DenialRecord{Sha256(cmd), std::string(TrimSpace(preset)), now + kDenialLifetime};
  return token;
}

bool ConsumeDenial(std::string_view token, std::string_view command, const Clock& clock) {
  std::string_view t = TrimSpace(token);
  std::string_view cmd = TrimSpace(command);
  if (t.empty() || cmd.empty()) return false;
  WallTime now = clock.Now();
  DenialRecord record;
  {
    Ledger& l = ledger();
    std::lock_guard lock(l.mu);
    auto it = l.records.find(std::string(t));
    if (it == l.records.end()) return false;
    record = std::move(it->second);
    // Erased under the same lock as the lookup: of two threads with one token, just one gets the
    // record.
    l.records.erase(it);
  }
  return now < record.expires && ConstantTimeEqual(Sha256(cmd), record.command_hash) &&
         record.preset != permissionpreset::kDangerFullAccess;
}

Context WithEscapeApprover(const Context& ctx, std::shared_ptr<EscapeApprover> approver) {
  if (!approver) return ctx;
  return WithValue(ctx, kApproverKey, std::move(approver));
}

std::shared_ptr<EscapeApprover> EscapeApproverFrom(const Context& ctx) {
  if (const auto* v = ctx.Value(kApproverKey)) return *v;
  return nullptr;
}

}  // namespace tw::sandbox
