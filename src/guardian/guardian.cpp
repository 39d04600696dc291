/*
 * Puts a proposed tool call to a reviewer model and turns its free-form answer into a checked
 * verdict. Review builds the prompt from the request and the recent denials, runs the reviewer
 * agent, takes its last answer from the transcript and hands it to ParseAssessment, which also
 * applies the outcome rules. The verdict then updates the shared state, goes out as an event and
 * returns to the caller. review_mu_ is held for a whole review, mu_ for short accesses to the
 * state, so Reset and the accessors need not wait for a model call.
 */
#include "guardian/guardian.h"

#include <chrono>
#include <mutex>

#include "agent/agent.h"
#include "agent/context_report.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "provider/usage.h"
#include "secrets/mask.h"
#include "tool/registry.h"

namespace tw::guardian {

namespace {

constexpr size_t kRecentDenials = 8;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// A missing key and a value that is not a string both give "", which is in none of the allowed
// sets of ParseAssessment. The rationale is read the same way but not checked against a set.
std::string field(const json::Value& v, std::string_view key) {
  std::optional<json::Value> f = v.Find(key);
  return f && f->IsString() ? std::string(f->AsString()) : std::string();
}

// The text of the reviewer's last answer.
std::string lastAnswer(const agent::Agent& reviewer) {
  agent::SessionPtr s = reviewer.Session();
  if (!s) return "";
  agent::Transcript t = s->Snapshot();
  // i stays one above the index, so the unsigned counter stops at 0 without wrapping. A local_only
  // message is passed over in favour of an older answer.
  for (size_t i = t.size(); i > 0; --i) {
    const provider::Message& m = t[i - 1];
    if (m.role == provider::kRoleAssistant && !m.local_only) return m.content;
  }
  return "";
}

}  // namespace

Assessment ParseAssessment(std::string_view text) {
  Assessment out;
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  Result<json::Value> v = json::Value::Parse(text.substr(open, close - open + 1));
  if (!v.ok() || !v->IsObject()) return out;
  // Filled apart from out, so that a rejected answer returns the untouched default and none of its
  // fields.
  Assessment a;
  a.risk_level = ToLower(TrimSpace(field(*v, "risk_level")));
  a.user_authorization = ToLower(TrimSpace(field(*v, "user_authorization")));
  a.outcome = ToLower(TrimSpace(field(*v, "outcome")));
  a.rationale = std::string(TrimSpace(field(*v, "rationale")));
  if (!oneOf(a.risk_level, {"low", "medium", "high", "critical"}) ||
      !oneOf(a.user_authorization, {"unknown", "low", "medium", "high"}) || !oneOf(a.outcome, {"allow", "deny"})) {
    return out;
  }
  // The outcome rules hold whatever the reviewer says: critical risk is
  // never allowed, high risk only with medium or high authorization.
  if (a.risk_level == "critical" || (a.risk_level == "high" && !oneOf(a.user_authorization, {"medium", "high"}))) {
    // High risk with "low" authorization and "allow" ends as "deny". The change goes one way: a
    // "deny" from the reviewer is not turned into "allow".
    a.outcome = "deny";
  }
  a.readable = true;
  return a;
}

std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> provider, std::shared_ptr<tool::Registry> tools,
                                    std::string policy_prompt, std::string model_ref,
                                    std::shared_ptr<const provider::Pricing> price, double temperature,
                                    event::SinkPtr sink) {
  // The constructor is private, so make_shared could not call it; this function is a friend.
  std::shared_ptr<Session> s(new Session());
  s->provider_ = std::move(provider);
  s->tools_ = tools ? std::move(tools) : std::make_shared<tool::Registry>();
  s->policy_ = TrimSpace(policy_prompt).empty() ? std::string(kShortPolicy) : std::move(policy_prompt);
  s->model_ref_ = std::move(model_ref);
  s->price_ = std::move(price);
  s->temperature_ = temperature;
  s->sink_ = sink ? std::move(sink) : event::DiscardSink;
  // Comes last because newReviewer reads the fields set above.
  s->reviewer_ = s->newReviewer();
  return s;
}

