/*
 * Feeds literal event lines to a StreamDecoder and checks the chunks, return values and errors
 * that come out, without a network, clock or thread. Most tests go through Feed, which plays the
 * part of the reading task: it collects chunks, stops at the first result other than kRead and
 * calls Finish where a stream would end normally. Chunks are checked by position, so an added or
 * missing chunk shifts the expectations after it. The last test calls StreamScanEndError directly,
 * as it needs no decoder.
 */
#include <gtest/gtest.h>

#include "netclient/http.h"
#include "provider/anthropic/stream.h"
#include "provider/errors.h"
#include "provider/recovery.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::anthropic {
namespace {

// What one run produced: the chunks in the order they were emitted, and the result of the last
// line fed.
struct Fed {
  std::vector<Chunk> chunks;
  // With no lines at all this stays kRead, which Feed treats as a clean end.
  StreamDecoder::Next last = StreamDecoder::Next::kRead;
};

// Feeds the lines; finishes like the reading task after a clean end or at
// "message_stop".
Fed Feed(StreamDecoder& d, const std::vector<std::string>& lines, bool finish_at_end = true) {
  Fed run;
  // Accepts every chunk, so kEnd cannot come out of Feed; the test of a refused chunk calls Line
  // itself.
  const Emit emit = [&run](Chunk c) {
    run.chunks.push_back(std::move(c));
    return true;
  };
  for (const std::string& line : lines) {
    run.last = d.Line(line, emit);
    // Lines after this one are never given to the decoder, just as the body is not read further.
    if (run.last != StreamDecoder::Next::kRead) break;
  }
  // `finish_at_end` matters only when the lines run out; "message_stop" finishes either way. After
  // a failure Finish is not called, so such a run has no usage or done chunk.
  if (run.last == StreamDecoder::Next::kFinish || (finish_at_end && run.last == StreamDecoder::Next::kRead)) {
    // An attempt count of 0 leaves the request count of the usage record alone.
    d.Finish(emit, 0);
  }
  return run;
}

std::string Data(std::string_view json) {
  return "data: " + std::string(json);
}

// One answer with each kind of block: thinking at index 0, a search at 1, its results at 2, text
// at 3 and a tool call at 4.
TEST(StreamDecoderTest, FullResponse) {
  StreamDecoder d("claude", true);
  Fed run = Feed(
      d,
      {
          "event: message_start",
          Data(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,)"
               R"("cache_creation_input_tokens":1000,"cache_read_input_tokens":300}}})"),
          "",
          ": ping",
          Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
          Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
          Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"ab"}})"),
          Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"cd"}})"),
          Data(R"({"type":"content_block_stop","index":0})"),
          Data(
              R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"srv1","name":"web_search"}})"),
          Data(
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"query\": \"cats"}})"),
          Data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"}"}})"),
          Data(R"({"type":"content_block_stop","index":1})"),
          Data(
              R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"srv1",)"
              R"("content":[{"type":"web_search_result","title":"Cats","url":"https://cats.example"}]}})"),
          Data(R"({"type":"content_block_stop","index":2})"),
          Data(R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}})"),
          Data(R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"Hello"}})"),
          Data(R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":""}})"),
          Data(R"({"type":"content_block_stop","index":3})"),
          Data(
              R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"tu1","name":"read","input":{}}})"),
          Data(
              R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
          Data(
              R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
          Data(R"({"type":"content_block_stop","index":4})"),
          Data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})"),
          Data(R"({"type":"message_stop"})"),
          Data(R"({"type":"content_block_delta","index":9,"delta":{"type":"text_delta","text":"never read"}})"),
      });
  // The text delta after "message_stop" must stay unread, hence its wording.
  EXPECT_EQ(run.last, StreamDecoder::Next::kFinish);
  const std::vector<Chunk>& c = run.chunks;
  // Five reasoning chunks, three for the search, one text, two for the tool call, then usage and
  // done. The "event:" line, the blank line, the ping comment and the empty texts add none.
  ASSERT_EQ(c.size(), 13u);
  EXPECT_EQ(c[0].type, ChunkReasoning);
  EXPECT_EQ(c[0].reasoning_state, "incomplete");
  // Thinking text arrives as the delta's own piece.
  EXPECT_EQ(c[1].text, "hmm");
  EXPECT_EQ(c[2].signature, "ab");
  // The second signature chunk holds both pieces joined, not just "cd".
  EXPECT_EQ(c[3].signature, "abcd");
  ASSERT_TRUE(c[4].thinking_block.has_value());
  // The finished block repeats what the earlier chunks brought in pieces; its last member, the
  // redacted data, stays empty here.
  EXPECT_EQ(*c[4].thinking_block, (ThinkingBlock{"thinking", "hmm", "abcd", ""}));
  EXPECT_EQ(c[4].reasoning_state, "complete");
  EXPECT_EQ(c[5].type, ChunkServerSearch);
  EXPECT_EQ(c[5].server_search->id, "srv1");
  // The query came in two fragments, and the first gave no chunk because its JSON was still open.
  EXPECT_EQ(c[6].server_search->query, "cats");
  EXPECT_EQ(c[7].type, ChunkServerSearch);
  ASSERT_EQ(c[7].server_search->results.size(), 1u);
  EXPECT_EQ(c[7].server_search->results[0].url, "https://cats.example");
  // The query was read at index 1 and the results at index 2; "srv1" joins them in one call.
  EXPECT_EQ(c[7].server_search->query, "cats");
  EXPECT_EQ(c[8].type, ChunkText);
  // The empty delta after "Hello" sends nothing, so the next chunk is already the tool call.
  EXPECT_EQ(c[8].text, "Hello");
  EXPECT_EQ(c[9].type, ChunkToolCallStart);
  EXPECT_EQ(c[9].tool_call->id, "tu1");
  // The "input" object of the start event is not read; arguments come from the deltas alone.
  EXPECT_EQ(c[9].tool_call->arguments, "");
  EXPECT_EQ(c[10].type, ChunkToolCall);
  // Both fragments joined at the block's stop. At 16 bytes they are far below the first progress
  // step, so no progress chunk comes between.
  EXPECT_EQ(c[10].tool_call->arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(c[11].type, ChunkUsage);
  const Usage& u = *c[11].usage;
  // 1000 cache creation + 10 input + 300 cache read.
  EXPECT_EQ(u.prompt_tokens, 1310);
  // The larger of 1 from "message_start" and 42 from "message_delta".
  EXPECT_EQ(u.completion_tokens, 42);
  EXPECT_EQ(u.total_tokens, 1352);
  EXPECT_EQ(u.cache_hit_tokens, 300);
  // 1000 written to the cache + 10 plain input; the 300 read from it are the hits.
  EXPECT_EQ(u.cache_miss_tokens, 1010);
  EXPECT_EQ(u.cache_write_tokens, 1000);
  // 1000 * 1.25, because this decoder was made with `native` true.
  EXPECT_EQ(u.cache_write_billed_tokens, 1250);
  // "tool_use" as mapped by MapStopReason.
  EXPECT_EQ(u.finish_reason, "tool_calls");
  EXPECT_EQ(c[12].type, ChunkDone);
}

