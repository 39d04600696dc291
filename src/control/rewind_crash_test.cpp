// A controller killed at every file-system step of a both-scope rewind
// commit (a child copy of this binary, over a copy of one session store):
// the next open of the checkpoint store rolls the transaction back or finds
// it committed, and the workspace holds no half-written or staged file.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/agent.h"
#include "agent/conversation_session.h"
#include "base/json.h"
#include "base/path.h"
#include "checkpoint/store.h"
#include "control/controller.h"
#include "gtest/gtest.h"
#include "sandbox/confinement.h"
#include "session/persistence.h"
#include "session/service.h"
#include "testing/child_process.h"
#include "testing/http_server.h"
#include "testing/scripted_chat.h"
#include "testing/temp_home.h"
#include "tool/builtin/file_tools.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace tw::control {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A controller over the store root with a model-less agent.
struct bound {
  std::shared_ptr<session::Service> service;
  std::shared_ptr<Controller> c;
};
bound Bind(const std::string& root, const std::string& ws, std::shared_ptr<agent::Agent> executor) {
  bound b;
  auto svc = session::Service::NewService("local", std::make_shared<session::FilesystemPersistence>(root));
  if (!svc.ok()) return b;
  b.service = *svc;
  if (!executor) {
    agent::AgentOptions ao;
    ao.workspace_root = ws;
    executor =
        agent::Agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, ao);
  }
  Options o;
  o.executor = executor;
  o.session_service = b.service;
  o.exclusive_session = true;
  o.workspace_root = ws;
  b.c = Controller::New(o);
  return b;
}

// args: store root, workspace, session id, k. Exits 3 at step k, 0 when the
// commit finished first, another code when something failed.
TW_TEST_HELPER(CrashBothScopeCommit) {
  const std::string root = args.at(0), ws = args.at(1), id = args.at(2);
  const int k = std::stoi(args.at(3));
  bound b = Bind(root, ws, nullptr);
  if (!b.c || !b.c->OpenSession(Background(), {"local", id}).ok()) return 10;
  auto [plan, err] = b.c->PrepareRewind(1, kRewindBoth);
  if (err || !plan.can_files) return 11;
  int n = 0;
  checkpoint::internal::SetTransactionStepHook([&](std::string_view) {
    if (++n == k) ::_exit(3);
    return Error();
  });
  auto [res, cerr] = b.c->CommitRewindInPlace(plan.plan_id);
  checkpoint::internal::SetTransactionStepHook(nullptr);
  if (cerr || !res.ok || res.partial) return 12;
  b.c->Close();
  (void)b.service->Shutdown(Background());
  return 0;
}

// The state of every transaction journaled below the store root, by id.
std::map<std::string, std::string> Journaled(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().parent_path().filename() != "transactions" || e.path().extension() != ".json") continue;
    auto v = json::Value::Parse(ReadAll(e.path().string()));
    std::optional<json::Value> state = v.ok() ? v->Find("state") : std::nullopt;
    out[e.path().stem().string()] = state && state->IsString() ? std::string(state->AsString()) : "?";
  }
  return out;
}

// Files a transaction left beside the workspace files that recovery should
// have removed: a staged copy of a journaled transaction, or a backup of
// one that did not commit. (A crash before the journal's first write can
// leave a staged copy no journal names, and one after the commit record the
// backups of the replaced files; the store leaves both as they are.) All
// are removed here so that the next round starts clean.
std::string StagedLeft(const std::string& ws, const std::map<std::string, std::string>& journaled) {
  std::string out;
  for (const auto& e : fs::directory_iterator(ws)) {
    const std::string n = e.path().filename().string();
    if (n == "a.txt" || n == "b.txt") continue;
    const size_t at = n.find(".tarnwick-");
    const size_t end = n.rfind('-');
    const std::string tx = at == std::string::npos || end <= at ? "" : n.substr(at + 10, end - at - 10);
    auto it = journaled.find(tx);
    const bool committed_backup = it != journaled.end() && it->second == "committed" && n.ends_with(".bak");
    if (it != journaled.end() && !committed_backup) out += n + "(" + it->second + ") ";
    fs::remove(e.path());
  }
  return out;
}

