#pragma once

// The DevTools executor: the browser Executor of the agent's tools over one
// browser this program launched or attached to, reached through one DevTools
// connection. It owns the tabs it opened (a page record each, with the
// tab's current document, its helper world and the user's input count),
// the single-use operation ids of its writes, the private browser contexts
// of temporary tabs and the artifact directory where screenshots and
// downloads are kept.
//
// Lazy wraps it for a runtime: nothing starts until the first browser
// operation, concurrent first operations share one start, and Shutdown
// closes the browser and lets the next operation start afresh.
//
// Threads: every operation may be called from any thread at once. Locks are
// taken in the order Lazy, executor, page; no DevTools command is sent and
// no page helper is evaluated while one of them is held. Event handlers run
// on the connection's reading thread and only update records under these
// locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "browser/cdp/conn.h"
#include "browser/cdp/endpoint.h"
#include "browser/cdp/launch.h"
#include "browser/cdp/upload.h"
#include "browser/executor.h"

namespace tw::browser::cdp {

// "input reached the page": an action failed after at least part of its
// input may have been delivered, so its outcome is unknown.
extern const Error errInputReached;

// The text of a string member of an object, or "".
std::string member(const json::Value& v, std::string_view key);
// The value of a number member of an object, or 0.
double number(const json::Value& v, std::string_view key);

// One tab's record. The identity is fixed before the record is published;
// everything else is guarded by mu.
struct pageIdentity {
  std::string id;       // "tab-<n>"
  std::string target;   // DevTools target id
  std::string session;  // the flattened session every page command carries
  std::string context;  // browser context of a temporary tab; "" for the default one
  std::string owner;    // SessionFromContext of the call that opened it
  bool temporary = false;
};

struct pageDocument {
  std::string frame;     // main frame id
  int64_t world = 0;     // helper world's execution context; 0: none for this document
  std::string token;     // document token of the last snapshot; "" when none is valid
  int64_t last_seq = 0;  // the helper's user-input count as last accounted for
  bool taken_over = false;
};

class page {
 public:
  explicit page(pageIdentity identity) : ident(std::move(identity)) {}

  const pageIdentity ident;
  // The tab's event subscriptions; filled before the record is published,
  // cancelled by the executor when the tab is closed.
  std::vector<std::function<void()>> detach;

  // A fresh document that keeps only the main frame id; a non-empty url
  // becomes the page's.
  void retire(std::string_view url);
  browser::Tab tab() const;
  void setLoading(bool loading);
  // The tab crashed or its target went away: world and token are dropped,
  // and every call waiting on the tab ends with the "is gone" error.
  void markDead();
  bool isDead() const;
  // "tab %s is gone: the page crashed or the browser closed it"
  Error gone() const;

  // A context derived from ctx that also ends when the page dies, for as
  // long as the returned object lives.
  class CallScope {
   public:
    CallScope(page& p, const Context& ctx);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    const Context& ctx() const { return ctx_; }
    // The error of a call made under ctx(): the "is gone" error when the
    // page died meanwhile and the caller's own context is still live.
    Error adjust(const Context& caller, Error err) const;

   private:
    page& page_;
    Context ctx_;
    std::function<void(Error)> cancel_;
    uint64_t id_ = 0;
  };

  mutable Mutex mu{"cdp.page", LockRank::kBrowserPage};
  pageDocument doc;                    // guarded by mu
  bool loading = false;                // guarded by mu
  bool dead = false;                   // guarded by mu
  std::string url;                     // guarded by mu
  std::string title;                   // guarded by mu
  std::vector<std::string> downloads;  // guarded by mu: GUIDs started by its main frame, in order