TEST(StreamDecoderTest, UsageAndStopReasons) {
  struct Case {
    const char* stop;
    const char* want;
  };
  // The last two rows are reasons without a mapping, which must come back unchanged, the empty one
  // included.
  const Case cases[] = {{"end_turn", "stop"},     {"stop_sequence", "stop"}, {"tool_use", "tool_calls"},
                        {"max_tokens", "length"}, {"refusal", "refusal"},    {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(MapStopReason(c.stop), c.want);

  // Maxima of each counter; cache writes are not billed off the vendor's endpoint.
  StreamDecoder d("compat", false);
  Fed run = Feed(
      d,
      {
          Data(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_creation_input_tokens":1000}}})"),
          Data(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":10}})"),
          Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50}})"),
          Data(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":40}})"),
      });
  // No text was sent, so only usage and done remain. The lines end without "message_stop"; Feed
  // finishes because they ran out.
  ASSERT_EQ(run.chunks.size(), 2u);
  // Output counts of 10, 50 and 40 give 50: the last and lower one does not win.
  EXPECT_EQ(run.chunks[0].usage->completion_tokens, 50);
  // Stays 0 although 1000 tokens were written to the cache, since `native` is false.
  EXPECT_EQ(run.chunks[0].usage->cache_write_billed_tokens, 0);
  // The empty delta that follows "end_turn" must not clear the reason.
  EXPECT_EQ(run.chunks[0].usage->finish_reason, "stop");
  EXPECT_EQ(run.chunks[1].type, ChunkDone);
  // The accessor gives the provider's wording, while the record above has the mapped "stop".
  EXPECT_EQ(d.stop_reason(), "end_turn");
}

