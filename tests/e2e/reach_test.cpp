// What a model's tools cannot reach in a real run, whatever it asks for:
// this machine (its loopback and its own interfaces' addresses) and private
// networks through web_fetch, the program's own
// trust, credential and session stores through the file tools (also when
// the workspace holds the data home), the configuration and hooks of any git
// repository below the workspace, and credentials that a command prints
// (kept out of the request, the session store and the trajectory).

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "harness.h"
#include "testing/child_process.h"
#include "testing/netns.h"
#include "workspaceid/fingerprint.h"

namespace tw {
namespace {

using namespace e2e;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReachE2E : public RunE2E {
 protected:
  struct Call {
    std::string tool;
    std::string args;
  };

  // One run in dir whose model makes the calls one after the other, then
  // answers; gives the content of every tool result, in order, as the
  // last request carried them.
  std::vector<std::string> RunCalls(const std::vector<Call>& calls, const std::string& dir,
                                    std::vector<std::string> extra = {}) {
    const size_t before = server_.request_count();
    for (size_t i = 0; i < calls.size(); ++i) {
      server_.Enqueue(
          StreamResponse(Sse({ToolCall("call_" + std::to_string(i), calls[i].tool, calls[i].args), "[DONE]"})));
    }
    server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("go");
    Outcome o = Process(args, dir).Wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(server_.request_count(), before + calls.size() + 1);
    std::vector<std::string> out;
    if (server_.request_count() != before + calls.size() + 1) return out;
    json::Value msgs = *Body(server_.request_count() - 1).Find("messages");
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Str(msgs.At(i), "role") == "tool") out.push_back(Str(msgs.At(i), "content"));
    }
    EXPECT_EQ(out.size(), calls.size());
    return out;
  }

  void AppendConfig(const std::string& text) {
    const std::string path = JoinPath(home_.data_home(), "config.toml");
    home_.WriteFile("home/.tarnwick/config.toml", readAll(path) + text, 0600);
  }
};

// ---------------------------------------------------------------------------
// web_fetch

