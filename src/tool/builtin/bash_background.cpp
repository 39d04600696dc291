// Background runs of the shell tool: the command becomes a job of the
// session's background-job manager and the call returns at once.

#include <chrono>
#include <csignal>
#include <mutex>

#include "base/strings.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "proc/command.h"
#include "proc/group.h"
#include "proc/run.h"
#include "sandbox/git_metadata.h"
#include "shellrun/foreground.h"
#include "tool/builtin/bash_internal.h"

namespace tw::tool::builtin {

namespace {

// The last `limit` bytes written; never fails. Thread-safe: the output of a
// run that outlived its cancellation grace may still arrive while the job
// body reads it.
class boundedDiagnosticWriter {
 public:
  explicit boundedDiagnosticWriter(int64_t limit) : limit_(limit) {}
  void Write(std::string_view data) {
    // A zero or negative limit turns the writer off. The check also keeps the casts to size_t
    // below from turning a negative limit into a huge one.
    if (limit_ <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    buf_.append(data);
    // Trimming waits until the buffer exceeds twice the limit, so the costly front erase does not
    // run for every small chunk. With a limit of 4, 8 bytes stay as they are and a ninth cuts the
    // buffer to its last 4.
    if (buf_.size() > 2 * static_cast<size_t>(limit_)) buf_.erase(0, buf_.size() - static_cast<size_t>(limit_));
  }
  std::string String() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Between trims the buffer may hold up to twice the limit, so the exact tail is cut here on
    // reading.
    if (buf_.size() <= static_cast<size_t>(limit_)) return buf_;
    return buf_.substr(buf_.size() - static_cast<size_t>(limit_));
  }

