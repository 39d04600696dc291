// Costs of the built-in file tools on large files: read_file's first window
// of a 1 GB file and a window ten million lines in, edit_file of a 100 MB
// file with its three guarded reads and digests, and a 20-line tolerant
// old_string located in a 100,000-line file. The shell tool: a `true`
// command through the whole call, unconfined and under bubblewrap (the
// login-shell PATH already cached); job_output of a job that wrote 10 MB.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "jobs/jobs.h"
#include "sandbox/confinement.h"
#include "sandbox/wrap.h"
#include "tool/builtin/bash.h"
#include "tool/builtin/file_tools.h"
#include "tool/builtin/job_tools.h"
#include "tool/builtin/shell_env.h"
#include "tool/builtin/textedit.h"

namespace {

using namespace tw;

// Runs the built-in tools as a caller would, with JSON arguments passed to Execute or
// ExecuteDetailed, and calls the old_string matcher directly. The inputs are real files in
// temporary directories, text in memory or the output of a finished job. Both read benchmarks
// share one big file, whereas the edit benchmark writes its own because it changes it. A call that
// returns an error ends its benchmark instead of being timed as a success.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/tw-builtin-bench-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// Returns the text as a JSON string with its quotes, so callers can put it straight into an
// argument object.
std::string q(std::string_view s) {
  return *json::Marshal(std::string(s));
}

// A file of `lines` lines of 100 bytes each, made once per process.
const std::string& bigFile() {
  // The framework may call a benchmark function several times while it settles the iteration
  // count. The static makes the lambda run on the first use only, and the stream is closed before
  // the path is handed out.
  static const std::string path = [] {
    const std::string p = JoinPath(tempDir(), "big.txt");
    std::ofstream out(p, std::ios::binary);
    std::string line(99, 'x');
    line.push_back('\n');
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += line;
    for (int i = 0; i < 1050; ++i) out << chunk;  // 10.5 million lines, 1.05 GB
    return p;
  }();
  return path;
}

void BM_ReadFirstWindowOf1GB(benchmark::State& state) {
  const std::string& p = bigFile();
  tool::ToolPtr reader = tool::builtin::NewReadFile({});
  const std::string args = "{\"path\":" + q(p) + "}";
  for (auto _ : state) {
    // A new store for each read, so nothing recorded by an earlier one can change the work of the
    // next.
    Context ctx = fileops::WithStore(Background(), std::make_shared<fileops::Store>());
    Result<std::string> r = reader->Execute(ctx, args);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFirstWindowOf1GB)->Unit(benchmark::kMillisecond);

void BM_ReadWindowAtLine10M(benchmark::State& state) {
  const std::string& p = bigFile();
  tool::ToolPtr reader = tool::builtin::NewReadFile({});
  const std::string args = "{\"path\":" + q(p) + ",\"offset\":10000000,\"limit\":100}";
  for (auto _ : state) {
    Result<std::string> r = reader->Execute(Background(), args);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts the lines ahead of the window too, since the reader has to get past them: 10,000,100
  // lines of 100 bytes, about 1 GB per iteration.
  state.SetBytesProcessed(state.iterations() * int64_t{10000100} * 100);
}
BENCHMARK(BM_ReadWindowAtLine10M)->Unit(benchmark::kMillisecond);

void BM_Edit100MB(benchmark::State& state) {
  const std::string p = JoinPath(tempDir(), "edit.txt");
  {
    // The inner scope closes the stream, so the whole file is written out before the first edit
    // reads it.
    std::ofstream out(p, std::ios::binary);
    std::string line(79, 'y');
    line.push_back('\n');
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += line;
    for (int i = 0; i < 131; ++i) out << chunk;  // ~105 MB
    // The filler holds only the letter y, so the text to replace occurs once, at the very end of
    // the file.
    out << "needle-0\n";
  }
  tool::builtin::WriterOptions w;
  tool::ToolPtr editor = tool::builtin::NewEditFile(w);
  int n = 0;
  for (auto _ : state) {
    // Each edit looks for what the previous one wrote: needle-0 becomes needle-1, then needle-1
    // becomes needle-2. The counter and the file start afresh together whenever the function is
    // called.
    const std::string from = "needle-" + std::to_string(n);
    const std::string to = "needle-" + std::to_string(n + 1);
    ++n;
    Result<std::string> r = editor->Execute(
        Background(), "{\"path\":" + q(p) + ",\"old_string\":" + q(from) + ",\"new_string\":" + q(to) + "}");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  ::unlink(p.c_str());
}
BENCHMARK(BM_Edit100MB)->Unit(benchmark::kMillisecond);

void BM_FuzzyOldString(benchmark::State& state) {
  std::string content;
  for (int i = 0; i < 100000; ++i)
    content += "\tvalue_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  // Differs from the content only in blanks: four spaces instead of the tab, and two more at the
  // line end. An exact search therefore fails, and the numbers in the lines leave one place for a
  // tolerant match.
  std::string old_text;
  for (int i = 50000; i < 50020; ++i)
    old_text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");  \n";
  for (auto _ : state) {
    tool::builtin::oldStringEditResult r = tool::builtin::applyOldStringEdit(content, old_text, "replaced\n", false);
    if (r.applied != 1 || !r.fuzzy) state.SkipWithError("fuzzy match not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FuzzyOldString)->Unit(benchmark::kMillisecond);

// One `true` through the shell tool under the preset.
void runTrue(benchmark::State& state, std::string_view preset) {
  // Full access needs no sandbox, so the availability check applies to the other presets only.
  if (preset != "danger-full-access" && !sandbox::Available()) {
    state.SkipWithError("bubblewrap is not usable here");
    return;
  }
  const std::string dir = tempDir();
  tool::builtin::BashOptions o;
  o.shell = {sandbox::ShellKind::kBash, "/bin/bash"};
  o.work_dir = dir;
  tool::ToolPtr bash = tool::builtin::NewBash(o);
  // A plain pointer to the tool's detailed interface; bash stays in scope as the owner for as long
  // as it is used.
  const auto* detailed = tool::Ability<tool::DetailedExecutor>(bash);
  // The preset reaches the tool through the context, not through its options.
  Context ctx = sandbox::WithPermissionPreset(Background(), preset);
  (void)tool::builtin::cachedBashShellPATH(ctx);
  for (auto _ : state) {
    tool::DetailedResult r = detailed->ExecuteDetailed(ctx, R"({"command":"true"})");
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  ::rmdir(dir.c_str());
}

void BM_BashTrueUnsandboxed(benchmark::State& state) {
  runTrue(state, "danger-full-access");
}
BENCHMARK(BM_BashTrueUnsandboxed)->Unit(benchmark::kMillisecond);

void BM_BashTrueBubblewrap(benchmark::State& state) {
  runTrue(state, "workspace-write");
}
BENCHMARK(BM_BashTrueBubblewrap)->Unit(benchmark::kMillisecond);

void BM_JobOutput10MB(benchmark::State& state) {
  std::shared_ptr<jobs::Manager> manager = jobs::NewManager(nullptr);
  // Carries the manager and the session name under which the job is started below.
  Context ctx = jobs::WithSession(jobs::WithManager(Background(), manager), "bench");
  tool::ToolPtr output = tool::builtin::NewJobOutput();
  const auto* detailed = tool::Ability<tool::DetailedExecutor>(output);
  const std::string line = std::string(99, 'x') + "\n";
  for (auto _ : state) {
    // Starting the job, its 10 MB of output and the wait for its end are setup; the clock runs
    // only for the job_output call.
    state.PauseTiming();
    Result<std::shared_ptr<jobs::Job>> job =
        manager->TryStartSessionProcess("bench", "bench", "", [&line](const Context&, const jobs::OutputWriter& out) {
          std::string chunk;
          for (int i = 0; i < 1000; ++i) chunk += line;
          // A chunk is 1,000 lines of 100 bytes, so 100 of them make 10 MB.
          for (int i = 0; i < 100; ++i) out(chunk);
          return std::pair<std::string, Error>("", Error());
        });
    if (!job.ok()) {
      state.SkipWithError(job.error().Message().c_str());
      // The job is dereferenced further down, so a failed start has to leave the loop here; the
      // manager is still closed afterwards.
      break;
    }
    (*job)->Done()->Wait();
    const std::string args = "{\"job_id\":\"" + (*job)->ID() + "\"}";
    state.ResumeTiming();
    tool::DetailedResult r = detailed->ExecuteDetailed(ctx, args);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  manager->Close();
}
BENCHMARK(BM_JobOutput10MB)->Unit(benchmark::kMillisecond);

}  // namespace
