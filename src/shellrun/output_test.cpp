/*
 * Checks the bounded writers byte for byte at and around their limits. Large inputs are
 * position-dependent patterns, written in chunks through an OutputCollector, so a head or tail
 * taken from the wrong place shows up as a mismatch. The live writer is tested through a Listener
 * that records each call separately, which makes the grouping of the text and the single marker
 * visible.
 */
#include "shellrun/output.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tw::shellrun {
namespace {

// Bytes whose value depends on the position, so that a slice shows where it came from.
std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 26);
  return s;
}

std::string Collect(const std::string& data, size_t chunk) {
  OutputCollector c;
  // The last chunk may be shorter, as substr stops at the end of the data.
  for (size_t i = 0; i < data.size(); i += chunk) c.Write(std::string_view(data).substr(i, chunk));
  return c.String();
}

TEST(BoundedOutputTest, MarkersHaveTheirSizes) {
  EXPECT_EQ(kTruncationMarker.size(), 70u);
  EXPECT_EQ(kProgressMarker.size(), 100u);
}

TEST(BoundedOutputTest, ExactLimitStaysWholeOneMoreByteTruncates) {
  std::string whole = Pattern(kOutputLimit);
  EXPECT_EQ(Collect(whole, 1 << 20), whole);

  // Ten writes of 1 MiB fill the buffer exactly; the eleventh carries the single byte that forces
  // the cut.
  std::string over = Pattern(kOutputLimit + 1);
  std::string got = Collect(over, 1 << 20);
  const size_t head = kOutputLimit - kOutputTailLimit - kTruncationMarker.size();
  EXPECT_EQ(head, 10'420'154u);
  ASSERT_EQ(got.size(), static_cast<size_t>(kOutputLimit));
  EXPECT_EQ(got.substr(0, head), over.substr(0, head));
  EXPECT_EQ(got.substr(head, kTruncationMarker.size()), kTruncationMarker);
  EXPECT_EQ(got.substr(head + kTruncationMarker.size()), over.substr(over.size() - kOutputTailLimit));
}

