#include "evidence/evidence.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"

namespace tw::evidence {

std::vector<std::string> MutationPaths(const std::vector<Receipt>& receipts, const std::string& workspace_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Receipt& r : receipts) {
    if (!r.success || !r.mutation) continue;
    for (const std::string& p : r.paths) {
      std::string path = p;
      if (!workspace_root.empty() && IsAbs(p)) {
        auto rel = RelPath(workspace_root, p);
        if (rel.ok() && *rel != ".." && !HasPrefix(*rel, "../")) path = *rel;
      }
      if (seen.insert(path).second) out.push_back(path);
    }
  }
  return out;
}

bool Ledger::NoteBackgroundLease(const std::string& session_id, const std::string& job_id) {
  std::lock_guard lock(mu_);
  if (!leased_.insert({session_id, job_id}).second) return false;
  leases_.emplace_back(session_id, job_id);
  return true;
}

std::vector<std::pair<std::string, std::string>> Ledger::BackgroundLeases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

void Ledger::MergeChild(const std::vector<Receipt>& receipts, const std::string&) {
  std::lock_guard lock(mu_);
  receipts_.insert(receipts_.end(), receipts.begin(), receipts.end());
}

std::vector<Receipt> Ledger::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

}  // namespace tw::evidence