TEST(StreamDecoderTest, ArgumentProgressEvery2048Bytes) {
  StreamDecoder d("claude", true);
  std::vector<std::string> lines{
      Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"write"}})")};
  // Fifty pieces of 100 bytes make 5000 bytes of arguments. The decoder does not parse them, so
  // they need not be JSON.
  const std::string piece(100, 'x');
  for (int i = 0; i < 50; ++i) {
    lines.push_back(
        Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" + piece +
             "\"}}"));
  }
  lines.push_back(Data(R"({"type":"content_block_stop","index":0})"));
  // Without the finish there is no done chunk, which leaves the start, two progress reports and
  // the whole call.
  Fed run = Feed(d, lines, false);
  ASSERT_EQ(run.chunks.size(), 4u);
  EXPECT_EQ(run.chunks[1].type, ChunkToolCallArgsDelta);
  // The 21st piece is the first to reach 2048; after the 20th, 2000 / 2048 is still 0.
  EXPECT_EQ(run.chunks[1].arg_chars, 2100);
  // Progress tells the length only; the text itself waits for the last chunk.
  EXPECT_EQ(run.chunks[1].tool_call->arguments, "");
  // 4000 / 2048 is 1 and 4100 / 2048 is 2. A third report would need 6144 bytes, more than the
  // 5000 sent.
  EXPECT_EQ(run.chunks[2].arg_chars, 4100);
  EXPECT_EQ(run.chunks[3].type, ChunkToolCall);
  EXPECT_EQ(run.chunks[3].tool_call->arguments.size(), 5000u);
}

TEST(StreamDecoderTest, OpenThinkingAtTheEnd) {
  StreamDecoder d("claude", true);
  // The block gets no stop event, so it is still open when Feed calls Finish.
  Fed run = Feed(
      d, {Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"x"}})"),
          Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})")});
  // The first chunk comes from the block's start, the other three from Finish.
  ASSERT_EQ(run.chunks.size(), 4u);
  EXPECT_EQ(run.chunks[1].type, ChunkReasoning);
  // Tells the consumer that the reasoning was cut off; no finished block was ever sent for it.
  EXPECT_EQ(run.chunks[1].reasoning_state, "incomplete");
  EXPECT_EQ(run.chunks[2].type, ChunkUsage);
  EXPECT_EQ(run.chunks[3].type, ChunkDone);
}

