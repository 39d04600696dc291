/*
 * Checks the cut of a tool's output at exact byte counts: how much head and tail survive for a
 * given tool name, where the cut lands, and what the marker says. The inputs are built in memory,
 * and the text and note that come back are taken apart by the assertions. Where the cut point
 * itself matters, kept bytes are counted from the two ends of the marker, because the marker's own
 * length varies. A file read goes another way: a prefix alone is kept, and next_offset equals its
 * length.
 */
#include "agent/tool_output_truncation.h"

#include "base/strings.h"
#include "gtest/gtest.h"

namespace tw::agent {
namespace {

TEST(ToolOutputTruncationTest, HeadAndTailByToolKind) {
  const std::string out(100000, 'x');
  struct Case {
    std::string tool;
    std::string text;
    size_t head, tail;
  };
  std::string with_error = out;
  // Six bytes replace six, so the length stays 100000. The word lies where grep's usual cut would
  // drop it, and it makes the tail grow from 1000 to 10922, a third of the 32768 limit rounded
  // down.
  with_error.replace(50000, 6, "Error:");
  for (const Case& c : std::vector<Case>{
           {"grep", out, 10000, 1000},
           {"grep", with_error, 10000, 10922},
           {"web_fetch", out, 12000, 2000},
           {"read_subagent_result", out, 12000, 2000},
           {"bash", out, 8000, 8000},
           {" PWSH ", out, 8000, 8000},
           {"my_bash_tool", out, 8000, 8000},
           {"Bashful_reader", out, 12000, 2000},  // "bash" is tested case-sensitively
           {"edit", out, 8000, 8000},
       }) {
    auto [text, note] = truncateToolOutputFor(c.text, c.tool, "call_1");
    EXPECT_EQ(note, "tool output truncated: " + std::to_string(100000 - c.head - c.tail) + " of 100000 bytes elided")
        << c.tool;
    EXPECT_EQ(text.substr(0, c.head), c.text.substr(0, c.head)) << c.tool;
    EXPECT_EQ(text.substr(text.size() - c.tail), c.text.substr(c.text.size() - c.tail)) << c.tool;
    EXPECT_LT(text.size(), static_cast<size_t>(kToolOutputLimit)) << c.tool;
    // The marker shows the name as given, so " PWSH " keeps its spaces and capitals there.
    EXPECT_NE(text.find("…[truncated tool=" + std::string(c.tool)), std::string::npos) << c.tool;
  }
  EXPECT_EQ(truncateToolOutputFor(out, "grep", "c").second, "tool output truncated: 89000 of 100000 bytes elided");
  EXPECT_EQ(truncateToolOutputFor(with_error, "grep", "c").second,
            "tool output truncated: 79078 of 100000 bytes elided");
}

TEST(ToolOutputTruncationTest, ThresholdAndCharacterBoundaries) {
  const std::string whole(32768, 'a');
  // The limit itself still passes whole with an empty note; 32769 bytes is the first size that is
  // cut.
  EXPECT_EQ(truncateToolOutputFor(whole, "grep", "c"), (std::pair<std::string, std::string>{whole, ""}));
  EXPECT_NE(truncateToolOutputFor(whole + "a", "grep", "c").second, "");

  // Three-byte characters: the head budget (10000) falls inside one, and so
  // does the tail start.
  std::string han;
  while (han.size() < 40000) han += "测";
  auto [text, note] = truncateToolOutputFor(han, "grep", "c");
  EXPECT_TRUE(ValidUTF8(text));
  size_t marker = text.find("\n\n…[truncated");
  ASSERT_NE(marker, std::string::npos);
  // 10000 bytes are 3333 characters and one byte, so the head takes in the two bytes that are
  // left: 3334 * 3 = 10002.
  EXPECT_EQ(marker, 10002u);  // moved forward to the end of the character
  size_t tail = text.size() - text.rfind("]…\n\n") - std::string("]…\n\n").size();
  // The text has 40002 bytes; 1000 from the end is 39002, inside the character that begins at
  // 39000.
  EXPECT_EQ(tail, 1002u);  // moved back to the character's beginning
}

TEST(ToolOutputTruncationTest, MarkerAndReference) {
  std::string ref = toolResultRef("call_1", "hello");
  EXPECT_EQ(ref.size(), 27u);
  EXPECT_TRUE(HasPrefix(ref, "tr-"));
  EXPECT_NE(toolResultRef("call_1", "hello!"), ref);
  EXPECT_NE(toolResultRef("call_1h", "ello"), ref);  // the zero byte separates them
  EXPECT_EQ(toolOutputRecoveryMarker("", "", ref, 10, 4),
            "\n\n…[truncated tool=tool call_id=- result_ref=" + ref +
                " original_bytes=10 kept_bytes=4 — full original retained locally; recover with "
                "use_capability(action=\"call\", capability_id=\"session:tool_result\", "
                "arguments={\"tool_call_id\":\"\",\"result_ref\":\"" +
                ref +
                "\",\"offset\":0}). If use_capability is unavailable, re-run the original tool with narrower "
                "arguments]…\n\n");
  std::string m = toolOutputRecoveryMarkerAt("read_file", "<id>", ref, 10, 4, 4);
  EXPECT_NE(m.find("next_offset=4 — full original"), std::string::npos);
  EXPECT_NE(m.find("\"tool_call_id\":\"\\u003cid\\u003e\""), std::string::npos);
  EXPECT_NE(m.find("INCOMPLETE READ"), std::string::npos);
  std::string long_id(300, 'i');
  std::string lm = toolOutputRecoveryMarker(std::string(200, 't'), long_id, ref, 10, 4);
  EXPECT_NE(lm.find("tool=" + std::string(128, 't') + "… call_id=" + std::string(128, 'i') + "…"), std::string::npos);
  // Ids over 128 bytes are clipped for display. A clipped id would not find the call, so the
  // recovery arguments hold an instruction in its place.
  EXPECT_NE(lm.find("\"tool_call_id\":\"\\u003cfull tool_call_id from this tool result\\u003e\""), std::string::npos);
}

TEST(ToolOutputTruncationTest, ReadFileKeepsAPrefixOfWholeLines) {
  std::string out;
  for (int i = 0; out.size() < 100000; ++i) out += "line " + std::to_string(i) + " of the file\n";
  auto [text, note] = truncateToolOutputFor(out, "read_file", "call_9");
  EXPECT_LE(text.size(), static_cast<size_t>(kToolOutputLimit));
  size_t marker = text.find("\n\n…[truncated tool=read_file call_id=call_9");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(out.substr(0, marker), text.substr(0, marker));
  // The cut falls after a newline, so a read that goes on at next_offset begins with a whole line.
  EXPECT_EQ(text[marker - 1], '\n');
  EXPECT_NE(text.find("next_offset=" + std::to_string(marker)), std::string::npos);
  EXPECT_EQ(note, "tool output truncated: " + std::to_string(out.size() - marker) + " of " +
                      std::to_string(out.size()) + " bytes elided");
  // One long line: the cut stays on a character boundary.
  std::string one(50000, 'z');
  auto [t2, n2] = truncateReadFileOutput(one, "read_file", "c");
  // With no newline to cut at, the prefix runs to 31744 bytes, which leaves 1024 of the 32768 for
  // the marker.
  EXPECT_EQ(t2.find("\n\n…"), 31744u);
}

}  // namespace
}  // namespace tw::agent
