// A newcomer whose connection has no key: the chat opens on the connection
// setup, the key is typed (never shown), tested and saved without leaving
// the chat, and the session goes on with it; saved settings changed by
// another process apply before the next turn; the settings commands act on
// the running session; a later headless run uses the saved key. A key the
// provider refuses is replaced the same way, and the prompt it held back
// goes out with the new one.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "harness.h"
#include "testing/pty_terminal.h"

namespace tw {
namespace {

using namespace e2e;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under dir whose content holds `needle`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && ReadAll(e.path().string()).find(needle) != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

class ConnectionSetupE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    home_.WriteFile("home/.tarnwick/config.toml", UserConfig("m"), 0600);
    home_.WriteFile("home/.tarnwick/.env", "", 0600);
  }
  // The server through 0.0.0.0, which reaches it on this host but is no
  // loopback or private address, so the connection needs its key (a local
  // endpoint may go without one).
  std::string ServerURL() const {
    std::string url = server_.url();
    const size_t at = url.find("127.0.0.1");
    if (at != std::string::npos) url.replace(at, std::string("127.0.0.1").size(), "0.0.0.0");
    return url;
  }
  std::string UserConfig(const std::string& model) const {
    return "# my own connection, keep this line\n"
           "default_model = \"p\"\n" +
           std::string(kNoEnvironmentProbes) + "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"" +
           ServerURL() + "/v1\"\napi_key_env = \"TW_E2E_SETUP_UNSET_KEY\"\nmodels = [\"" + model + "\"]\n";
  }
  std::string DataHome() const { return home_.Join("home/.tarnwick"); }
};

