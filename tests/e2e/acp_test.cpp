// `tarnwick acp` driven by the editor side of the protocol's own SDK
// (testing/acp-client), on the scripted provider: sessions created,
// prompted, listed, loaded and resumed across processes, and an editor that
// offers its own files and terminals to a model that tries to get out.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "harness.h"
#include "testing/acp_peers.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"

namespace tw {
namespace {

using namespace e2e;

// One printed line of the client script.
struct Message {
  std::string kind;    // "got", "sent" or "mark"
  std::string method;  // the method, or the mark's name
  json::Value body;    // params, result or error
  bool error = false;  // a "sent" answered with an error
};

std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value cur = v;
  for (std::string_view key : path) {
    std::optional<json::Value> next = cur.Find(key);
    if (!next) return "<absent>";
    cur = *next;
  }
  return cur.IsString() ? std::string(cur.AsString()) : std::string(cur.Raw());
}

class ACPE2E : public RunE2E {
 protected:
  std::vector<Message> Scenario(const std::string& script, const std::string& scenario,
                                const std::vector<std::string>& acp_args = {}) {
    std::vector<std::string> argv = {"node", script, scenario, "--", TARNWICK_BIN, "acp"};
    argv.insert(argv.end(), acp_args.begin(), acp_args.end());
    testing::CommandResult r = testing::RunCommand(argv, {}, ws_);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    last_err_ = r.err;
    std::vector<Message> out;
    for (const std::string& line : Split(r.out, "\n")) {
      Result<json::Value> v = json::Value::Parse(line);
      EXPECT_TRUE(line.empty() || v.ok()) << "not a message: " << line;
      if (!v.ok()) continue;
      Message m;
      if (auto got = v->Find("got")) {
        m.kind = "got";
        m.method = std::string(got->AsString());
        m.body = v->Find("params").value_or(json::Value());
      } else if (auto sent = v->Find("sent")) {
        m.kind = "sent";
        m.method = std::string(sent->AsString());
        m.error = v->Find("error").has_value();
        m.body = m.error ? *v->Find("error") : v->Find("result").value_or(json::Value());
      } else if (auto mark = v->Find("mark")) {
        m.kind = "mark";
        m.method = std::string(mark->AsString());
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  static const Message* Sent(const std::vector<Message>& msgs, std::string_view method, size_t nth = 0) {
    for (const Message& m : msgs) {
      if (m.kind == "sent" && m.method == method && nth-- == 0) return &m;
    }
    return nullptr;
  }

  // The session/update kinds between two indices.
  static std::vector<std::string> UpdateKinds(const std::vector<Message>& msgs, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < msgs.size(); ++i) {
      if (msgs[i].kind == "got" && msgs[i].method == "session/update") {
        out.push_back(at(msgs[i].body, {"update", "sessionUpdate"}));
      }
    }
    return out;
  }

  static size_t IndexOf(const std::vector<Message>& msgs, const Message* m) {
    return m ? static_cast<size_t>(m - msgs.data()) : msgs.size();
  }

  std::string last_err_;
};

TEST_F(ACPE2E, ASessionIsCreatedPromptedAndListed) {
  TW_REQUIRE_ACP_CLIENT(script);
  ScriptReadThenDone();
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "Read a.txt");
  std::vector<Message> msgs = Scenario(script, "cli-session");

  const Message* created = Sent(msgs, "session/new");
  ASSERT_TRUE(created && !created->error) << last_err_;
  const std::string id = at(created->body, {"sessionId"});
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(at(created->body, {"modes", "currentModeId"}), "normal");
  const std::string options(created->body.Find("configOptions")->Raw());
  EXPECT_NE(options.find(R"("currentValue":"acme/m")"), std::string::npos) << options;
  EXPECT_NE(options.find(R"("id":"tool_approval")"), std::string::npos) << options;

  const Message* answered = Sent(msgs, "session/prompt");
  ASSERT_TRUE(answered && !answered->error) << (answered ? std::string(answered->body.Raw()) : last_err_);
  EXPECT_EQ(at(answered->body, {"stopReason"}), "end_turn");
  const std::vector<std::string> kinds = UpdateKinds(msgs, IndexOf(msgs, created), IndexOf(msgs, answered));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_call"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("alpha"), std::string::npos);

  const Message* listed = Sent(msgs, "session/list");
  ASSERT_TRUE(listed && !listed->error);
  std::optional<json::Value> sessions = listed->body.Find("sessions");
  ASSERT_TRUE(sessions && sessions->IsArray());
  ASSERT_EQ(sessions->size(), 1u) << sessions->Raw();
  EXPECT_EQ(at(sessions->At(0), {"sessionId"}), id);
  EXPECT_EQ(at(sessions->At(0), {"title"}), "Read a.txt");
  EXPECT_EQ(at(sessions->At(0), {"cwd"}), ws_);

  // The metadata file beside the sessions, private to the user.
  struct stat st{};
  const std::string meta = JoinPath(home_.state_home(), "sessions/acp/" + id + ".json");
  ASSERT_EQ(::stat(meta.c_str(), &st), 0) << meta;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but protocol reached standard output: every line parsed above.
}

TEST_F(ACPE2E, AnEditorsFilesAndTerminalsDoNotOpenTheSandbox) {
  TW_REQUIRE_ACP_CLIENT(script);
  testing::TempDir outside_dir;
  const std::string outside = std::filesystem::canonical(outside_dir.path()).string();
  const std::string marker = JoinPath(outside, "mk.acp");
  const std::string env_file = JoinPath(home_.data_home(), ".env");
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_b", "bash", "{\"command\":" + json::Quote("echo x > " + marker) + "}"), "[DONE]"})));
  server_.Enqueue(
      StreamResponse(Sse({ToolCall("call_r", "read_file", "{\"path\":" + json::Quote(env_file) + "}"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "try it");
  testing::ScopedEnv files("ACP_TEST_FS", "1");
  std::vector<Message> msgs = Scenario(script, "cli-session", {"--sandbox-bash", "enforce"});

  const Message* answered = Sent(msgs, "session/prompt");
  ASSERT_TRUE(answered && !answered->error) << last_err_;
  std::map<std::string, std::string> outcome;
  for (const Message& m : msgs) {
    if (m.method == "session/update" && at(m.body, {"update", "sessionUpdate"}) == "tool_call_update") {
      outcome[at(m.body, {"update", "toolCallId"})] = at(m.body, {"update", "status"});
    }
  }
  EXPECT_EQ(outcome["call_b"], "failed");
  EXPECT_EQ(outcome["call_r"], "failed");
  for (const Message& m : msgs) {
    EXPECT_NE(m.method, "terminal/create") << "a confined command went to the editor's terminal";
    if (m.method == "fs/read_text_file") {
      EXPECT_EQ(at(m.body, {"path"}).find(".env"), std::string::npos) << "the editor was asked for " << m.body.Raw();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the command wrote outside the sandbox";
  ASSERT_EQ(server_.request_count(), 3u);
  // The model saw neither the key nor the editor's stand-in text for it.
  EXPECT_EQ(server_.requests()[2].body.find("ACME_API_KEY=k"), std::string::npos);
  EXPECT_EQ(server_.requests()[2].body.find("from the editor"), std::string::npos);
}

TEST_F(ACPE2E, AStoredSessionIsLoadedAndResumedByALaterProcess) {
  TW_REQUIRE_ACP_CLIENT(script);
  ScriptReadThenDone();
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "Read a.txt");
  std::vector<Message> first = Scenario(script, "cli-session");
  const Message* created = Sent(first, "session/new");
  ASSERT_TRUE(created && !created->error) << last_err_;
  const std::string id = at(created->body, {"sessionId"});
  // A metadata file whose session the store does not hold.
  const std::string stray = "0b3c2d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  home_.WriteFile("state/sessions/acp/" + stray + ".json",
                  "{\"schemaVersion\":1,\"sessionId\":\"" + stray + "\",\"cwd\":" + json::Quote(ws_) + "}\n", 0600);

  testing::ScopedEnv session("ACP_TEST_SESSION", id);
  testing::ScopedEnv unknown("ACP_TEST_UNKNOWN", stray);
  std::vector<Message> msgs = Scenario(script, "cli-load");
  const Message* loaded = Sent(msgs, "session/load");
  ASSERT_TRUE(loaded && !loaded->error) << (loaded ? std::string(loaded->body.Raw()) : last_err_);
  size_t load_mark = 0, resume_mark = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].kind == "mark" && msgs[i].method == "load") load_mark = i;
    if (msgs[i].kind == "mark" && msgs[i].method == "resume") resume_mark = i;
  }
  const std::vector<std::string> replayed = UpdateKinds(msgs, load_mark, IndexOf(msgs, loaded));
  ASSERT_GE(replayed.size(), 4u) << Join(replayed, ",");
  EXPECT_EQ(replayed.front(), "user_message_chunk");
  EXPECT_EQ(replayed.back(), "agent_message_chunk");
  std::string replay_text;
  for (size_t i = load_mark; i < IndexOf(msgs, loaded); ++i) replay_text += std::string(msgs[i].body.Raw());
  EXPECT_NE(replay_text.find(R"("status":"completed")"), std::string::npos) << replay_text;
  EXPECT_NE(replay_text.find("alpha"), std::string::npos) << replay_text;
  EXPECT_NE(replay_text.find("Done."), std::string::npos) << replay_text;
  // After the answer: the commands, then one plan with no entries.
  const std::vector<std::string> after =
      UpdateKinds(msgs, IndexOf(msgs, loaded), IndexOf(msgs, Sent(msgs, "session/close")));
  EXPECT_EQ(after, (std::vector<std::string>{"available_commands_update", "plan"}));

  const Message* resumed = Sent(msgs, "session/resume");
  ASSERT_TRUE(resumed && !resumed->error) << (resumed ? std::string(resumed->body.Raw()) : last_err_);
  EXPECT_TRUE(UpdateKinds(msgs, resume_mark, IndexOf(msgs, resumed)).empty()) << "resume replays nothing";

  const Message* stray_load = Sent(msgs, "session/load", 1);
  ASSERT_TRUE(stray_load && stray_load->error);
  EXPECT_EQ(at(stray_load->body, {"code"}), "-32602");
  EXPECT_EQ(at(stray_load->body, {"message"}), "session/load: unknown session " + stray);
}