TEST(RewindCrash, EveryStepOfABothScopeCommitRecovers) {
  tw::testing::TempHome home;
  tw::testing::TempDir ws_dir;
  const std::string ws = fs::canonical(ws_dir.path()).string();
  const std::string root = home.Join("sessions");
  std::ofstream(JoinPath(ws, "a.txt")) << "v0";
  std::ofstream(JoinPath(ws, "b.txt")) << "b0";
  std::string id;
  {
    // Three real turns: a.txt v1, v2, v3; turn 1 also writes b.txt.
    tw::testing::ScriptedServer server;
    auto p = tw::testing::ScriptedChatProvider(server.url());
    ASSERT_TRUE(p.ok());
    auto tools = std::make_shared<tool::Registry>();
    tool::builtin::WriterOptions w;
    w.roots = {ws};
    w.work_dir = ws;
    tools->Add(tool::builtin::NewWriteFile(w));
    auto lease = workspacelease::New(ws, home.Join("leases"), nullptr, RealClock());
    ASSERT_TRUE(lease.ok());
    agent::AgentOptions ao;
    ao.workspace_root = ws;
    ao.workspace_lease = *lease;
    bound b = Bind(root, ws, agent::Agent::New(*p, tools, std::make_shared<agent::Session>(), nullptr, ao));
    ASSERT_TRUE(b.c);
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"a.txt", "v1"}, {"b.txt", "b1"}, {"a.txt", "v2"}, {"a.txt", "v3"}};
    for (size_t i = 0; i < writes.size(); ++i) {
      const auto& [path, content] = writes[i];
      const std::string args = R"({"path":")" + path + R"(","content":")" + content + R"("})";
      server.Enqueue(tw::testing::StreamResponse(
          tw::testing::Sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c)" + std::to_string(i) +
                                R"(","type":"function","function":{"name":"write_file","arguments":)" +
                                json::Quote(args) + R"(}}]},"finish_reason":"tool_calls"}]})",
                            "[DONE]"})));
      if (i == 1) continue;  // turn 1 writes twice
      server.Enqueue(tw::testing::StreamResponse(tw::testing::Sse({tw::testing::ChatAnswer("ok"), "[DONE]"})));
      ASSERT_FALSE(b.c->Run(sandbox::WithPermissionPreset(Background(), "danger-full-access"), "write " + content));
    }
    ASSERT_EQ(b.c->Checkpoints().size(), 3u);
    id = b.c->CurrentBranchID();
    b.c->Close();
    ASSERT_FALSE(b.service->Shutdown(Background()));
    server.Stop();
  }
  ASSERT_EQ(ReadAll(JoinPath(ws, "a.txt")), "v3");
  ASSERT_EQ(ReadAll(JoinPath(ws, "b.txt")), "b1");

  bool finished = false;
  int crashed = 0;
  for (int k = 1; k < 200 && !finished; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    // A fresh copy of the store and the workspace as the turns left them.
    const std::string copy = home.Join("copy-" + std::to_string(k));
    fs::copy(root, copy, fs::copy_options::recursive);
    std::ofstream(JoinPath(ws, "a.txt"), std::ios::trunc) << "v3";
    std::ofstream(JoinPath(ws, "b.txt"), std::ios::trunc) << "b1";
    tw::testing::ChildProcess child = tw::testing::SpawnSelf("CrashBothScopeCommit", {copy, ws, id, std::to_string(k)});
    tw::testing::ExitStatus st = child.Wait();
    ASSERT_TRUE(st.exited()) << st.Describe();
    ASSERT_TRUE(st.code == 0 || st.code == 3) << st.Describe();
    finished = st.code == 0;
    crashed += st.code == 3;
    // The next open recovers: all files before the turn, or all as they were.
    bound b = Bind(copy, ws, nullptr);
    ASSERT_TRUE(b.c && b.c->OpenSession(Background(), {"local", id}).ok());
    const std::string a = ReadAll(JoinPath(ws, "a.txt")), bb = ReadAll(JoinPath(ws, "b.txt"));
    const bool rewound = a == "v1" && bb == "b0";
    const bool kept = a == "v3" && bb == "b1";
    EXPECT_TRUE(rewound || kept) << "a.txt=" << a << " b.txt=" << bb;
    if (finished) {
      EXPECT_TRUE(rewound);
    }
    EXPECT_EQ(StagedLeft(ws, Journaled(copy)), "");
    // Whatever happened, a new preview of the same rewind works again.
    auto [plan, err] = b.c->PrepareRewind(1, kRewindCode);
    EXPECT_FALSE(err) << err.Message();
    b.c->Close();
    ASSERT_FALSE(b.service->Shutdown(Background()));
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(crashed, 3);
}

}  // namespace
}  // namespace tw::control
