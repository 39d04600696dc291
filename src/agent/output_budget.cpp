// Output budget admission: before every model request the agent estimates
// the prompt and, where the provider counts the output against the same
// window, leaves the request alone, clips its output limit or refuses it so
// that the context can be compacted first. The window and completion budgets
// learned from provider errors are kept per agent and, for completion
// budgets, in a process-wide cache for one day.

#include <chrono>
#include <map>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

constexpr auto kLearnedBudgetLifetime = std::chrono::hours(24);

// Shared by all agents in the process, so a budget one agent learned from an error helps the next
// one using the same key. The transparent comparator lets lookups take a string_view without
// building a string.
struct learnedBudgetCache {
  std::mutex mu;
  struct entry {
    int64_t completionBudget = 0;
    WallTime expiresAt;
  };
  std::map<std::string, entry, std::less<>> entries;  // guarded by mu
};

// Allocated once and not destroyed, so code that runs during static destruction can still use it.
learnedBudgetCache& budgetCache() {
  static learnedBudgetCache* c = new learnedBudgetCache();
  return *c;
}

// Both a missing record and a blank recovery read as "none", so later code can compare against
// that one word.
std::string_view recoveryOf(const std::shared_ptr<const contextAdmission>& a) {
  if (!a || a->LastRecovery.empty()) return "none";
  return a->LastRecovery;
}

}  // namespace

// Drops what belongs to past requests but leaves the learned limits, which stay true of the
// provider.
void outputBudgetState::reset() {
  lastUsage.store(nullptr);
  activeReqShape.store(nullptr);
  admission.store(nullptr);
}

// Provider " p " with model "m" gives "p|m". If just one of them is blank the bar still marks
// which side is filled; if both are blank the empty key tells the cache functions to do nothing.
std::string outputBudgetCacheKey(const provider::Provider* prov, std::string_view model_ref) {
  std::string name = prov ? std::string(TrimSpace(prov->Name())) : "";
  std::string model(TrimSpace(model_ref));
  if (name.empty() && model.empty()) return "";
  return name + "|" + model;
}

void cacheLearnedOutputBudget(std::string_view key, int64_t budget, Clock& clock) {
  if (TrimSpace(key).empty() || budget <= 0) return;
  learnedBudgetCache& c = budgetCache();
  WallTime now = clock.Now();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  // While an entry is live the smaller budget wins. With 4096 stored, 8192 is ignored and does not
  // extend the lifetime, whereas 2048 replaces the entry and starts a new day. Once expired, an
  // entry gives way to any positive budget, even a larger one.
  if (it != c.entries.end() && now < it->second.expiresAt && it->second.completionBudget > 0 &&
      it->second.completionBudget <= budget) {
    return;
  }
  c.entries[std::string(key)] = {budget, now + kLearnedBudgetLifetime};
}

// Returns 0 for "nothing known". Expired entries are removed on lookup, and the expiry instant
// itself already counts as expired.
int64_t cachedLearnedOutputBudget(std::string_view key, Clock& clock) {
  if (key.empty()) return 0;
  learnedBudgetCache& c = budgetCache();
  WallTime now = clock.Now();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return 0;
  if (!(now < it->second.expiresAt)) {
    c.entries.erase(it);
    return 0;
  }
  return it->second.completionBudget;
}

