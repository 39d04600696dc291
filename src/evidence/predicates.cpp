// The ledger's read-only questions: what a task wrote, ran, read and
// reviewed. Only successful receipts count.

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "evidence/effects.h"
#include "evidence/evidence.h"
#include "evidence/verification.h"

namespace tw::evidence {
namespace {

// Turns the index of a receipt into the first index behind it: 3 gives 4, and any negative value
// gives 0, meaning the whole ledger. The sign is tested before the cast because a negative number
// would become a huge size_t.
size_t startAfter(int64_t after) {
  return after < 0 ? 0 : static_cast<size_t>(after) + 1;
}

bool isShell(const Receipt& r) {
  return IsShellToolName(r.tool_name);
}

// A "review" call counts whatever its arguments are. A "task" with the review profile counts only
// if its arguments parse as an object and run_in_background is absent, null or false; a value of
// another type, such as the string "false", is refused.
bool foregroundReview(const Receipt& r) {
  if (!r.success) return false;
  if (r.tool_name == "review") return true;
  if (r.tool_name != "task" || r.profile != "review") return false;
  Result<json::Value> v = json::Value::Parse(r.args.str());
  if (!v.ok() || !v->IsObject()) return false;
  std::optional<json::Value> bg = v->Find("run_in_background");
  if (!bg || bg->IsNull()) return true;
  if (!bg->IsBool()) return false;
  return !bg->AsBool();
}

// Arguments that don't parse are no review, and a report of kind "security" doesn't count here
// either. The verdict isn't looked at.
bool structuredReview(const std::vector<std::string>& paths, const Receipt& r) {
  if (!r.success || r.tool_name != "review_report") return false;
  Result<ReviewReport> rep = ParseReviewReport(r.args.str());
  return rep.ok() && rep->kind == "review" && rep->CoversPaths(paths);
}

// Tells whether a successful receipt in [from, to) looked at the change recorded at index change.
// A negative change, or one without paths, leaves the list of changed paths empty, and then any
// successful read is enough. An index past the end answers false.
bool receiptsReviewChanges(const std::vector<Receipt>& rs, size_t from, size_t to, int64_t change) {
  if (change >= static_cast<int64_t>(rs.size())) return false;
  std::vector<std::string> changed;
  if (change >= 0)
    for (const std::string& p : rs[static_cast<size_t>(change)].paths)
      if (!p.empty()) changed.push_back(p);
  for (size_t i = from; i < to && i < rs.size(); ++i) {
    const Receipt& r = rs[i];
    if (!r.success) continue;
    if (isShell(r) && CommandReviewsChanges(r.command)) return true;
    // Naming a changed path counts only for a command that can't have altered it: "wc -l a.txt" is
    // a look at a.txt, while an rm that mentions it is not.
    if (isShell(r) && !changed.empty() && !BashMayMutate(r.command) && CommandMentionsPaths(r.command, changed))
      return true;
    if (r.read) {
      if (changed.empty()) return true;
      // Paths must be equal as recorded here; there is no lowercasing or suffix match as in
      // readCovers.
      for (const std::string& p : r.paths)
        if (std::find(changed.begin(), changed.end(), p) != changed.end()) return true;
    }
  }
  return false;
}

bool readCovers(const Receipt& r, const std::string& w) {
  if (!r.read) return false;
  for (const std::string& p : r.paths) {
    std::string n = ToLowerASCII(NormalizePath(p));
    if (n == w || HasSuffix(n, "/" + w)) return true;
  }
  return false;
}

// A command that printed nothing has shown nothing, so zero output bytes rule it out whatever its
// text says.
bool shellShows(const Receipt& r, const std::string& w) {
  return isShell(r) && r.output_bytes > 0 && CommandShowsContentForPath(r.command, w);
}

}  // namespace

// The receipt at since is included, unlike in the "After" methods, which begin one behind their
// index. A negative value scans everything.
bool Ledger::HasWriteOrCommandSince(int64_t since) const {
  std::lock_guard lock(mu_);
  for (size_t i = since < 0 ? 0 : static_cast<size_t>(since); i < receipts_.size(); ++i) {
    const Receipt& r = receipts_[i];
    if (r.success && (r.mutation || r.write || !r.command.empty())) return true;
  }
  return false;
}

// Finds the latest successful mutation and asks whether a review followed it. A structured report
// must cover the mutated paths by itself. A foreground review needs proof that the change was
// looked at before it: with a write at 0, a read at 1 and a review at 2, the range searched is [1,
// 2). If nothing was mutated, any foreground review will do.
bool Ledger::HasCompletedReview() const {
  std::vector<Receipt> rs = Receipts();
  int64_t m = -1;
  for (size_t i = rs.size(); i-- > 0;) {
    if (rs[i].success && rs[i].mutation) {
      m = static_cast<int64_t>(i);
      break;
    }
  }
  std::vector<std::string> changed = m >= 0 ? rs[static_cast<size_t>(m)].paths : std::vector<std::string>{};
  // With no mutation m is -1, so the scan starts at 0.
  for (size_t i = static_cast<size_t>(m + 1); i < rs.size(); ++i) {
    if (structuredReview(changed, rs[i])) return true;
    if (foregroundReview(rs[i]) && (m < 0 || receiptsReviewChanges(rs, static_cast<size_t>(m + 1), i, m))) return true;
  }
  return false;
}

// Goes from the newest receipt to the oldest but keeps the order of paths inside one receipt, so a
// read of x followed by an edit of y and z gives y, z, x. A path is listed once, at its latest
// use, and the limit can cut a receipt's paths short.
std::vector<std::string> Ledger::TouchedPaths(int limit, bool writes_only) const {
  std::vector<std::string> out;
  if (limit < 1) return out;
  std::set<std::string> seen;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend() && out.size() < static_cast<size_t>(limit); ++it) {
    if (!it->success || !(writes_only ? it->write : (it->read || it->write))) continue;
    for (const std::string& p : it->paths) {
      if (out.size() >= static_cast<size_t>(limit)) break;
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

// The receipt at after serves as the change, so its own paths are what must have been looked at.
// With a negative index any successful read counts.
bool Ledger::HasSuccessfulReviewAfter(int64_t after) const {
  std::vector<Receipt> rs = Receipts();
  if (after >= static_cast<int64_t>(rs.size())) return false;
  return receiptsReviewChanges(rs, startAfter(after), rs.size(), after);
}

// A whole git diff with output settles it for any paths, even an empty list, so it is tried before
// the paths are normalized. Otherwise each wanted path needs a successful read or shell display
// behind the mark, and different receipts may cover different paths.
bool Ledger::HasHostReviewCoverageAfter(int64_t after, const std::vector<std::string>& paths) const {
  std::vector<Receipt> rs = Receipts();
  if (after >= static_cast<int64_t>(rs.size())) return false;
  size_t from = startAfter(after);
  for (size_t i = from; i < rs.size(); ++i) {
    const Receipt& r = rs[i];
    if (r.success && isShell(r) && r.output_bytes > 0 && CommandShowsWholeGitDiff(r.command)) return true;
  }
  std::vector<std::string> wanted = NormalizePaths(paths);
  if (wanted.empty()) return false;
  for (const std::string& want : wanted) {
    std::string w = ToLowerASCII(want);
    bool covered = false;
    for (size_t i = from; i < rs.size() && !covered; ++i)
      covered = rs[i].success && (readCovers(rs[i], w) || shellShows(rs[i], w));
    if (!covered) return false;
  }
  return true;
}

bool Ledger::HasSuccessfulTodoWrite() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.success && r.tool_name == "todo_write"; });
}

