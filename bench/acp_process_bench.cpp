// `tarnwick acp` as an editor meets it, the built program over pipes:
//   - from the start of the process to the "initialize" answer, in a data
//     home without configuration (nothing of a runtime is built before
//     "session/new"; aim: < 30 ms);
//   - the resident set of that process once it waits for its next line,
//     counter idle_rss_mib (aim: < 15 MB);
//   - "session/new" with the scripted provider on 127.0.0.1 and no MCP
//     servers, from the request to its answer (BM_SessionNew), beside the
//     runtime assembly of the same session alone, the factory's options
//     and BuildRuntime in this process (BM_SessionAssembly); the difference
//     is what the server adds (aim: < 150 ms beyond assembly).
//
// Run from the RelWithDebInfo or Release tree: build/bench/acp_process_bench.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acp/service.h"
#include "base/json.h"
#include "boot/boot.h"
#include "cli/acp.h"
#include "control/controller.h"
#include "testing/acp_line_client.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

extern char** environ;

namespace {

using namespace tw;

// One running `tarnwick acp` with its standard input and output on pipes.
class acpProcess {
 public:
  explicit acpProcess(const std::string& dir) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> argv = {const_cast<char*>(TARNWICK_BIN), const_cast<char*>("acp"), nullptr};
    const int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (err != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    client_.emplace(out[0], in[1]);
  }
  ~acpProcess() { End(); }
  acpProcess(const acpProcess&) = delete;
  acpProcess& operator=(const acpProcess&) = delete;

  bool ok() const { return pid_ > 0 && client_.has_value(); }
  pid_t pid() const { return pid_; }

  // Sends a request and reads up to its answer; nullopt at end of input.
  std::optional<json::Value> Call(int id, std::string_view method, std::string_view params) {
    client_->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                  R"(","params":)" + std::string(params) + "}");
    while (std::optional<std::string> line = client_->ReadLine()) {
      Result<json::Value> v = json::Value::Parse(*line);
      if (!v.ok()) return std::nullopt;
      std::optional<json::Value> got = v->Find("id");
      if (got && got->IsNumber() && got->AsInt64().ok() && *got->AsInt64() == id && !v->Find("method")) return *v;
    }
    return std::nullopt;
  }

  // Ends the input and waits for the process; its exit status.
  int End() {
    if (pid_ <= 0) return -1;
    client_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::optional<testing::ACPLineClient> client_;
};

constexpr std::string_view kInitialize = R"({"protocolVersion":1,"clientCapabilities":{}})";

// Whether every thread of pid sleeps (state S), as a process that waits for
// its next line does.
bool allThreadsSleep(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool sleeping = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(dir + "/" + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'S') sleeping = false;
  }
  ::closedir(d);
  return sleeping;
}

// VmRSS of pid in KiB; 0 when unreadable.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_Initialize(benchmark::State& state) {
  testing::TempHome home;
  testing::TempDir ws;
  double rss_kib = 0;
  for (auto _ : state) {
    acpProcess p(ws.path());
    if (!p.ok()) {
      state.SkipWithError("tarnwick acp did not start");
      break;
    }
    std::optional<json::Value> answer = p.Call(1, "initialize", kInitialize);
    state.PauseTiming();
    if (!answer || !answer->Find("result")) {
      state.SkipWithError("no initialize answer");
      break;
    }
    // The resident set once the process waits for the editor again: every
    // thread asleep on two looks in a row.
    int calm = 0;
    for (int i = 0; i < 2000 && calm < 2; ++i) {
      calm = allThreadsSleep(p.pid()) ? calm + 1 : 0;
      ::usleep(1000);
    }
    rss_kib = std::max(rss_kib, static_cast<double>(residentKiB(p.pid())));
    if (p.End() != 0) state.SkipWithError("tarnwick acp failed at end of input");
    state.ResumeTiming();
  }
  state.counters["idle_rss_mib"] = rss_kib / 1024.0;
}
BENCHMARK(BM_Initialize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// A data home whose default model is the scripted server's, with the
// environment probes at their defaults.
struct scriptedHome {
  testing::TempHome home;
  testing::TempDir ws_dir;
  std::string ws;
  testing::ScriptedServer server;

  scriptedHome() {
    ws = std::filesystem::canonical(ws_dir.path()).string();
    std::ofstream(ws + "/a.txt") << "alpha";
    home.WriteFile("home/.tarnwick/config.toml",
                   "default_model = \"acme\"\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                       server.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                   0600);
    home.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=k\n", 0600);
  }
  std::string newParams() const { return R"({"cwd":)" + json::Quote(ws) + R"(,"mcpServers":[]})"; }
};

void BM_SessionNew(benchmark::State& state) {
  scriptedHome h;
  acpProcess p(h.ws);
  if (!p.ok() || !p.Call(1, "initialize", kInitialize)) {
    state.SkipWithError("tarnwick acp did not start");
    return;
  }
  int id = 2;
  // One untimed session first: the first build of a data home probes the
  // environment and keeps the answers for a day.
  bool warm = true;
  for (auto _ : state) {
    if (warm) {
      state.PauseTiming();
      std::optional<json::Value> first = p.Call(id++, "session/new", h.newParams());
      if (!first || !first->Find("result")) {
        state.SkipWithError(first ? std::string(first->Raw()).c_str() : "no session/new answer");
        break;
      }
      warm = false;
      state.ResumeTiming();
    }
    std::optional<json::Value> created = p.Call(id++, "session/new", h.newParams());
    state.PauseTiming();
    if (!created || !created->Find("result")) {
      state.SkipWithError(created ? std::string(created->Raw()).c_str() : "no session/new answer");
      break;
    }
    const std::string sid(created->Find("result")->Find("sessionId")->AsString());
    (void)p.Call(id++, "session/close", R"({"sessionId":)" + json::Quote(sid) + "}");
    state.ResumeTiming();
  }
  if (p.End() != 0) state.SkipWithError("tarnwick acp failed at end of input");
}
BENCHMARK(BM_SessionNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The runtime assembly that "session/new" asks of the factory, alone.
void BM_SessionAssembly(benchmark::State& state) {
  scriptedHome h;
  cli::acpFactory factory;
  acp::SessionParams params;
  params.cwd = h.ws;
  auto build = [&]() -> Error {
    TW_ASSIGN_OR_RETURN(boot::Options o, factory.sessionBootOptions(params));
    TW_ASSIGN_OR_RETURN(boot::BuildResult built, boot::BuildRuntime(Background(), std::move(o)));
    built.controller->Close();
    return Error();
  };
  if (Error err = build()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = build()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  factory.shutdownSessionServices();
}
BENCHMARK(BM_SessionAssembly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
