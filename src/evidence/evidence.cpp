/*
 * Records what tool calls did as receipts in a ledger and hands copies or short citations of them
 * back. Record does the trimming and path clean-up before it takes the mutex, then numbers,
 * identifies and appends in one locked step; the merges feed a child's receipts through it one by
 * one. Kind and RefOf derive the citable form from a stored receipt. The mutex is not recursive,
 * so a method holding it must not call another that locks: RefFor, Summary and MergeChild take no
 * lock themselves and rely on the method they call.
 */
#include "evidence/evidence.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "evidence/verification.h"

namespace tw::evidence {

namespace {

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that 0xAB gives the indexes 10 and 11; a signed char could
  // shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The first n code points of s followed by "…" when s has more than n.
std::string clipRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a cut falls
    // only where a character starts.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached only when character n + 1 begins, so a text of exactly n characters comes back
    // whole.
    if (count == n) return std::string(s.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(s);
}

std::string summaryOf(const Receipt& r) {
  std::string text(TrimSpace(r.command));
  if (text.empty()) {
    text = r.tool_name;
    if (!r.paths.empty()) text += " " + r.paths.front();
  }
  return clipRunes(text, 80);
}

constexpr std::array<std::string_view, 15> kMetaTools = {"spawn_agents",   "run_skill",
                                                         "read_skill",     "read_only_skill",
                                                         "task",           "read_only_task",
                                                         "parallel_tasks", "fleet",
                                                         "explore",        "research",
                                                         "review",         "security_review",
                                                         "use_capability", "connect_tool_source",
                                                         "review_report"};

}  // namespace

std::string NormalizePath(std::string_view path) {
  std::string p(TrimSpace(path));
  if (p.empty()) return p;
  // Comes before the cleaning so that CleanPath sees the separators of a path such as x\y.
  std::replace(p.begin(), p.end(), '\\', '/');
  p = CleanPath(p);
  // Empty is reserved for blank input, which NormalizePaths drops; a path that cleans to nothing
  // must stay in the list, hence ".".
  return p.empty() ? "." : p;
}

std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string n = NormalizePath(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

bool IsNonMutationMetaTool(std::string_view name) {
  std::string_view n = TrimSpace(name);
  return std::find(kMetaTools.begin(), kMetaTools.end(), n) != kMetaTools.end();
}

void Receipt::ObserveOutput(std::string_view output) {
  std::string_view t = TrimSpace(output);
  output_bytes = static_cast<int64_t>(t.size());
  // 16 of the hash's bytes make 32 hex digits. Blank output gets no digest at all rather than the
  // hash of an empty text.
  output_digest = t.empty() ? std::string() : hexOf(Sha256(t).substr(0, 16));
}

// The order of the tests decides: a "review" call that wrote something is a mutation, and a
// recorded verification result settles the matter before the command text is examined. A call with
// neither command nor flags falls through to "command".
std::string Receipt::Kind() const {
  if (write || mutation) return "mutation";
  if (tool_name == "review_report" || tool_name == "review") return "review";
  if (!command.empty()) {
    if (verification == "passed" || verification == "failed" || IsVerificationCommand(command)) return "verification";
    return "command";
  }
  return read ? "read" : "command";
}

// Takes no lock, which lets CitableReceipts call it while holding the mutex.
ReceiptRef RefOf(const Receipt& r) {
  ReceiptRef ref;
  ref.id = r.id;
  ref.kind = r.Kind();
  ref.success = r.success;
  ref.operation_id = r.operation_id;
  ref.paths = r.paths;
  ref.digest = r.output_digest;
  ref.summary = summaryOf(r);
  return ref;
}

std::vector<std::string> MutationPaths(const std::vector<Receipt>& receipts, const std::string& workspace_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Receipt& r : receipts) {
    if (!r.success || !r.mutation) continue;
    for (const std::string& p : r.paths) {
      std::string path = p;
      if (!workspace_root.empty() && IsAbs(p)) {
        auto rel = RelPath(workspace_root, p);
        // With root /w, /w/a.txt becomes a.txt, while a path that would climb out through ".."
        // keeps its absolute form. Testing for "../" with the slash leaves a name like ..foo
        // inside the root.
        if (rel.ok() && *rel != ".." && !HasPrefix(*rel, "../")) path = *rel;
      }
      // Duplicates are judged after the rewrite, so /w/a.txt and a.txt count as one; the set only
      // remembers, the vector keeps the order.
      if (seen.insert(path).second) out.push_back(path);
    }
  }
  return out;
}

Receipt Ledger::Record(Receipt r) {
  r.command = std::string(TrimSpace(r.command));
  r.paths = NormalizePaths(r.paths);
  for (TodoItem& t : r.todos) {
    t.content = std::string(TrimSpace(t.content));
    t.status = std::string(TrimSpace(t.status));
  }
  // r.args is immutable (its copies share the bytes): the receipt was taken
  // by value and nothing else changes it.
  std::lock_guard lock(mu_);
  // Advances for receipts that bring their own id too, so a receipt's sequence is its position
  // plus one.
  ++next_sequence_;
  if (r.id.empty()) {
    std::string key = r.tool_name;
    key.push_back('\0');
    // The sequence makes two identical calls hash differently, and the NUL separators keep
    // neighbouring fields from running together. Changing this layout changes the generated ids.
    key += std::to_string(next_sequence_);
    key.push_back('\0');
    key += r.command;
    key.push_back('\0');
    for (size_t i = 0; i < r.paths.size(); ++i) {
      if (i > 0) key.push_back('\0');
      key += r.paths[i];
    }
    r.id = "r_" + hexOf(Sha256(key).substr(0, 4));
  }
  r.sequence = next_sequence_;
  // The ledger keeps every receipt of its task, one a tool call, for the
  // task's whole life: it grows by a quarter (at least 8) instead of
  // doubling, so that little of its room stays spare.
  if (receipts_.size() == receipts_.capacity()) {
    // A full ledger of 20 asks for room for 28, one of 100 for 125.
    receipts_.reserve(receipts_.size() + std::max<size_t>(8, receipts_.size() / 4));
  }
  receipts_.push_back(r);
  return r;
}

void Ledger::Reset() {
  std::lock_guard lock(mu_);
  receipts_.clear();
  leases_.clear();
  next_sequence_ = 0;
}

void Ledger::ResetBackgroundLeases() {
  std::lock_guard lock(mu_);
  leases_.clear();
}

bool Ledger::NoteBackgroundLease(const std::string& session_id, const std::string& job_id) {
  std::lock_guard lock(mu_);
  BackgroundLease lease{session_id, job_id};
  // Search and append share one lock, so when two threads note the same job exactly one of them
  // gets true.
  if (std::find(leases_.begin(), leases_.end(), lease) != leases_.end()) return false;
  leases_.push_back(std::move(lease));
  return true;
}

std::vector<BackgroundLease> Ledger::BackgroundLeases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

size_t Ledger::Len() const {
  std::lock_guard lock(mu_);
  return receipts_.size();
}

std::vector<Receipt> Ledger::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

std::vector<Receipt> Ledger::ReceiptsSince(int64_t start) const {
  std::lock_guard lock(mu_);
  size_t from = start < 0 ? 0 : static_cast<size_t>(start);
  // A Len() taken earlier works as start: it yields just what was recorded since, or nothing if
  // that is still the length.
  if (from >= receipts_.size()) return {};
  return std::vector<Receipt>(receipts_.begin() + static_cast<ptrdiff_t>(from), receipts_.end());
}

std::optional<Receipt> Ledger::LookupReceipt(std::string_view id) const {
  std::string_view want = TrimSpace(id);
  if (want.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const Receipt& r : receipts_) {
    if (r.id == want) {
      Receipt out = r;
      // Clears the arguments of the copy only; the stored receipt keeps them.
      out.args = json::RawMessage();
      return out;
    }
  }
  return std::nullopt;
}

std::optional<ReceiptRef> Ledger::RefFor(std::string_view id) const {
  std::optional<Receipt> r = LookupReceipt(id);
  if (!r) return std::nullopt;
  return RefOf(*r);
}

std::vector<ReceiptRef> Ledger::CitableReceipts(int limit) const {
  std::vector<ReceiptRef> out;
  // Must precede the cast below, which would turn a negative limit into a huge one.
  if (limit < 1) return out;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend() && out.size() < static_cast<size_t>(limit); ++it) {
    if (!it->success || it->tool_name == "todo_write") continue;
    out.push_back(RefOf(*it));
  }
  return out;
}

void Ledger::MergeChild(const ChildEvidenceSummary& child) {
  for (const Receipt& r : child.receipts) {
    if (r.tool_name == "ask" || r.tool_name == "complete_subtask" || r.tool_name == "todo_write") continue;
    // Locks anew for each receipt, so receipts recorded by other threads may land between those of
    // one child.
    Record(r);
  }
}

void Ledger::MergeChild(const std::vector<Receipt>& receipts, const std::string& workspace_root) {
  MergeChild(ChildEvidenceSummary{receipts, workspace_root});
}

void Ledger::MergeChildren(const std::vector<ChildEvidenceSummary>& children) {
  for (const ChildEvidenceSummary& c : children) MergeChild(c);
}

ChildEvidenceSummary Ledger::Summary() const {
  ChildEvidenceSummary s;
  s.receipts = Receipts();
  return s;
}

TW_JSON_DEFINE(TodoItem);
TW_JSON_DEFINE(Receipt);
TW_JSON_DEFINE(ReceiptRef);
TW_JSON_DEFINE(FinalReadinessCheckpoint);

}  // namespace tw::evidence