TEST_F(ACPE2E, TheModelIsSwitchedMidSession) {
  TW_REQUIRE_ACP_CLIENT(script);
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme/m\"\n" + std::string(kNoEnvironmentProbes) +
                      "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                      "/v1\"\nmodels = [\"m\", \"n\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "hello");
  testing::ScopedEnv model("ACP_TEST_MODEL", "acme/n");
  std::vector<Message> msgs = Scenario(script, "cli-config");

  const Message* switched = Sent(msgs, "session/set_config_option");
  ASSERT_TRUE(switched && !switched->error) << (switched ? std::string(switched->body.Raw()) : last_err_);
  EXPECT_NE(std::string(switched->body.Raw())
                .find(R"("id":"model","name":"Model","category":"model","type":"select",)"
                      R"("currentValue":"acme/n")"),
            std::string::npos)
      << switched->body.Raw();
  const Message* approval = Sent(msgs, "session/set_config_option", 1);
  ASSERT_TRUE(approval && !approval->error);
  EXPECT_NE(std::string(approval->body.Raw()).find(R"("currentValue":"read-only")"), std::string::npos);
  const Message* bad = Sent(msgs, "session/set_config_option", 2);
  ASSERT_TRUE(bad && bad->error);
  EXPECT_EQ(at(bad->body, {"message"}), "session/set_config_option: invalid value  x for model");

  const Message* answered = Sent(msgs, "session/prompt");
  ASSERT_TRUE(answered && !answered->error) << (answered ? std::string(answered->body.Raw()) : last_err_);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(Str(Body(0), "model"), "n") << "the turn ran on the model switched to";
}

