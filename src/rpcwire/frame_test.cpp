/*
 * Checks the framing layer from raw bytes to exact output: cutting a byte stream into lines,
 * reading a line as a JSON-RPC message, and writing messages and error texts. The line tests go
 * through split, which acts as a read loop that asks for a line first and supplies bytes when none
 * is ready. The frame tests are mostly tables in which a line is decoded and its shape is judged
 * if decoding worked. The encoding and error tests compare whole strings, so a change of spacing,
 * key order or wording fails them.
 */
#include "rpcwire/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tw::rpcwire {
namespace {

// Feeds text to a reader in pieces of `step` bytes and collects the lines.
struct splitResult {
  // Complete lines keep their line feed; an unterminated tail comes last, without one.
  std::vector<std::string> lines;
  // Empty unless the reader refused a line; lines read before the refusal are kept.
  std::string error;
};
splitResult split(std::string_view text, int64_t limit, size_t step) {
  LineReader r(limit);
  splitResult out;
  size_t at = 0;
  for (;;) {
    std::string_view line;
    Error err;
    // One piece can complete several lines, so Next is asked again after each line before more
    // bytes go in.
    LineReader::Status st = r.Next(&line, &err);
    if (st == LineReader::Status::kLine) {
      // The bytes are copied into a string, so the result does not depend on the reader's storage.
      out.lines.emplace_back(line);
      continue;
    }
    if (st == LineReader::Status::kTooLarge) {
      out.error = err.Message();
      return out;
    }
    // Reached only when Next had no line to give, so running out of text here leaves no complete
    // line behind.
    if (at == text.size()) break;
    char* space = r.Space();
    // The least of the step, the text left and the room offered, so the copy can overrun neither
    // the text nor the reader's space.
    const size_t n = std::min({step, text.size() - at, r.SpaceSize()});
    std::memcpy(space, text.data() + at, n);
    r.Commit(n);
    at += n;
  }
  // Whatever followed the last line feed; in the first test this is " tail".
  std::string_view rest = r.Rest();
  if (!rest.empty()) out.lines.emplace_back(rest);
  return out;
}

TEST(LineReaderTest, SplitsLinesWhateverThePieces) {
  const std::string text = "a\r\n\nbb\n" + std::string(200000, 'x') + "\n tail";
  // From one byte at a time up to a step larger than the whole text of 200013 bytes; the lines
  // must not depend on where the pieces end.
  for (size_t step : {size_t{1}, size_t{7}, size_t{65536}, size_t{1} << 20}) {
    // With a limit of 0 the line of 200001 bytes still passes, so 0 means no limit.
    splitResult got = split(text, 0, step);
    ASSERT_EQ(got.error, "") << step;
    ASSERT_EQ(got.lines.size(), 5u) << step;
    EXPECT_EQ(got.lines[0], "a\r\n");
    EXPECT_EQ(got.lines[1], "\n");
    EXPECT_EQ(got.lines[2], "bb\n");
    EXPECT_EQ(got.lines[3].size(), 200001u);
    EXPECT_EQ(got.lines[4], " tail");
  }
}

TEST(LineReaderTest, LimitCountsTheLineFeed) {
  // A line of exactly the limit with its line feed passes; one byte more
  // stops the reader, for short lines and for lines longer than the buffer.
  for (int64_t limit : {int64_t{10}, int64_t{200000}}) {
    // One byte short of the limit, to leave room for the line feed: for limit 10, nine letters and
    // "\n" make 10 bytes and pass, while the second line has 11 and is refused.
    const std::string fits(static_cast<size_t>(limit) - 1, 'y');
    splitResult ok = split(fits + "\n" + fits + "y\n", limit, 4096);
    ASSERT_EQ(ok.lines.size(), 1u);
    EXPECT_EQ(ok.lines[0].size(), static_cast<size_t>(limit));
    EXPECT_EQ(ok.error,
              "rpcwire: inbound frame is " + std::to_string(limit + 1) + " bytes; limit is " + std::to_string(limit));
  }
  // A long line is refused once a piece of the buffer shows it too long,
  // before its end is read.
  splitResult over = split(std::string(1 << 20, 'z'), 100000, 65536);
  // The text is 1048576 bytes without a line feed, so the size reported is what had been seen by
  // then, two pieces of 65536, and not the length of the line.
  EXPECT_EQ(over.error, "rpcwire: inbound frame is 131072 bytes; limit is 100000");
}

TEST(FrameTest, TrimLine) {
  // Blanks, tabs, carriage returns and line feeds go from both ends, in any mixture.
  EXPECT_EQ(TrimLine(" \t{}\t \r\r\n"), "{}");
  EXPECT_EQ(TrimLine("\r\n"), "");
  EXPECT_EQ(TrimLine("\n {\"a\":1} \n"), "{\"a\":1}");
}

TEST(FrameTest, Identifiers) {
  struct row {
    std::string_view raw;
    bool valid;
  };
  // An identifier is an integer, a string or null in its raw JSON spelling. A fraction or exponent
  // is refused even where the value is whole, as in 1.0 and 1e3.
  for (const row& r : std::vector<row>{{"0", true},
                                       {"-0", true},
                                       {"17", true},
                                       {"-42", true},
                                       {"\"x\"", true},
                                       {"null", true},
                                       {"01", false},
                                       {"1.0", false},
                                       {"1.5", false},
                                       {"1e3", false},
                                       {"-", false},
                                       {"", false},
                                       {"true", false},
                                       {"{}", false}}) {
    EXPECT_EQ(ValidID(r.raw), r.valid) << r.raw;
  }
  // An error reply echoes a valid identifier, trimmed, and falls back to null for one it cannot
  // echo.
  EXPECT_EQ(ResponseIDForError(" \t7\r\n"), "7");
  EXPECT_EQ(ResponseIDForError("1.5"), "null");
  EXPECT_EQ(ResponseIDForError(""), "null");
  // Only integers that fit int64_t give a value: the string "7" does not count as 7, and the
  // 20-digit number is out of range.
  EXPECT_EQ(ResponseID("7"), std::optional<int64_t>(7));
  EXPECT_EQ(ResponseID("-0"), std::optional<int64_t>(0));
  EXPECT_EQ(ResponseID("\"7\""), std::nullopt);
  EXPECT_EQ(ResponseID("null"), std::nullopt);
  EXPECT_EQ(ResponseID("1.0"), std::nullopt);
  EXPECT_EQ(ResponseID("99999999999999999999"), std::nullopt);
}

TEST(FrameTest, DecodeAndShape) {
  // shape_ok matters only in rows whose status is kOK; the other rows never reach ShapeOK.
  struct row {
    std::string_view line;
    DecodeStatus status;
    bool shape_ok;
  };
  // A member of the wrong JSON type, such as a numeric method, already fails decoding, whereas a
  // bad combination or value decodes and fails the shape. Absent params pass but null params do
  // not; a null result counts as a result, but a null error does not count as an error.
  for (const row& r : std::vector<row>{
           {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", DecodeStatus::kOK, true},
           {R"({"jsonrpc":"2.0","method":"m","params":[1]})", DecodeStatus::kOK, true},
           {R"({"jsonrpc":"2.0","id":null,"method":"m"})", DecodeStatus::kOK, true},
           {R"({"JSONRPC":"2.0","Id":2,"METHOD":"m"})", DecodeStatus::kOK, true},
           {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"method":"m","params":3})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"method":"","params":{}})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"1.0","id":1,"method":"m"})", DecodeStatus::kOK, false},
           {R"({"id":1,"method":"m"})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"result":null})", DecodeStatus::kOK, true},
           {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", DecodeStatus::kOK, true},
           {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"error":null})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","result":1})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","id":1,"result":1,"params":{}})", DecodeStatus::kOK, false},
           {R"({"jsonrpc":"2.0","method":5})", DecodeStatus::kNotFrame, false},
           {R"({"jsonrpc":2,"method":"m"})", DecodeStatus::kNotFrame, false},
           {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", DecodeStatus::kNotFrame, false},
           {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"x"}})", DecodeStatus::kNotFrame, false},
           {R"([1])", DecodeStatus::kNotFrame, false},
           {R"("text")", DecodeStatus::kNotFrame, false},
           {R"({)", DecodeStatus::kNotJSON, false},
           {R"({} {})", DecodeStatus::kNotJSON, false},
       }) {
    Frame f;
    ASSERT_EQ(DecodeFrame(r.line, &f), r.status) << r.line;
    if (r.status == DecodeStatus::kOK) {
      EXPECT_EQ(ShapeOK(f), r.shape_ok) << r.line;
    }
  }

  // Of duplicate keys the last wins, keys match whatever their letter case, and unknown members
  // such as "x" are ignored.
  Frame f;
  ASSERT_EQ(
      DecodeFrame(R"({"jsonrpc":"2.0","id":"a","id":7,"error":{"Code":-1,"message":"m","data":[1, 2]},"x":{}})", &f),
      DecodeStatus::kOK);
  EXPECT_EQ(f.id, "7");
  ASSERT_TRUE(f.error.has_value());
  EXPECT_EQ(f.error->code, -1);
  EXPECT_EQ(f.error->message, "m");
  // The raw text survives, including the blank after the comma.
  EXPECT_EQ(f.error->data.str(), "[1, 2]");
}

