// job_output and job_kill: following the background jobs of the session.

#include "tool/builtin/job_tools.h"

#include <re2/re2.h>

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"
#include "evidence/context.h"
#include "evidence/evidence.h"
#include "jobs/jobs.h"
#include "planmode/planmode.h"

namespace tw::tool::builtin {

namespace {

constexpr std::string_view kNoJobs = "background jobs are not available in this context";

constexpr std::string_view kJobIdProperty =
    R"json("job_id":{"type":"string","description":"Job id returned by the tool that started the background work."})json";

struct jobOutputArgs {
  std::string job_id;
  bool wait = false;
  int64_t timeout_ms = 0;
  std::string filter;
};
TW_JSON_FIELDS(jobOutputArgs, TW_JSON_FIELD(job_id, "job_id"), TW_JSON_FIELD(wait, "wait"),
               TW_JSON_FIELD(timeout_ms, "timeout_ms"), TW_JSON_FIELD(filter, "filter"));

struct jobKillArgs {
  std::string job_id;
  std::string reason;
};
TW_JSON_FIELDS(jobKillArgs, TW_JSON_FIELD(job_id, "job_id"), TW_JSON_FIELD(reason, "reason"));

// Merges a finished job's evidence into the turn's ledger, once.
void collectBackgroundEvidence(const Context& ctx, jobs::Manager& manager, const std::string& session,
                               const std::string& id) {
  if (planmode::Active(ctx)) return;
  std::shared_ptr<evidence::Ledger> ledger = evidence::FromContext(ctx);
  if (!ledger) return;
  jobs::Manager::Lease lease = manager.TryLeaseEvidenceForSession(session, id);
  if (!lease.ok) return;
  if (ledger->NoteBackgroundLease(session, id)) ledger->MergeChild(lease.receipts, lease.workspace_root);
}

class JobOutputTool final : public Tool, public DetailedExecutor, public ContextualTool {
 public:
  std::string Name() const override { return "job_output"; }
  std::string Description() const override {
    return "Read output from a background job. Reads are non-blocking unless wait=true; every response includes the "
           "current status. Do not busy-poll a running job.";
  }
  std::string Schema() const override {
    return std::string(R"json({"type":"object","properties":{)json") + std::string(kJobIdProperty) +
           R"json(,"wait":{"type":"boolean","description":"Wait until the job finishes or timeout_ms elapses. A timeout leaves the job running."},"timeout_ms":{"type":"integer","description":"Maximum wait in milliseconds. Defaults to 30000 and is capped at 600000.","minimum":1,"maximum":600000},"filter":{"type":"string","description":"Optional regular expression; only matching lines of new output are returned."}},"required":["job_id"]})json";
  }
  bool ReadOnly() const override { return true; }
  bool ProviderVisible(const Context& ctx) const override { return jobs::FromContext(ctx) != nullptr; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    DetailedResult r = ExecuteDetailed(ctx, arguments);
    if (r.err) return r.err;
    return std::move(r.output);
  }

  DetailedResult ExecuteDetailed(const Context& ctx, std::string_view arguments) const override {
    DetailedResult r;
    jobOutputArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) {
      r.err = Errorf("invalid args: %w", err);
      return r;
    }
    const std::string id(TrimSpace(args.job_id));
    if (id.empty()) {
      r.err = Error::New("job_id is required");
      return r;
    }
    if (args.timeout_ms < 0) {
      r.err = Error::New("timeout_ms must be positive");
      return r;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 filter(args.filter, opts);
    if (!filter.ok()) {
      r.err = Errorf("invalid filter: %w", Error::New(filter.error()));
      return r;
    }
    std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
    if (!manager) {
      r.err = Error::New(std::string(kNoJobs));
      return r;
    }
    const std::string session = jobs::SessionFromContext(ctx);
    if (args.wait) {
      int64_t ms = args.timeout_ms == 0 ? 30000 : std::min<int64_t>(args.timeout_ms, 600000);
      auto [wait_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(ms));
      (void)manager->WaitForSession(wait_ctx, session, {id}, 0);
      cancel();
    }
    jobs::Manager::Output out = manager->OutputForSession(session, id);
    if (!out.found) {
      r.err = Errorf("no background job %q", id);
      return r;
    }
    if (out.status != "running") collectBackgroundEvidence(ctx, *manager, session, id);
    std::string text = std::move(out.text);
    if (!args.filter.empty() && !text.empty()) text = filterLines(text, filter);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (TrimSpace(text).empty()) text = "(no new output)";
    r.output = text + "\n[status: " + out.status + "]";
    if (std::optional<event::ShellExecution> exec = manager->ExecutionForSession(session, id)) {
      r.execution = std::make_shared<event::ShellExecution>(std::move(*exec));
    }
    return r;
  }

  std::shared_ptr<const event::ShellExecution> ExecutionDescriptor(std::string_view) const override { return nullptr; }
};

class JobKillTool final : public Tool, public ContextualTool {
 public:
  std::string Name() const override { return "job_kill"; }
  std::string Description() const override {
    return "Request cancellation of a running background job by job id. Returns immediately; the process tree "
           "settles as killed once shutdown completes.";
  }
  std::string Schema() const override {
    return std::string(R"json({"type":"object","properties":{)json") + std::string(kJobIdProperty) +
           R"json(,"reason":{"type":"string","description":"Optional short reason for stopping the job."}},"required":["job_id"]})json";
  }
  bool ReadOnly() const override { return false; }
  bool ProviderVisible(const Context& ctx) const override { return jobs::FromContext(ctx) != nullptr; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    jobKillArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid args: %w", err);
    const std::string id(TrimSpace(args.job_id));
    if (id.empty()) return Error::New("job_id is required");
    std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
    if (!manager) return Error::New(std::string(kNoJobs));
    if (manager->KillForSession(jobs::SessionFromContext(ctx), id)) {
      return Sprintf("Requested cancellation of job %q.\n[status: killed]", id);
    }
    return Sprintf("Job %q had already finished or is unknown.", id);
  }
};

}  // namespace

std::string filterLines(std::string_view output, const RE2& filter) {
  std::vector<std::string> kept;
  for (std::string& line : Split(output, "\n")) {
    if (RE2::PartialMatch(line, filter)) kept.push_back(std::move(line));
  }
  return Join(kept, "\n");
}

ToolPtr NewJobOutput() {
  return std::make_shared<JobOutputTool>();
}

ToolPtr NewJobKill() {
  return std::make_shared<JobKillTool>();
}

}  // namespace tw::tool::builtin