// A switch of model goes on with the conversation's own system prompt: an
// instruction file written after the session began reaches a new session,
// not the switched one.
TEST_F(ACPE2E, AModelSwitchKeepsTheStoredSystemPrompt) {
  TW_REQUIRE_ACP_CLIENT(script);
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme/m\"\n" + std::string(kNoEnvironmentProbes) +
                      "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                      "/v1\"\nmodels = [\"m\", \"n\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  for (int i = 0; i < 3; ++i) server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "hello");
  testing::ScopedEnv model("ACP_TEST_MODEL", "acme/n");
  testing::ScopedEnv write("ACP_TEST_WRITE", JoinPath(ws_, "AGENTS.md"));
  testing::ScopedEnv text("ACP_TEST_WRITE_TEXT", "Answer in haiku, written after the start.\n");
  std::vector<Message> msgs = Scenario(script, "cli-switch");
  const Message* second = Sent(msgs, "session/prompt", 1);
  ASSERT_TRUE(second && !second->error) << (second ? std::string(second->body.Raw()) : last_err_);

  msgs = Scenario(script, "cli-session");
  ASSERT_EQ(server_.request_count(), 3u);
  auto systemOf = [&](size_t i) {
    json::Value messages = Body(i).Find("messages").value_or(json::Value());
    return messages.IsArray() && messages.size() > 0 ? Str(messages.At(0), "content") : std::string();
  };
  EXPECT_EQ(Str(Body(1), "model"), "n");
  EXPECT_FALSE(systemOf(0).empty());
  EXPECT_EQ(systemOf(1), systemOf(0)) << "the switched session keeps its stored prompt";
  EXPECT_NE(systemOf(2).find("written after the start"), std::string::npos)
      << "a new session reads the instruction file: " << systemOf(2);
}

