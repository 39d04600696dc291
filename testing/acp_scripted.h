#pragma once

// A scripted session controller and factory for the editor-facing server's
// tests: the controller records what the server calls on it (approvals,
// answers, MCP interaction answers, close) and answers everything else
// with empty values; the factory hands out one such controller per session
// and keeps the parameters it was asked with. Header-only, so that only the
// tests that use it see the acp package.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acp/service.h"
#include "agent/context_report.h"
#include "control/session_api.h"
#include "event/event.h"
#include "event/records.h"
#include "jobs/jobs.h"
#include "provider/provider.h"
#include "sandbox/shell.h"
#include "testing/wait.h"

namespace tw::testing {

class ScriptedACPController final : public control::SessionLifecycle, public control::ApprovalLifecycle {
 public:
  struct Approval {
    std::string id;
    bool allow = false;
    bool session = false;
    bool persist = false;
  };
  struct Answer {
    std::string id;
    std::vector<event::AskAnswer> answers;
  };
  struct MCPAnswer {
    std::string id;
    std::string action;
    std::map<std::string, json::RawMessage> content;
  };

  std::string session_dir;

  std::vector<Approval> approvals() const {
    std::lock_guard<std::mutex> l(mu_);
    return approvals_;
  }
  std::vector<Answer> answers() const {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  std::vector<MCPAnswer> mcpAnswers() const {
    std::lock_guard<std::mutex> l(mu_);
    return mcp_answers_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Waits (up to the shared limit) until the controller has received n
  // answers of any kind in total.
  bool WaitForCalls(size_t n) const {
    return Eventually([&] {
      std::lock_guard<std::mutex> l(mu_);
      return approvals_.size() + answers_.size() + mcp_answers_.size() >= n;
    });
  }

  // ApprovalLifecycle.
  void AnswerMCPInteraction(const std::string& id, const std::string& action,
                            const std::map<std::string, json::RawMessage>& content) override {
    (void)AnswerMCPInteractionChecked(id, action, content);
  }
  Error AnswerMCPInteractionChecked(const std::string& id, const std::string& action,
                                    const std::map<std::string, json::RawMessage>& content) override {
    std::lock_guard<std::mutex> l(mu_);
    mcp_answers_.push_back({id, action, content});
    return Error();
  }
  void AnswerQuestion(const std::string& id, const std::vector<event::AskAnswer>& answers) override {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back({id, answers});
  }
  Error AnswerQuestionChecked(const std::string& id, const std::vector<event::AskAnswer>& answers) override {
    AnswerQuestion(id, answers);
    return Error();
  }
  Result<std::vector<std::string>> ApplyComposerProfile(bool, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  void Approve(const std::string& id, bool allow, bool session, bool persist) override {
    std::lock_guard<std::mutex> l(mu_);
    approvals_.push_back({id, allow, session, persist});
  }
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>&) override {
    return std::vector<event::AskAnswer>{};
  }
  bool AutoApproveTools() const override { return false; }
  void EnableInteractiveApproval() override {}
  void ReplayPendingPrompts() override {}
  void ReplayPendingPromptsTo(const std::shared_ptr<event::Sink>&) override {}
  void ReplayPendingPromptsWith(const std::function<std::shared_ptr<event::Sink>()>&) override {}
  Error ResolveApproval(const std::string&, bool, std::string_view) override { return Error(); }
  void SetToolApprovalMode(std::string_view) override {}
  std::string ToolApprovalMode() const override { return "workspace-write"; }

  // SessionLifecycle.
  control::SessionDestroyHandle BeginDestroySession(const std::string&) override { return {}; }
  sandbox::Shell BoundShell() const override { return {}; }
  Error ClearSession() override { return Error(); }
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  void CloseAfterDestroy() override { Close(); }
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const override { return {}; }
  Result<session::SessionRef> EnsureSession(const Context&, const session::CreateOptions&) override {
    return session::SessionRef{};
  }
  bool ImageInputEnabled() const override { return false; }
  std::vector<jobs::View> Jobs() const override { return {}; }
  std::string Label() const override { return "scripted"; }
  std::string ModelRef() const override { return "scripted/model"; }
  Error NewSession() override { return Error(); }
  std::vector<provider::Descriptor> ProviderCatalog() const override { return {}; }
  void ReleaseResources() override {}
  event::RuntimeStateSnapshot RuntimeStateSnapshot() override { return {}; }
  std::string SessionDir() const override { return session_dir; }
  std::string SessionRoute() const override { return ""; }
  Error Snapshot() override { return Error(); }
  std::optional<control::ToolResultData> ToolResult(const std::string&) const override { return std::nullopt; }
  std::string WorkspaceRoot() const override { return ""; }

 private:
  mutable std::mutex mu_;
  std::vector<Approval> approvals_;
  std::vector<Answer> answers_;
  std::vector<MCPAnswer> mcp_answers_;
  bool closed_ = false;
};

// Hands out a new scripted controller per session and keeps every one
// together with the parameters it was built with.
class ScriptedACPFactory final : public acp::Factory {
 public:
  Result<acp::Controller> NewSession(const Context&, const acp::SessionParams& params) override {
    auto ctrl = std::make_shared<ScriptedACPController>();
    std::lock_guard<std::mutex> l(mu_);
    controllers_.push_back(ctrl);
    params_.push_back(params);
    return acp::Controller::Of(ctrl);
  }
  std::vector<std::shared_ptr<ScriptedACPController>> controllers() const {
    std::lock_guard<std::mutex> l(mu_);
    return controllers_;
  }
  std::vector<acp::SessionParams> params() const {
    std::lock_guard<std::mutex> l(mu_);
    return params_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedACPController>> controllers_;
  std::vector<acp::SessionParams> params_;
};

}  // namespace tw::testing