TEST(StreamDecoderTest, Failures) {
  StreamDecoder errors("claude", true);
  Fed run = Feed(errors, {Data(R"({"type":"error","error":{"type":"overloaded_error","message":""}})")});
  EXPECT_EQ(run.last, StreamDecoder::Next::kFailed);
  // An error event with an empty message falls back to a general text after the decoder's name.
  EXPECT_EQ(errors.failure().Message(), "claude: stream error");
  // The error is kept in failure() and not sent as a chunk by the decoder.
  EXPECT_TRUE(run.chunks.empty());

  StreamDecoder named("claude", true);
  Feed(named,
       {"event: error", Data(R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})")});
  // A message of its own replaces the general text. The "event: error" line before it plays no
  // part.
  EXPECT_EQ(named.failure().Message(), "claude: Overloaded");
  // The error's type survives so that recovery can tell an overload.
  const StreamEventError* ev = As<StreamEventError>(named.failure());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->type, "overloaded_error");
  RecoveryClassification recovery = ClassifyRecovery(named.failure());
  EXPECT_EQ(recovery.code, "overloaded_error");
  EXPECT_TRUE(recovery.retryable);
  // Same kind of event with another error type: this one must not be retried, so the type has to
  // reach ClassifyRecovery.
  StreamDecoder invalid("claude", true);
  Feed(invalid, {Data(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})")});
  EXPECT_FALSE(ClassifyRecovery(invalid.failure()).retryable);

  StreamDecoder broken("claude", true);
  // The JSON breaks off after "stop_reason", so the lost part may have been the end of the answer
  // and the event cannot be skipped.
  EXPECT_EQ(Feed(broken, {Data(R"({"type":"message_delta","delta":{"stop_reason":)")}).last,
            StreamDecoder::Next::kDecodeFailed);
  // The payload is kept without its "data:" prefix.
  EXPECT_EQ(broken.failed_payload(), R"({"type":"message_delta","delta":{"stop_reason":)");

  StreamDecoder refused("claude", true);
  const Emit refuse = [](Chunk) { return false; };
  // Calls Line directly to pass an Emit that refuses: one undelivered chunk is enough for kEnd.
  EXPECT_EQ(refused.Line(Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"),
                         refuse),
            StreamDecoder::Next::kEnd);
}

// Keeps the text chunks apart instead of joining them, so that the tests also see where one ends
// and the next begins.
std::vector<std::string> Texts(const Fed& run) {
  std::vector<std::string> out;
  for (const Chunk& c : run.chunks) {
    if (c.type == ChunkText) out.push_back(c.text);
  }
  return out;
}

// One event that does not decode in an otherwise good answer is skipped and
// counted on the done chunk; one that may have carried the answer's end (the
// stop, the stop reason, an error), or a "message_stop" whose stop reason
// was lost with a skipped event, ends with the decode failure.
TEST(StreamDecoderTest, MalformedEventsAreSkippedUnlessTheyCarryTheEnd) {
  // There is no start event for index 0: a text delta is sent on without an open block.
  const std::string a = Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})");
  const std::string b = Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})");
  const std::string stop_reason = Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  const std::string stop = Data(R"({"type":"message_stop"})");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool fails;
    // Compared only in rows that do not fail; the zeros in the failing rows are not checked.
    int64_t skipped;
  };
  // The first two rows survive because the stop reason still arrives. In "lost stop reason" no
  // event gives one, so the skipped line might have held it and "message_stop" fails.
  const Case cases[] = {
      {"one in the middle", {a, Data(R"({"type":"content_block_delta",)"), b, stop_reason, stop}, false, 1},
      {"two in the middle", {a, Data("not json"), Data("{"), b, stop_reason, stop}, false, 2},
      {"the stop reason", {a, b, Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn")"), stop}, true, 0},
      {"the stop", {a, b, stop_reason, Data(R"({"type":"message_stop")")}, true, 0},
      {"an error", {a, Data(R"({"type":"error","error":{"message":"x")")}, true, 0},
      {"lost stop reason", {a, Data("not json"), b, stop}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder d("claude", true);
    Fed run = Feed(d, c.lines);
    if (c.fails) {
      EXPECT_EQ(run.last, StreamDecoder::Next::kDecodeFailed);
      // In the row "lost stop reason" this is the payload of the skipped line, not of
      // "message_stop".
      EXPECT_FALSE(d.failed_payload().empty());
      continue;
    }
    ASSERT_EQ(run.last, StreamDecoder::Next::kFinish);
    // The text on both sides of the bad events arrives whole and in order.
    EXPECT_EQ(Texts(run), (std::vector<std::string>{"a", "b"}));
    ASSERT_FALSE(run.chunks.empty());
    EXPECT_EQ(run.chunks.back().type, ChunkDone);
    EXPECT_EQ(run.chunks.back().skipped_events, c.skipped);
  }
}

