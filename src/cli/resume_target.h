#pragma once

// Which stored session a command-line front end continues: `--continue`
// (the newest), `--resume <query>` (an identifier or a piece of a title or
// first message), `--resume` alone (the picker), `--copy` (a duplicate of
// the chosen one), the model a resumed session brings along, and the
// numbered list of the chat's "/resume" (this project's sessions, then the
// newest of each other known project). The chat and `run` share it.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process_threads.h"
#include "base/result.h"
#include "session/layout.h"
#include "session/runtime.h"

namespace tw::config {
struct Config;
}
namespace tw::session {
class ClientBinding;
}
namespace tw::control {
class Controller;
class IdentityLifecycle;
}  // namespace tw::control

namespace tw::cli {

// The value `--resume` of the chat takes when given without one.
inline constexpr std::string_view kResumePickerMarker = "__tarnwick_resume_picker__";

// A session to continue and the service that holds it (none: the working
// directory's service). Empty: a fresh session.
struct cliResumeTarget {
  session::SessionRef ref;
  std::shared_ptr<session::Service> service;
  bool empty() const { return ref.session_id.empty(); }
};

// One listed session: its catalogue summary (title and preview trimmed),
// the display name of its project when it is another project's, and where
// it lives.
struct resumeEntry {
  session::SessionInfo session;
  std::string project;
  cliResumeTarget target;
};

// "--resume x" and "-r x" (x not starting with "-") become "--resume=x",
// so that the optional-value flag can take a separate value.
std::vector<std::string> normalizeOptionalResumeArg(const std::vector<std::string>& args);
// The flag's text trimmed; "true" (any case) is the picker, "false" nothing.
std::string normalizedResumeFlag(std::string_view value);

// The resumable sessions of a session directory's service, newest first, at
// most 100 (of the first 2,000 stored): empty sessions (ready, no turns,
// title or preview) and broken entries are left out.
std::vector<resumeEntry> canonicalResumeEntries(const Context& ctx, std::string_view sessions_dir);
// The first `limit` of them (all when limit <= 0).
std::vector<resumeEntry> mergedResumeEntries(std::string_view sessions_dir, int limit);
bool canonicalResumeHidden(const session::SessionInfo& s);
// The newest session of each other project recorded in the data home's
// project list, newest first, at most 5.
std::vector<resumeEntry> otherProjectResumeEntries(std::string_view sessions_dir);
// What "/resume" numbers: the first 10 of this directory, then the other
// projects' entries.
std::vector<resumeEntry> resumeEntries(std::string_view sessions_dir);

// The projects the desktop records ("projects"[].root of
// desktop-projects.json in the data home), as project session directories
// with their roots, without duplicates; none when the file is missing or
// unreadable.
struct sessionCatalogTarget {
  std::string scope;  // "project"
  std::string path;   // the project's session directory
  std::string workspace_root;
};
std::vector<sessionCatalogTarget> projectSessionCatalogTargets();
// The absolute project roots of a desktop project list, cleaned, first
// occurrence only; none for anything but {"projects":[{"root":...},...]}.
std::vector<std::string> desktopProjectRoots(std::string_view json_text);

// Chooses among several matching entries; returns the target and the exit
// code.
using resumeChooser = std::function<std::pair<cliResumeTarget, int>(const std::vector<resumeEntry>&)>;

// The session a query names in the directory: exact identifiers ("<id>" or
// "session-id:<id>") first, then a case-blind piece of the identifier, title
// or preview. An exact identifier reaches every stored session, also beyond
// the listing's limits. Errors: "no session matches %q", or the ambiguous
// one carrying the matches (ambiguousMatches).
Result<cliResumeTarget> resolveSessionQuery(std::string_view sessions_dir, std::string_view query);
// The matches of an ambiguous query error; empty for any other error.
std::vector<resumeEntry> ambiguousMatches(const Error& err);
// resolveSessionQuery with the failure texts on `err` (code 1); an
// ambiguous query goes to the chooser when there is one.
std::pair<cliResumeTarget, int> resumeQueryTarget(std::string_view sessions_dir, std::string_view query, std::FILE* err,
                                                  const resumeChooser& chooser);
// The single-choice menu "Resume which session?"; cancelled: code 1.
std::pair<cliResumeTarget, int> chooseResumeEntry(const std::vector<resumeEntry>& entries);
// The picker over the first 10 sessions of the working directory.
std::pair<cliResumeTarget, int> pickSessionToResume();
// The newest session of the working directory.
std::pair<cliResumeTarget, int> continueResumeTarget();
// The chat's and the run's choice from --resume, --continue and --copy.
std::pair<cliResumeTarget, int> interactiveResumeTarget(std::string_view resume, bool cont, bool copy);
std::pair<cliResumeTarget, int> headlessResumeTarget(std::string_view resume, bool cont, bool copy);
// 2 (after the message) for --copy without a session, else 0.
int copySessionExitCode(bool copy, const cliResumeTarget& target);

// The target's service, else the working directory's.
std::shared_ptr<session::Service> resumeTargetService(const cliResumeTarget& target);

// The resumed session, opened as the chat and the run open it (from its
// recovery cache, however long its log) before the runtime is built: the
// build reads the session's preset from this runtime rather than folding
// the log, and the controller binds the same runtime later. A session that
// cannot open here says why when it is bound. Released when this goes.
struct earlyResumedSession {
  explicit earlyResumedSession(const cliResumeTarget& target);
  ~earlyResumedSession() { release(); }
  earlyResumedSession(const earlyResumedSession&) = delete;
  earlyResumedSession& operator=(const earlyResumedSession&) = delete;
  void release();
  std::shared_ptr<session::ClientBinding> binding;
};
// The same open on a thread of the process, so that the caller builds its
// runtime meanwhile (without a thread to spare it opens on the caller's).
// The thread is one that the start's library load left idle: a new one
// would wait for that load to end. Wait gives the opened session; the
// destructor waits for the open, then releases what it opened.
class backgroundResumedSession {
 public:
  explicit backgroundResumedSession(const cliResumeTarget& target);
  ~backgroundResumedSession() = default;
  backgroundResumedSession(const backgroundResumedSession&) = delete;
  backgroundResumedSession& operator=(const backgroundResumedSession&) = delete;
  earlyResumedSession& Wait();
  // The agent preset the opened session recorded (normalised); nullopt
  // while the session is not open.
  std::optional<std::string> RecordedAgentPreset();