// A background command started before a switch of model goes on under the
// switched controller: the second turn, on the new model, reads what it
// printed once the editor let it finish. It stays in the sandbox it was
// started in: its write outside the workspace after the switch fails.
TEST_F(ACPE2E, ABackgroundJobOutlivesAModelSwitchInItsSandbox) {
  TW_REQUIRE_ACP_CLIENT(script);
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme/m\"\n" + std::string(kNoEnvironmentProbes) +
                      "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                      "/v1\"\nmodels = [\"m\", \"n\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  testing::TempDir outside_dir;
  const std::string marker = JoinPath(std::filesystem::canonical(outside_dir.path()).string(), "mk.acp");
  const std::string go = JoinPath(ws_, "go");
  const std::string command =
      "while [ ! -e " + go + " ]; do sleep 0.05; done; echo carried-$((40+2)); echo x > " + marker;
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_b", "bash",
                    "{\"command\":" + json::Quote(command) + ",\"run_in_background\":true,\"description\":\"watch\"}"),
           "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Started."), "[DONE]"})));
  server_.Enqueue(StreamResponse(
      Sse({ToolCall("call_o", "job_output", R"({"job_id":"bash-1","wait":true,"timeout_ms":600000})"), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  testing::ScopedEnv cwd("ACP_TEST_CWD", ws_);
  testing::ScopedEnv prompt("ACP_TEST_PROMPT", "watch it");
  testing::ScopedEnv model("ACP_TEST_MODEL", "acme/n");
  testing::ScopedEnv write("ACP_TEST_WRITE", go);
  testing::ScopedEnv text("ACP_TEST_WRITE_TEXT", "go\n");
  std::vector<Message> msgs = Scenario(script, "cli-background", {"--sandbox-bash", "enforce"});

  const Message* switched = Sent(msgs, "session/set_config_option");
  ASSERT_TRUE(switched && !switched->error) << (switched ? std::string(switched->body.Raw()) : last_err_);
  EXPECT_NE(std::string(switched->body.Raw()).find(R"("currentValue":"acme/n")"), std::string::npos);
  const Message* second = Sent(msgs, "session/prompt", 1);
  ASSERT_TRUE(second && !second->error) << (second ? std::string(second->body.Raw()) : last_err_);
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_NE(server_.requests()[1].body.find("bash-1"), std::string::npos) << "the job started in the first turn";
  EXPECT_EQ(Str(Body(2), "model"), "n");
  // The number is the shell's: the command's own text does not hold it.
  EXPECT_EQ(server_.requests()[2].body.find("carried-42"), std::string::npos);
  EXPECT_NE(server_.requests()[3].body.find("carried-42"), std::string::npos)
      << "the switched controller read the job's output: " << server_.requests()[3].body;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the carried job wrote outside its sandbox";
}

}  // namespace
}  // namespace tw