std::shared_ptr<agent::Agent> Session::newReviewer() const {
  agent::AgentOptions o;
  o.system_prompt = policy_;
  o.model_ref = model_ref_;
  o.pricing = price_;
  o.temperature = temperature_;
  // The reviewer's own stream stays private; only its verdicts are shown.
  return agent::Agent::New(provider_, tools_, std::make_shared<agent::Session>(), event::DiscardSink, o);
}

void Session::Reset() {
  // Built before mu_ is taken. A review under way holds its own shared_ptr, so the old agent lives
  // until that review ends.
  std::shared_ptr<agent::Agent> fresh = newReviewer();
  std::lock_guard lock(mu_);
  reviewer_ = std::move(fresh);
  reviews_ = 0;
  since_compaction_ = 0;
  recent_denials_.clear();
}

int64_t Session::Reviews() const {
  std::lock_guard lock(mu_);
  return reviews_;
}

std::shared_ptr<agent::Agent> Session::Reviewer() const {
  std::lock_guard lock(mu_);
  return reviewer_;
}

std::string Session::reviewInput(const Request& r) const {
  std::string o =
      "Review this proposed action and answer with the JSON object only.\n{\"tool\":" + json::Quote(r.tool) +
      ",\"subject\":" + json::Quote(r.subject) + ",\"arguments\":" + json::Quote(r.raw_args) +
      ",\"policy_reason\":" + json::Quote(r.reason) + "}";
  std::lock_guard lock(mu_);
  if (!recent_denials_.empty()) {
    o += "\nActions you denied recently:";
    for (const std::string& d : recent_denials_) o += "\n- " + d;
  }
  return o;
}

Result<Assessment> Session::Review(const Context& ctx, const Request& request) {
  std::lock_guard review(review_mu_);
  std::shared_ptr<agent::Agent> reviewer = Reviewer();
  const auto start = std::chrono::steady_clock::now();
  // If this version differs after the run, the context was already changed during it, and the
  // periodic compaction below is skipped.
  const uint64_t before = reviewer->ContextMaintenanceSnapshot().ProjectionVersion;
  Error err = reviewer->Run(ctx, reviewInput(request));
  Assessment a;
  if (!err) a = ParseAssessment(lastAnswer(*reviewer));
  const uint64_t after = reviewer->ContextMaintenanceSnapshot().ProjectionVersion;
  bool compact = false;
  {
    std::lock_guard lock(mu_);
    ++reviews_;
    // Due at reviews 50, 100 and so on; failed reviews count too.
    compact = reviews_ % kCompactEvery == 0 && after == before;
    if (a.readable && a.outcome == "deny") {
      recent_denials_.push_back(request.tool + " " + request.subject);
      while (recent_denials_.size() > kRecentDenials) recent_denials_.pop_front();
    }
  }
  // Runs after mu_ is released. Its result is dropped, so a failed compaction leaves the verdict
  // as it is.
  if (compact && !err) (void)reviewer->CompactNow(ctx, "");

  event::Event e;
  e.kind = event::Kind::kGuardianAssessment;
  event::GuardianResult& g = e.guardian;
  g.id = request.id;
  g.tool = request.tool;
  g.subject = secrets::Masker().String(request.subject);
  // err is tested first, since a failed run leaves a in its default state, which would otherwise
  // read as "unreadable".
  g.outcome = err ? "error" : (a.readable ? a.outcome : "unreadable");
  g.risk_level = a.risk_level;
  g.user_authorization = a.user_authorization;
  g.rationale = secrets::Masker().String(a.rationale);
  g.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (std::optional<provider::Usage> u = reviewer->LastUsage()) g.usage = std::make_shared<const provider::Usage>(*u);
  g.pricing = price_;
  // Emitted on failure too, and with review_mu_ still held, so events leave in the order of the
  // reviews.
  sink_->Emit(std::move(e));
  if (err) return err;
  return a;
}

}  // namespace tw::guardian
