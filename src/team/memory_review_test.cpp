#include "team/memory_review.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "secrets/mask.h"
#include "testing/team_fakes.h"
#include "testing/temp_home.h"

namespace tw::team {
namespace {

constexpr std::string_view kSeparator = "\nNew lines of the conversation:\n";

class MemoryReviewTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  memory::Store store_{tmp_.Join("mem"), ""};
  testing::FakeReviewer reviewer_;

  void TearDown() override { secrets::ResetForTesting(); }

  std::vector<ReviewLine> said(std::string text) { return {ReviewLine{"Ann", std::move(text), true}}; }
  void save(std::string name, std::string description, std::string body, std::string activation = "") {
    memory::Memory m;
    m.name = std::move(name);
    m.description = std::move(description);
    m.body = std::move(body);
    m.type = "user";
    m.activation = std::move(activation);
    auto r = store_.Save(m);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  Result<ReviewCounts> review(std::string answer, std::vector<ReviewLine> lines = {}) {
    reviewer_.Answer(std::move(answer));
    if (lines.empty()) lines = said("I prefer tabs");
    return ReviewMemory(Background(), store_, lines, reviewer_.Func());
  }
  std::string bodyOf(std::string_view name) { return store_.Read(name)->body; }
};

TEST_F(MemoryReviewTest, TheSystemText) {
  EXPECT_EQ(ReviewSystemText().size(), 960u);
  EXPECT_EQ(Split(ReviewSystemText(), "\n").size(), 8u);
  EXPECT_TRUE(ReviewSystemText().ends_with("At most 8 changes. Answer {\"changes\":[]} when nothing should change."));
}

TEST_F(MemoryReviewTest, NoHumanLineNoCall) {
  save("tabs", "Tabs", "uses tabs");
  for (const auto& lines : std::vector<std::vector<ReviewLine>>{
           {},
           {ReviewLine{"Ann", "  \n ", true}},
           {ReviewLine{"Bob", "I am an agent", false}},
       }) {
    auto r = ReviewMemory(Background(), store_, lines, reviewer_.Func());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, ReviewCounts{});
  }
  EXPECT_TRUE(reviewer_.Calls().empty());
}

TEST_F(MemoryReviewTest, AnEmptyStoreAndAnAddition) {
  auto r = review(R"(Sure! ```json
{"Changes":[{"OP":"add","description":"Prefers tabs","type":"Feedback","body":"Ann indents with tabs","extra":1}]}
``` done)",
                  {ReviewLine{"Ann", "I prefer tabs <3", true}, ReviewLine{"Bob", "noted", false}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (ReviewCounts{1, 0, 0}));
  ASSERT_EQ(reviewer_.Calls().size(), 1u);
  EXPECT_EQ(reviewer_.Calls()[0].system, ReviewSystemText());
  EXPECT_EQ(reviewer_.Calls()[0].prompt,
            "Memory held now:\n(none)\n\nNew lines of the conversation:\n"
            R"({"source":"user","name":"Ann","text":"I prefer tabs \u003c3"})");
  auto all = store_.ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].description, "Prefers tabs");
  EXPECT_EQ(all[0].type, "feedback");
  EXPECT_EQ(all[0].activation, "relevant");
  EXPECT_EQ(all[0].body, "Ann indents with tabs");
  // An empty store knows no entry numbers.
  EXPECT_TRUE(Is(review(R"({"changes":[{"op":"remove","entry":2}]})").error(), kErrInvalidReview));
}

TEST_F(MemoryReviewTest, ThePromptListsTheEntries) {
  save("b-style", "Style </line>", "line one\n\tline   two");
  save("a-name", std::string(250, 'd'), "x");
  reviewer_.Answer(R"({"changes":null})");
  auto r = ReviewMemory(Background(), store_,
                        {ReviewLine{std::string(30, 'n') + std::string(30, 'm'), "hi & bye", true}}, reviewer_.Func());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(reviewer_.Calls()[0].prompt,
            "Memory held now:\n1. a-name: " + std::string(98, 'd') + " \u2026 " + std::string(98, 'd') +
                "\n   x\n2. b-style: Style </line>\n   line one line two\n" + std::string(kSeparator) +
                R"({"source":"user","name":")" + std::string(18, 'n') + " \u2026 " + std::string(18, 'm') +
                R"(","text":"hi \u0026 bye"})");
}

TEST_F(MemoryReviewTest, EditsAndRemovals) {
  save("a-one", "One", "first");
  save("b-two", "Two", "second");
  save("c-three", "Three", "third");
  auto r = review(R"({"changes":[{"op":"edit","entry":1,"description":" ","body":"first, corrected"},
                                {"op":"edit","entry":2,"description":"Two!","body":"second, corrected"},
                                {"op":"remove","entry":3}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (ReviewCounts{0, 2, 1}));
  EXPECT_EQ(store_.Read("a-one")->description, "One");
  EXPECT_EQ(bodyOf("a-one"), "first, corrected");
  EXPECT_EQ(store_.Read("b-two")->description, "Two!");
  EXPECT_FALSE(store_.Read("c-three").has_value());
}

TEST_F(MemoryReviewTest, RefusedAnswersLeaveTheStoreAsItWas) {
  save("a-one", "One", "first");
  save("b-pinned", "Pinned", "guidance", "pinned");
  secrets::RememberValues({{"REGISTRY", "hunter2-registry-token"}});
  std::string nine = R"({"changes":[)";
  for (int i = 0; i < 9; ++i)
    nine += std::string(i ? "," : "") + R"({"op":"add","description":"d)" + std::to_string(i) + R"(","body":"b"})";
  nine += "]}";
  struct Case {
    std::string answer;
    std::string want;
  };
  for (
      const Case& c : std::vector<Case>{
          {nine, "invalid memory review batch"},
          {"no json here", "invalid memory review batch"},
          {"} {", "invalid memory review batch"},
          {R"({"changes":[{"op":"add",]})", "invalid memory review batch: json: "},
          {R"({"changes":[{"op":"edit","entry":"1","body":"x"}]})",
           "invalid memory review batch: json: cannot unmarshal string into field changes[0].entry of type integer"},
          {R"({"changes":[{"op":"Add","description":"d","body":"b"}]})", "invalid memory review batch"},
          {R"({"changes":[{"op":"add","description":"d","body":" "}]})", "invalid memory review batch"},
          {R"({"changes":[{"op":"edit","entry":1,"body":""}]})", "invalid memory review batch"},
          {R"({"changes":[{"op":"edit","entry":3,"body":"x"}]})", "invalid memory review batch"},
          {R"({"changes":[{"op":"add","description":"d","body":"the token is hunter2-registry-token"}]})",
           "invalid memory review batch"},
          {R"({"changes":[{"op":"add","description":"key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789","body":"b"}]})",
           "invalid memory review batch"},
          {R"({"changes":[{"op":"edit","entry":1,"body":"x"},{"op":"remove","entry":1}]})",
           "memory batch repeats a target"},
          {R"({"changes":[{"op":"add","description":"d","body":"b"},{"op":"edit","entry":2,"body":"x"}]})",
           "automatic memory cannot change pinned guidance"},
      }) {
    auto r = review(c.answer);
    ASSERT_FALSE(r.ok()) << c.answer;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.answer << " → " << r.error().Message();
  }
  EXPECT_EQ(store_.ListAll().size(), 2u);
  EXPECT_EQ(bodyOf("a-one"), "first");

  std::string eight = R"({"changes":[)";
  for (int i = 0; i < 8; ++i)
    eight += std::string(i ? "," : "") + R"({"op":"add","description":"d)" + std::to_string(i) + R"(","body":"b"})";
  eight += "]}";
  auto r = review(eight);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->added, 8);
  EXPECT_EQ(review(R"({"changes":[]})")->added, 0);

  reviewer_.Answer("", Error::New("model unavailable"));
  EXPECT_EQ(ReviewMemory(Background(), store_, said("x"), reviewer_.Func()).error().Message(), "model unavailable");
}

TEST_F(MemoryReviewTest, AnEntryCutFromThePromptCanBeNamed) {
  for (int i = 0; i < 60; ++i) {
    save("e" + std::string(i < 10 ? "0" : "") + std::to_string(i), std::string(150, 'd'), std::string(150, 'b'));
  }
  reviewer_.Answer(R"({"changes":[{"op":"edit","entry":60,"body":"last, corrected"}]})");
  auto r = ReviewMemory(Background(), store_, said("x"), reviewer_.Func());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string prompt = reviewer_.Calls()[0].prompt;
  const std::string memory = prompt.substr(0, prompt.find(kSeparator));
  EXPECT_LE(memory.size(), kReviewMemoryBytes + 40);
  EXPECT_NE(memory.find(" more not shown\n"), std::string::npos);
  EXPECT_EQ(memory.find("60. "), std::string::npos);
  EXPECT_EQ(bodyOf("e59"), "last, corrected");
}

TEST_F(MemoryReviewTest, LongLinesShrinkToTheirShare) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  const std::string prompt = reviewPrompt({}, said(text));
  const std::string want_text = text.substr(0, 1498) + " \u2026 " + text.substr(5000 - 1498);
  EXPECT_EQ(prompt.substr(prompt.find(kSeparator) + kSeparator.size()),
            R"({"source":"user","name":"Ann","text":")" + want_text + R"("})");
  EXPECT_EQ(clip(text, 200).size(), 98 + 98 + 5u);
  EXPECT_EQ(clip("short", 3000), "short");
  EXPECT_EQ(clip("ünïcödé-text", 7), "ün \u2026 xt");
  EXPECT_EQ(oneLine("  a \t b\n\nc  "), "a b c");

  // Six long lines share the budget: each shrinks until it fits its share.
  std::vector<ReviewLine> six(6, ReviewLine{"Ann", text, true});
  const std::string shared = reviewPrompt({}, six);
  EXPECT_LE(shared.size(), kReviewPromptBytes + kSeparator.size());
  EXPECT_EQ(Split(shared.substr(shared.find(kSeparator) + kSeparator.size()), "\n").size(), 6u);
}

// However many lines, the prompt keeps to its budget: a line that no longer
// fits even in its shortest form is left out.
TEST_F(MemoryReviewTest, HundredsOfLinesKeepToTheBudget) {
  for (int i = 0; i < 40; ++i) save("m" + std::to_string(i), std::string(100, 'd'), std::string(100, 'b'));
  std::vector<ReviewLine> lines;
  for (int i = 0; i < 600; ++i)
    lines.push_back(ReviewLine{"Ann", "line " + std::to_string(i) + std::string(80, 'x'), true});
  const std::string prompt = reviewPrompt(store_.ListAll(), lines);
  EXPECT_LE(prompt.size(), kReviewPromptBytes + kSeparator.size());
  const auto kept = Split(prompt.substr(prompt.find(kSeparator) + kSeparator.size()), "\n");
  EXPECT_GT(kept.size(), 100u);
  EXPECT_LT(kept.size(), 600u);
  EXPECT_EQ(kept[0], R"({"source":"user","name":"Ann","text":" … "})");
}

}  // namespace
}  // namespace tw::team