bool Ledger::HasSuccessfulAcceptanceCriteria() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.success && r.tool_name == "todo_write" && !r.todos.empty(); });
}

// Reads don't count as progress here, whereas HasSuccessfulWorkReceipt accepts them and leaves out
// "ask" instead.
bool Ledger::HasSuccessfulTodoProgressReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.success && r.tool_name != "todo_write" && !r.read; });
}

bool Ledger::HasAnySuccessfulReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) { return r.success; });
}

// The name is trimmed but its case must match, and a blank name is answered with false before the
// ledger is locked.
bool Ledger::HasSuccessfulToolReceipt(std::string_view name) const {
  std::string_view n = TrimSpace(name);
  if (n.empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [&](const Receipt& r) { return r.success && r.tool_name == n; });
}

// An empty list of names excludes nothing, so any successful mutation then counts.
bool Ledger::HasSuccessfulMutationOtherThan(const std::vector<std::string>& names) const {
  std::set<std::string, std::less<>> set;
  for (const std::string& n : names) set.insert(std::string(TrimSpace(n)));
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [&](const Receipt& r) { return r.success && r.mutation && set.count(r.tool_name) == 0; });
}

bool Ledger::HasSuccessfulWorkReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.success && r.tool_name != "todo_write" && r.tool_name != "ask"; });
}

