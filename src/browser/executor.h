#pragma once

// The browser as the agent's tools see it: one host-neutral Executor
// interface, the records that cross it, the four conditions an executor
// reports by sentinel error, and the outcome of a write ("executed",
// "not_executed" or "unknown") with the exact texts the model reads.
//
// Two kinds of executor implement it: the DevTools executor, which launches
// or attaches to a Chromium-family browser, and the desktop's host executor,
// which forwards every operation to the desktop shell. The tools (tools.h)
// hold no state of their own: one executor serves every browser tool of a
// runtime, concurrently, and guards its own state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::browser {

// One tab of the task.
struct Tab {
  std::string id;  // passed back by the tools as tabId
  std::string url;
  std::string title;
  bool loading = false;    // a navigation is in progress
  bool temporary = false;  // an in-memory partition, discarded with its last tab
  std::string error;       // the host's error for the tab; the tools do not print it
};

// A visual or structural observation of a page, written into tool output as
// compact JSON in this key order. The values come from the executor and pass
// through unchanged.
struct Observation {
  std::string url;
  int64_t time_ms = 0;
  int64_t document_epoch = 0;
  int64_t viewport_revision = 0;
  int64_t css_width = 0;
  int64_t css_height = 0;
};
TW_JSON_RECORD(Observation, TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(time_ms, "timeMs"),
               TW_JSON_FIELD(document_epoch, "documentEpoch"), TW_JSON_FIELD(viewport_revision, "viewportRevision"),
               TW_JSON_FIELD(css_width, "cssWidth"), TW_JSON_FIELD(css_height, "cssHeight"));

// The structural snapshot of a page. Every write action on the tab must
// present document_token; the tree carries one "ref=e<n>" per interactive
// element.
struct Snapshot {
  std::string document_token;
  std::string url;
  std::string title;
  std::string tree;
  int64_t refs = 0;
  std::optional<Observation> observation;
};

// An image the executor left in a regular local file.
struct Screenshot {
  std::optional<Observation> observation;
  std::string path;
  std::string mime;  // empty means image/png; anything else is refused
  int64_t width = 0;
  int64_t height = 0;
  std::string observation_token;  // optional: names this observation for coordinate actions
  int64_t css_width = 0;
  int64_t css_height = 0;
};

// One element action. Where it is written as JSON (the desktop ledger's
// digest of an operation) its keys are the field names below.
struct ActRequest {
  std::string operation_id;  // single-use, ^[A-Za-z0-9_-]{1,100}$
  std::string tab_id;
  std::string document_token;        // of the snapshot the action was planned against
  std::string action;                // click, type, press, scroll, select, upload
  std::string ref;                   // optional for press and scroll
  std::string text;                  // type
  std::string keys;                  // press
  std::vector<std::string> options;  // select
  std::vector<std::string> files;    // upload
  bool submit = false;               // type: press Enter afterwards
  int64_t delta_x = 0;               // scroll, CSS pixels, positive is right
  int64_t delta_y = 0;               // and down
};
TW_JSON_RECORD(ActRequest, TW_JSON_FIELD(operation_id, "OperationID"), TW_JSON_FIELD(tab_id, "TabID"),
               TW_JSON_FIELD(document_token, "DocumentToken"), TW_JSON_FIELD(action, "Action"),
               TW_JSON_FIELD(ref, "Ref"), TW_JSON_FIELD(text, "Text"), TW_JSON_FIELD(keys, "Keys"),
               TW_JSON_FIELD(options, "Options"), TW_JSON_FIELD(files, "Files"), TW_JSON_FIELD(submit, "Submit"),
               TW_JSON_FIELD(delta_x, "DeltaX"), TW_JSON_FIELD(delta_y, "DeltaY"));

struct ActResult {
  bool executed = false;
  std::string reason;          // why it did not run
  std::string document_token;  // the tab's current token after the action; empty when not known
  std::string outcome;         // executed, not_executed or unknown
};

// A download of a tab; path is a task-owned file the file tools can read.
struct Download {
  std::string id;
  std::string url;
  std::string path;
  std::string state;  // the executor's word: inProgress, completed, ...
  int64_t bytes = 0;
};

struct OpenRequest {
  std::string operation_id;
  std::string url;
  bool temporary = false;
};

