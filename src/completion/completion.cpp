/*
 * Turns the receipts of an evidence ledger into the completion report. BuildFacts takes one copy
 * of the receipts, and the helpers each scan that copy from start to end. A receipt's position
 * serves as its time: a run at position 3 is older than a write at position 5, and -1 stands for
 * "has not happened". The claim the model made is decoded apart from the facts and then held
 * against the same receipts, and what they do not support becomes a gap. The ledger itself is
 * asked again only about reviews, with positions taken from the copy, so both must number receipts
 * alike.
 */
#include "completion/completion.h"

#include <cstdio>
#include <map>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "evidence/command_match.h"
#include "evidence/evidence.h"
#include "evidence/verification.h"
#include "evidence/write_scope.h"

namespace tw::completion {

std::string String(Verdict v) {
  switch (v) {
    case Verdict::kIncomplete:
      return "incomplete";
    case Verdict::kPartial:
      return "partial";
    case Verdict::kDone:
      return "done";
    default:
      return "unknown";
  }
}

// With no default label, the compiler can warn when a new kind lacks a case. A value outside the
// enum leaves the switch and becomes "unknown".
std::string String(GapKind k) {
  switch (k) {
    case GapKind::kUnbackedClaim:
      return "unbacked_claim";
    case GapKind::kUnprovenCriterion:
      return "unproven_criterion";
    case GapKind::kMissingCheck:
      return "missing_check";
    case GapKind::kFailedVerification:
      return "failed_verification";
    case GapKind::kStaleVerification:
      return "stale_verification";
    case GapKind::kUnverifiedChange:
      return "unverified_change";
    case GapKind::kUnreviewedChange:
      return "unreviewed_change";
    case GapKind::kDeclaredUnverified:
      return "declared_unverified";
  }
  return "unknown";
}

std::string Report::Summary() const {
  // Two counts of 20 digits and the 17 fixed characters make 57, or 58 with the closing zero byte,
  // so 64 is enough for any 64-bit sizes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu changes, %zu checks", changes.size(), verifications.size());
  return buf;
}

std::vector<std::string> Report::GapKinds() const {
  // The set removes repeats and sorts by the enum's number, so the order of the gaps does not
  // matter: kinds 7, 0, 7 give "unbacked_claim", "declared_unverified".
  std::set<uint8_t> kinds;
  for (const Gap& g : gaps) kinds.insert(static_cast<uint8_t>(g.kind));
  std::vector<std::string> out;
  for (uint8_t k : kinds) out.push_back(String(static_cast<GapKind>(k)));
  return out;
}

namespace {

using evidence::Receipt;

bool isDeliveryMutation(const std::string& root, const std::vector<std::string>& scratch, const Receipt& r) {
  return evidence::IsDeliveryMutation(root, scratch, r);
}

// Gives one entry for each path, in the order of first change. `last` runs parallel to `changes`
// and holds the position of the newest receipt that touched the path: for writes to a, b, a the
// changes are a, b and `last` is 2, 1.
std::vector<Change> changesOf(const evidence::Ledger* ledger, const std::vector<Receipt>& receipts,
                              const std::string& root, const std::vector<std::string>& scratch) {
  std::vector<Change> changes;
  std::map<std::string, size_t> index;
  std::vector<int64_t> last;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    if (!isDeliveryMutation(root, scratch, r)) continue;
    for (const std::string& p : r.paths) {
      // A receipt can name several paths, so scratch paths are left out one by one even when the
      // receipt as a whole counts as delivery.
      if (p.empty() || evidence::ClassifyWriteScope(p, root, scratch) == evidence::WriteScope::kScratch) continue;
      auto [it, added] = index.emplace(p, changes.size());
      if (added) {
        changes.push_back(Change{p, false});
        last.push_back(static_cast<int64_t>(i));
      } else {
        last[it->second] = static_cast<int64_t>(i);
      }
    }
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    // Asking from the last change on means that a look at the file before its newest write does
    // not count. Without a ledger nothing is reviewed.
    changes[i].reviewed = ledger != nullptr && ledger->HasHostReviewCoverageAfter(last[i], {changes[i].path});
  }
  return changes;
}

std::vector<Verification> verificationsOf(const std::vector<Receipt>& receipts, const std::string& root,
                                          const std::vector<std::string>& scratch) {
  // The newest delivery mutation must be known before any run is judged. With none it stays -1,
  // and no run can be stale.
  int64_t last_mutation = -1;
  for (size_t i = 0; i < receipts.size(); ++i) {
    if (isDeliveryMutation(root, scratch, receipts[i])) last_mutation = static_cast<int64_t>(i);
  }
  std::vector<Verification> out;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    std::string cmd(TrimSpace(r.command));
    // Runs with these tags are passed over before the table is touched, so they neither add an
    // entry nor replace the result of an earlier real run.
    if (cmd.empty() || r.verification == "not_verification" || r.verification == "not_run") continue;
    if (!evidence::IsVerificationCommand(cmd)) continue;
    auto [it, added] = index.emplace(cmd, out.size());
    if (added) out.push_back(Verification{cmd});
    // Each later run of the same trimmed command overwrites all result fields, so the entry keeps
    // the place of the first run and the outcome of the latest.
    Verification& v = out[it->second];
    // All three signs must agree. A missing exit code does not count against the run, but a
    // "failed" tag does, even with exit code 0.
    v.passed = r.success && (!r.exit_code || *r.exit_code == 0) && r.verification != "failed";
    v.stale = static_cast<int64_t>(i) < last_mutation;
    v.tool_call_id = r.tool_call_id;
    v.interrupted = r.interrupted;
    v.exit_code = r.exit_code;
  }
  return out;
}

