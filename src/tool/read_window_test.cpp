/*
 * Checks the read-window helpers: range merging, parsing of numbered output and its trailer,
 * digests, cursor tokens and envelope clipping. The numbered helper writes lines in the form
 * ParseReadWindow accepts, and envelope describes a read that reached the end of its source. The
 * ClipTo test joins the pieces, since a clipped envelope must carry a range, a digest and a cursor
 * that the other functions agree with.
 */
#include "tool/read_window.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tw::tool {
namespace {

std::string numbered(int first, int count, int width = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(first + i);
    if (static_cast<int>(n.size()) < width) n.insert(0, static_cast<size_t>(width) - n.size(), ' ');
    out += n + "\xE2\x86\x92line " + std::to_string(first + i) + "\n";
  }
  return out;
}

TEST(ReadRangeTest, Normalize) {
  EXPECT_EQ(NormalizeReadRanges({{10, 20}, {0, 5}, {5, 10}, {30, 30}}), (std::vector<ReadRange>{{0, 20}}));
  // {2, 4} overlaps {0, 3} and extends it to 4; the gap from 4 to 8 keeps {8, 9} apart.
  EXPECT_EQ(NormalizeReadRanges({{8, 9}, {0, 3}, {2, 4}}), (std::vector<ReadRange>{{0, 4}, {8, 9}}));
  EXPECT_TRUE(NormalizeReadRanges({{3, 3}, {5, 1}}).empty());
  EXPECT_EQ((ReadRange{5, 1}).Lines(), 0);
  EXPECT_EQ((ReadRange{2, 7}).Lines(), 5);
}

TEST(ReadWindowTest, Parse) {
  std::optional<ReadWindow> w = ParseReadWindow(
      "File: a.txt\n" + numbered(9, 3, 4) +
      "\n[PARTIAL view: showing lines 9-11 of at least 40; pass offset=11 to continue. A partial window may be "
      "sufficient for local work.]\n");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first_line, 9);
  EXPECT_EQ(w->lines, (std::vector<std::string>{"line 9", "line 10", "line 11"}));
  EXPECT_EQ(w->Range(), (ReadRange{8, 11}));

  // The numbers 5, 6, 8 skip one, which voids the whole window instead of ending it after 6.
  EXPECT_FALSE(ParseReadWindow("5\xE2\x86\x92"
                               "a\n6\xE2\x86\x92"
                               "b\n8\xE2\x86\x92"
                               "c\n")
                   .has_value());
  EXPECT_FALSE(ParseReadWindow("no numbers here\n").has_value());
  EXPECT_FALSE(ParseReadWindow("\xE2\x86\x92"
                               "arrow first\n0\xE2\x86\x92zero\n")
                   .has_value());
  // Just the first arrow splits number from text, so a later one stays in the line; the last line
  // needs no newline.
  w = ParseReadWindow(
      "1\xE2\x86\x92"
      "a \xE2\x86\x92 b");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->lines, std::vector<std::string>{"a \xE2\x86\x92 b"});
}

TEST(ReadTrailerTest, Parse) {
  // A safety page may leave out the requested_end key, but an end of 10 below the offset 40 voids
  // the trailer. Of two trailers the last one counts. A missing final newline or a negative offset
  // gives no trailer.
  const struct {
    std::string output;
    ReadTrailer want;
  } cases[] = {
      {"x\n[read_file local safety page; next_offset=40 requested_end=100]\n", {40, 100, true, true}},
      {"x\n[read_file local safety page; next_offset=40 100]\n", {40, 100, true, true}},
      {"x\n[read_file local safety page; next_offset=40 requested_end=10]\n", {}},
      {"x\n[more lines below; pass offset=12]\n", {12, 0, true, false}},
      {"x\n[more lines below; pass offset=12]\n\n[PARTIAL view: showing lines 1-3 of at least 9; pass offset=3 to "
       "continue.]\n",
       {3, 0, true, false}},
      {"x\n[more lines below; pass offset=12]", {}},
      {"x\n[more lines below; pass offset=-1]\n", {}},
      {"plain output\n", {}},
  };
  for (const auto& c : cases) {
    ReadTrailer got = ParseReadTrailer(c.output);
    EXPECT_EQ(got.next_offset, c.want.next_offset) << c.output;
    EXPECT_EQ(got.requested_end, c.want.requested_end) << c.output;
    EXPECT_EQ(got.has_more, c.want.has_more) << c.output;
    EXPECT_EQ(got.safety_page, c.want.safety_page) << c.output;
  }
}

TEST(ReadDigestTest, WindowAndSnapshot) {
  const std::vector<std::string> lines = {"a", "b"};
  const std::string d = WindowDigest("/w/a.txt", 1, lines);
  // The 38 bytes are 24 for the tag and its NUL, 9 for the path and its NUL, and 5 for "1", "a"
  // and "b" with NULs between. Without the explicit length the string would stop at the first NUL,
  // and the literal is split before the 1 so that \0 does not become the octal escape \01.
  EXPECT_EQ(d, "wd2:" + Sha256Hex(std::string("tarnwick/read-window/v2\0/w/a.txt\0"
                                              "1\0a\0b",
                                              38)));
  EXPECT_NE(d, WindowDigest("/w/b.txt", 1, lines));
  EXPECT_NE(d, WindowDigest("/w/a.txt", 2, lines));
  EXPECT_EQ(SourceSnapshot("file", "/w/a.txt", ""), "");
  EXPECT_EQ(SourceSnapshot("file", "/w/a.txt", "v1").rfind("ss2:", 0), 0u);
  EXPECT_EQ(SourceSnapshot("file", "/w/a.txt", "v1").size(), 68u);
}