struct NavigateRequest {
  std::string operation_id;
  std::string tab_id;
  std::string url;     // only with action url
  std::string action;  // url, back, forward or reload
};

struct CloseRequest {
  std::string operation_id;
  std::string tab_id;
};

struct SnapshotRequest {
  std::string tab_id;
  std::string selector;  // CSS selector; empty captures the whole page
};

struct ScreenshotRequest {
  std::string tab_id;
  std::string ref;  // empty captures the viewport or the page
  bool full_page = false;
};

struct DownloadsRequest {
  std::string tab_id;
  Duration wait_for{0};  // zero lists at once
};

struct FilePreviewRequest {
  std::string operation_id;
  std::string source;  // workspace, presented or reference
  std::string path;
  std::string tool_call_id;  // required with presented
};

// The contract every browser executor implements (operations sorted by
// name). Errors the model must react to are the sentinels below, as they
// are or wrapped; any other error reaches the model unchanged. Open,
// Navigate and PreviewFile return the tab's state after the operation; Act
// runs an operation id at most once and, when it cannot tell whether the
// action took effect, answers Outcome "unknown" or an error wrapping
// ErrOutcomeUnknown; Screenshot leaves a PNG of the declared size in a
// regular file; Downloads waits at most WaitFor. Called from concurrent tool
// calls.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ActResult> Act(const Context& ctx, const ActRequest& request) = 0;
  virtual Error Close(const Context& ctx, const CloseRequest& request) = 0;
  virtual Result<std::vector<Download>> Downloads(const Context& ctx, const DownloadsRequest& request) = 0;
  virtual Result<browser::Tab> Navigate(const Context& ctx, const NavigateRequest& request) = 0;
  virtual Result<browser::Tab> Open(const Context& ctx, const OpenRequest& request) = 0;
  virtual Result<browser::Screenshot> Screenshot(const Context& ctx, const ScreenshotRequest& request) = 0;
  virtual Result<browser::Snapshot> Snapshot(const Context& ctx, const SnapshotRequest& request) = 0;
  // The task's tabs, in the order the tools print them.
  virtual Result<std::vector<browser::Tab>> Tabs(const Context& ctx) = 0;
};

// Optional abilities of an executor, found with dynamic_cast at call time.
// The reason given when the tools are unusable is the tool core's
// ContextualAvailabilityReason, which an executor may implement as well.

// Whether the browser tools are usable in ctx.
class Availability {
 public:
  virtual ~Availability() = default;
  virtual bool Available(const Context& ctx) const = 0;
};

// Opens a local file in the task's browser (browser_preview).
class FilePreviewer {
 public:
  virtual ~FilePreviewer() = default;
  virtual Result<browser::Tab> PreviewFile(const Context& ctx, const FilePreviewRequest& request) = 0;
};

// Serves the capability tools: the raw JSON arguments in, a JSON document
// out.
class CapabilityExecutor {
 public:
  virtual ~CapabilityExecutor() = default;
  virtual Result<std::string> BrowserCapability(const Context& ctx, std::string_view capability,
                                                std::string_view arguments) = 0;
};

// The conditions an executor reports, compared by identity through any
// wrapping.
extern const Error ErrStaleReference;  // "browser: stale reference"
extern const Error ErrTakenOver;       // "browser: tab taken over by the user"
extern const Error ErrNoGrant;         // "browser: no browser grant"
extern const Error ErrOutcomeUnknown;  // "browser: operation outcome unknown"

// The session key a context carries under this package's own key, or "".
// Nothing stores one today, so every call reads "".
std::string SessionFromContext(const Context& ctx);

// The texts of the outcome model, shared by every tool. `what` describes
// the call ("click e12 on tab tab-3").
namespace internal {
// The tool's error for an executor error: stale reference, take-over and
// missing grant become the tool core's BlockedError, an unknown outcome the
// unknownOutcome error, anything else stays as it is.
Error translate(const Error& err, std::string_view what);
// "outcome unknown: the browser did not confirm whether <what> ran. ..."
Error unknownOutcome(std::string_view what);
// "not_executed: <what> (<reason>). ..."; an empty reason reads "no reason reported".
Error notExecuted(std::string_view what, std::string_view reason);
// The answer of an element action from its result.
Result<std::string> actOutcome(const ActResult& result, std::string_view what);
}  // namespace internal

}  // namespace tw::browser
