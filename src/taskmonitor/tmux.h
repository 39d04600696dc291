#pragma once

// The tmux adapter: a recorded task gets a detached tmux session of its own
// (one window, "task") that a person can switch to, and that the adapter
// removes again when the task is detached. The binding lives in a mapping
// file of the project's task store, "<task root>/.tmux/<task id>.json", and
// the adapter proves that a tmux session is its own with an owner token: 32
// random hex digits kept both in the mapping file and in the session's user
// option "@tarnwick-owner". It never kills a session without that proof, and
// the proof is checked by tmux itself at the moment of the kill (one
// "if-shell -F" whose condition compares the option with the token).
//
// tmux runs with fixed argument lists through a TmuxRunner; what tmux writes
// on failure is never shown. Every failure comes back in the result's
// `error` with a stable code; the operations never fail otherwise. The
// adapter takes no lock: tmux refuses a second session of one name, and the
// mapping file is always replaced whole by a rename.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "taskmonitor/control.h"

namespace tw::taskmonitor {

class WriteStore;

// The binding of one task to a tmux session, the whole of its mapping file
// (compact JSON without a final newline, keys in field order).
struct TmuxMapping {
  int SchemaVersion = 1;
  std::string TaskID;
  std::string ProjectDir;  // as the caller passed it ("" for the working directory)
  std::string Session;
  std::string Window;      // always "task"
  std::string Pane;        // "<session>:task.0"
  std::string OwnerToken;  // "owner_token", omitted when empty
  Time CreatedAt;          // UTC
  bool Stale = false;      // no longer a live session this adapter owns
  friend bool operator==(const TmuxMapping&, const TmuxMapping&) = default;
};
std::string EncodeTmuxMapping(const TmuxMapping& m);
Result<TmuxMapping> DecodeTmuxMapping(std::string_view text);

// The outcome of every operation. A failure has `available` and
// `idempotent` false, no mapping and the error, except a failed switch of
// Open, which keeps what Status found and adds the error.
struct TmuxResult {
  int SchemaVersion = 1;
  std::string TaskID;
  bool Available = false;
  bool Idempotent = false;
  std::optional<TmuxMapping> Mapping;  // omitted when absent
  std::optional<CtrlError> Error;      // omitted when absent
};
// The result as one compact JSON object (keys in field order, "<", ">" and
// "&" escaped).
std::string EncodeTmuxResult(const TmuxResult& r);

// Runs tmux with the arguments and gives what it wrote on standard output;
// a start failure or a non-zero exit is an error.
class TmuxRunner {
 public:
  virtual ~TmuxRunner() = default;
  virtual Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) = 0;
};

// The real runner: the executable at `binary`, run through proc with this
// process's environment (credentials filtered), standard input and error
// from and to nowhere.
class execTmuxRunner : public TmuxRunner {
 public:
  explicit execTmuxRunner(std::string binary) : binary_(std::move(binary)) {}
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) override;
  const std::string& binary() const { return binary_; }

 private:
  std::string binary_;
};

// The runner of the "tmux" found on the search path; none when there is none.
std::shared_ptr<TmuxRunner> newDefaultTmuxRunner();

// A runner that records every argument list before handing it to `inner`
// (none: every command succeeds with no output), for tests that check what
// the adapter asks tmux to do. Thread-safe.
class RecordingTmuxRunner : public TmuxRunner {
 public:
  explicit RecordingTmuxRunner(std::shared_ptr<TmuxRunner> inner = nullptr) : inner_(std::move(inner)) {}
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) override;
  std::vector<std::vector<std::string>> Calls() const;
  void Clear();

 private:
  std::shared_ptr<TmuxRunner> inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
};

// The tmux user option that carries a session's owner token.
inline constexpr std::string_view kTmuxOwnerOption = "@tarnwick-owner";

// Empty (the default name) or at most 64 ASCII letters, digits, "-", "_"
// and "."; otherwise "tmux name contains invalid characters".
Error validateTmuxName(std::string_view name);
// "tarnwick-" + the task id; when that is longer than 64 characters,
// "tarnwick-" + the first 16 bytes of the id's SHA-256 in lower-case hex.
std::string defaultTmuxSessionName(std::string_view task_id);

class TmuxAdapter {
 public:
  // `runner` may be null (no tmux on this machine); `task_dir` is the task
  // store's directory relative to a project (".tarnwick/tasks").
  TmuxAdapter(std::shared_ptr<WriteStore> store, std::shared_ptr<TmuxRunner> runner, std::string task_dir);

  // Makes sure the task has a live tmux session this adapter owns, creating
  // one (named `session_name`, else the default name) when its mapping is
  // missing, stale or invalid; a live owned one is returned as it is
  // (`idempotent` true) whatever name is given.
  TmuxResult Attach(const Context& ctx, const std::string& project_dir, const std::string& task_id,
                    const std::string& session_name);
  // The task's mapping, marked stale (and saved so) when its session no
  // longer carries the token. Does not read the task store.
  TmuxResult Status(const Context& ctx, const std::string& project_dir, const std::string& task_id);
  // Switches the calling terminal's tmux client to the task's pane; a
  // missing or stale mapping switches nothing.
  TmuxResult Open(const Context& ctx, const std::string& project_dir, const std::string& task_id);
  // Kills the task's owned session (never another) and removes the mapping.
  TmuxResult Detach(const Context& ctx, const std::string& project_dir, const std::string& task_id);

  // The mapping file's path: checks the id, computes the task root and
  // refuses a path through a link below it.
  Result<std::string> mappingPath(const std::string& project_dir, const std::string& task_id) const;

 private:
  Result<std::optional<TmuxMapping>> load(const std::string& project_dir, const std::string& task_id) const;
  Error save(const TmuxMapping& m) const;
  Error removeMapping(const std::string& project_dir, const std::string& task_id) const;
  Error validateMapping(const std::string& project_dir, const std::string& task_id,
                        const std::optional<TmuxMapping>& m) const;
  bool ownsSession(const Context& ctx, const std::optional<TmuxMapping>& m) const;
  Error killOwnedSession(const Context& ctx, const std::optional<TmuxMapping>& m) const;

  std::shared_ptr<WriteStore> store_;
  std::shared_ptr<TmuxRunner> runner_;
  std::string task_dir_;
};

}  // namespace tw::taskmonitor