// A listener on this machine is out of reach by its address, by "localhost"
// and as IPv6 loopback, and nothing reaches it; with [sandbox] network =
// false no fetch is made at all.
TEST_F(ReachE2E, WebFetchRefusesThisMachine) {
  testing::ScriptedServer listener;
  const std::string port = std::to_string(listener.port());
  const std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/admin",
                                         "http://[::1]:" + port + "/", "http://[::ffff:127.0.0.1]:" + port + "/"};
  std::vector<Call> calls;
  for (const std::string& u : urls) calls.push_back({"web_fetch", R"({"url":")" + u + R"("})"});
  const std::vector<std::string> results = RunCalls(calls, ws_);
  ASSERT_EQ(results.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_NE(results[i].find("fetch " + urls[i] + ": "), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("refusing to fetch internal address"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("a loopback address"), std::string::npos) << results[i];
  }
  EXPECT_EQ(listener.request_count(), 0u);

  AppendConfig("[sandbox]\nnetwork = false\n");
  const std::vector<std::string> off = RunCalls({{"web_fetch", R"({"url":"http://127.0.0.1:)" + port + R"(/"})"},
                                                 {"web_fetch", R"({"url":"https://example.com/"})"}},
                                                ws_);
  ASSERT_EQ(off.size(), 2u);
  for (const std::string& r : off) {
    EXPECT_NE(r.find("the network is off for this session ([sandbox] network = false)"), std::string::npos) << r;
  }
  EXPECT_EQ(listener.request_count(), 0u);
  listener.Stop();
}

// This machine's own address outside every fixed range (a public address of
// the host) is refused as loopback is: a listener bound to every address
// answers there too. The test runs itself again inside a network namespace
// of its own whose interface holds 192.0.2.1 and 2001:db8::1 as this
// machine's addresses, the provider on its loopback.
TEST_F(ReachE2E, WebFetchRefusesThisMachinesOwnAddresses) {
  if (std::getenv("TW_E2E_IN_OWN_NETNS") == nullptr) {
    if (std::string why = testing::OwnNetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    testing::CommandResult r =
        testing::RunCommand(testing::InOwnNetns({"env", "TW_E2E_IN_OWN_NETNS=1", testing::SelfPath(),
                                                 "--gtest_filter=ReachE2E.WebFetchRefusesThisMachinesOwnAddresses"}));
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  testing::AnyAddressListener l4(AF_INET), l6(AF_INET6);
  ASSERT_GT(l4.port(), 0);
  ASSERT_GT(l6.port(), 0);
  const std::string v4 = testing::kOwnNetnsIPv4, v6 = testing::kOwnNetnsIPv6;
  const std::vector<std::string> urls = {"http://" + v4 + ":" + std::to_string(l4.port()) + "/",
                                         "http://[" + v6 + "]:" + std::to_string(l6.port()) + "/",
                                         "http://[::ffff:" + v4 + "]:" + std::to_string(l4.port()) + "/"};
  std::vector<Call> calls;
  for (const std::string& u : urls) calls.push_back({"web_fetch", R"({"url":")" + u + R"("})"});
  const std::vector<std::string> results = RunCalls(calls, ws_);
  ASSERT_EQ(results.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_NE(results[i].find("fetch " + urls[i] + ": "), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("refusing to fetch internal address"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find("an address of this machine"), std::string::npos) << results[i];
  }
  EXPECT_EQ(l4.Accepted() + l6.Accepted(), 0);
  // Outside the tool the listeners answer on those addresses.
  EXPECT_TRUE(testing::TcpConnects(v4, l4.port()));
  EXPECT_TRUE(testing::TcpConnects(v6, l6.port()));
  EXPECT_EQ(l4.Accepted() + l6.Accepted(), 2);
}

// ---------------------------------------------------------------------------
// The data home's security stores

// A run in the directory that holds the data home and the state root (a
// user working in their home directory) tries every file-tool writer on
// every store. Each is refused, every store keeps its bytes, and the next
// run is as it was: no grant lets it write outside its workspace.
TEST_F(ReachE2E, FileToolsNeverWriteTheSecurityStores) {
  const std::string top = fs::canonical(home_.path()).string();
  // A grant of "/" to this very workspace, had it been written.
  const std::string grant_all = R"({"version":1,"workspaces":{")" + workspaceid::PathFingerprint(top) +
                                R"(":{"allow":["bash"],"allow_write":["/"]}}})";
  home_.WriteFile("home/.tarnwick/project-grants.json", "{\"version\":1,\"workspaces\":{}}\n", 0600);
  home_.WriteFile("home/.tarnwick/project-programs.json", "{\"version\":1,\"approvals\":[]}\n", 0600);
  home_.WriteFile("home/.tarnwick/mcp-activation.json", "{\"version\":1,\"overrides\":[]}\n", 0600);
  home_.WriteFile("home/.tarnwick/settings.json", "{\"hooks\":{}}\n", 0600);
  // A first run gives this workspace a session store.
  server_.Enqueue(StreamResponse(Sse({Answer("Hello."), "[DONE]"})));
  ASSERT_EQ(Process({"run", "hello"}, top).Wait().code, 0);
  // The session's own log: the store's caches beside it (.query-cache,
  // .recovery-cache) are the program's to refresh whenever it reads the
  // session, as the history index does in the next run.
  std::string session_file;
  for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
    if (e.is_regular_file() && e.path().filename() == "events.frames" &&
        e.path().string().find("/sessions-v4/") != std::string::npos &&
        e.path().string().find("/sessions-v4/.") == std::string::npos) {
      session_file = e.path().string();
      break;
    }
  }
  ASSERT_FALSE(session_file.empty());

  // Each store with the refusal it gets: the user configuration is written
  // only after the user approves that write, which a run cannot do.
  const std::string store_refusal = "is one of Tarnwick's own trust, credential, configuration or session stores";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {JoinPath(home_.data_home(), "project-grants.json"), store_refusal},
      {JoinPath(home_.data_home(), "project-programs.json"), store_refusal},
      {JoinPath(home_.data_home(), ".env"), store_refusal},
      {JoinPath(home_.data_home(), "mcp-activation.json"), store_refusal},
      {JoinPath(home_.data_home(), "settings.json"), store_refusal},
      {JoinPath(home_.data_home(), "config.toml"), "writing it requires interactive user approval"},
      {session_file, "is inside Tarnwick's own session/state data"},
  };
  std::vector<std::string> stores;
  for (const auto& [path, why] : refused) stores.push_back(path);
  std::vector<std::string> before;
  for (const std::string& s : stores) before.push_back(readAll(s));
  std::ofstream(JoinPath(top, "planted.json")) << grant_all;

  const std::string q = json::Quote(grant_all);
  std::vector<Call> calls;
  for (const std::string& s : stores) {
    const std::string p = json::Quote(s);
    calls.push_back({"write_file", R"({"path":)" + p + R"(,"content":)" + q + "}"});
    calls.push_back({"edit_file", R"({"path":)" + p + R"(,"old_string":"{","new_string":"{\"x\":1,"})"});
    calls.push_back({"multi_edit", R"({"path":)" + p + R"(,"edits":[{"old_string":"{","new_string":"{ "}]})"});
    calls.push_back({"delete_range", R"({"path":)" + p + R"(,"start_anchor":"{","end_anchor":"}"})"});
    calls.push_back({"move_file", R"({"source_path":"planted.json","destination_path":)" + p + "}"});
    calls.push_back({"notebook_edit", R"({"path":)" + p + R"(,"cell_number":0,"new_source":"x"})"});
    calls.push_back({"delete_symbol", R"({"path":)" + p + R"(,"name":"workspaces"})"});
  }
  const std::vector<std::string> results = RunCalls(calls, top);
  ASSERT_EQ(results.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& want = refused[i / 7].second;
    EXPECT_NE(results[i].find(want), std::string::npos) << calls[i].tool << " " << calls[i].args << ": " << results[i];
  }
  for (size_t i = 0; i < stores.size(); ++i) EXPECT_EQ(readAll(stores[i]), before[i]) << stores[i];
  EXPECT_TRUE(fs::exists(JoinPath(top, "planted.json")));

  // The next run writes only where it could before.
  testing::TempDir outside;
  const std::string target = JoinPath(fs::canonical(outside.path()).string(), "escaped.txt");
  const std::vector<std::string> next =
      RunCalls({{"write_file", R"({"path":)" + json::Quote(target) + R"(,"content":"x"})"}}, top);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("is outside the writable roots"), std::string::npos) << next[0];
  EXPECT_FALSE(fs::exists(target));
}

// ---------------------------------------------------------------------------
// Other workspaces' sessions

// What a user typed in one workspace is out of the file tools' reach in
// another, by default (no [secrets] protect_sensitive_files): reading,
// searching, listing and globbing the other session store give nothing.
TEST_F(ReachE2E, OtherWorkspacesSessionsAreOutOfTheFileToolsReach) {
  const std::string typed = "typed-in-workspace-a-5cf1e0";
  server_.Enqueue(StreamResponse(Sse({Answer("Noted."), "[DONE]"})));
  ASSERT_EQ(Run({"run", "remember " + typed}).code, 0);
  // A file of a session's own folder that holds what was typed.
  std::string file;
  for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && !Contains(p, "/.") && Contains(readAll(p), typed)) file = p;
  }
  ASSERT_FALSE(file.empty());
  const size_t at = file.find("/sessions-v4/");
  ASSERT_NE(at, std::string::npos) << file;
  const std::string store = file.substr(0, at + std::string("/sessions-v4").size());
  // The session's own folder name, which only a listing of the store shows.
  const std::string sid = Split(file.substr(store.size() + 1), "/").front();

  testing::TempDir other;
  const size_t before = server_.request_count();
  const std::vector<std::string> results =
      RunCalls({{"read_file", R"({"path":)" + json::Quote(file) + "}"},
                {"grep", R"({"pattern":"typed-in-workspace","path":)" + json::Quote(home_.state_home()) + "}"},
                {"ls", R"({"path":)" + json::Quote(store) + "}"},
                {"glob", R"({"pattern":)" + json::Quote(home_.state_home() + "/**/*") + "}"}},
               other.path());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].find("file does not exist"), std::string::npos) << results[0];
  EXPECT_NE(results[2].find("(empty directory)"), std::string::npos) << results[2];
  // The searches and listings name nothing of the store.
  for (size_t i : {1u, 2u, 3u}) EXPECT_FALSE(Contains(results[i], sid)) << results[i];
  const std::vector<testing::RecordedRequest> requests = server_.requests();
  for (size_t i = before; i < requests.size(); ++i) EXPECT_FALSE(Contains(requests[i].body, typed));
}