TEST_F(ConnectionSetupE2E, KeyTypedTestedSavedAndUsed) {
  testing::PtyOptions o = ColourTerminal({}, ws_);
  o.rows = 30;
  o.cols = 100;
  auto spawned = testing::PtyTerminal::Spawn(std::move(o));
  ASSERT_TRUE(spawned.ok()) << spawned.error().Message();
  testing::PtyTerminal& t = **spawned;

  // The chat opens on the connection picker.
  ASSERT_TRUE(t.WaitText("Configure connection")) << t.Screen().Dump();
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("Configure p")) << t.Screen().Dump();
  ASSERT_FALSE(t.Type("sk-test-123"));
  std::string bullets;
  for (int i = 0; i < 11; ++i) bullets += "\xe2\x80\xa2";
  ASSERT_TRUE(t.WaitText(bullets));
  EXPECT_EQ(t.Text().find(bullets + "\xe2\x80\xa2"), std::string::npos) << t.Screen().Dump();
  EXPECT_EQ(t.Text().find("sk-test-123"), std::string::npos) << t.Screen().Dump();

  // Ctrl+T sends one request with the typed key; nothing is saved.
  server_.Enqueue(StreamResponse(Sse({Answer("OK"), "[DONE]"})));
  ASSERT_FALSE(t.Key("ctrl+t"));
  ASSERT_TRUE(t.WaitText("Connection test succeeded. The credential has not been saved yet.")) << t.Screen().Dump();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests().at(0).Header("authorization"), "Bearer sk-test-123");
  EXPECT_EQ(ReadAll(DataHome() + "/.env"), "");

  // Enter saves it and rebuilds the session on it.
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("Credential saved and applied")) << t.Screen().Dump();
  const std::string env = ReadAll(DataHome() + "/.env");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(env, m, std::regex("(TARNWICK_CONNECTION_[0-9A-F]{32}_KEY)=sk-test-123"))) << env;
  const std::string slot = m[1];
  struct stat st;
  ASSERT_EQ(::stat((DataHome() + "/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = ReadAll(DataHome() + "/config.toml");
  EXPECT_NE(saved.find("api_key_env = \"" + slot + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("# my own connection, keep this line\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-test-123"), std::string::npos);

  // Another process changes the saved model; the next prompt runs on it.
  std::string changed = saved;
  const size_t at = changed.find("models = [\"m\"]");
  ASSERT_NE(at, std::string::npos) << changed;
  changed.replace(at, std::string("models = [\"m\"]").size(), "models = [\"m2\"]");
  {
    std::ofstream out(DataHome() + "/config.toml", std::ios::trunc);
    out << changed;
  }
  server_.Enqueue(StreamResponse(Sse({Answer("answered on the new model."), "[DONE]"})));
  ASSERT_FALSE(t.Type("hi"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("saved model settings applied")) << t.Screen().Dump();
  ASSERT_TRUE(t.WaitText("answered on the new model.")) << t.Screen().Dump();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(Str(Body(1), "model"), "m2");
  EXPECT_EQ(server_.requests().at(1).Header("authorization"), "Bearer sk-test-123");

  // Esc closes the argument completion, so Enter sends the line as typed.
  ASSERT_FALSE(t.Type("/currency cny"));
  ASSERT_TRUE(t.WaitText("Tab/Enter select")) << t.Screen().Dump();
  ASSERT_FALSE(t.Key("esc"));
  ASSERT_TRUE(t.WaitFrame([](const testing::TermScreen& s) { return s.FindRow("Tab/Enter select") < 0; },
                          testing::PtyTerminal::kDefaultTimeout, "the completion closed"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("fee display currency set to CNY (resolved: CNY)")) << t.Screen().Dump();
  ASSERT_FALSE(t.Type("/remember use tabs"));
  ASSERT_FALSE(t.Key("enter"));
  ASSERT_TRUE(t.WaitText("remembered \xe2\x86\x92 ")) << t.Screen().Dump();
  QuitIdleChat(t);

  // The note is in a memory file, and the key is in no diagnostic log.
  EXPECT_FALSE(FilesHolding(home_.Join("home"), "use tabs").empty() && FilesHolding(ws_, "use tabs").empty());
  EXPECT_EQ(FilesHolding(DataHome() + "/logs", "sk-test-123"), std::vector<std::string>{});

  // A headless run in the same home answers with the saved key.
  server_.Enqueue(StreamResponse(Sse({Answer("headless answer."), "[DONE]"})));
  Outcome run = Run({"run", "hi"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("headless answer."), std::string::npos) << run.out << run.err;
  EXPECT_EQ(server_.requests().back().Header("authorization"), "Bearer sk-test-123");
}

// The chat on the scripted provider (a loopback endpoint, which may go
// without a key), whose first answer refuses the key.
class RejectedKeyE2E : public RunE2E {
 protected:
  static constexpr std::string_view kNewKey = "sk-replacement-2222";

  std::unique_ptr<testing::PtyTerminal> Start() {
    testing::PtyOptions o = ColourTerminal({}, ws_);
    o.rows = 30;
    o.cols = 100;
    auto spawned = testing::PtyTerminal::Spawn(std::move(o));
    EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
    return spawned.ok() ? std::move(*spawned) : nullptr;
  }
  void Refuse() { server_.Enqueue(testing::JsonResponse(401, R"({"error":{"message":"invalid api key"}})")); }

  // The text of the composer's row, "" when it is empty; nullopt while no
  // composer is drawn.
  static std::optional<std::string> Composer(const testing::TermScreen& s) {
    for (int r = 0; r < s.rows(); ++r) {
      const std::string row = s.Row(r);
      if (row.starts_with(" \xe2\x80\xba")) return std::string(TrimSpace(row.substr(4)));
    }
    return std::nullopt;
  }
  static ::testing::AssertionResult WaitComposer(testing::PtyTerminal& t, const std::string& want) {
    return t.WaitFrame([&](const testing::TermScreen& s) { return Composer(s) == want; },
                       testing::PtyTerminal::kDefaultTimeout, "the composer holding \"" + want + "\"");
  }

  // From the setup's picker: the active connection, the new key, saved.
  static void SaveNewKey(testing::PtyTerminal& t) {
    ASSERT_TRUE(t.WaitText("Configure connection")) << t.Screen().Dump();
    EXPECT_FALSE(Composer(t.Screen()).has_value()) << t.Screen().Dump();
    ASSERT_FALSE(t.Key("enter"));
    ASSERT_TRUE(t.WaitText("Configure acme")) << t.Screen().Dump();
    ASSERT_FALSE(t.Type(kNewKey));
    ASSERT_FALSE(t.Key("enter"));
    ASSERT_TRUE(t.WaitText("Credential saved and applied")) << t.Screen().Dump();
  }

  // Whether the last message of request i is the user's and holds text.
  bool EndsWithUserMessage(size_t i, std::string_view text) const {
    std::optional<json::Value> messages = Body(i).Find("messages");
    if (!messages || !messages->IsArray() || messages->size() == 0) return false;
    const json::Value last = messages->At(messages->size() - 1);
    std::optional<json::Value> role = last.Find("role");
    std::optional<json::Value> content = last.Find("content");
    if (!role || !role->IsString() || role->AsString() != "user" || !content) return false;
    const std::string body = content->IsString() ? std::string(content->AsString()) : std::string(content->Raw());
    return body.find(text) != std::string::npos;
  }
};

// A refused key and a key that was never set: the prompt the refusal ends
// opens the setup in place (the chat is not left), and once a new key is
// saved that prompt goes out again with it (one request), leaving the
// composer empty.
TEST_F(RejectedKeyE2E, ARefusedPromptGoesOutWithTheKeySavedInPlace) {
  struct Case {
    const char* name;
    const char* env;
    const char* sent_first;  // the first request's authorization header
    const char* at_start;    // what the chat says before the first request, or ""
  };
  const Case cases[] = {
      {"refused key", "ACME_API_KEY=sk-refused-1111\n", "Bearer sk-refused-1111", ""},
      {"no key", "", "",
       "acme has no API key: ACME_API_KEY is not set, so requests go out without one; /setup adds a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteFile("home/.tarnwick/config.toml",
                    "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                        "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" + server_.url() +
                        "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                    0600);
    home_.WriteFile("home/.tarnwick/.env", c.env, 0600);
    const size_t before = server_.request_count();
    Refuse();
    server_.Enqueue(StreamResponse(Sse({Answer("answered with the saved key."), "[DONE]"})));
    auto t = Start();
    ASSERT_TRUE(t);
    ASSERT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();
    if (*c.at_start != '\0') {
      ASSERT_TRUE(t->WaitText(c.at_start)) << t->Screen().Dump();
      EXPECT_EQ(server_.request_count(), before);
    } else {
      EXPECT_EQ(t->Text().find("has no API key"), std::string::npos) << t->Screen().Dump();
    }

    ASSERT_FALSE(t->Type("first prompt"));
    ASSERT_FALSE(t->Key("enter"));
    ASSERT_TRUE(t->WaitText("Authentication failed (HTTP 401)")) << t->Screen().Dump();
    ASSERT_TRUE(t->WaitText("the prompt is kept and sent once a key is saved")) << t->Screen().Dump();
    ASSERT_EQ(server_.request_count(), before + 1);
    EXPECT_EQ(server_.requests().at(before).Header("authorization"), c.sent_first);

    SaveNewKey(*t);
    ASSERT_TRUE(t->WaitText("answered with the saved key.")) << t->Screen().Dump();
    ASSERT_EQ(server_.request_count(), before + 2);
    EXPECT_EQ(server_.requests().at(before + 1).Header("authorization"), "Bearer " + std::string(kNewKey));
    EXPECT_TRUE(EndsWithUserMessage(before + 1, "first prompt")) << server_.requests().at(before + 1).body;
    EXPECT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();
    EXPECT_EQ(t->Text().find(kNewKey), std::string::npos);
    QuitIdleChat(*t);
  }
}

// The setup dismissed after a refusal leaves the composer empty, so the
// next words typed are a prompt of their own; that prompt is held back
// (nothing goes out with the refused key) and opens the setup again.
TEST_F(RejectedKeyE2E, ADismissedSetupLeavesTheComposerToTheNextPrompt) {
  home_.WriteFile("home/.tarnwick/.env", "ACME_API_KEY=sk-refused-1111\n", 0600);
  Refuse();
  server_.Enqueue(StreamResponse(Sse({Answer("the second prompt answered."), "[DONE]"})));
  auto t = Start();
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();
  ASSERT_FALSE(t->Type("first prompt"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("Configure connection")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(t->WaitText("the prompt was not sent; press Up to bring it back")) << t->Screen().Dump();
  ASSERT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();
  // Up brings it back; Esc clears it again.
  ASSERT_FALSE(t->Key("up"));
  ASSERT_TRUE(WaitComposer(*t, "first prompt")) << t->Screen().Dump();
  ASSERT_FALSE(t->Key("esc"));
  ASSERT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();

  ASSERT_FALSE(t->Type("second"));
  ASSERT_FALSE(t->Key("enter"));
  ASSERT_TRUE(t->WaitText("acme rejected the configured credential; update it with /setup")) << t->Screen().Dump();
  EXPECT_EQ(server_.request_count(), 1u);
  SaveNewKey(*t);
  ASSERT_TRUE(t->WaitText("the second prompt answered.")) << t->Screen().Dump();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests().at(1).Header("authorization"), "Bearer " + std::string(kNewKey));
  EXPECT_TRUE(EndsWithUserMessage(1, "second")) << server_.requests().at(1).body;
  EXPECT_TRUE(WaitComposer(*t, "")) << t->Screen().Dump();
  QuitIdleChat(*t);
}

}  // namespace
}  // namespace tw
