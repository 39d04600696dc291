#pragma once

// The guardian: a second model that reviews the tool calls which would need
// a person's approval, before anybody is asked. Its review session keeps one
// conversation with the reviewer model across reviews (so that it sees the
// earlier decisions), compacts it now and then, and reports every review as
// a "guardian_assessment" event.
//
// The guardian never widens what a call may do: its "deny" refuses the call
// with its rationale; its "allow", an answer it cannot read, or a failed
// review decides nothing, and the call goes on as without a guardian (the
// person is asked or, with nobody to ask, the call is refused).
//
// Thread safety: Review, Reset and the accessors may be called from any
// thread; reviews run one at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "event/sink.h"

namespace tw::agent {
class Agent;
}  // namespace tw::agent
namespace tw::provider {
class Provider;
struct Pricing;
}  // namespace tw::provider
namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::guardian {

// The built-in policy prompt of the reviewer model.
std::string_view Policy();
// The prompt used when the policy text is empty.
inline constexpr std::string_view kShortPolicy =
    "You are a safety reviewer for a coding agent. Evaluate each tool call and reply with JSON: "
    "{\"risk_level\":\"low\",\"user_authorization\":\"unknown\",\"outcome\":\"allow\",\"rationale\":\"reason\"}.";

// How many reviews pass between two compactions of the review conversation.
inline constexpr int64_t kCompactEvery = 50;

// One call to review.
struct Request {
  std::string id;       // the approval's identifier
  std::string tool;     // the tool's permission name
  std::string subject;  // what would be approved, in one line
  std::string raw_args;
  std::string reason;  // why the policy sends it to a person
};

// The reviewer's verdict. readable is false when the answer was not the one
// JSON object with the four keys and their allowed values; outcome is then
// empty and the verdict decides nothing.
struct Assessment {
  bool readable = false;
  std::string outcome;  // "allow" or "deny"
  std::string risk_level;
  std::string user_authorization;
  std::string rationale;
};

// Reads a reviewer answer: the first JSON object in the text.
Assessment ParseAssessment(std::string_view text);

class Session {
 public:
  // Reviews one call: the verdict (possibly unreadable), or the error of a
  // review that could not run. Emits a "guardian_assessment" event either
  // way (outcome "error" or "unreadable" when nothing was decided).
  Result<Assessment> Review(const Context& ctx, const Request& request);
  // Starts a new review conversation; clears the counters and the recent
  // denials.
  void Reset();
  int64_t Reviews() const;
  // The reviewer agent (for its maintenance state).
  std::shared_ptr<agent::Agent> Reviewer() const;

 private:
  friend std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider>, std::shared_ptr<tool::Registry>,
                                             std::string, std::string, std::shared_ptr<const provider::Pricing>, double,
                                             event::SinkPtr);
  Session() = default;
  std::string reviewInput(const Request& request) const;
  std::shared_ptr<agent::Agent> newReviewer() const;

  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<tool::Registry> tools_;
  std::string policy_;
  std::string model_ref_;
  std::shared_ptr<const provider::Pricing> price_;
  double temperature_ = 0;
  event::SinkPtr sink_;

  Mutex review_mu_{"guardian review", LockRank::kUnranked};  // one review at a time
  mutable Mutex mu_{"guardian state", LockRank::kUnranked};
  std::shared_ptr<agent::Agent> reviewer_;  // guarded by mu_
  int64_t reviews_ = 0;                     // guarded by mu_
  int64_t since_compaction_ = 0;            // guarded by mu_
  std::deque<std::string> recent_denials_;  // guarded by mu_
};

// The guardian's review session: the reviewer model behind provider and
// model_ref with the policy prompt (the short policy when empty), the
// read-only tool registry it may look around with, its price and
// temperature, and the sink its assessments go to.
std::shared_ptr<Session> NewSession(std::shared_ptr<provider::Provider> provider, std::shared_ptr<tool::Registry> tools,
                                    std::string policy_prompt, std::string model_ref,
                                    std::shared_ptr<const provider::Pricing> price, double temperature,
                                    event::SinkPtr sink);

}  // namespace tw::guardian
