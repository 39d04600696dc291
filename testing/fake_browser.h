#pragma once

// FakeBrowser: a browser executor for tests of the browser tools and of what
// registers them. Each operation answers through a settable function (unset:
// an empty success) and is recorded with its request, so a test sees what
// reached the executor. FakeFullBrowser adds every optional ability.
// Header-only, for tests that link the browser package. Thread-safe as long
// as the functions are set before the calls start.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "browser/executor.h"
#include "tool/tool.h"

namespace tw::testing {

class FakeBrowser : public browser::Executor {
 public:
  std::function<Result<browser::ActResult>(const browser::ActRequest&)> act;
  std::function<Error(const browser::CloseRequest&)> close;
  std::function<Result<std::vector<browser::Download>>(const browser::DownloadsRequest&)> downloads;
  std::function<Result<browser::Tab>(const browser::NavigateRequest&)> navigate;
  std::function<Result<browser::Tab>(const browser::OpenRequest&)> open;
  std::function<Result<browser::Screenshot>(const browser::ScreenshotRequest&)> screenshot;
  std::function<Result<browser::Snapshot>(const browser::SnapshotRequest&)> snapshot;
  std::function<Result<std::vector<browser::Tab>>()> tabs;

  // The operations called so far, by name ("Act", "Open", ...), in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<browser::ActRequest> ActRequests() const {
    std::lock_guard lock(mu_);
    return act_requests_;
  }
  std::vector<browser::DownloadsRequest> DownloadsRequests() const {
    std::lock_guard lock(mu_);
    return downloads_requests_;
  }

  Result<browser::ActResult> Act(const Context&, const browser::ActRequest& r) override {
    note("Act");
    {
      std::lock_guard lock(mu_);
      act_requests_.push_back(r);
    }
    return act ? act(r) : Result<browser::ActResult>(browser::ActResult{});
  }
  Error Close(const Context&, const browser::CloseRequest& r) override {
    note("Close");
    return close ? close(r) : Error();
  }
  Result<std::vector<browser::Download>> Downloads(const Context&, const browser::DownloadsRequest& r) override {
    note("Downloads");
    {
      std::lock_guard lock(mu_);
      downloads_requests_.push_back(r);
    }
    return downloads ? downloads(r) : Result<std::vector<browser::Download>>(std::vector<browser::Download>{});
  }
  Result<browser::Tab> Navigate(const Context&, const browser::NavigateRequest& r) override {
    note("Navigate");
    return navigate ? navigate(r) : Result<browser::Tab>(browser::Tab{});
  }
  Result<browser::Tab> Open(const Context&, const browser::OpenRequest& r) override {
    note("Open");
    return open ? open(r) : Result<browser::Tab>(browser::Tab{});
  }
  Result<browser::Screenshot> Screenshot(const Context&, const browser::ScreenshotRequest& r) override {
    note("Screenshot");
    return screenshot ? screenshot(r) : Result<browser::Screenshot>(browser::Screenshot{});
  }
  Result<browser::Snapshot> Snapshot(const Context&, const browser::SnapshotRequest& r) override {
    note("Snapshot");
    return snapshot ? snapshot(r) : Result<browser::Snapshot>(browser::Snapshot{});
  }
  Result<std::vector<browser::Tab>> Tabs(const Context&) override {
    note("Tabs");
    return tabs ? tabs() : Result<std::vector<browser::Tab>>(std::vector<browser::Tab>{});
  }

 protected:
  void note(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;                             // guarded by mu_
  std::vector<browser::ActRequest> act_requests_;              // guarded by mu_
  std::vector<browser::DownloadsRequest> downloads_requests_;  // guarded by mu_
};

// A FakeBrowser with availability, its reason, file previews and
// capabilities.
class FakeFullBrowser : public FakeBrowser,
                        public browser::Availability,
                        public tool::ContextualAvailabilityReason,
                        public browser::FilePreviewer,
                        public browser::CapabilityExecutor {
 public:
  bool available = true;
  std::string unavailable_reason;
  std::function<Result<browser::Tab>(const browser::FilePreviewRequest&)> preview;
  std::function<Result<std::string>(std::string_view capability, std::string_view arguments)> capability;

  bool Available(const Context&) const override { return available; }
  std::string UnavailableReason(const Context&) const override { return unavailable_reason; }
  Result<browser::Tab> PreviewFile(const Context&, const browser::FilePreviewRequest& r) override {
    note("PreviewFile");
    return preview ? preview(r) : Result<browser::Tab>(browser::Tab{});
  }
  Result<std::string> BrowserCapability(const Context&, std::string_view name, std::string_view arguments) override {
    note("BrowserCapability");
    return capability ? capability(name, arguments) : Result<std::string>(std::string("{}"));
  }
};

}  // namespace tw::testing
