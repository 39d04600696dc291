/*
 * Decides whether a tool call may run, and turns a remembered approval into a rule. Check takes a
 * decision and the matching rule from the policy under the shared lock, releases it, and asks the
 * approver only when the decision is to ask. A remembered answer passes through the rule builders
 * at the end, goes to the callback as text, and is parsed back into the policy's allow list, where
 * later checks see it.
 */
#include "permission/gate.h"

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"

namespace tw::permission {

namespace {

struct Danger {
  std::string_view pattern;
  std::string_view warning;
};

// Scanned from the top, and the first match supplies the warning, so a narrower pattern must stand
// above a broader one that covers it. A row here also stops BashCommandPrefix from offering a
// prefix for the commands it matches.
constexpr Danger kDangers[] = {
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"git restore*", "discards uncommitted changes"},
    {"git checkout -- *", "discards uncommitted changes"},
    {"git checkout .*", "discards uncommitted changes"},
    {"git stash drop*", "drops stashed changes"},
    {"git stash clear*", "drops stashed changes"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
};

}  // namespace

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver)
    : policy_(std::move(policy)), approver_(std::move(approver)) {}

std::unique_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver) {
  return std::make_unique<Gate>(std::move(policy), std::move(approver));
}

void Gate::SetOnRemember(std::function<void(const std::string&)> on_remember) {
  on_remember_ = std::move(on_remember);
}

Policy Gate::CurrentPolicy() const {
  // The copy is made before the lock is released, so it can't catch a remembered rule half
  // appended.
  std::shared_lock lock(mu_);
  return policy_;
}

bool Gate::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  std::shared_lock lock(mu_);
  return policy_.ExplicitlyDenies(tool, raw_args);
}

ApproveResult Gate::approve(const Context& ctx, std::string_view tool, std::string_view subject,
                            std::string_view raw_args, std::string_view policy_reason) {
  // The richer interfaces don't derive from Approver, so dynamic_cast looks across the object for
  // them, richest first. The approver must not be null here; Check returns before this call when
  // it is.
  if (auto* rich = dynamic_cast<PolicyReasonedApprover*>(approver_.get())) {
    return rich->ApproveWithPolicyReason(ctx, tool, subject, raw_args, policy_reason);
  }
  if (auto* reasoned = dynamic_cast<ReasonedApprover*>(approver_.get())) {
    return reasoned->ApproveWithReason(ctx, tool, subject, raw_args);
  }
  ApproveResult r = approver_->Approve(ctx, tool, subject, raw_args);
  // A plain Approver's reason is dropped, so Check falls back to kDeclinedReason on a refusal.
  r.reason.clear();
  return r;
}

CheckResult Gate::Check(const Context& ctx, std::string_view tool, std::string_view raw_args, bool read_only) {
  // The caller's hint is only ever raised: a shell command found to be read-only counts as such
  // even if the caller said otherwise, and a true hint stays true.
  if (isCanonicalBash(tool) && !read_only) read_only = BashCommandIsReadOnly(raw_args);
  Decision decision;
  std::string policy_reason;
  {
    // One lock covers both reads, so the quoted rule belongs to the same policy state as the
    // decision. The block ends before the approver runs, since waiting for an answer under the
    // lock would hold up writers.
    std::shared_lock lock(mu_);
    decision = policy_.Decide(tool, read_only, raw_args);
    if (auto rule = policy_.MatchedRule(tool, decision, raw_args)) {
      policy_reason = Sprintf(kMatchedRuleFormat, DecisionString(decision), *rule);
    }
  }
  CheckResult out;
  switch (decision) {
    case Decision::kAsk: {
      // With nobody to ask, an ask decision lets the call through.
      if (!approver_) {
        out.allowed = true;
        return out;
      }
      ApproveResult r = approve(ctx, tool, Subject(raw_args), raw_args, policy_reason);
      // A failed approver leaves allowed false and passes its error on, which tells an abort apart
      // from a refusal.
      if (r.error) {
        out.reason = std::string(kApprovalAborted);
        out.error = r.error;
        return out;
      }
      if (!r.approved) {
        out.reason = r.reason.empty() ? std::string(kDeclinedReason) : r.reason;
        return out;
      }
      if (r.remember && on_remember_) {
        // Remember what was approved (a command prefix or the exact command
        // for the shell), never the whole shell tool: a bare tool rule would
        // let every plain command through from then on.
        std::string rule_text = RememberRuleForScope(tool, Subject(raw_args));
        // Runs before the write lock is taken, so the callback may itself call CurrentPolicy
        // without deadlock. If the text doesn't parse, the callback has still received it but the
        // policy stays unchanged.
        on_remember_(rule_text);
        if (auto rule = ParseRule(rule_text)) {
          std::unique_lock lock(mu_);
          policy_.allow.push_back(std::move(*rule));
        }
      }
      out.allowed = true;
      return out;
    }
    case Decision::kDeny:
      out.reason =
          policy_reason.empty() ? std::string(kDeniedReason) : policy_reason + "\n" + std::string(kDeniedReason);
      return out;
    case Decision::kAllow:
      out.allowed = true;
      return out;
  }
  return out;
}

std::string ExactRule(std::string_view tool, std::string_view subject) {
  return std::string(tool) + "(" + json::Quote(subject) + ")";
}

std::string BashDangerWarning(std::string_view command) {
  std::string_view c = TrimSpace(command);
  for (const Danger& d : kDangers) {
    if (matchGlob(d.pattern, c)) return std::string(d.warning);
  }
  return {};
}

std::string BashCommandPrefix(std::string_view command) {
  std::string_view c = TrimSpace(command);
  if (c.empty()) return {};
  // A prefix is offered only at approval level 0, because the policy consults its pattern allow
  // rules at no other level.
  if (shellparse::ContainsShellSyntax(c) || classifyBashApproval(c) != 0 || !BashDangerWarning(c).empty()) return {};
  auto words = shellparse::StaticFields(c);
  // A single word such as "ls" gets no prefix and is remembered exactly.
  if (!words.message.empty() || words.fields.size() < 2) return {};
  const auto& w = words.fields;
  std::string first = ToLower(w[0]);
  // For package runners the script name is part of the prefix: "npm run build --watch" gives "npm
  // run build:*", while "git log -5" gives "git log:*". Case is folded only for the comparison;
  // the prefix keeps the words as typed.
  bool package_run = (first == "bun" || first == "npm" || first == "pnpm" || first == "yarn") && w.size() >= 3 &&
                     ToLower(w[1]) == "run";
  if (package_run) return w[0] + " " + w[1] + " " + w[2] + ":*";
  return w[0] + " " + w[1] + ":*";
}

std::string RememberRuleForScope(std::string_view tool, std::string_view scope) {
  std::string_view s = TrimSpace(scope);
  // An empty shell subject skips this branch and falls through to the bare tool name.
  if (!s.empty() && isCanonicalBash(tool)) {
    std::string prefix = BashCommandPrefix(s);
    if (!prefix.empty()) return "Bash(" + prefix + ")";
    return ExactRule("Bash", s);
  }
  // The path plays no part for file-mutation tools: approving one edit remembers "Edit" without a
  // subject.
  if (IsFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view scope) {
  return RememberRuleForScope(tool, scope);
}

}  // namespace tw::permission
