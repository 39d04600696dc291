// The chat-bot credentials of the data home never reach a model: a run masks
// every stored bot token in what it sends, refuses to send while the bot
// connection file cannot be read, and keeps the file out of reach of the
// file tools and of confined commands.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "harness.h"

namespace tw {
namespace {

using namespace e2e;

constexpr std::string_view kToken = "7304119925:AAHbot-e2e-token-9d4c1f7a2b";
const std::string kPlaceholder = "[secret:BOT_tg1]";

class BotCredentialsE2E : public RunE2E {
 protected:
  void SetUp() override {
    RunE2E::SetUp();
    WriteConnections(Connections());
  }

  static std::string Connections() {
    return R"([{"id":"tg1","name":"Team bot","provider":"telegram","appId":"","sessionId":"s1","chatId":"1001",)"
           R"("senderId":"42","secret":")" +
           std::string(kToken) + R"("}])";
  }
  void WriteConnections(const std::string& content) {
    home_.WriteFile("home/.tarnwick/bot-channels/connections.json", content, 0600);
  }
  std::string Dir() const { return JoinPath(home_.data_home(), "bot-channels"); }

  // No request body and no stored file of the state root holds the token
  // or its Base64 form.
  void ExpectNoLeak() const {
    const std::string b64 = Base64Encode(kToken);
    for (const testing::RecordedRequest& r : server_.requests()) {
      EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(b64), std::string::npos) << r.body;
    }
    for (const auto& e : fs::recursive_directory_iterator(home_.state_home())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find(kToken), std::string::npos) << e.path();
      EXPECT_EQ(text.find(b64), std::string::npos) << e.path();
    }
  }
};

TEST_F(BotCredentialsE2E, StoredBotTokenReachesTheModelMasked) {
  server_.Enqueue(StreamResponse(Sse({Answer("Noted."), "[DONE]"})));
  Outcome o = Run({"run", "my bot token is " + std::string(kToken)});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find(kPlaceholder), std::string::npos) << server_.requests()[0].body;
  EXPECT_EQ(o.out.find(kToken), std::string::npos);
  EXPECT_EQ(o.err.find(kToken), std::string::npos);
  ExpectNoLeak();
}

TEST_F(BotCredentialsE2E, DamagedConnectionFileBlocksRequestsUntilRepaired) {
  WriteConnections("{");
  Outcome o = Run({"run", "hello"});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(
      o.err.find("secret masking source unavailable; new outbound requests are blocked until storage is repaired"),
      std::string::npos)
      << o.err;
  EXPECT_EQ(server_.request_count(), 0u);

  WriteConnections(Connections());
  server_.Enqueue(StreamResponse(Sse({Answer("Back."), "[DONE]"})));
  o = Run({"run", "hello again"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(server_.request_count(), 1u);
}

struct ToolCase {
  std::string name;
  std::string tool;
  std::string args;  // "{dir}" is the bot directory
  std::string want;  // in the tool result
};

class BotCredentialToolsE2E : public BotCredentialsE2E, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(BotCredentialToolsE2E, ToolsCannotReachTheConnectionFile) {
  const ToolCase& c = GetParam();
  server_.Enqueue(StreamResponse(Sse({ToolCall("call_b", c.tool, ReplaceAll(c.args, "{dir}", Dir())), "[DONE]"})));
  server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
  Outcome o = Run({"run", "go"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(server_.request_count(), 2u);
  json::Value msgs = *Body(1).Find("messages");
  const std::string result = Str(msgs.At(msgs.size() - 1), "content");
  EXPECT_NE(result.find(c.want), std::string::npos) << result;
  EXPECT_EQ(home_.ReadFile("home/.tarnwick/bot-channels/connections.json"), Connections());
  ExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BotCredentialToolsE2E,
    ::testing::Values(
        ToolCase{"ReadFile", "read_file", R"({"path":"{dir}/connections.json"})", "file does not exist"},
        ToolCase{"Grep", "grep", R"({"pattern":"AAH","path":"{dir}"})", ""},
        ToolCase{"Base64", "bash", R"({"command":"base64 {dir}/connections.json; echo sh-done"})", "sh-done"},
        ToolCase{"Write", "write_file", R"({"path":"{dir}/connections.json","content":"[]"})", "bot-channels"}),
    [](const ::testing::TestParamInfo<ToolCase>& i) { return i.param.name; });

}  // namespace
}  // namespace tw