bool Ledger::HasSuccessfulVerificationCommandAfter(int64_t after) const {
  std::lock_guard lock(mu_);
  for (size_t i = startAfter(after); i < receipts_.size(); ++i) {
    const Receipt& r = receipts_[i];
    if (r.success && isShell(r) && IsVerificationCommand(r.command)) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulVerificationCommand() const {
  return HasSuccessfulVerificationCommandAfter(-1);
}

namespace {

// The paths may be spread over several receipts, but all of them must turn up. Duplicates fall
// together in wanted, and got takes only members of wanted, so equal sizes mean that none is left.
// No usable path gives false. The callers pass receipts_ by reference and must hold mu_ meanwhile.
template <class Test>
bool hasSuccessfulPaths(const std::vector<Receipt>& rs, const std::vector<std::string>& paths, Test test) {
  std::vector<std::string> norm = NormalizePaths(paths);
  std::set<std::string> wanted(norm.begin(), norm.end());
  if (wanted.empty()) return false;
  std::set<std::string> got;
  for (const Receipt& r : rs) {
    if (!r.success || !test(r)) continue;
    for (const std::string& p : r.paths)
      if (wanted.count(p) != 0) got.insert(p);
    if (got.size() == wanted.size()) return true;
  }
  return false;
}

}  // namespace

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  std::lock_guard lock(mu_);
  return hasSuccessfulPaths(receipts_, paths, [](const Receipt& r) { return r.write; });
}

bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  std::lock_guard lock(mu_);
  return hasSuccessfulPaths(receipts_, paths, [](const Receipt& r) { return r.read || r.write; });
}

// One matching path is enough here, while HasSuccessfulWrite needs the whole list.
std::optional<int64_t> Ledger::LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const {
  std::vector<std::string> norm = NormalizePaths(paths);
  std::set<std::string> wanted(norm.begin(), norm.end());
  if (wanted.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // The test comes before the decrement, so the unsigned index ends at 0 without wrapping and an
  // empty ledger is skipped.
  for (size_t i = receipts_.size(); i-- > 0;) {
    const Receipt& r = receipts_[i];
    if (!r.success || !r.write) continue;
    for (const std::string& p : r.paths)
      if (wanted.count(p) != 0) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> Ledger::LatestSuccessfulWriterIndex() const {
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0;)
    if (receipts_[i].success && receipts_[i].write) return static_cast<int64_t>(i);
  return std::nullopt;
}

std::optional<int64_t> Ledger::LatestSuccessfulMutationIndex() const {
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0;)
    if (receipts_[i].success && receipts_[i].mutation) return static_cast<int64_t>(i);
  return std::nullopt;
}

std::optional<std::vector<TodoItem>> Ledger::LatestTodos() const {
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0;)
    if (receipts_[i].success && receipts_[i].tool_name == "todo_write") return receipts_[i].todos;
  return std::nullopt;
}

// Returns the first matching report behind the mark, not the latest. If a blocking report is
// followed by a passing one, the caller has to move after past the first to see the second.
// Reports that don't parse, are of another kind or miss a path are skipped.
Ledger::StructuredReview Ledger::HasStructuredReviewAfter(std::string_view kind, int64_t after,
                                                          const std::vector<std::string>& paths) const {
  std::lock_guard lock(mu_);
  for (size_t i = startAfter(after); i < receipts_.size(); ++i) {
    const Receipt& r = receipts_[i];
    if (!r.success || r.tool_name != "review_report") continue;
    Result<ReviewReport> rep = ParseReviewReport(r.args.str());
    if (!rep.ok() || rep->kind != kind || !rep->CoversPaths(paths)) continue;
    StructuredReview out;
    out.found = true;
    // Must be asked before the report is moved out in the next statement.
    out.blocking = rep->HasBlockingFinding();
    out.report = std::move(*rep);
    return out;
  }
  return StructuredReview{};
}

// The method called here takes mu_ itself, so no lock is taken in this one.
bool Ledger::HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t after,
                                                const std::vector<std::string>& paths) const {
  StructuredReview s = HasStructuredReviewAfter(kind, after, paths);
  return s.found && !s.blocking;
}

// A blocking report counts here, but not in CountSuccessfulReviewReportsOfKind.
bool Ledger::HasSuccessfulReviewReportOfKind(std::string_view kind) const {
  std::lock_guard lock(mu_);
  for (const Receipt& r : receipts_) {
    if (!r.success || r.tool_name != "review_report") continue;
    Result<ReviewReport> rep = ParseReviewReport(r.args.str());
    if (rep.ok() && rep->kind == kind) return true;
  }
  return false;
}

int Ledger::CountSuccessfulReviewReportsOfKind(std::string_view kind) const {
  int n = 0;
  std::lock_guard lock(mu_);
  for (const Receipt& r : receipts_) {
    if (!r.success || r.tool_name != "review_report") continue;
    Result<ReviewReport> rep = ParseReviewReport(r.args.str());
    if (rep.ok() && rep->kind == kind && !rep->HasBlockingFinding()) ++n;
  }
  return n;
}

// Order plays no part: a read made before a later write to the same path is still evidence. A path
// that normalizes to nothing gives false.
bool Ledger::HasReadEvidenceForPath(std::string_view path) const {
  std::string n = NormalizePath(path);
  if (n.empty()) return false;
  std::string w = ToLowerASCII(n);
  std::lock_guard lock(mu_);
  for (const Receipt& r : receipts_)
    if (r.success && (readCovers(r, w) || shellShows(r, w))) return true;
  return false;
}

}  // namespace tw::evidence
