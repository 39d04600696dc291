#pragma once

// A composer session for tests of the chat: it records every prompt sent
// and answers with the history, workspace root, branches and running state
// the test gives it. Header-only, so that only the tests that include it
// need the control package.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/slash_commands.h"
#include "provider/message.h"

namespace tw::testing {

class RecordingSession : public control::ComposerSession {
 public:
  struct Sent {
    std::string message;
    std::string raw;
  };

  std::vector<provider::Message> History() const override {
    std::lock_guard lock(mu_);
    return history_;
  }
  std::string WorkspaceRoot() const override {
    std::lock_guard lock(mu_);
    return root_;
  }
  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  Error SendWithRaw(std::string_view message, std::string_view raw) override {
    std::lock_guard lock(mu_);
    sent_.push_back(Sent{std::string(message), std::string(raw)});
    return Error();
  }
  std::vector<control::ExtensionActionView> ExtensionActions() const override {
    std::lock_guard lock(mu_);
    return actions_;
  }
  Result<std::vector<control::BranchInfo>> Branches() const override {
    std::lock_guard lock(mu_);
    return branches_;
  }
  std::vector<skill::Skill> DisabledSkills() const override { return {}; }
  std::vector<std::string> ConfiguredMCPNames() const override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() const override { return {}; }
  const memory::Set* Memory() const override { return nullptr; }

  // ---- the test's side
  void SetWorkspaceRoot(std::string root) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
  }
  void SetRunning(bool on) {
    std::lock_guard lock(mu_);
    running_ = on;
  }
  // Adds a stored message of the conversation.
  void AddHistory(std::string role, std::string content) {
    std::lock_guard lock(mu_);
    provider::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    history_.push_back(std::move(m));
  }
  void SetBranches(std::vector<control::BranchInfo> b) {
    std::lock_guard lock(mu_);
    branches_ = std::move(b);
  }
  void SetExtensionActions(std::vector<control::ExtensionActionView> a) {
    std::lock_guard lock(mu_);
    actions_ = std::move(a);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<provider::Message> history_;
  std::string root_;
  bool running_ = false;
  std::vector<Sent> sent_;
  std::vector<control::ExtensionActionView> actions_;
  std::vector<control::BranchInfo> branches_;
};

}  // namespace tw::testing
