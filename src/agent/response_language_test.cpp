/*
 * Checks the language helpers from normalisation through inference and block placement to context
 * storage, and finally through an Agent that wraps its turn input. Expected values are mostly
 * literal strings or blocks built by the functions under test, while the block wording itself is
 * guarded by size.
 */
#include "agent/response_language.h"

#include "agent/agent.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

TEST(ResponseLanguageTest, Normalisation) {
  struct Case {
    std::string in, want;
  };
  // "zh-CN" and "简体中文" are here to fix the rule that the whole value must match: containing a
  // known name is not enough.
  for (const Case& c : std::vector<Case>{{" ZH ", "zh"},
                                         {"Chinese", "zh"},
                                         {"CHINESE", "zh"},
                                         {"cn", "zh"},
                                         {"中文", "zh"},
                                         {"EN", "en"},
                                         {" english", "en"},
                                         {"zh-CN", "auto"},
                                         {"简体中文", "auto"},
                                         {"", "auto"},
                                         {"auto", "auto"},
                                         {"fr", "auto"}}) {
    EXPECT_EQ(NormalizeResponseLanguage(c.in), c.want) << c.in;
    EXPECT_EQ(NormalizeReasoningLanguage(c.in), c.want) << c.in;
  }
}

TEST(ResponseLanguageTest, BlocksWordForWord) {
  // Sizes are UTF-8 byte counts. The two response blocks differ by 11 bytes, the difference
  // between "Simplified Chinese" (18) and "English" (7). Any change to the wording that alters its
  // length needs new numbers here.
  EXPECT_EQ(ResponseLanguageBlock("en").size(), 273u);
  EXPECT_EQ(ResponseLanguageBlock("zh").size(), 284u);
  EXPECT_EQ(ReasoningLanguageBlock("en").size(), 339u);
  EXPECT_EQ(ReasoningLanguageBlock("zh").size(), 437u);
  EXPECT_EQ(ResponseLanguageBlock("auto"), "");
  EXPECT_EQ(ReasoningLanguageBlock("auto"), "");
  // Passing " Chinese " shows that the block function normalises its argument itself.
  EXPECT_TRUE(ResponseLanguageBlock(" Chinese ").find("use Simplified Chinese for user-facing replies") !=
              std::string::npos);
}

TEST(ResponseLanguageTest, ChineseIsInferredFromTheUsersOwnWords) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The context and memory-update cases hold six Han characters inside the removed part, enough
  // for "zh" if they were counted; just "fix it" is left. In the last case the invalid bytes are
  // skipped and one Han character remains, which is too few.
  for (const Case& c : std::vector<Case>{
           {"你好", "zh"},      // two Han characters and a cue word
           {"测试", "auto"},    // two Han characters, no cue, no punctuation
           {"修复。", "zh"},    // punctuation
           {"四个汉字", "zh"},  // four Han characters
           {"fix the bug", "auto"},
           {"", "auto"},
           {"Referenced context:\n<file path=\"a.go\">\n测试测试测试\n</file>\nfix it", "auto"},
           {"<memory-update>\n测试测试测试\n</memory-update>\n\nfix it", "auto"},
           {"Referenced context:\n<file path=\"a.go\">x</file>\n请修复这个问题", "zh"},
           {"ok \xff\xfe 测", "auto"},
       }) {
    EXPECT_EQ(InferReasoningLanguageFromText(c.text), c.want) << c.text;
  }
  // 修 and 复 are the two Han characters; "。" (U+3002) and the full-width "ａ" (U+FF41) each fall
  // into a punctuation range.
  EXPECT_EQ(reasoningLanguageScriptCounts("修复。ａ"), (std::pair<int, int>{2, 2}));
  // Han starts at the CJK radicals (U+2E80); the alphabets before it count
  // as neither Han nor punctuation.
  EXPECT_EQ(reasoningLanguageScriptCounts("\u2E80\u2E7F"), (std::pair<int, int>{1, 0}));
  // The last character, U+2042, is punctuation but lies below U+2E80, so it is not counted either.
  EXPECT_EQ(reasoningLanguageScriptCounts("héllo Привет Ελλάδα שלום ⁂"), (std::pair<int, int>{0, 0}));
  // The explicit choice beats a Chinese source, while "AUTO" in capitals is normalised first and
  // then inferred.
  EXPECT_EQ(ResolveReasoningLanguage("en", "你好"), "en");
  EXPECT_EQ(ResolveReasoningLanguage("AUTO", "你好"), "zh");
}

