/*
 * Covers the choice between raw and expanded message text, and the recognition of steering that
 * was queued during a turn. The steer cases form a table of message contents, each run through
 * ReplaySteerText, which reports two separate things: whether the banner was found, and the
 * guidance left once the wrapping is removed.
 */
#include "agent/user_message_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::agent {
namespace {

// Spelled out again instead of using kSteerMarker, so that a changed banner in the header makes
// the recognition cases fail.
const std::string kMarker =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for the "
    "current task after completing the current step.]";
// The implementation keeps its copy in an unnamed namespace, so the test needs its own; the two
// must match byte for byte for the block to be stripped.
const std::string kDeliveryRuntimeBlock =
    "<delivery-runtime>\n"
    "This session is in delivery-first mode. Use todo_write when a task benefits from\n"
    "an explicit task list, update it from your own assessment, and finish when the\n"
    "user's request is handled. Structured file tools require a current host-observed\n"
    "file version; reading any useful window establishes that observation.\n"
    "</delivery-runtime>";
const std::string kResponseBlock =
    "<response-language>\nFinal answer language preference: use English for user-facing replies.\n"
    "</response-language>";
const std::string kReasoningBlock = "<reasoning-language>\nauto\n</reasoning-language>";

TEST(UserMessageTextTest, RawContentWinsOverContent) {
  provider::Message m;
  m.role = "user";
  m.content = "  expanded text  ";
  EXPECT_EQ(UserMessageText(m), "expanded text");
  m.raw_content = "\n what I typed \t";
  EXPECT_EQ(UserMessageText(m), "what I typed");
  // TrimSpace has to count the ideographic space U+3000 as white space here, or that character
  // would be returned.
  m.raw_content = " \u3000";  // present but blank: the raw content still decides
  EXPECT_EQ(UserMessageText(m), "");
}

TEST(ReplaySteerTextTest, Fixed) {
  EXPECT_EQ(kMarker.size(), 160u);
  EXPECT_EQ(kDeliveryRuntimeBlock.size(), 349u);
}

TEST(ReplaySteerTextTest, Recognition) {
  struct Case {
    std::string name;
    std::string content;
    std::string guidance;
    bool recognised;
  };
  // The delivery block goes only together with the two line feeds before it, so after a single
  // line feed it stays in the guidance. Host recovery messages give true with empty guidance,
  // which differs from the false of content without a banner.
  const Case cases[] = {
      {"marker newline guidance", kMarker + "\nuse the other API", "use the other API", true},
      {"marker directly followed by text", kMarker + "use it", "use it", true},
      {"only one newline removed", kMarker + "\n\nword", "\nword", true},
      {"space before marker", " " + kMarker + "\nx", "", false},
      {"language blocks in front", kResponseBlock + "\n\n" + kReasoningBlock + "\n\n" + kMarker + "\nguide", "guide",
       true},
      {"unclosed language block", "<response-language>\nen\n" + kMarker + "\nx", "", false},
      {"unknown leading block", "<memory-update>x</memory-update>\n" + kMarker + "\nx", "", false},
      {"delivery block after a blank line", kMarker + "\nkeep tests green\n\n" + std::string(kDeliveryRuntimeBlock),
       "keep tests green", true},
      {"delivery block after one newline only", kMarker + "\nkeep\n" + std::string(kDeliveryRuntimeBlock),
       "keep\n" + std::string(kDeliveryRuntimeBlock), true},
      {"host recovery guidance", kMarker + "\nA tool failed. Use read-only diagnosis as needed, then retry.", "", true},
      {"host recovery guidance with arrow", kMarker + "\n  ↪ The tool timed out or hit a transient execution limit.",
       "", true},
      {"plain user text", "please fix the build", "", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    // All cases share the same two checks, so the name is what tells which one failed.
    SCOPED_TRACE(c.name);
    auto [guidance, recognised] = ReplaySteerText(c.content);
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_EQ(guidance, c.guidance);
  }
}

}  // namespace
}  // namespace tw::agent