void resetLearnedOutputBudgetCacheForTesting() {
  learnedBudgetCache& c = budgetCache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

provider::ContextBudgetPolicy contextBudgetPolicyOf(const provider::Provider* prov) {
  return provider::ResolveContextBudgetPolicy(prov);
}

provider::SharedWindowInputPolicy sharedWindowInputPolicyOf(const provider::Provider* prov) {
  if (prov == nullptr) return {};
  // The policy is an optional interface, found by a cast at run time; a provider without it gets
  // the default policy, as does a null pointer.
  if (const auto* p = dynamic_cast<const provider::SharedWindowInputPolicyProvider*>(prov)) {
    return p->SharedWindowInputPolicy();
  }
  return {};
}

// Room kept free because the prompt size is an estimate: 1/128 of the window within fixed bounds.
// A window of 128000 gives 1000, 16000 gives 125 raised to 256, and 2000000 gives 15625 lowered to
// 8192. An unknown window takes the upper bound.
int64_t admissionReserve(int64_t window) {
  if (window <= 0) return 8192;
  return std::clamp<int64_t>(window / 128, 256, 8192);
}

// ---------------------------------------------------------------------------
// Learned limits.

int64_t Agent::effectiveContextWindow() const {
  // The smaller of the known limits applies: configured 200000 and learned 128000 give 128000. A
  // result of 0 means that neither is known.
  int64_t configured = impl_->cfg.context_window;
  std::shared_ptr<const learnedContextBudget> l = impl_->budget.output.learned.load();
  int64_t learned = l ? l->windowTokens : 0;
  if (configured > 0 && learned > 0) return std::min(configured, learned);
  if (configured > 0) return configured;
  return learned > 0 ? learned : 0;
}

// The window can only shrink here, while the completion budget is overwritten in either direction,
// and just when no_output_limit is set. The record is copied, changed and published anew, so a
// reader holding the old pointer keeps a consistent snapshot.
void Agent::learnContextBudget(int64_t window, int64_t completion, bool no_output_limit) {
  outputBudgetState& st = impl_->budget.output;
  std::shared_ptr<const learnedContextBudget> cur = st.learned.load();
  learnedContextBudget next = cur ? *cur : learnedContextBudget{};
  if (window > 0 && (next.windowTokens <= 0 || next.windowTokens > window)) next.windowTokens = window;
  if (no_output_limit && completion > 0) next.completionBudget = completion;
  st.learned.store(std::make_shared<const learnedContextBudget>(next));
}

void Agent::learnOutputBudget(int64_t budget) {
  if (budget <= 0) return;
  // Runs before the early return below, so the process-wide cache is offered the budget even when
  // this agent already knows a smaller one.
  cacheLearnedOutputBudget(outputBudgetCacheKey(impl_->prov.get(), impl_->cfg.model_ref), budget, *impl_->clock);
  outputBudgetState& st = impl_->budget.output;
  std::shared_ptr<const learnedContextBudget> cur = st.learned.load();
  if (cur && cur->completionBudget > 0 && cur->completionBudget <= budget) return;
  learnedContextBudget next;
  next.completionBudget = budget;
  // The new record replaces the old one as a whole, so the learned window has to be carried over
  // or it would be lost.
  next.windowTokens = cur ? cur->windowTokens : 0;
  st.learned.store(std::make_shared<const learnedContextBudget>(next));
}

int64_t Agent::learnedCompletionBudget() {
  int64_t cached =
      cachedLearnedOutputBudget(outputBudgetCacheKey(impl_->prov.get(), impl_->cfg.model_ref), *impl_->clock);
  std::shared_ptr<const learnedContextBudget> l = impl_->budget.output.learned.load();
  // The agent's own value is used when the cache has none or a larger one. With 8192 here and 4096
  // in the cache, the code goes on to adopt 4096 into the agent's record, so this getter may
  // change state.
  if (l && (cached <= 0 || (l->completionBudget > 0 && l->completionBudget <= cached))) return l->completionBudget;
  if (!l && cached <= 0) return 0;
  learnOutputBudget(cached);
  return cached;
}

// ---------------------------------------------------------------------------
// Admission records.

void Agent::storeAdmission(const contextAdmission& a) {
  impl_->budget.output.admission.store(std::make_shared<const contextAdmission>(a));
}

contextAdmission Agent::lastAdmission() const {
  std::shared_ptr<const contextAdmission> a = impl_->budget.output.admission.load();
  if (a) return *a;
  contextAdmission none;
  none.LastRecovery = "none";
  return none;
}

// Rewrites the latest admission record with a new recovery kind. The next admission picks it up
// through recoveryOf, which is how the kind survives from one request to the next.
void Agent::setLastRecovery(std::string_view kind) {
  contextAdmission a = lastAdmission();
  a.LastRecovery = std::string(kind);
  storeAdmission(a);
}

// Decides whether an output limit is to be written into the request and, if the caller has not set
// one, how large it is. A negative request_max means that the limit is to be omitted.
void Agent::applyLimitMode(contextAdmission& a, int64_t request_max, provider::ContextWindowMode window_mode,
                           int64_t auto_output, int64_t max_output, provider::OutputLimitMode limit_mode,
                           int64_t remaining) const {
  if (request_max < 0 || limit_mode == provider::OutputLimitMode::kUnsupported) {
    a.ApplyMaxTokens = false;
    return;
  }
  if (a.EffectiveOutputTokens <= 0) {
    int64_t out = request_max > 0 ? request_max : auto_output;
    if (max_output > 0 && max_output < out) out = max_output;
    // Clipping to the remaining room makes sense just where output and prompt share a window; an
    // independent output budget is not reduced by a long prompt.
    if (window_mode == provider::ContextWindowMode::kShared && remaining > 0 && remaining < out) {
      a.Clipped = true;
      out = remaining;
    }
    a.EffectiveOutputTokens = out;
  }
  if (limit_mode == provider::OutputLimitMode::kOmitWhenSafe) {
    // This mode sends a limit when the request asked for one or clipping made it necessary;
    // otherwise the flag stays as the caller had it.
    if (request_max > 0 || a.Clipped) a.ApplyMaxTokens = a.EffectiveOutputTokens > 0;
    return;
  }
  a.ApplyMaxTokens = a.EffectiveOutputTokens > 0;
}

Error Agent::admitOutputBudget(const provider::Request& req, contextAdmission* out) {
  return admitOutputBudgetWithReserve(req, admissionReserve(effectiveContextWindow()), false, out);
}

Error Agent::admitOutputBudgetWithReserve(const provider::Request& req, int64_t reserve, bool force_shared,
                                          contextAdmission* out) {
  contextAdmission a;
  a.ReserveTokens = reserve;
  a.Source = "unknown";
  a.LastRecovery = std::string(recoveryOf(impl_->budget.output.admission.load()));
  // Every exit below goes through this helper, so refusals are recorded for lastAdmission just
  // like admissions.
  auto finish = [&](Error err) {
    storeAdmission(a);
    if (out) *out = a;
    return err;
  };

  // Must come before the record is loaded, because it may copy a budget from the process-wide
  // cache into that record.
  int64_t learned_completion = learnedCompletionBudget();
  if (std::shared_ptr<const learnedContextBudget> l = impl_->budget.output.learned.load()) {
    a.ObservedWindow = l->windowTokens;
    a.ObservedCompletion = l->completionBudget;
  }
  provider::ContextBudgetPolicy policy = contextBudgetPolicyOf(impl_->prov.get());
  provider::ContextWindowMode mode = policy.window_mode;
  // A window learned from an error, or a caller that insists, is enough to treat an undeclared
  // window as shared, which turns on the checks below.
  if (mode == provider::ContextWindowMode::kUnknown && (a.ObservedWindow > 0 || force_shared)) {
    mode = provider::ContextWindowMode::kShared;
  }
  int64_t auto_output = policy.auto_output_tokens;
  int64_t max_output = policy.max_output_tokens;
  if (auto_output <= 0 && learned_completion > 0) auto_output = learned_completion;
  // The learned budget caps both figures and fills in missing ones: automatic 32000, no maximum
  // and learned 8192 make both 8192.
  if (learned_completion > 0) {
    if (auto_output <= 0 || auto_output > learned_completion) auto_output = learned_completion;
    if (max_output <= 0 || max_output > learned_completion) max_output = learned_completion;
  }
  int64_t window = effectiveContextWindow();
  a.WindowMode = provider::String(mode);
  a.LimitMode = provider::String(policy.limit_mode);
  a.AutoOutputTokens = auto_output;
  a.MaxOutputTokens = max_output;
  a.WindowTokens = window;

  int64_t configured = impl_->cfg.context_window;
  // Labels where the limits came from, for the record only; the first match wins, so a learned
  // window hides an explicit request limit.
  if (window > 0 && (configured <= 0 || configured > window)) {
    a.Source = "learned";
  } else if (req.max_tokens > 0) {
    a.Source = "explicit";
  } else if (auto_output == 384000 && policy.limit_mode == provider::OutputLimitMode::kOmitWhenSafe) {
    a.Source = "official";
  } else if (policy.limit_mode == provider::OutputLimitMode::kAlways && max_output > 0) {
    a.Source = "opencode";
  } else if ((mode == provider::ContextWindowMode::kShared || mode == provider::ContextWindowMode::kIndependent) &&
             auto_output > 0) {
    a.Source = "official";
  }

  if (window <= 0) return finish(Error());
  a.PromptTokens = estimatedRequestTokens(req);
  // A window of 128000, a prompt of 100000 and a reserve of 1000 leave 27000. The value can be
  // negative and is recorded as it is.
  int64_t remaining = window - a.PromptTokens - reserve;
  a.PhysicalRemaining = remaining;
  if (mode != provider::ContextWindowMode::kShared) {
    applyLimitMode(a, req.max_tokens, mode, auto_output, max_output, policy.limit_mode, remaining);
    return finish(Error());
  }
  if (remaining <= 0) {
    return finish(Errorf("%w: estimated prompt %d leaves no shared-window output budget",
                         errContextExceedsProviderLimit, a.PromptTokens));
  }
  int64_t requested = req.max_tokens > 0 ? req.max_tokens : auto_output;
  if (max_output > 0 && max_output < requested) requested = max_output;
  a.RequestedOutputTokens = requested;
  // The limit must stay out of this request, so clipping is no option: either the automatic output
  // fits or the request is refused.
  if (req.max_tokens < 0) {
    if (requested > 0 && requested > remaining) {
      return finish(Errorf("%w: estimated prompt %d leaves no room for omitted auto output %d",
                           errContextExceedsProviderLimit, a.PromptTokens, requested));
    }
    return finish(Error());
  }
  if (requested <= 0) {
    applyLimitMode(a, req.max_tokens, mode, auto_output, max_output, policy.limit_mode, remaining);
    return finish(Error());
  }
  int64_t effective = requested;
  // With 27000 remaining and 32000 requested, the request goes out clipped to 27000 instead of
  // being refused.
  if (remaining < requested) {
    a.Clipped = true;
    effective = remaining;
  }
  a.EffectiveOutputTokens = effective;
  // The effective size is already positive here, so this call merely settles whether the limit is
  // sent.
  applyLimitMode(a, req.max_tokens, mode, auto_output, max_output, policy.limit_mode, remaining);
  if (a.Clipped) {
    // A clip that is not sent would have no effect, so it is forced on unless the provider takes
    // no limit. An earlier recovery kind is kept in preference to the clip label.
    if (policy.limit_mode != provider::OutputLimitMode::kUnsupported) a.ApplyMaxTokens = true;
    a.EffectiveOutputTokens = effective;
    if (a.LastRecovery == "none") a.LastRecovery = "proactive_clip";
  }
  return finish(Error());
}

namespace {

// On error the request is left untouched and the error goes to the caller, who can compact and
// retry. Summary requests use a fixed reserve of 256 and the shared-window rules, since they run
// when room is already short.
Error applyAdmission(Agent& a, provider::Request* req, bool summary) {
  if (req == nullptr) return Error();
  contextAdmission adm;
  Error err = summary ? a.admitOutputBudgetWithReserve(*req, 256, true, &adm) : a.admitOutputBudget(*req, &adm);
  if (err) return err;
  if (adm.ApplyMaxTokens && adm.EffectiveOutputTokens > 0) req->max_tokens = adm.EffectiveOutputTokens;
  return Error();
}

}  // namespace

Error Agent::applyAdmissionToRequest(provider::Request* req) {
  return applyAdmission(*this, req, false);
}

Error Agent::applySummaryAdmissionToRequest(provider::Request* req) {
  return applyAdmission(*this, req, true);
}

}  // namespace tw::agent