// Text that a block gives when it starts, and a refusal's explanation, reach
// the answer.
TEST(StreamDecoderTest, TextTheUserMustSee) {
  StreamDecoder cited("claude", true);
  Fed run = Feed(
      cited,
      {
          Data(R"({"type": "message_start", "message": {}})"),
          Data(R"({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": "1 + 1"}})"),
          Data(R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": " = 2"}})"),
          Data(
              R"({"type": "content_block_delta", "index": 0, "delta": {"type": "citations_delta", "citation": {"type": "char_location", "cited_text": "1 + 1 = 2"}}})"),
          Data(R"({"type": "content_block_stop", "index": 0})"),
          Data(R"({"type": "message_stop"})"),
      });
  // The text of the block's start is a chunk of its own, ahead of the delta. The citation delta
  // has a type the decoder does not handle and adds nothing.
  EXPECT_EQ(Texts(run), (std::vector<std::string>{"1 + 1", " = 2"}));
  EXPECT_EQ(run.chunks.back().type, ChunkDone);

  struct Case {
    const char* name;
    std::vector<std::string> before;  // events ahead of the message delta
    // The "delta" object alone; the loop below wraps it in a "message_delta" event with usage.
    const char* delta;
    std::vector<std::string> want;
  };
  // An empty text block does not count as text sent, so "refusal alone" gets no blank line in
  // front, while the row with "Hi" does. A null explanation or null details add no text.
  const Case cases[] = {
      {"refusal alone",
       {Data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")},
       R"({"stop_reason":"refusal","stop_sequence":null,"stop_details":{"type":"refusal","category":"cyber","explanation":"Refused due to policy."}})",
       {"Refused due to policy."}},
      {"refusal after some text",
       {Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})")},
       R"({"stop_reason":"refusal","stop_details":{"type":"refusal","explanation":"Refused."}})",
       {"Hi", "\n\nRefused."}},
      {"refusal without explanation",
       {Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})")},
       R"({"stop_reason":"refusal","stop_details":{"type":"refusal","category":null,"explanation":null}})",
       {"Hi"}},
      {"details of another stop", {}, R"({"stop_reason":"end_turn","stop_details":null})", {}},
  };
  for (const Case& c : cases) {
    StreamDecoder d("claude", true);
    // A copy, because the rows are const and two more lines are added.
    std::vector<std::string> lines = c.before;
    lines.push_back(
        Data(std::string(R"({"type":"message_delta","delta":)") + c.delta + R"(,"usage":{"output_tokens":3}})"));
    lines.push_back(Data(R"({"type":"message_stop"})"));
    Fed got = Feed(d, lines);
    EXPECT_EQ(Texts(got), c.want) << c.name;
    // Must hold before the next check, where size() - 2 would wrap around on a shorter list.
    ASSERT_GE(got.chunks.size(), 2u) << c.name;
    // Usage is the chunk before done, as each row's event reports output tokens. "refusal" has no
    // mapping and stays as it is; "end_turn" becomes "stop".
    EXPECT_EQ(got.chunks[got.chunks.size() - 2].usage->finish_reason, d.stop_reason() == "refusal" ? "refusal" : "stop")
        << c.name;
    EXPECT_EQ(got.chunks.back().type, ChunkDone) << c.name;
  }
}

TEST(StreamDecoderTest, EndErrors) {
  // No stall, no read error and no stop reason: the body just ended too early.
  Error premature = StreamScanEndError("claude", std::chrono::seconds(300), false, Error(), "");
  EXPECT_EQ(premature.Message(), "claude: stream ended before message_stop: unexpected EOF");
  EXPECT_EQ(StreamInterruptReason(premature), "premature_eof");
  // The cause can still be found through both wrappings, not only in the message text.
  EXPECT_TRUE(Is(premature, netclient::kErrUnexpectedEOF));

  // The same clean end with a stop reason is no error at all.
  EXPECT_FALSE(StreamScanEndError("claude", std::chrono::seconds(300), false, Error(), "end_turn"));

  // A read error is given as well, but the stall must win: "canceled" does not appear in the
  // message.
  Error stalled = StreamScanEndError("claude", std::chrono::seconds(300), true, Error::New("canceled"), "");
  EXPECT_EQ(stalled.Message(), "claude: stream stalled — no data for 5m0s, connection likely dropped");
  EXPECT_EQ(StreamInterruptReason(stalled), "idle_timeout");

  // Not a connection reset, so the error keeps its text but is not marked as an interrupted
  // stream.
  Error plain = StreamScanEndError("claude", std::chrono::seconds(300), false, Error::New("line too long"), "");
  EXPECT_EQ(plain.Message(), "claude: read stream: line too long");
  EXPECT_FALSE(IsStreamInterrupted(plain));
}

}  // namespace
}  // namespace tw::provider::anthropic