 private:
  std::map<uint64_t, std::function<void(Error)>> inflight_;  // guarded by mu
  uint64_t next_call_ = 0;                                   // guarded by mu
};

// A download the browser announced.
struct downloadRecord {
  std::string guid;
  std::string tab;  // the tab whose main frame started it; "" when none matched
  std::string url;
  std::string suggested;
  std::string path;  // <artifacts>/downloads/<guid>, later the renamed file
  std::string state = "inProgress";
  int64_t received = 0;
  int64_t total = 0;
};

// The box of an element: its centre in viewport CSS pixels, measured after
// the helper scrolled it to the middle of the viewport.
struct elementRect {
  bool hidden = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string tag;
  std::string type;
};

// The visual viewport and content size of a page.
struct layoutMetrics {
  double page_x = 0;
  double page_y = 0;
  double client_width = 0;
  double client_height = 0;
  double content_width = 0;
  double content_height = 0;
};

class Executor final : public browser::Executor, public browser::Availability {
 public:
  // Attaches to options.endpoint or launches a browser, and returns once it
  // answers. ctx bounds the wait for the browser's port and the dial only:
  // a launched browser lives until Shutdown. A failure leaves no process,
  // profile or owned artifact directory behind.
  static Result<std::shared_ptr<Executor>> New(const Context& ctx, Options options);
  ~Executor() override;

  // Closes the tabs this executor opened and a browser it launched; removes
  // an owned artifact directory. Idempotent.
  void Shutdown();
  bool Available(const Context& ctx) const override;

  Result<browser::ActResult> Act(const Context& ctx, const browser::ActRequest& request) override;
  Error Close(const Context& ctx, const browser::CloseRequest& request) override;
  Result<std::vector<browser::Download>> Downloads(const Context& ctx,
                                                   const browser::DownloadsRequest& request) override;
  Result<browser::Tab> Navigate(const Context& ctx, const browser::NavigateRequest& request) override;
  Result<browser::Tab> Open(const Context& ctx, const browser::OpenRequest& request) override;
  Result<browser::Screenshot> Screenshot(const Context& ctx, const browser::ScreenshotRequest& request) override;
  Result<browser::Snapshot> Snapshot(const Context& ctx, const browser::SnapshotRequest& request) override;
  Result<std::vector<browser::Tab>> Tabs(const Context& ctx) override;

  // The browser-level DevTools socket URL (for tests that connect a second
  // client) and the pid of a launched browser (0 when attached).
  const std::string& websocketURL() const { return ws_url_; }
  pid_t browserPid() const;
  const std::string& artifactDir() const { return artifacts_; }
  const std::string& profileDir() const;

 private:
  struct stepResult {
    bool executed = false;
    std::string reason;
  };
  using Step = Result<stepResult>;

  Executor(Options options, Clock& clock);

  // Upkeep (executor.cpp).
  Error reserve(const std::string& operation_id, std::string description);
  Result<std::shared_ptr<page>> lookup(const Context& ctx, const std::string& tab_id);
  std::shared_ptr<page> pageBySession(const std::string& session);
  Result<std::string> artifactPath(std::string_view kind, std::string_view name) const;
  void cleanup();
  void watch();
  Result<std::string> openContext(const Context& ctx, bool temporary);
  void releaseContext(const std::string& context);
  Result<std::shared_ptr<page>> registerTarget(const Context& ctx, const std::string& target,
                                               const std::string& context, bool temporary);
  Error navigate(const Context& ctx, page& p, const std::string& url);
  Error history(const Context& ctx, page& p, const std::string& action);
  Error withLoad(const Context& ctx, page& p, const std::function<Error(const Context&)>& command);
  void refreshTarget(const Context& ctx, page& p);

  // Page tracking and evaluation (page.cpp).
  Result<json::Value> call(const Context& ctx, page& p, std::string_view method, std::string_view params = {});
  Result<std::shared_ptr<page>> attach(const Context& ctx, pageIdentity identity);
  void subscribe(const std::shared_ptr<page>& p);
  void refreshFrame(const Context& ctx, page& p);
  Result<int64_t> ensureWorld(const Context& ctx, page& p);
  // The expression's value (by value) or its success only (by_value false).
  Result<json::Value> eval(const Context& ctx, page& p, const std::string& expression, bool by_value = true);
  Result<std::string> evalHandle(const Context& ctx, page& p, const std::string& expression);
  void releaseHandle(const Context& ctx, page& p, const std::string& object_id);
  Error observe(const Context& ctx, page& p);
  Error markAgentInput(const Context& ctx, page& p, int64_t ms);
  Result<elementRect> locate(const Context& ctx, page& p, const std::string& ref);

