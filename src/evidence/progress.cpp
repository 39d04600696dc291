// Final-readiness checkpoints and progress signatures of a ledger.

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/effects.h"
#include "evidence/evidence.h"
#include "evidence/review.h"

namespace tw::evidence {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would
  // index before kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A "task" call with profile "review" counts when run_in_background is absent, null or false. The
// value true, a value of another type, or arguments that are not a JSON object rule it out.
bool foregroundReviewCall(const Receipt& r) {
  if (r.tool_name == "review") return true;
  if (r.tool_name != "task" || r.profile != "review") return false;
  Result<json::Value> v = json::Value::Parse(r.args.str());
  if (!v.ok() || !v->IsObject()) return false;
  std::optional<json::Value> bg = v->Find("run_in_background");
  if (!bg || bg->IsNull()) return true;
  return bg->IsBool() && !bg->AsBool();
}

bool structuredReview(const Receipt& r) {
  if (r.tool_name != "review_report") return false;
  Result<ReviewReport> rep = ParseReviewReport(r.args.str());
  return rep.ok() && rep->kind == "review";
}

}  // namespace

// Shell arguments are rebuilt from r.command alone, so {"command":"ls","timeout":5} becomes
// {"command":"ls"}. Since the arguments are hashed into the signature, such a receipt signs
// differently once restored.
json::RawMessage RecoveryReceiptArgs(const Receipt& r) {
  if (IsShellToolName(r.tool_name)) {
    if (r.command.empty()) return json::RawMessage();
    return json::RawMessage("{\"command\":" + json::Quote(r.command) + "}");
  }
  if (r.tool_name == "review_report" || r.tool_name == "complete_subtask") return r.args;
  return json::RawMessage();
}

std::optional<std::string> ProgressReceiptSignature(const Receipt& r) {
  if (!r.success) return std::nullopt;
  std::string kind;
  // The first matching kind wins, so a shell command that mutates is signed as "mutation" and its
  // output digest stays out of the hash.
  if (r.mutation || r.write) {
    kind = "mutation";
  } else if (!r.command.empty()) {
    kind = "command";
  } else if (r.tool_name == "todo_write") {
    kind = "todo";
  } else if (foregroundReviewCall(r) || structuredReview(r)) {
    kind = "review";
  } else if (r.read && r.output_bytes > 0) {
    kind = "read";
  } else {
    return std::nullopt;
  }
  std::string args(TrimSpace(r.args.str()));
  // Canonical JSON makes key order, spacing and number spelling irrelevant; arguments that do not
  // parse keep their trimmed text.
  if (Result<std::string> c = json::Canonical(args, json::CanonicalNumbers::kShortest); c.ok()) args = std::move(*c);
  if ((kind == "read" || kind == "command") && !r.output_digest.empty()) {
    args.push_back('\0');
    args += "output=" + r.output_digest;
  }
  std::string input = kind;
  input.push_back('\0');
  input += r.tool_name;
  input.push_back('\0');
  input += args;
  return hex(Sha256(input));
}

::tw::evidence::FinalReadinessCheckpoint Ledger::FinalReadinessCheckpoint() const {
  ::tw::evidence::FinalReadinessCheckpoint cp;
  std::lock_guard lock(mu_);
  cp.receipts.reserve(receipts_.size());
  for (const Receipt& r : receipts_) {
    Receipt c = r;
    c.args = RecoveryReceiptArgs(r);
    cp.receipts.push_back(std::move(c));
  }
  return cp;
}

bool Ledger::RestoreFinalReadinessCheckpoint(const ::tw::evidence::FinalReadinessCheckpoint& cp) {
  // Reset must come first: the checkpoint replaces the ledger's receipts, and Record then adds the
  // saved ones in their old order.
  Reset();
  for (const Receipt& r : cp.receipts) Record(r);
  return true;
}

std::vector<std::string> Ledger::SuccessfulProgressSignaturesSince(int64_t since) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // since is an index into receipts_; a negative one starts at 0, and one past the end yields
  // nothing.
  for (size_t i = since < 0 ? 0 : static_cast<size_t>(since); i < receipts_.size(); ++i)
    if (std::optional<std::string> s = ProgressReceiptSignature(receipts_[i])) out.push_back(std::move(*s));
  return out;
}

std::string Ledger::SuccessfulProgressFingerprint() const {
  std::vector<std::string> sigs = SuccessfulProgressSignaturesSince(0);
  // The set sorts and merges the signatures, so neither the order of the work nor its repetition
  // changes the fingerprint.
  std::set<std::string> distinct(sigs.begin(), sigs.end());
  std::string joined;
  for (const std::string& s : distinct) {
    if (!joined.empty()) joined.push_back('\0');
    joined += s;
  }
  return hex(Sha256(joined));
}

}  // namespace tw::evidence