TEST(ResponseLanguageTest, BlocksArePlacedOnce) {
  const std::string en = ResponseLanguageBlock("en");
  EXPECT_EQ(WithResponseLanguage("hi", "en"), en + "\n\nhi");
  // The inner call placed the English block, so the outer call leaves it alone although it asks
  // for Chinese.
  EXPECT_EQ(WithResponseLanguage(WithResponseLanguage("hi", "en"), "zh"), en + "\n\nhi");
  EXPECT_EQ(WithResponseLanguage("hi", "auto"), "hi");
  // Behind another transient block.
  std::string behind = "<memory-update>\nx\n</memory-update>\n" + en + "\n\nhi";
  // The search can step over memory-update because it is one of the listed transient blocks; the
  // unlisted `<other>` tag below stops it.
  EXPECT_EQ(WithResponseLanguage(behind, "zh"), behind);
  // An opening tag without its closing tag gets a second block.
  EXPECT_EQ(WithResponseLanguage("<response-language>\nhi", "en"), en + "\n\n<response-language>\nhi");
  // A tagged block of another name hides what follows.
  EXPECT_FALSE(hasLeadingInjectedBlock("<other>\nx\n</other>\n" + en, "response-language"));
  // Leading white space and attributes after the tag name do not hide a block.
  EXPECT_TRUE(hasLeadingInjectedBlock("  \n<response-language a=\"1\">x</response-language>", "response-language"));
  // The "a" in front of the closing tag is dropped with it, and the line feed, tab and space after
  // it are trimmed.
  EXPECT_EQ(trimLeadingTransientBlock("a</x>\n\t b", "x"), (std::pair<std::string, bool>{"b", true}));
  EXPECT_EQ(trimLeadingTransientBlock("a b", "x"), (std::pair<std::string, bool>{"a b", false}));
  EXPECT_EQ(WithReasoningLanguage("你好", "auto"), ReasoningLanguageBlock("zh") + "\n\n你好");
  EXPECT_EQ(WithReasoningLanguage("测试", "auto"), "测试");
}

TEST(ResponseLanguageTest, PreferencesTravelInTheCallContext) {
  EXPECT_EQ(ReasoningLanguageFromContext(Background()), "auto");
  EXPECT_EQ(ReasoningLanguageFromContext(WithReasoningLanguagePreference(Background(), "english")), "en");
  EXPECT_EQ(ResponseLanguageFromContext(WithResponseLanguagePreference(Background(), " ZH ")), "zh");
  // A stored reasoning preference must not show up as a response preference, since each has its
  // own key.
  EXPECT_EQ(ResponseLanguageFromContext(WithReasoningLanguagePreference(Background(), "zh")), "auto");
}

TEST(ResponseLanguageTest, TheAgentWrapsItsTurnInput) {
  // Null dependencies are enough because the test just sets preferences and wraps text, without
  // running a turn.
  auto a = Agent::New(nullptr, nullptr, nullptr, nullptr, AgentOptions{});
  // With no preference set, the agent infers the reasoning language from the input and adds no
  // response block.
  EXPECT_EQ(a->withTurnPreferences("你好"), ReasoningLanguageBlock("zh") + "\n\n你好");
  EXPECT_EQ(a->withTurnPreferences("测试"), "测试");
  a->SetResponseLanguage("EN");
  a->SetReasoningLanguage("zh");
  // The reasoning block goes in front of the response block.
  EXPECT_EQ(a->withTurnPreferences("hi"),
            ReasoningLanguageBlock("zh") + "\n\n" + ResponseLanguageBlock("en") + "\n\nhi");
  // Wrapping twice adds nothing.
  EXPECT_EQ(a->withTurnPreferences(a->withTurnPreferences("hi")), a->withTurnPreferences("hi"));
}

}  // namespace
}  // namespace tw::agent
