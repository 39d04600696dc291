/*
 * Checks how configs become clients and what those clients answer, without sending a request. Most
 * tests go through Make and Build into newClient and inspect the resulting state or capability
 * answers. The two effort rule tables call normalizeConfiguredEffort directly, so they skip host
 * detection and the earlier effort check. The last test goes through the provider registry
 * instead. Error texts are compared literally, so rewording a message breaks these tests.
 */
#include "provider/openai/client.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/openai/reasoning.h"
#include "provider/openai/vendor.h"
#include "provider/reasoning_config.h"
#include "provider/vendor_hosts.h"

namespace tw::provider::openai {
namespace {

using Settings = std::map<std::string, std::any>;

// The settings land in extra with the exact type they were given. That is why callers write
// std::string("...") and int64_t{...}: a bare literal would be held by std::any as a const char
// pointer, not as the string that newClient asks for.
Config Make(std::string name, std::string base, std::string model, Settings settings = {}) {
  Config c;
  c.name = std::move(name);
  c.base_url = std::move(base);
  c.model = std::move(model);
  for (auto& [k, v] : settings) c.extra[k] = v;
  return c;
}

// Uses the real clock, which is enough because no stream is started and the idle watchdog never
// comes into play.
Result<std::shared_ptr<client>> Build(const Config& c) {
  return newClient(c, RealClock());
}

// A successful build yields "<ok>", so a config that should fail but does not shows up as a plain
// text mismatch instead of a read of a missing error.
std::string Err(const Config& c) {
  Result<std::shared_ptr<client>> got = Build(c);
  return got.ok() ? std::string("<ok>") : got.error().Message();
}

TEST(ChatClientTest, ConstructionErrors) {
  // An unnamed config is quoted as "" here and in the next check, but as "openai" in the effort
  // error after them: the first two use the raw name, the effort rules the defaulted one.
  EXPECT_EQ(Err(Make("", "", "m")), R"(openai: base_url is required for provider "")");
  EXPECT_EQ(Err(Make("", "https://x.example", " ")), R"(openai: model is required for provider "")");
  EXPECT_EQ(Err(Make("", "https://x.example", "m",
                     {{"reasoning_protocol", std::string("openai")}, {"effort", std::string("off")}})),
            R"(openai: provider "openai": effort must be low, medium, or high)");
  // The supported list in the text depends on the model: "low" is refused for "deepseek-chat",
  // though ReasoningForConfig below offers it for "deepseek-v4-flash".
  EXPECT_EQ(
      Err(Make("ds", "https://api.deepseek.com", "deepseek-chat", {{"effort", std::string("low")}})),
      R"(UNSUPPORTED_REASONING_EFFORT: model "deepseek-chat" does not support "low" (supported: [disabled high max]))");
  // Built through newClient, a MiniMax "high" gives this model-based text. The same effort passed
  // straight to the rules gives the family text that OtherFamilyEffortRules expects.
  EXPECT_EQ(Err(Make("mm", "https://api.minimax.io/v1", "m", {{"effort", std::string("high")}})),
            R"(UNSUPPORTED_REASONING_EFFORT: model "m" does not support "high" (supported: [adaptive disabled]))");
  // Custom mode without a server is unusable. The rest of the config has to be valid, because the
  // proxy is looked at only after the URL, model and effort have passed.
  netclient::ProxySpec bad;
  bad.mode = "custom";
  EXPECT_EQ(Err(Make("p", "https://x.example", "m", {{"proxy_spec", bad}})),
            "openai: network: network proxy server is required when proxy_mode = custom");
}

TEST(ChatClientTest, Settings) {
  // Each value is given in an untidy form, with stray blanks, odd case or doubled slashes, to show
  // that the state holds the cleaned one.
  Result<std::shared_ptr<client>> c = Build(
      Make("", "https://x.example/v1//", "m",
           {{"headers", HeaderMap{{" Authorization ", "x"}, {"content-type", "y"}, {"X-Empty", " "}, {"X-Keep", "1"}}},
            {"extra_body", ExtraBody{{" model ", json::RawMessage("1")}, {"stream", json::RawMessage("1")}}},
            {"vision_detail", std::string("  HIGH ")},
            {"max_output_tokens", int64_t{2048}},
            {"api_key_env", std::string("ACME_KEY")},
            {"request_url", std::string("https://x.example/v1/")}}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The reference stays valid while c holds the client; it is used again at the end of the test,
  // so c must not be reassigned.
  const clientState& s = (*c)->state();
  EXPECT_EQ((*c)->Name(), "openai");
  EXPECT_EQ(s.base_url, "https://x.example/v1");
  EXPECT_EQ(s.chat_url, "https://x.example/v1/chat/completions");
  EXPECT_EQ(s.prefix_chat_url, "");
  // " Authorization " and "content-type" are dropped despite blanks and case, and "X-Empty" goes
  // because its value is blank.
  EXPECT_EQ(s.headers, (HeaderMap{{"X-Keep", "1"}}));
  // Both body fields are refused, " model " after trimming, and what remains is an unset optional
  // rather than an empty map.
  EXPECT_FALSE(s.extra_body);
  EXPECT_EQ(s.vision_detail, "high");
  EXPECT_EQ(s.max_output_tokens, 2048);
  EXPECT_EQ(s.key_env, "ACME_KEY");
  EXPECT_EQ(s.idle_timeout, kIdleTimeout);

  // "auto" is neither "low" nor "high", so it ends as no detail at all.
  Result<std::shared_ptr<client>> auto_detail =
      Build(Make("a", "https://x.example", "m", {{"vision_detail", std::string("auto")}}));
  EXPECT_EQ((*auto_detail)->state().vision_detail, "");

  // The identity headers are made per client, so two clients must carry different, non-empty
  // session values.
  Result<std::shared_ptr<client>> other = Build(Make("a", "https://x.example", "m"));
  EXPECT_FALSE((*other)->state().identity_headers.Get("X-Opencode-Session").empty());
  EXPECT_NE((*other)->state().identity_headers.Get("X-Opencode-Session"), s.identity_headers.Get("X-Opencode-Session"));
}

TEST(ChatClientTest, VisionAndModelInformation) {
  // The supplied information claims image input and a different id. DeepSeek's rule refuses images
  // for this model, so vision is off, "image" is removed from the modalities and the id becomes
  // the configured model.
  Config with_info = Make("ds", "https://api.deepseek.com", "deepseek-v4-pro");
  with_info.model_info = ModelInfo{.id = "other", .input_modalities = {"text", "image"}};
  Result<std::shared_ptr<client>> c = Build(with_info);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->state().vision);
  EXPECT_EQ((*c)->ModelInfo().id, "deepseek-v4-pro");
  EXPECT_EQ((*c)->ModelInfo().input_modalities, (std::vector<std::string>{"text"}));

  // Neither model information nor a "vision" setting is present, so the wish is false; the
  // DeepSeek rule alone turns vision on and the modalities follow.
  c = Build(Make("ds", "https://api.deepseek.com", "deepseek-v4-flash"));
  EXPECT_TRUE((*c)->state().vision);
  EXPECT_EQ((*c)->ModelInfo().input_modalities, (std::vector<std::string>{"text", "image"}));

  c = Build(Make("x", "https://x.example", "m", {{"vision", true}}));
  EXPECT_TRUE((*c)->state().vision);
  // The setting is read as a bool, so the string "yes" does not switch vision on.
  c = Build(Make("x", "https://x.example", "m", {{"vision", std::string("yes")}}));
  EXPECT_FALSE((*c)->state().vision);
}

TEST(ChatClientTest, ReasoningForConfig) {
  struct Case {
    const char* name;
    Config config;
    std::vector<std::string> ids;
    std::string def;
    // Separates two kinds of empty option list: unknown is true when nothing is known about the
    // connection, and false when the protocol "none" says there are no options.
    bool unknown;
  };
  // The rows show precedence. A protocol beats the host, so "none" on DeepSeek offers nothing.
  // Kimi K3 ignores both a declared list and disabled thinking. MiniMax keeps only the declared
  // efforts it knows, so "adaptive","high" shrinks to "adaptive". On an unrecognised host a
  // declared list is taken as given, with its first entry as the default.
  const Case cases[] = {
      {"GLM protocol on any host",
       Make("a", "https://x.example", "m", {{"reasoning_protocol", std::string(" GLM ")}}),
       {"enabled", "disabled"},
       "enabled",
       false},
      {"minimax is no protocol",
       Make("a", "https://x.example", "m", {{"reasoning_protocol", std::string("minimax")}}),
       {},
       "",
       true},
      {"none",
       Make("a", "https://api.deepseek.com", "m", {{"reasoning_protocol", std::string("none")}}),
       {},
       "",
       false},
      {"kimi k3 ignores declarations",
       Make("a", "https://api.moonshot.cn/v1", "kimi-k3",
            {{"supported_efforts", std::vector<std::string>{"low"}}, {"thinking", std::string("disabled")}}),
       {"low", "high", "max"},
       "max",
       false},
      {"deepseek", Make("a", "https://api.deepseek.com", "deepseek-chat"), {"disabled", "high", "max"}, "high", false},
      {"deepseek low models",
       Make("a", "https://api.deepseek.com", "deepseek-v4-flash"),
       {"disabled", "low", "high", "max"},
       "high",
       false},
      {"minimax restricted",
       Make("a", "https://api.minimax.io", "m", {{"supported_efforts", std::vector<std::string>{"adaptive", "high"}}}),
       {"adaptive"},
       "adaptive",
       false},
      {"ollama", Make("a", "https://ollama.com", "m"), {"none", "low", "medium", "high", "max"}, "", false},
      {"mimo is openai-style", Make("a", "https://api.xiaomimimo.com/v1", "m"), {"low", "medium", "high"}, "", false},
      {"declared",
       Make("a", "https://x.example", "m", {{"supported_efforts", std::vector<std::string>{"a", "b"}}}),
       {"a", "b"},
       "a",
       false},
      {"thinking disabled",
       Make("a", "https://api.deepseek.com", "m", {{"thinking", std::string("Disabled")}}),
       {"disabled"},
       "disabled",
       false},
  };
  for (const Case& c : cases) {
    ReasoningCapability cap = ReasoningForConfig(c.config);
    // The order of the ids is compared too, since the vectors must be equal element by element.
    EXPECT_EQ(cap.IDs(), c.ids) << c.name;
    EXPECT_EQ(cap.default_effort, c.def) << c.name;
    EXPECT_EQ(cap.unknown, c.unknown) << c.name;
  }
}

// Sets the family flag by hand, so the model names and declared lists are the only things that
// vary between rows.
TEST(ChatClientTest, DeepSeekEffortRules) {
  struct Case {
    std::string model;
    std::vector<std::string> efforts;
    std::string effort;
    std::string want;  // the normalised effort, "!disabled" for thinking off, or an error prefix
  };
  // The same effort can end differently. "medium" becomes "high" on "deepseek-v4-pro", is refused
  // on "deepseek-chat", and is refused on "deepseek-v4-pro" too once a list of only "high" is
  // declared. Declared entries are matched without regard to case or blanks, as " LOW " shows.
  const Case cases[] = {
      {"deepseek-v4-pro", {}, "medium", "high"},
      {"DeepSeek-V4-Flash", {}, "xhigh", "high"},
      {"deepseek-chat", {}, "", "high"},
      {"deepseek-chat", {}, "off", "high"},
      {"deepseek-chat", {}, "max", "max"},
      {"deepseek-chat", {}, "disabled", "!disabled"},
      {"deepseek-chat",
       {"high"},
       "disabled",
       "openai: provider \"ds\": effort \"disabled\" is not listed in supported_efforts: [high]"},
      {"deepseek-chat",
       {},
       "medium",
       "openai: provider \"ds\" uses DeepSeek thinking; effort must be low, high, max, or disabled"},
      {"deepseek-chat", {" LOW "}, "low", "low"},
      {"deepseek-v4-pro", {"high"}, "medium", "openai: provider \"ds\": effort \"medium\" is not listed"},
  };
  for (const Case& c : cases) {
    effortRuleInput in;
    in.name = "ds";
    in.model = c.model;
    in.deepseek = true;
    in.efforts = c.efforts;
    // Derived from the same list as efforts, because the rules take the list and the flag
    // separately and the two must agree.
    in.explicit_efforts = hasExplicitSupportedEfforts(c.efforts);
    Result<normalizedEffort> got = normalizeConfiguredEffort(in, c.effort);
    std::string text;
    if (!got.ok()) {
      text = got.error().Message();
    } else {
      // Disabled thinking is reported through a flag, not the effort text; the "!" keeps it apart
      // from an effort that is literally "disabled".
      text = got->disable_thinking ? "!disabled" : got->effort;
    }
    // Only the start is compared, which lets the last row leave out the end of a long message. An
    // empty want would match anything, so rows need a non-empty one.
    EXPECT_TRUE(HasPrefix(text, c.want)) << c.model << "/" << c.effort << ": " << text;
  }
}

// Unlike the DeepSeek table, this one compares the whole text, which is what allows rows that
// expect an empty effort. The disable_thinking flag is not checked here.
TEST(ChatClientTest, OtherFamilyEffortRules) {
  struct Case {
    const char* family;
    std::string effort;
    std::string want;
  };
  // Each family maps efforts its own way: "xhigh" rises to "max" on Ollama Cloud, while "max"
  // falls to "high" under the general rules. With "none" even a valid "high" is dropped without an
  // error.
  const Case cases[] = {
      {"minimax", " Adaptive ", "adaptive"},
      {"minimax", "high", "openai: provider \"x\" uses MiniMax thinking; effort must be adaptive or disabled"},
      {"zhipu", "enabled", "enabled"},
      {"zhipu", "high", "openai: provider \"x\" uses Zhipu thinking; effort must be enabled or disabled"},
      {"longcat", "max", "openai: provider \"x\" uses LongCat thinking; effort must be enabled or disabled"},
      {"ollama", "off", ""},
      {"ollama", "xhigh", "max"},
      {"ollama", "x",
       "openai: provider \"x\" uses Ollama Cloud thinking; effort must be none, low, medium, high, or max"},
      {"other", "max", "high"},
      {"other", "", ""},
      {"none", "high", ""},
  };
  for (const Case& c : cases) {
    effortRuleInput in;
    in.name = "x";
    // At most one flag is set per row. "other" matches no comparison, so all flags stay false and
    // the general rules apply.
    const std::string f = c.family;
    in.minimax = f == "minimax";
    in.zhipu = f == "zhipu";
    in.longcat = f == "longcat";
    in.ollama_cloud = f == "ollama";
    in.none = f == "none";
    Result<normalizedEffort> got = normalizeConfiguredEffort(in, c.effort);
    EXPECT_EQ(got.ok() ? got->effort : got.error().Message(), c.want) << f << "/" << c.effort;
  }
}

TEST(ChatClientTest, ConstructionEffortByHost) {
  // The "error: " prefix keeps a failed build apart from a client whose effort is empty.
  auto effort = [](Config c) {
    Result<std::shared_ptr<client>> got = Build(c);
    return got.ok() ? (*got)->state().effort : "error: " + got.error().Message();
  };
  // The same "off" ends as "high" on DeepSeek and as no effort on Ollama Cloud, so the host alone
  // has selected the rules.
  EXPECT_EQ(effort(Make("a", "https://api.deepseek.com", "deepseek-chat", {{"effort", std::string("off")}})), "high");
  EXPECT_EQ(effort(Make("a", "https://ollama.com", "m", {{"effort", std::string("off")}})), "");
  // The effort stays empty although the Kimi K3 capability names "max" as its default: the
  // advertised default is not copied into the state.
  EXPECT_EQ(effort(Make("a", "https://api.moonshot.ai/v1", "kimi-k3")), "");
  Result<std::shared_ptr<client>> ds =
      Build(Make("a", "https://api.deepseek.com", "deepseek-chat", {{"effort", std::string("disabled")}}));
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ((*ds)->state().thinking_type, "disabled");
  // Thinking was turned off through the effort, and only the "thinking" setting sets the lock.
  EXPECT_FALSE((*ds)->state().thinking_locked);
}

TEST(ChatClientTest, CapabilityAnswers) {
  struct Case {
    const char* name;
    Config config;
    // In order, the expected answers of RequiresToolCallReasoning, AllowsEmptyReasoningFallback,
    // RequiresReasoningRoundTrip and WarnOnMissingToolCallReasoning.
    bool tool_call_reasoning, empty_fallback, round_trip, warn;
    bool replays_ordinary;
  };
  // The "off" rows reach disabled thinking in two ways, by effort for DeepSeek and by setting for
  // Zhipu. Both clear the first four answers yet still replay ordinary reasoning, which follows
  // from the family. Enabled thinking on an unrecognised host gives the same answers as DeepSeek.
  const Case cases[] = {
      {"deepseek", Make("a", "https://api.deepseek.com", "deepseek-v4-pro"), true, true, false, true, true},
      {"deepseek off", Make("a", "https://api.deepseek.com", "deepseek-v4-pro", {{"effort", std::string("disabled")}}),
       false, false, false, false, true},
      {"zhipu", Make("a", "https://api.z.ai/api/paas/v4", "glm"), false, true, true, false, true},
      {"zhipu off", Make("a", "https://api.z.ai/api/paas/v4", "glm", {{"thinking", std::string("disabled")}}), false,
       false, false, false, true},
      {"kimi k3", Make("a", "https://api.moonshot.ai/v1", "kimi-k3"), false, false, true, false, true},
      {"thinking enabled", Make("a", "https://x.example", "m", {{"thinking", std::string("enabled")}}), true, true,
       false, true, true},
      {"plain", Make("a", "https://x.example", "m"), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<client>> got = Build(c.config);
    // Stops the test on a failed build, because the next line dereferences first the result and
    // then the shared pointer.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    const client& cl = **got;
    EXPECT_EQ(cl.RequiresToolCallReasoning(), c.tool_call_reasoning) << c.name;
    EXPECT_EQ(cl.AllowsEmptyReasoningFallback(), c.empty_fallback) << c.name;
    EXPECT_EQ(cl.RequiresReasoningRoundTrip(), c.round_trip) << c.name;
    EXPECT_EQ(cl.WarnOnMissingToolCallReasoning(), c.warn) << c.name;
    EXPECT_EQ(cl.SharedWindowInputPolicy().replays_ordinary_reasoning, c.replays_ordinary) << c.name;
    EXPECT_EQ(cl.ReasoningReplayCapabilities().format, "chat-completions") << c.name;
    // The text depends on the same answer as the empty_fallback column, so the two must change
    // together.
    EXPECT_EQ(cl.ReasoningReplayCapabilities().empty_fallback, c.empty_fallback ? "empty-field" : "") << c.name;
  }
}

TEST(ChatClientTest, AssistantReplayAndWarningIdentity) {
  // The three messages isolate one condition each: reasoning without calls, calls without
  // reasoning, and neither. The result vectors below keep this order.
  Message reasoning{.role = "assistant", .reasoning_content = "  why "};
  Message calls{.role = "assistant", .tool_calls = {ToolCall{.id = "c", .name = "n"}}};
  Message bare{.role = "assistant", .content = "x"};
  // Dereferences the result unchecked, so it may be given only configs that build.
  auto replay = [&](const Config& c) {
    Result<std::shared_ptr<client>> got = Build(c);
    return std::vector<bool>{(*got)->RequiresAssistantReasoningReplay(reasoning),
                             (*got)->RequiresAssistantReasoningReplay(calls),
                             (*got)->RequiresAssistantReasoningReplay(bare)};
  };
  EXPECT_EQ(replay(Make("a", "https://api.moonshot.ai/v1", "kimi-k3")), (std::vector<bool>{true, true, true}));
  // Zhipu replays only existing reasoning, so a message with nothing but a tool call is not
  // required.
  EXPECT_EQ(replay(Make("a", "https://api.z.ai/v4", "glm")), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(replay(Make("a", "https://api.deepseek.com", "deepseek-chat")), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(replay(Make("a", "https://x.example", "m", {{"thinking", std::string("enabled")}})),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(replay(Make("a", "https://x.example", "m")), (std::vector<bool>{false, false, false}));

  // The name has outer blanks on purpose: the identity must contain the trimmed "a".
  Result<std::shared_ptr<client>> high =
      Build(Make(" a ", "https://api.deepseek.com", "deepseek-v4-pro", {{"effort", std::string("high")}}));
  Result<std::shared_ptr<client>> max =
      Build(Make(" a ", "https://api.deepseek.com", "deepseek-v4-pro", {{"effort", std::string("max")}}));
  const std::string id = (*high)->MissingToolCallReasoningWarningIdentity();
  // The doubled \0 marks the empty thinking type between "deepseek" and "high". A field beginning
  // with a digit from 0 to 7 would need a split literal, since the escape would swallow that digit
  // as octal.
  static constexpr char kWant[] = "openai\0a\0https://api.deepseek.com\0deepseek-v4-pro\0deepseek\0\0high";
  // The length is passed because construction from a plain pointer would stop at the first NUL;
  // the minus one drops the literal's own terminator.
  EXPECT_EQ(id, std::string(kWant, sizeof(kWant) - 1));
  // Clients that differ only in effort must have different identities.
  EXPECT_NE(id, (*max)->MissingToolCallReasoningWarningIdentity());
}

TEST(ChatClientTest, ContextBudget) {
  // Takes the host from the current vendor table rather than a literal, so the test follows
  // whatever host the lookup recognises.
  const std::string gateway = "https://" + CurrentVendorHosts()->opencode_go_host + "/zen/go/v1";
  Result<std::shared_ptr<client>> go = Build(Make("a", gateway, "glm-5.1"));
  ASSERT_TRUE(go.ok()) << go.error().Message();
  // The fields are the window mode, the automatic output, the maximum output and the limit mode.
  // Both numbers are the model's one output limit, 32768 for this model.
  EXPECT_EQ((*go)->ContextBudgetPolicy(),
            (ContextBudgetPolicy{ContextWindowMode::kShared, 32768, 32768, OutputLimitMode::kAlways}));
  EXPECT_EQ((*Build(Make("a", "https://api.deepseek.com", "deepseek-chat")))->ContextBudgetPolicy(),
            (ContextBudgetPolicy{ContextWindowMode::kShared, 384000, 384000, OutputLimitMode::kOmitWhenSafe}));
  EXPECT_EQ((*Build(Make("a", "https://api.moonshot.ai/v1", "kimi-k3")))->ContextBudgetPolicy(),
            (ContextBudgetPolicy{ContextWindowMode::kShared, 131072, 131072, OutputLimitMode::kAlways}));
  // An unrecognised host must yield the untouched default policy.
  EXPECT_EQ((*Build(Make("a", "https://x.example", "m")))->ContextBudgetPolicy(), ContextBudgetPolicy{});
}

TEST(ChatClientTest, RegisteredAsOpenAI) {
  // Static initialisation has already registered the adapter, so this also shows that a repeated
  // call does no harm.
  RegisterAdapter();
  Result<std::shared_ptr<Provider>> p = provider::New("openai", Make("a", "https://x.example", "m"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "a");
  // The capability interfaces are separate bases of client, so from a Provider pointer they are
  // reached by a cross cast.
  EXPECT_NE(dynamic_cast<ReasoningProvider*>(p->get()), nullptr);
  // The qualified name goes through the registry by kind, unlike the adapter's own
  // ReasoningForConfig tested above. The five options are Ollama Cloud's: none, low, medium, high
  // and max.
  ReasoningCapability cap = provider::ReasoningForConfig("openai", Make("a", "https://ollama.com", "m"));
  EXPECT_EQ(cap.IDs().size(), 5u);
}

}  // namespace
}  // namespace tw::provider::openai
