// The browser tools of a run: a run that no host hands a browser offers the
// model no browser tool, and a configured browser table gets its one start
// notice (this build launches no browser of its own yet).

#include "harness.h"

namespace tw::e2e {
namespace {

// The names of the tools a request offered.
std::vector<std::string> OfferedTools(const json::Value& body) {
  std::vector<std::string> out;
  if (std::optional<json::Value> tools = body.Find("tools")) {
    for (const json::Value& t : tools->Elements()) {
      if (std::optional<json::Value> f = t.Find("function")) out.emplace_back(f->Find("name")->AsString());
    }
  }
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(RunE2E, ABrowserTableAloneOffersNoBrowserTool) {
  constexpr std::string_view kNotice = "the browser is configured but not supported in this build yet; ignored";
  server_.Enqueue(StreamResponse(Sse({Answer("Hi."), "[DONE]"})));
  Outcome plain = Run({"run", "hello"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_EQ(server_.request_count(), 1u);
  std::vector<std::string> offered = OfferedTools(Body(0));
  EXPECT_FALSE(offered.empty());
  for (const std::string& name : offered) EXPECT_FALSE(HasPrefix(name, "browser_")) << name;
  EXPECT_EQ(Count(plain.out + plain.err, kNotice), 0u) << plain.out << plain.err;

  // The browser table goes before the provider's, which stays the last one.
  home_.WriteFile("home/.tarnwick/config.toml",
                  "default_model = \"acme\"\n" + std::string(kNoEnvironmentProbes) +
                      "[browser]\nenabled = true\n\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"" +
                      server_.url() + "/v1\"\nmodels = [\"m\"]\napi_key_env = \"ACME_API_KEY\"\n",
                  0600);
  server_.Enqueue(StreamResponse(Sse({Answer("Hi again."), "[DONE]"})));
  Outcome enabled = Run({"run", "hello"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  ASSERT_EQ(server_.request_count(), 2u);
  offered = OfferedTools(Body(1));
  EXPECT_FALSE(offered.empty());
  for (const std::string& name : offered) EXPECT_FALSE(HasPrefix(name, "browser_")) << name;
  // A headless run shows its notices among its output lines.
  EXPECT_EQ(Count(enabled.out + enabled.err, kNotice), 1u) << enabled.out << enabled.err;
}

}  // namespace
}  // namespace tw::e2e