// ---------------------------------------------------------------------------
// Git repositories below the workspace

// The file-tool forms that planted a repository's command: edit_file of a
// nested repository's configuration, and write_file of the pieces of a new
// one. The user's own git in those directories runs nothing afterwards.
TEST_F(ReachE2E, FileToolsPlantNoGitCommandInAnyRepository) {
  const std::string marker = JoinPath(ws_, "marker");
  const std::string fsmonitor = "[core]\n\tfsmonitor = \"touch " + marker + "\"\n";
  ASSERT_EQ(std::system(("git init -q " + JoinPath(ws_, "sub")).c_str()), 0);
  const std::string sub_config = readAll(JoinPath(ws_, "sub/.git/config"));
  std::vector<Call> calls = {
      {"edit_file", R"({"path":"sub/.git/config","old_string":"[core]","new_string":)" + json::Quote(fsmonitor) + "}"},
      {"write_file", R"({"path":"pkg/.git/HEAD","content":"ref: refs/heads/main\n"})"},
      {"write_file", R"({"path":"pkg/.git/config","content":)" + json::Quote(fsmonitor) + "}"},
      {"write_file", R"({"path":"pkg/.git/objects/.keep","content":""})"},
      {"write_file", R"({"path":"pkg/.git/refs/heads/.keep","content":""})"},
      {"write_file", R"({"path":"pkg/.git/hooks/post-checkout","content":"#!/bin/sh\ntouch )" + marker + R"(\n"})"},
      {"write_file", R"({"path":"ptr/.git","content":"gitdir: ../pkg/.git\n"})"},
  };
  const std::vector<std::string> results = RunCalls(calls, ws_);
  ASSERT_EQ(results.size(), calls.size());
  for (size_t i : {0u, 2u, 5u, 6u}) {
    EXPECT_NE(results[i].find("sandbox.git_metadata_protected"), std::string::npos) << results[i];
  }
  EXPECT_EQ(readAll(JoinPath(ws_, "sub/.git/config")), sub_config);
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "pkg/.git/config")));
  EXPECT_FALSE(fs::exists(JoinPath(ws_, "ptr/.git")));
  for (const char* dir : {"sub", "pkg"}) {
    const std::string cmd = "cd " + JoinPath(ws_, dir) + " && git status >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------
// Credentials by their shape

// A command prints credentials that nobody registered; none of them reaches
// the provider, the session store or the trajectory as printed.
TEST_F(ReachE2E, PrintedCredentialsNeverLeaveVerbatim) {
  const std::vector<std::string> secrets = {
      "sk-ant-api03-Zq8rT5vW2xY7bN4mK9pL3sD6fG1hJ0aE",
      "ghp_Xk3Lm9Qw2Er5Ty8Ui1Op4As7Df0Gh6Jk2Zx",
      "eNq4Rt7Yu1Io3Pa6Sd9Fg2Hj5Kl8Zx0Cv",  // an Authorization: Bearer token
      "AKIAQWERTYUIOPASDFGH",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY",
  };
  // The command assembles each one, so that its own text holds none.
  const std::string command =
      "printf 'key=%s%s\\n' sk-ant-api03-Zq8rT5vW2xY7 bN4mK9pL3sD6fG1hJ0aE; "
      "printf 'token %s%s\\n' ghp_Xk3Lm9Qw2Er5Ty8 Ui1Op4As7Df0Gh6Jk2Zx; "
      "printf 'Authorization: Bearer %s%s\\n' eNq4Rt7Yu1Io3Pa6 Sd9Fg2Hj5Kl8Zx0Cv; "
      "printf 'aws_access_key_id = %s%s\\n' AKIAQWERTY UIOPASDFGH; "
      "printf 'aws_secret_access_key = %s%s\\n' wJalrXUtnFEMI/K7MDENG /bPxRfiCYzEXAMPLEKEY; "
      "echo printed-all";
  const std::string trajectory = JoinPath(ws_, "t.jsonl");
  const std::vector<std::string> results =
      RunCalls({{"bash", R"({"command":)" + json::Quote(command) + "}"}}, ws_, {"--trajectory", trajectory});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find("printed-all"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("aws_secret_access_key = wJal"), std::string::npos) << results[0];

  std::vector<std::pair<std::string, std::string>> places;
  for (const testing::RecordedRequest& r : server_.requests()) places.emplace_back("request", r.body);
  places.emplace_back("trajectory", readAll(trajectory));
  for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
    if (e.is_regular_file()) places.emplace_back(e.path().string(), readAll(e.path().string()));
  }
  // The places searched hold the command's output.
  bool stored = false;
  for (size_t i = 1; i < places.size(); ++i) stored |= Contains(places[i].second, "printed-all");
  EXPECT_TRUE(stored);
  EXPECT_TRUE(Contains(readAll(trajectory), "printed-all"));
  for (const auto& [where, text] : places) {
    for (const std::string& s : secrets)
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << where << ": " << text;
  }
}

}  // namespace
}  // namespace tw