  // Snapshots and element actions (act.cpp).
  Error guard(const Context& ctx, page& p, const std::string& token);
  Step perform(const Context& ctx, page& p, const browser::ActRequest& request);
  browser::ActResult failureResult(const Error& err, Error* returned) const;
  Step click(const Context& ctx, page& p, const std::string& ref);
  Step typeText(const Context& ctx, page& p, const browser::ActRequest& request);
  Step press(const Context& ctx, page& p, const browser::ActRequest& request);
  Step scroll(const Context& ctx, page& p, const browser::ActRequest& request);
  Step selectOptions(const Context& ctx, page& p, const browser::ActRequest& request);
  Step upload(const Context& ctx, page& p, const browser::ActRequest& request);
  Step focusRef(const Context& ctx, page& p, const std::string& ref);
  Step dispatchAll(const Context& ctx, page& p, std::string_view method, const std::vector<std::string>& events);
  Result<std::string> privateCopy(const UploadFile& file);

  // Screenshots and downloads (capture.cpp).
  Result<json::Value> captureParams(const Context& ctx, page& p, const browser::ScreenshotRequest& request);
  Result<layoutMetrics> layout(const Context& ctx, page& p);
  Error setDownloadBehavior(const Context& ctx, const std::string& context);
  void downloadWillBegin(const json::Value& params);
  void downloadProgress(const json::Value& params);
  std::vector<browser::Download> tabDownloads(page& p, bool* in_progress);

  const Options opts_;
  Clock& now_;
  std::string artifacts_;
  bool owned_dir_ = false;
  Duration nav_wait_;
  std::optional<UploadRoots> uploads_;
  std::unique_ptr<Launched> proc_;
  std::string ws_url_;
  std::vector<std::function<void()>> watch_;  // browser-level subscriptions

  mutable Mutex mu_{"cdp.Executor", LockRank::kBrowserExecutor};
  std::map<std::string, std::shared_ptr<page>> pages_;  // guarded by mu_
  std::map<std::string, std::string> ops_;              // guarded by mu_: operation id -> description
  std::map<std::string, int> contexts_;                 // guarded by mu_: registered tabs per private context
  std::map<std::string, downloadRecord> downloads_;     // guarded by mu_
  int64_t next_tab_ = 0;                                // guarded by mu_
  int64_t next_upload_ = 0;                             // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  mutable std::optional<MonoTime> healthy_at_;          // guarded by mu_

  // Last, so that it goes first: its reading thread, which runs the
  // handlers above, is joined before anything they use is destroyed.
  std::unique_ptr<Conn> conn_;
};

// The executor of a runtime, started on its first operation.
class Lazy final : public browser::Executor, public browser::Availability {
 public:
  explicit Lazy(Options options) : opts_(std::move(options)) {}
  ~Lazy() override { Shutdown(); }

  // With a started executor its Available; without one, true unless a
  // start failed for good. Never starts the browser.
  bool Available(const Context& ctx) const override;
  // Shuts the started executor down and forgets it; the next operation
  // starts a new one (a failed start stays failed).
  void Shutdown();

  Result<browser::ActResult> Act(const Context& ctx, const browser::ActRequest& request) override;
  Error Close(const Context& ctx, const browser::CloseRequest& request) override;
  Result<std::vector<browser::Download>> Downloads(const Context& ctx,
                                                   const browser::DownloadsRequest& request) override;
  Result<browser::Tab> Navigate(const Context& ctx, const browser::NavigateRequest& request) override;
  Result<browser::Tab> Open(const Context& ctx, const browser::OpenRequest& request) override;
  Result<browser::Screenshot> Screenshot(const Context& ctx, const browser::ScreenshotRequest& request) override;
  Result<browser::Snapshot> Snapshot(const Context& ctx, const browser::SnapshotRequest& request) override;
  Result<std::vector<browser::Tab>> Tabs(const Context& ctx) override;

  // The started executor, or none (tests).
  std::shared_ptr<cdp::Executor> started() const;

 private:
  Result<std::shared_ptr<cdp::Executor>> ensure(const Context& ctx);

  const Options opts_;
  // Held for the whole of a start, so that concurrent first operations wait
  // for one; released before an executor's method runs.
  mutable Mutex mu_{"cdp.Lazy", LockRank::kBrowserLazy};
  std::shared_ptr<cdp::Executor> exec_;  // guarded by mu_
  Error err_;                            // guarded by mu_: a start that failed for good
};

}  // namespace tw::browser::cdp