 private:
  std::unique_ptr<earlyResumedSession> session_;
  ProcessThread thread_;  // joined before session_ goes
};
// A copy of the target's session in the same service (a fresh operation id
// each time, so a fresh session); the target's model is applied to a local
// copy of `model` first.
Result<cliResumeTarget> copyResumeTarget(const std::string& model, const cliResumeTarget& target,
                                         const config::Config* cfg);
// With a blank `model` and a session target: the session's saved model
// (resolved against the configuration, kept only when the configuration
// still offers it) becomes `model`.
Error applyResumeTargetModel(std::string& model, const cliResumeTarget& target, const config::Config* cfg);

// Opens the target's session in the controller at start-up (nothing for an
// empty target).
Error commitStartupResume(control::IdentityLifecycle* ctrl, const cliResumeTarget& target);
// The notice of a resumed session whose log had lost or damaged commits
// (how many turns were recovered, where the damaged part is kept); "" when
// it opened whole. Call after the target is opened.
std::string resumeRecoveryNotice(const cliResumeTarget& target);
// Switches a running chat's controller to a session of `service` (none:
// the controller's own), holding the session's runtime open meanwhile.
Error commitResumeTarget(control::IdentityLifecycle* ctrl, const session::SessionRef& ref,
                         const std::shared_ptr<session::Service>& service);

// --- agent preset resume (resume_target.cpp)
// The chat's steps for a session whose agent preset needs a controller of
// its own. prepare returns that controller, or none when the chat's current
// controller can open the session; publish makes a prepared controller the
// chat's current one (the previous one is kept for closing).
struct presetResumeSteps {
  std::function<Result<std::shared_ptr<control::Controller>>(const session::SessionRef&,
                                                             const std::shared_ptr<session::Service>&)>
      prepare;
  std::function<Error(const std::shared_ptr<control::Controller>&)> publish;
};
// commitResumeTarget with the preset steps: the session opens in the
// prepared controller when there is one, which is then published; a
// prepared controller that is not published is closed.
Error commitResumeTarget(control::IdentityLifecycle* ctrl, const session::SessionRef& ref,
                         const std::shared_ptr<session::Service>& service, const presetResumeSteps& preset);
// Builds a runtime for a session given its reference and service, the
// session's recorded preset taking precedence (the chat's controller
// builder).
using presetControllerBuilder = std::function<Result<std::shared_ptr<control::Controller>>(
    const session::SessionRef&, const std::shared_ptr<session::Service>&)>;
// The chat's preparation: none when both the target session (read through
// `service`) and `current` run the default preset; otherwise a controller
// from `build`. Refused with "finish active work and runtime switches
// before resuming an agent preset" while `busy`, and with "resuming an agent
// preset requires the runtime rebuild seam" without a builder.
Result<std::shared_ptr<control::Controller>> preparePresetResume(const control::Controller& current, bool busy,
                                                                 const session::SessionRef& ref,
                                                                 const std::shared_ptr<session::Service>& service,
                                                                 const presetControllerBuilder& build);

// Whether an entry is the session the chat has open: false for an entry
// without an identifier, without identity operations, or when the entry
// names another service than the controller's.
bool resumeEntryIsActive(const control::IdentityLifecycle* api, const resumeEntry& entry);

// The session store of a workspace as the command line uses it.
std::string resolveCLISessionDir(const std::string& workspace_root);
// resolveCLISessionDir of the working directory ("" when it cannot be read).
std::string workingSessionDir();

}  // namespace tw::cli
