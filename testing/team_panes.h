#pragma once

// Scripted seats for the team service's tests, playing the host's part:
// Ensure opens a pane per seat (or fails as told), and a pane's Deliver
// stores the input and returns, as a seat's durable inbox does; no turn ever
// runs inline. Tests read what each seat received and settle turns
// themselves (SettlementOf gives what a seat reports for a delivery).
// Thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "team/seat.h"

namespace tw::testing {

class ScriptedPane : public team::Pane {
 public:
  void Cancel() override {
    std::lock_guard lock(mu_);
    ++cancels_;
  }
  Error Deliver(const team::Delivery& d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_deliver_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (refuse_) return refuse_;
    deliveries_.push_back(d);
    return Error();
  }
  // Runs fn at the start of every later delivery (outside the pane's lock).
  void OnDeliver(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_deliver_ = std::move(fn);
  }
  // Later deliveries fail with err (none: accepted again).
  void Refuse(Error err) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(err);
  }
  std::vector<team::Delivery> Deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  int Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<team::Delivery> deliveries_;
  Error refuse_;
  std::function<void()> on_deliver_;
  int cancels_ = 0;
};

class ScriptedPanes : public team::Panes {
 public:
  Result<std::shared_ptr<team::Pane>> Ensure(const Context& ctx, const team::SeatRef& ref) override {
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu_);
    ++ensures_;
    if (auto it = unreachable_.find(ref); it != unreachable_.end()) return it->second;
    auto& pane = panes_[ref];
    if (!pane) pane = std::make_shared<ScriptedPane>();
    return std::shared_ptr<team::Pane>(pane);
  }
  std::shared_ptr<team::Pane> Live(const team::SeatRef& ref) override {
    std::lock_guard lock(mu_);
    auto it = panes_.find(ref);
    return it == panes_.end() ? nullptr : it->second;
  }

  // Ensure of the seat fails with err from now on (none: it opens again).
  void Unreachable(const team::SeatRef& ref, Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      unreachable_[ref] = std::move(err);
    } else {
      unreachable_.erase(ref);
    }
  }
  // The seat's session closes: it is no longer live until Ensure opens it
  // again (with a fresh pane).
  void Close(const team::SeatRef& ref) {
    std::lock_guard lock(mu_);
    panes_.erase(ref);
  }
  // The seat's pane, made when missing (without counting as an Ensure).
  std::shared_ptr<ScriptedPane> Pane(const team::SeatRef& ref) {
    std::lock_guard lock(mu_);
    auto& pane = panes_[ref];
    if (!pane) pane = std::make_shared<ScriptedPane>();
    return pane;
  }
  std::vector<team::Delivery> Deliveries(const team::SeatRef& ref) { return Pane(ref)->Deliveries(); }
  int Ensures() const {
    std::lock_guard lock(mu_);
    return ensures_;
  }

 private:
  mutable std::mutex mu_;
  std::map<team::SeatRef, std::shared_ptr<ScriptedPane>> panes_;
  std::map<team::SeatRef, Error> unreachable_;
  int ensures_ = 0;
};

// What the seat's controller reports when the turn it ran for d ends: a
// message's turn serves its exchange, a reply's turn consumes the reply's
// exchange and serves what the reply serves, a group turn serves its step.
inline team::Settlement SettlementOf(const team::Delivery& d, std::string_view outcome, std::string_view final_text,
                                     std::string_view code = "") {
  team::Settlement s;
  if (d.Kind == team::kDeliveryMessage) {
    s.Serving = {d.Exchange};
  } else if (d.Kind == team::kDeliveryReply) {
    s.Serving = d.Serving;
    s.Consumed = {d.Exchange};
  } else if (d.Kind == team::kDeliveryGroupTurn) {
    s.Steps = {d.Step};
  }
  s.Outcome = std::string(outcome);
  s.Code = std::string(code);
  s.FinalText = std::string(final_text);
  return s;
}

}  // namespace tw::testing