TEST(FrameTest, EncodedBytes) {
  // Empty params are written as null, not left out.
  EXPECT_EQ(EncodeRequest(1, "m", ""), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":null}\n");
  EXPECT_EQ(EncodeNotification("a<b>&c", "{\"x\":1}"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"a<b>&c\",\"params\":{\"x\":1}}\n");
  EXPECT_EQ(EncodeResult("\"k\"", ""), "{\"jsonrpc\":\"2.0\",\"id\":\"k\",\"result\":null}\n");
  // Without data the member is left out altogether, unlike empty params or an empty result.
  EXPECT_EQ(EncodeError("null", -32700, "parse error"),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n");
  EXPECT_EQ(EncodeError("3", 7, "a\"b", "{\"r\":true}"),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":7,\"message\":\"a\\\"b\",\"data\":{\"r\":true}}}\n");
}

TEST(ErrorsTest, Texts) {
  EXPECT_EQ(NewFrameTooLargeError("outbound", 12, 10).Message(), "rpcwire: outbound frame is 12 bytes; limit is 10");
  EXPECT_EQ(NewOutboundQueueFullError(16).Message(), "rpcwire: outbound notification queue is full (limit 16)");
  EXPECT_EQ(NewWriteStallError("outbound", 4096, std::chrono::seconds(90)).Message(),
            "rpcwire: outbound write of 4096 bytes made no progress for 1m30s");
  Error rpc = NewRPCError(-32000, "refused", std::string("why"));
  ASSERT_NE(As<RPCError>(rpc), nullptr);
  // The text is the bare message, with neither the code nor the "rpcwire:" prefix.
  EXPECT_EQ(rpc.Message(), "refused");
  EXPECT_EQ(*As<RPCError>(rpc)->data.Encode(), "\"why\"");
  EXPECT_EQ(*Payload().Encode(), "null");
  // Raw JSON is compacted when encoded; malformed raw JSON can be held and is reported only by
  // Encode.
  EXPECT_EQ(*Payload(json::RawMessage("{\n \"a\": 1\n}")).Encode(), "{\"a\":1}");
  EXPECT_FALSE(Payload(json::RawMessage("{")).Encode().ok());
}

}  // namespace
}  // namespace tw::rpcwire