TEST(ReadCursorTest, EncodeDecode) {
  ReadCursor c;
  c.read_id = "r1";
  c.path = "/w/a.txt";
  c.snapshot = "ss2:x";
  c.next_start = 120;
  c.run_gen = 3;
  const std::string token = EncodeReadCursor(c);
  ASSERT_EQ(token.rfind("rc2:", 0), 0u);
  // Binding, session_id and request_end are empty or zero here, so their keys are left out.
  EXPECT_EQ(*Base64Decode(token.substr(4), Base64::kRawURL),
            R"({"v":2,"g":3,"r":"r1","p":"/w/a.txt","n":"ss2:x","i":120})");
  std::optional<ReadCursor> back = DecodeReadCursor(token);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  auto tokenOf = [](std::string_view json_text) { return "rc2:" + Base64Encode(json_text, Base64::kRawURL); };
  EXPECT_FALSE(DecodeReadCursor(tokenOf(R"({"v":1,"r":"r","p":"/p","i":1})")).has_value());
  EXPECT_FALSE(DecodeReadCursor(tokenOf(R"({"v":2,"r":"r","p":"/p","i":-1})")).has_value());
  EXPECT_FALSE(DecodeReadCursor(tokenOf(R"({"v":2,"r":"r","p":"","i":1})")).has_value());
  // This JSON is 30 bytes, a multiple of three, so kURL adds no padding and the appended "=" is
  // what gets the token refused.
  EXPECT_FALSE(
      DecodeReadCursor("rc2:" + Base64Encode(R"({"v":2,"r":"r","p":"/p","i":1})", Base64::kURL) + "=").has_value());
  EXPECT_FALSE(DecodeReadCursor("wd2:" + token.substr(4)).has_value());
  EXPECT_FALSE(DecodeReadCursor("rc2:!!").has_value());
  EXPECT_TRUE(DecodeReadCursor(tokenOf(R"({"v":2,"r":"r","p":"/p","i":0})")).has_value());

  ReadCursor empty_path;
  EXPECT_EQ(EncodeReadCursor(empty_path), "");
  c.next_start = -1;
  EXPECT_EQ(EncodeReadCursor(c), "");
}

ReadResultEnvelope envelope(ReadRange delivered) {
  ReadResultEnvelope e;
  e.read_id = "r1";
  e.source.canonical_path = "/w/a.txt";
  e.source.snapshot = "ss2:abc";
  e.delivered_ranges = {delivered};
  e.eof = true;
  e.source_end = delivered.end;
  return e;
}

TEST(ReadEnvelopeTest, ClipTo) {
  ReadResultEnvelope full = envelope({0, 200});
  ReadResultEnvelope clipped = full.ClipTo(numbered(1, 120));
  EXPECT_EQ(clipped.delivered_ranges, (std::vector<ReadRange>{{0, 120}}));
  EXPECT_TRUE(clipped.has_more);
  EXPECT_FALSE(clipped.eof);
  EXPECT_FALSE(clipped.source_end.has_value());
  EXPECT_EQ(clipped.transport_cut, "tool_output");
  std::optional<ReadCursor> next = DecodeReadCursor(clipped.next_cursor);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->next_start, 120);
  EXPECT_EQ(next->read_id, "r1");
  EXPECT_EQ(next->snapshot, "ss2:abc");
  EXPECT_TRUE(next->Matches(clipped));
  std::vector<std::string> lines;
  for (int i = 1; i <= 120; ++i) lines.push_back("line " + std::to_string(i));
  EXPECT_EQ(clipped.window_digest, WindowDigest("/w/a.txt", 1, lines));

  // The very output the envelope describes leaves it unchanged.
  ReadResultEnvelope same = envelope({0, 3});
  EXPECT_EQ(same.ClipTo(numbered(1, 3)), same);

  // With no numbered line left, nothing counts as delivered, yet has_more is set so that the loss
  // shows.
  ReadResultEnvelope lost = full.ClipTo("[output truncated]");
  EXPECT_TRUE(lost.delivered_ranges.empty());
  EXPECT_TRUE(lost.window_digest.empty());
  EXPECT_TRUE(lost.has_more);
  EXPECT_EQ(lost.transport_cut, "tool_output");

  const std::string text = *json::Marshal(clipped);
  EXPECT_EQ(text.rfind(R"({"protocol_version":2,"read_id":"r1","source":{"canonical_path":"/w/a.txt",)", 0), 0u)
      << text;
}

TEST(ReadCursorTest, Matches) {
  ReadResultEnvelope e = envelope({10, 20});
  ReadCursor c;
  c.read_id = "r1";
  c.path = "/w/a.txt";
  c.next_start = 20;
  // An empty snapshot in the cursor is not held against the envelope's "ss2:abc"; a different one
  // is.
  EXPECT_TRUE(c.Matches(e));
  c.snapshot = "ss2:abc";
  EXPECT_TRUE(c.Matches(e));
  c.snapshot = "ss2:other";
  EXPECT_FALSE(c.Matches(e));
  c.snapshot.clear();
  // The delivered range ends at 20, so starting at 21 would skip a line.
  c.next_start = 21;
  EXPECT_FALSE(c.Matches(e));
  c.next_start = 10;
  c.read_id = "r2";
  EXPECT_FALSE(c.Matches(e));
  e.delivered_ranges.clear();
  c.read_id = "r1";
  EXPECT_FALSE(c.Matches(e));
}

}  // namespace
}  // namespace tw::tool
