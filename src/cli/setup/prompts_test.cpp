// The manual add-provider dialogue and its questions, read from a text
// stream the way they read a pipe.

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cli/setup/prompts.h"
#include "config/config.h"

namespace tw::cli::setup {
namespace {

// The key question reads standard input directly on a terminal; these
// tests give it /dev/null so that it reads the stream as from a pipe.
class PromptsTest : public ::testing::Test {
 protected:
  // Descriptor 0 belongs to the whole process, so the real one is duplicated first and put back in
  // TearDown; otherwise later tests would read /dev/null too. saved_ is set before the assertion
  // because TearDown runs even when SetUp fails.
  void SetUp() override {
    saved_ = ::dup(STDIN_FILENO);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  void TearDown() override {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  int saved_ = -1;
};

TEST_F(PromptsTest, ContextWindow) {
  // The cases reach the default by different ways: no answer, zero, a negative number, trailing
  // letters, and spaces that trim to nothing.
  for (const char* answer : {"", "0", "-5", "12k", " "}) {
    std::istringstream in(std::string(answer) + "\n");
    std::ostringstream out;
    EXPECT_EQ(askContextWindow(in, out), 128000) << answer;
  }
  std::istringstream in("200000\n");
  std::ostringstream out;
  EXPECT_EQ(askContextWindow(in, out), 200000);
  // Comparing the whole output also shows that the question is asked just once.
  EXPECT_EQ(out.str(),
            "Context window in tokens (a value below the model's real window makes compaction fire early) [128000]: ");
}

TEST_F(PromptsTest, ManualDialogues) {
  {
    // The lines answer, in order, URL, model, variable, key and window. The blank third line
    // accepts the automatic variable and the blank last one the default window.
    std::istringstream in("http://localhost:8080/v1\nm1\n\nsk-1\n\n");
    std::ostringstream out;
    Result<promptedProvider> r = promptCustomProviderManualWith(in, out, "", "", false, "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->entries.size(), 1u);
    const config::ProviderEntry& e = r->entries[0];
    EXPECT_EQ(e.kind, "openai");
    EXPECT_EQ(e.name, "custom-localhost-8080");
    EXPECT_EQ(e.base_url, "http://localhost:8080/v1");
    EXPECT_EQ(e.model, "m1");
    // A typed model goes into model alone; the models list is filled by the URL dialogue.
    EXPECT_TRUE(e.models.empty());
    EXPECT_EQ(e.api_key_env, "CUSTOM_LOCALHOST_8080_API_KEY");
    EXPECT_EQ(e.context_window, 128000);
    EXPECT_FALSE(r->typed);
    EXPECT_EQ(r->autoEnv, "CUSTOM_LOCALHOST_8080_API_KEY");
    EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"CUSTOM_LOCALHOST_8080_API_KEY", "sk-1"}}));
    EXPECT_NE(out.str().find("Added custom model: custom-localhost-8080/m1"), std::string::npos) << out.str();
    // The key must not turn up in anything the dialogue prints.
    EXPECT_EQ(out.str().find("sk-1"), std::string::npos);
  }
  {
    // A model-like name is refused and asked again; an empty key stages none.
    std::istringstream in("https://api.example.com/anthropic\nclaude-x\nclaude-x\nMY_KEY\n\n200000\n");
    // The first claude-x answers the model question, the second the variable question, where it is
    // refused; MY_KEY answers the repeated question. The blank line is the key and 200000 the
    // window.
    std::ostringstream out;
    Result<promptedProvider> r = promptAnthropicProviderManualWith(in, out, "", "", false, "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const config::ProviderEntry& e = r->entries[0];
    EXPECT_EQ(e.kind, "anthropic");
    EXPECT_EQ(e.name, "anthropic-api-example-com");
    EXPECT_EQ(e.api_key_env, "MY_KEY");
    EXPECT_EQ(e.context_window, 200000);
    EXPECT_TRUE(r->typed);
    EXPECT_EQ(r->autoEnv, "ANTHROPIC_API_KEY");
    EXPECT_TRUE(r->keys.empty());
    EXPECT_NE(out.str().find("\"claude-x\" is not a valid API Key variable name."), std::string::npos) << out.str();
  }
  {
    // After a failed fetch: only the model and the window are asked.
    std::istringstream in("m9\n\n");
    std::ostringstream out;
    Result<promptedProvider> r = promptCustomProviderManualWith(in, out, "http://h:1/v1", "K_ENV", true, "sk-2");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->entries[0].model, "m9");
    EXPECT_TRUE(r->typed);
    EXPECT_EQ(r->keys, (std::map<std::string, std::string>{{"K_ENV", "sk-2"}}));
    EXPECT_EQ(out.str().find("API Key"), std::string::npos) << out.str();
  }
  // input holds the answers up to the question that fails, and known_env is the variable handed
  // in.
  struct Failure {
    const char* input;
    const char* known_env;
    const char* error;
  };
  // In the first case the stream is empty, so end of input counts as an empty answer. The third
  // case has to answer URL and model first, because a variable handed in is checked only after
  // them.
  for (const Failure& f :
       {Failure{"", "", "base URL is required"}, Failure{"http://h/v1\n\n", "", "model name is required"},
        Failure{"http://h/v1\nm\n", "my-key", "invalid API key variable name \"my-key\""}}) {
    std::istringstream in(f.input);
    std::ostringstream out;
    Result<promptedProvider> r = promptCustomProviderManualWith(in, out, "", f.known_env, false, "");
    ASSERT_FALSE(r.ok()) << f.input;
    EXPECT_EQ(r.error().Message(), f.error);
  }
}

}  // namespace
}  // namespace tw::cli::setup
