#pragma once

// Stand-ins for the team service's outside parts in tests: a reviewer model
// that answers from a script and records what it was asked, and a secret
// slot store kept in memory. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "team/memory_review.h"
#include "team/seat.h"
#include "teamroster/roster.h"

namespace tw::testing {

// Adds the two agents most team tests start from: Ann, the main one, and
// Bob, both created by the user; their identities go to ann and bob.
inline void AddAnnAndBob(teamroster::Roster& r, std::string& ann, std::string& bob) {
  teamroster::Agent a;
  a.name = "Ann";
  a.main = true;
  a.createdBy = "user";
  ann = r.AddAgent(a).id;
  a = {};
  a.name = "Bob";
  a.createdBy = "user";
  bob = r.AddAgent(a).id;
}

class FakeReviewer {
 public:
  struct Call {
    std::string system;
    std::string prompt;
  };
  // Every later call answers this (or fails with err when it is set).
  void Answer(std::string answer, Error err = Error()) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    err_ = std::move(err);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  team::Reviewer Func() {
    return [this](const Context&, std::string_view system, std::string_view prompt) -> Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::string(system), std::string(prompt)});
      if (err_) return err_;
      return answer_;
    };
  }

 private:
  mutable std::mutex mu_;
  std::string answer_ = R"({"changes":[]})";
  Error err_;
  std::vector<Call> calls_;
};

class FakeSecretSlots : public team::SecretSlots {
 public:
  Result<std::string> Read(std::string_view slot) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (auto it = broken_.find(std::string(slot)); it != broken_.end()) return it->second;
    auto it = values_.find(std::string(slot));
    if (it == values_.end()) return Error::New("Team secret slot unavailable");
    return it->second;
  }
  Result<std::string> Save(const Context&, std::string_view value) override {
    std::lock_guard lock(mu_);
    std::string slot =
        "ts-" + std::string(32 - std::to_string(values_.size()).size(), '0') + std::to_string(values_.size());
    values_[slot] = std::string(value);
    return slot;
  }
  void Set(const std::string& slot, std::string value) {
    std::lock_guard lock(mu_);
    values_[slot] = std::move(value);
  }
  // Reads of the slot fail with err from now on (none: they read again).
  void Break(const std::string& slot, Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      broken_[slot] = std::move(err);
    } else {
      broken_.erase(slot);
    }
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, Error> broken_;
  int reads_ = 0;
};

}  // namespace tw::testing