 private:
  const int64_t limit_;
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_; its last limit_ bytes count
};

// What the job body keeps of the call.
struct jobPlan {
  // The plan holds its own copies because the job runs after the call, and the references in
  // backgroundStart, are gone.
  BashOptions o;
  std::string name;
  sandbox::Shell shell;
  bashParams params;
  std::vector<std::string> args;
  bool sandboxed = false;
  sandbox::InheritFd inherit_fd;
  std::vector<std::string> env;
  sessiontemp::Lease lease;
  std::string preset;
  sandbox::Confinement confinement;
  std::vector<std::string> git_files_missing;
  sandbox::GitConfigState git_configs;
};

// Runs inside the job: starts the command, forwards its output, cleans up after it and records the
// outcome. The steps after RunCommand depend on their order, since later ones read the err that
// earlier ones may clear.
std::pair<std::string, Error> runJob(const jobPlan& plan, const std::weak_ptr<jobs::Manager>& manager,
                                     const Context& job_ctx, const jobs::OutputWriter& out) {
  // Declared before everything else so that it is destroyed last: the lease goes back on return,
  // after the output gate has been closed.
  struct leaseRelease {
    sessiontemp::Lease lease;
    ~leaseRelease() { lease.Release(); }
  } release{plan.lease};
  // This value only sets how the command is started. The question is asked again after the run,
  // because the job may be cancelled in the meantime.
  const bool reap = shouldReapAfterRun(job_ctx, plan.shell.kind, plan.params);
  proc::Cmd cmd =
      proc::CommandContext(job_ctx, plan.args.empty() ? std::string() : plan.args[0],
                           plan.args.empty() ? std::vector<std::string>()
                                             : std::vector<std::string>(plan.args.begin() + 1, plan.args.end()));
  if (plan.args.empty()) cmd.err = Error::New("empty argv");
  cmd.dir = plan.o.work_dir;
  cmd.env = plan.env;
  cmd.wait_delay = std::chrono::seconds(5);
  cmd.kill_group_on_exit = reap;
  cmd.inherit_fd = sandbox::InheritFdNumber(plan.inherit_fd);
  cmd.parent_death_signal = SIGKILL;
  auto diag = std::make_shared<boundedDiagnosticWriter>(65536);
  // A tracked run whose cancellation grace expired may still deliver output
  // after RunCommand returned, when the job's writer is gone: the gate stops
  // forwarding once the body ends.
  struct writerGate {
    std::mutex mu;
    const jobs::OutputWriter* out = nullptr;  // guarded by mu
  };
  auto gate = std::make_shared<writerGate>();
  // The writer belongs to the caller and is only borrowed, so the gate keeps a pointer that can be
  // cleared.
  gate->out = &out;
  struct closeGate {
    std::shared_ptr<writerGate> gate;
    ~closeGate() {
      // Taking the mutex makes the body wait for a chunk that is being forwarded. Chunks that come
      // later find a null pointer and reach only diag.
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->out = nullptr;
    }
  } close_gate{gate};
  // The callback shares ownership of gate and diag, so both stay valid if it is called after this
  // function has returned.
  cmd.stdout_to = proc::OutputSpec::Func([gate, diag](std::string_view chunk) {
    diag->Write(chunk);
    std::lock_guard<std::mutex> lock(gate->mu);
    if (gate->out != nullptr) (*gate->out)(chunk);
  });
  // Both streams take the same path, so diag also holds the error text that the sandbox hint is
  // looked for in.
  cmd.stderr_to = proc::OutputSpec::SameAsStdout();
  const MonoTime start = std::chrono::steady_clock::now();
  proc::RunOptions opts;
  opts.use_tracking = shouldTrackShellProcess(plan.shell.kind, plan.params);
  opts.wait_grace = std::chrono::seconds(6);
  opts.source = plan.shell.kind == sandbox::ShellKind::kPowerShell ? "pwsh_tool" : "bash_tool";
  opts.shell_kind = std::string(shellKindName(plan.shell.kind));
  opts.shell_path = plan.shell.path;
  opts.command_preview = commandPreview(plan.params.command);
  auto [tracked, err] = proc::RunCommand(job_ctx, cmd, opts);
  // A cancelled job is reaped even when preserve_background_processes is set, so the answer can
  // change from false to true during the run.
  if (shouldReapAfterRun(job_ctx, plan.shell.kind, plan.params)) {
    if (tracked) {
      tracked->Kill();
    } else {
      proc::KillTree(cmd);
    }
  }
  // As after a foreground command: a protected git file that no mount could
  // hold and that the job created is taken away, and the job's output says so.
  for (const std::string& path : sandbox::RemovePlantedGitFiles(plan.git_files_missing)) {
    out(
        Sprintf("\n[host] A confined shell command created %s, which would change where git reads its configuration "
                "outside the sandbox; it was removed.\n",
                {path}));
  }
  if (plan.sandboxed) {
    if (std::string text = revertGitHelpers(plan.git_configs, plan.confinement); !text.empty()) {
      out("\n[host] " + text + "\n");
    }
  }
  // With processes kept on request, a wait-delay error alone does not count as a failure. It is
  // cleared before classification, so the record says completed with exit code 0. A real exit
  // status or a cancellation still stands.
  if (plan.params.preserve_background_processes && !job_ctx.Done() && err && Is(err, proc::kErrWaitDelay) &&
      As<proc::ExitError>(err) == nullptr) {
    err = Error();
  }
  event::ShellExecution record = classifyBackgroundShellExecution(job_ctx, plan.shell, err, start);
  if (err && record.failure_phase == "execution" && plan.sandboxed) {
    const std::string text = diag->String();
    const std::string hinted =
        appendSandboxWriteHint(text, err, plan.preset, plan.o.work_dir, plan.params, plan.confinement);
    // The job's text has already been sent, so only what was added goes out: 20 bytes of text that
    // grew to 120 yield the last 100. For blank text appendHint returns the hint alone, and
    // cutting a prefix would eat into it, so the whole is sent.
    if (hinted.size() > text.size()) {
      std::string added = hinted.substr(text.size());
      if (TrimSpace(text).empty()) added = hinted;
      out(added + "\n");
    }
  }
  // The manager may be gone by now; the record is then dropped.
  if (std::shared_ptr<jobs::Manager> m = manager.lock()) m->SetExecution(job_ctx, &record);
  // The text is empty because the output has already gone through out.
  return {"", err};
}

}  // namespace

event::ShellExecution classifyBackgroundShellExecution(const Context& job_ctx, const sandbox::Shell& shell,
                                                       const Error& err, MonoTime start) {
  event::ShellExecution r = shellrun::DescriptorFromShell(shell.kind, shell.path);
  r.duration_ms = elapsedMs(start);
  // Cancellation is tested first: a command killed by it usually also has an error, which would
  // otherwise be recorded as failed.
  if (job_ctx.Done()) {
    r.state = "cancelled";
    r.failure_phase = "cancellation";
    r.mutation_risk = "may_be_partial";
  } else if (!err) {
    r.state = "completed";
    r.exit_code = 0;
    r.mutation_risk = "may_have_completed";
  } else if (const proc::ExitError* exit = As<proc::ExitError>(err)) {
    r.state = "failed";
    r.failure_phase = "execution";
    r.exit_code = exit->exit_code;
    r.mutation_risk = "may_be_partial";
  } else {
    r.state = "not_run";
    r.failure_phase = "launch";
    r.mutation_risk = "not_started";
  }
  return r;
}

DetailedResult startBackground(backgroundStart& b) {
  DetailedResult r;
  r.execution = b.record;
  // Marks the shared record as not run and returns the result with the error. Both ways a start
  // can fail go through here.
  auto fail = [&](Error err) {
    b.record->state = "not_run";
    b.record->failure_phase = "dependency";
    b.record->mutation_risk = "not_started";
    b.record->duration_ms = elapsedMs(b.start);
    r.err = std::move(err);
    return r;
  };
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(b.ctx);
  if (!manager) return fail(Error::New("background execution is not available in this context"));
  std::string label(TrimSpace(b.params.description));
  if (label.empty()) label = commandPreview(b.params.command);
  auto plan = std::make_shared<jobPlan>();
  plan->o = b.o;
  plan->name = b.name;
  plan->shell = b.shell;
  plan->params = b.params;
  plan->args = b.launch.args;
  plan->sandboxed = b.launch.sandboxed;
  plan->inherit_fd = b.launch.inherit_fd;
  plan->env = b.env;
  plan->lease = b.lease;
  plan->preset = sandbox::PermissionPresetFrom(b.ctx);
  plan->confinement = specForCall(b.ctx, b.o);
  plan->git_files_missing = b.git_files_missing;
  plan->git_configs = b.git_configs;
  Result<std::shared_ptr<jobs::Job>> job = manager->TryStartSessionProcess(
      jobs::SessionFromContext(b.ctx), b.name, label,
      [plan, weak = std::weak_ptr<jobs::Manager>(manager)](const Context& job_ctx, const jobs::OutputWriter& out) {
        return runJob(*plan, weak, job_ctx, out);
      });
  if (!job.ok()) {
    // No job will release this copy of the lease, so the plan lets go of it. lease_taken stays
    // false and the call keeps its own.
    plan->lease = sessiontemp::Lease();
    return fail(job.error());
  }
  b.lease_taken = true;
  const std::string& id = (*job)->ID();
  std::string text = Sprintf(
      "Started background job %q. It keeps running across turns; read it with job_output(job_id=%q) or stop it with "
      "job_kill(job_id=%q).",
      id, id, id);
  text = appendHint(text, b.o.guard.CommandHint(b.o.work_dir, b.params.command));
  b.record->state = "background_started";
  b.record->mutation_risk = "unknown";
  b.record->duration_ms = elapsedMs(b.start);
  r.output = std::move(text);
  return r;
}

}  // namespace tw::tool::builtin