TEST(BoundedOutputTest, ElevenMiBInVariousWriteSizes) {
  std::string data = Pattern(11 << 20);
  const size_t head = 10'420'154;
  // The sizes reach the cut in different ways. Writes of 4096 fill the buffer to the limit, so the
  // head is made by shrinking. Ten writes of 1,000,003 stop at 10,000,030, below the head's end,
  // so the next one fills it up. The single 11 MiB write supplies head and tail at once.
  for (size_t chunk : {size_t{4096}, size_t{1000003}, size_t{11 << 20}}) {
    SCOPED_TRACE(chunk);
    std::string got = Collect(data, chunk);
    ASSERT_EQ(got.size(), head + 70 + 65'536);
    EXPECT_EQ(got.substr(0, head), data.substr(0, head));
    EXPECT_EQ(got.substr(head, 70), kTruncationMarker);
    EXPECT_EQ(got.substr(head + 70), data.substr(data.size() - 65'536));
  }
}

TEST(BoundedOutputTest, CharactersCutAtTheEdgesDisappear) {
  const size_t head = 10'420'154;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string data = Pattern(11 << 20);
  // Only the first of the three bytes falls inside the head, so the head comes out one byte
  // shorter. At the other edge two bytes fall inside the tail and are dropped there.
  data.replace(head - 1, 3, euro);                  // cut by the head's end
  data.replace(data.size() - 65'536 - 1, 3, euro);  // cut by the tail's start
  std::string got = Collect(data, 65'536);
  EXPECT_EQ(got.substr(0, head - 1), data.substr(0, head - 1));
  EXPECT_EQ(got.substr(head - 1, 70), kTruncationMarker);
  EXPECT_EQ(got.substr(head - 1 + 70), data.substr(data.size() - 65'536 + 2));
}

TEST(BoundedOutputTest, OtherEncodingsComeBackAsUTF8) {
  BoundedOutput out;
  // The explicit length keeps the embedded NUL bytes, at which a plain C string would end.
  out.WriteString(std::string("\xFF\xFEh\0i\0\xE9\0", 8));  // UTF-16LE with a mark
  EXPECT_EQ(out.String(), "hi\xC3\xA9");
  BoundedOutput copy = out;
  copy.WriteString("");
  EXPECT_EQ(copy.String(), out.String());
}

TEST(BoundedOutputTest, ShortTail) {
  OutputCollector c;
  std::string data = Pattern(20 << 10);
  data.replace(data.size() - 16'384 - 1, 3, "\xE2\x82\xAC");
  c.Write(data);
  EXPECT_EQ(c.TailString(), data.substr(data.size() - 16'384 + 2));
  OutputCollector small;
  small.Write("\xE2\x82\xAC ok");
  EXPECT_EQ(small.TailString(), "\xE2\x82\xAC ok");  // nothing cut, nothing dropped
}

TEST(BoundedBufferTest, SmallLimits) {
  std::mutex mu;
  BoundedBuffer b(&mu, 10, 3, "|");
  b.Write("0123456789");
  EXPECT_FALSE(b.Truncated());
  b.Write("ab");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.String(), "012345|9ab");
  b.Write("cd");
  b.Write("");
  EXPECT_EQ(b.String(), "012345|bcd");
  // 3 - 5 - 4 is negative, so the head is empty, while marker and tail still appear in full: nine
  // bytes for a limit of 3.
  BoundedBuffer tiny(&mu, 3, 5, "mark");  // no room for a head
  tiny.Write("abcdefg");
  EXPECT_EQ(tiny.String(), "markcdefg");
  BoundedBuffer unlimited(&mu, 0, 5, "mark");
  unlimited.Write(Pattern(100));
  EXPECT_EQ(unlimited.String(), Pattern(100));
}

struct Listener {
  std::vector<std::string> got;
  std::function<void(std::string_view)> Fn() {
    // Copies each piece, since the view need not outlive the call. The function holds this, so the
    // Listener must stay in place while the writer is used.
    return [this](std::string_view s) { got.emplace_back(s); };
  }
};

TEST(ProgressWriterTest, SplitCharactersArriveWhole) {
  Listener l;
  auto w = NewProgressWriter(l.Fn());
  const std::string smile = "\xF0\x9F\x98\x80";
  // All three bytes are reported as accepted although only "a" has been delivered and two are held
  // back.
  EXPECT_EQ(w->Write("a" + smile.substr(0, 2)), 3u);
  EXPECT_EQ(w->Write(smile.substr(2) + "b"), 3u);
  EXPECT_EQ(l.got, (std::vector<std::string>{"a", smile + "b"}));
  l.got.clear();
  w->Write(smile.substr(0, 3));
  EXPECT_TRUE(l.got.empty());
  w->Flush();
  EXPECT_EQ(l.got, (std::vector<std::string>{"\xEF\xBF\xBD"}));
  l.got.clear();
  w->Write("x\xFFy");  // an invalid byte
  // Only the start byte is replaced; the parenthesis after it is a character of its own and
  // survives.
  w->Write("\xC3(");   // a start byte followed by something that cannot continue it
  EXPECT_EQ(l.got, (std::vector<std::string>{"x\xEF\xBF\xBDy", "\xEF\xBF\xBD("}));
}

TEST(ProgressWriterTest, MarkerOnceAtTheLimit) {
  Listener l;
  auto w = NewProgressWriter(l.Fn());
  std::string chunk = Pattern(4096);
  // 16 x 4096 is exactly 65,536, which still fits, so no marker is sent until one more byte
  // arrives.
  for (int i = 0; i < 16; ++i) w->Write(chunk);
  EXPECT_EQ(l.got.size(), 16u);
  w->Write("z");
  w->Write("more");
  w->Flush();
  ASSERT_EQ(l.got.size(), 17u);
  EXPECT_EQ(l.got.back(), kProgressMarker);

  // An invalid byte counts three bytes against the limit.
  Listener l2;
  auto w2 = NewProgressWriterWithLimit(l2.Fn(), 5, "M");
  w2->Write("ab\xFF");  // 2 + 3 = 5: fits
  w2->Write("c");
  EXPECT_EQ(l2.got, (std::vector<std::string>{"ab\xEF\xBF\xBD", "M"}));

  // A big write is cut at the limit, the marker follows in the same call.
  Listener l3;
  auto w3 = NewProgressWriter(l3.Fn());
  w3->Write(Pattern(1 << 20));
  ASSERT_EQ(l3.got.size(), 2u);
  EXPECT_EQ(l3.got[0], Pattern(65'536));
  EXPECT_EQ(l3.got[1], kProgressMarker);
}

TEST(ProgressWriterTest, NoListenerIgnoresEverything) {
  auto w = NewProgressWriter(nullptr);
  // The full size is returned even though nothing is forwarded or kept.
  EXPECT_EQ(w->Write("abc"), 3u);
  w->Flush();
}

}  // namespace
}  // namespace tw::shellrun
