#pragma once

// The least of the evidence ledger that background jobs need: receipts of
// tool calls, a child's evidence summary, and the ledger's record of leased
// background-job evidence.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw::evidence {

// What one tool call did.
struct Receipt {
  std::string tool_name;
  bool success = false;
  bool write = false;
  bool mutation = false;
  std::vector<std::string> paths;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The evidence a child (subagent or background job) brings back.
struct ChildEvidenceSummary {
  std::vector<Receipt> receipts;
  std::string workspace_root;  // not serialised
};

// The workspace-relative paths of the successful mutating receipts, each
// once, in first-seen order (paths outside the root stay as they are).
std::vector<std::string> MutationPaths(const std::vector<Receipt>& receipts, const std::string& workspace_root);

// The turn's evidence ledger (the part background jobs use).
class Ledger {
 public:
  // Records that the evidence of (session, job) was leased; false when it
  // was recorded before.
  bool NoteBackgroundLease(const std::string& session_id, const std::string& job_id);
  std::vector<std::pair<std::string, std::string>> BackgroundLeases() const;
  // Adds a child's receipts.
  void MergeChild(const std::vector<Receipt>& receipts, const std::string& workspace_root);
  std::vector<Receipt> Receipts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> leases_;  // guarded by mu_
  std::set<std::pair<std::string, std::string>> leased_;     // guarded by mu_
  std::vector<Receipt> receipts_;                            // guarded by mu_
};

}  // namespace tw::evidence