// Reads one string list member; false when it is present with another type.
bool readList(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsArray()) return false;
  for (const json::Value& e : v->Elements()) {
    if (e.IsNull()) continue;
    // Items read before a wrong element stay in `out`; decodeClaim drops the whole claim in that
    // case, so they do not reach the report.
    if (!e.IsString()) return false;
    std::string item(TrimSpace(e.AsString()));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return true;
}

// There are two kinds of "nothing" here. No value means the arguments are malformed and the
// earlier claim stands; an empty Claim means the call was well formed but had no completion, and
// it wipes the earlier claim.
std::optional<Claim> decodeClaim(std::string_view args) {
  Result<json::Value> parsed = json::Value::Parse(args);
  if (!parsed.ok() || !parsed->IsObject()) return std::nullopt;
  Claim c;
  std::optional<json::Value> comp = parsed->Find("completion");
  if (!comp || comp->IsNull()) return c;
  if (!comp->IsObject()) return std::nullopt;
  if (!readList(*comp, "verified", c.verified) || !readList(*comp, "unverified", c.unverified) ||
      !readList(*comp, "risks", c.risks)) {
    return std::nullopt;
  }
  return c;
}

Claim claimOf(const std::vector<Receipt>& receipts) {
  Claim claim;
  for (const Receipt& r : receipts) {
    if (!r.success || r.tool_name != "update_goal" || r.args.empty()) continue;
    // A newer claim replaces the older one whole; the lists are not merged.
    if (std::optional<Claim> c = decodeClaim(r.args.str())) claim = std::move(*c);
  }
  return claim;
}

// Returns "" when the claim is backed, otherwise the text of the gap. The checks go from no run,
// to a failed last run, to a run that is too old, so a command that failed and is also out of date
// is reported as failed.
std::string unbackedClaim(const std::vector<Receipt>& receipts, const std::string& claim) {
  int64_t last_change = -1;
  int64_t last_run = -1;
  bool run_ok = false;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Receipt& r = receipts[i];
    // Any successful write counts here, with no regard to scratch roots, so this test is stricter
    // than the `stale` flag of a verification.
    if (r.success && (r.write || r.mutation)) last_change = static_cast<int64_t>(i);
    std::string_view cmd = TrimSpace(r.command);
    if (cmd.empty()) continue;
    if (cmd == claim || evidence::CommandMatches(claim, cmd)) {
      last_run = static_cast<int64_t>(i);
      run_ok = r.success;
    }
  }
  if (last_run < 0) return claim + " \u2014 claimed as verification, but no run of it was recorded";
  if (!run_ok) return claim + " \u2014 claimed as verification, but its last run failed";
  // The comparison is strict: a single receipt that both runs the command and changes something
  // does not outdate itself.
  if (last_run < last_change)
    return claim + " \u2014 claimed as verification, but it last ran before the latest change";
  return "";
}

}  // namespace

Report BuildFacts(const evidence::Ledger* ledger, const std::string& workspace_root,
                  const std::vector<std::string>& scratch_roots) {
  std::vector<Receipt> receipts;
  if (ledger != nullptr) receipts = ledger->Receipts();
  Report rep;
  for (const Receipt& r : receipts) {
    if (isDeliveryMutation(workspace_root, scratch_roots, r)) ++rep.mutations;
  }
  rep.changes = changesOf(ledger, receipts, workspace_root, scratch_roots);
  rep.verifications = verificationsOf(receipts, workspace_root, scratch_roots);
  Claim claim = claimOf(receipts);
  std::vector<Gap> gaps;
  for (const std::string& item : claim.verified) {
    std::string detail = unbackedClaim(receipts, item);
    if (!detail.empty()) gaps.push_back(Gap{GapKind::kUnbackedClaim, std::move(detail)});
  }
  for (const std::string& item : claim.unverified) gaps.push_back(Gap{GapKind::kDeclaredUnverified, item});
  for (Gap& g : rep.gaps) gaps.push_back(std::move(g));
  rep.gaps = std::move(gaps);
  // The risks are copied out before the next line moves the claim away; the two lines cannot
  // change places.
  rep.risks = claim.risks;
  rep.claimed = std::move(claim);
  rep.assessment_kind = "facts";
  rep.verdict = Verdict::kUnknown;
  return rep;
}

}  // namespace tw::completion
