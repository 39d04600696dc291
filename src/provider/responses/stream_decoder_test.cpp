/*
 * Drives StreamDecoder line by line, with no network, and checks the chunks it emits and the state
 * it hands back at the end. Each test builds its lines with Data, passes them to Feed, and
 * compares the resulting Fed: Types gives the chunk order, and single chunks are then checked by
 * index. A decoder carries state from line to line, so each stream gets a new one. Feed also plays
 * the reader's part by calling EndTerminal after a terminal event, which is where the completed
 * id, the rebuilt message and the reset come from.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/errors.h"
#include "provider/request_context.h"
#include "provider/responses/stream.h"
#include "provider/stream_interrupt.h"

namespace tw::provider::responses {
namespace {

// Everything one run leaves behind. completed_id and rebuilt are filled by the completion callback
// and reset by the other one, both passed to EndTerminal, so after a run that stops on kRead or
// kEnd they keep these defaults.
struct Fed {
  std::vector<Chunk> chunks;
  StreamDecoder::Next last = StreamDecoder::Next::kRead;
  std::string completed_id;
  std::optional<Message> rebuilt;
  bool reset = false;
};

// The identity and key_env are not just filler: key_env comes back in the AuthError that a failed
// response produces. native_search is off unless a test asks for it, and web search items give no
// chunks then.
DecoderOptions Options(bool native_search = false) {
  DecoderOptions o;
  o.identity = RequestIdentity{"openai", "OpenAI", "responses"};
  o.key_env = "OPENAI_API_KEY";
  o.has_key = true;
  o.native_search = native_search;
  return o;
}

// Feeds the lines and runs the end phase when the stream became terminal.
Fed Feed(StreamDecoder& d, const std::vector<std::string>& lines) {
  Fed run;
  // Always returns true, so the decoder never sees a consumer that refuses a chunk. The lambda
  // holds run by reference and must not be used after Feed returns.
  const Emit emit = [&run](Chunk c) {
    run.chunks.push_back(std::move(c));
    return true;
  };
  for (const std::string& line : lines) {
    run.last = d.Line(line, emit);
    // Lines after the first result other than kRead are not fed. A test can therefore put an extra
    // line behind the end to show that the decoder stopped there.
    if (run.last != StreamDecoder::Next::kRead) break;
  }
  // kEnd skips this phase on purpose, as ReadStream does: a stream that ended in an error neither
  // records a completion nor resets the context here.
  if (run.last == StreamDecoder::Next::kTerminal) {
    d.EndTerminal(
        emit,
        [&run](const std::string& id, const Message& m) {
          // Setting rebuilt only here lets a test tell "completed with an empty message" from
          // "never completed" by has_value().
          run.completed_id = id;
          run.rebuilt = m;
        },
        [&run] { run.reset = true; });
  }
  return run;
}

// Adds the SSE field name but no newline, because Line takes lines that are already split. Broken
// JSON passes through untouched, which the malformed event tests rely on.
std::string Data(std::string_view json) {
  return "data: " + std::string(json);
}

// Comparing the whole list of types also catches additional, missing or reordered chunks, which
// checks on single indexes would let through. It comes before the index checks so that a mismatch
// in the order shows up in the output.
std::vector<ChunkType> Types(const Fed& run) {
  std::vector<ChunkType> out;
  for (const Chunk& c : run.chunks) out.push_back(c.type);
  return out;
}

// Shared by the output_item.done event and the final output, then compared as text with the
// replayed item. Spacing and key order therefore matter: the decoder has to hand the item back as
// it came, not serialized anew.
constexpr const char* kReasoningItem =
    R"({"id":"rs_1","type":"reasoning","status":"completed","summary":[{"type":"summary_text","text":"plan"}],"encrypted_content":"enc"})";

// The full path: reasoning, text and a tool call, each streamed in pieces and then repeated whole
// by its done event and, for the reasoning and the call, by the final output. The repeats must not
// show up as second text or call chunks. For example, "pl" and "an" give two reasoning chunks and
// the later "plan" adds none.
TEST(ResponsesStreamTest, CompletedResponse) {
  StreamDecoder d(Background(), Options());
  Fed run = Feed(
      d,
      {
          Data(R"({"type":"response.output_item.added","item":{"id":"rs_1","type":"reasoning"}})"),
          Data(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","content_index":0,"delta":"pl"})"),
          Data(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","content_index":0,"delta":"an"})"),
          Data(R"({"type":"response.reasoning_text.done","item_id":"rs_1","content_index":0,"text":"plan"})"),
          Data(std::string(R"({"type":"response.output_item.done","item":)") + kReasoningItem + "}"),
          Data(R"({"type":"response.output_text.delta","item_id":"msg_1","content_index":0,"delta":"Hi"})"),
          Data(R"({"type":"response.output_text.done","item_id":"msg_1","content_index":0,"text":"Hi"})"),
          Data(
              R"({"type":"response.output_item.added","item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"read"}})"),
          Data(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"p\""})"),
          Data(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":":"})"),
          Data(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"1}"})"),
          Data(R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{\"p\":1}"})"),
          Data(
              R"({"type":"response.output_item.done","item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"read","arguments":"{\"p\":1}","status":"completed"}})"),
          Data(
              std::string(R"({"type":"response.completed","response":{"id":"resp_1","output":[)") + kReasoningItem +
              R"(,{"id":"fc_1","type":"function_call","call_id":"call_1","name":"read","arguments":"{\"p\":1}","status":"completed"}],)"
              R"("usage":{"input_tokens":1000,"output_tokens":200,"total_tokens":0,"input_tokens_details":{"cached_tokens":300},)"
              R"("output_tokens_details":{"reasoning_tokens":50}}}})"),
          Data(R"({"type":"response.output_text.delta","delta":"never read"})"),
      });
  // Had the completed event returned kRead, the "never read" delta behind it would have been fed
  // and would show up as one more text chunk.
  EXPECT_EQ(run.last, StreamDecoder::Next::kTerminal);
  // Twelve chunks in a fixed order. The call is announced when its item is added, followed by one
  // progress chunk for each of the three argument deltas, and comes complete only once. Usage, the
  // item to replay and its reasoning data follow, with the done chunk last.
  EXPECT_EQ(Types(run),
            (std::vector<ChunkType>{ChunkReasoning, ChunkReasoning, ChunkText, ChunkToolCallStart,
                                    ChunkToolCallArgsDelta, ChunkToolCallArgsDelta, ChunkToolCallArgsDelta,
                                    ChunkToolCall, ChunkUsage, ChunkResponsesItem, ChunkReasoning, ChunkDone}));
  EXPECT_EQ(run.chunks[0].text, "pl");
  // arg_chars is a running total, not the size of one delta: {"p" makes 4, the colon 5, and 1}
  // brings it to 7 at index 6.
  EXPECT_EQ(run.chunks[4].arg_chars, 4);
  EXPECT_EQ(run.chunks[6].arg_chars, 7);
  // Progress chunks carry only the count. The arguments arrive with the ChunkToolCall at index 7,
  // so a consumer cannot act on half of a JSON object.
  EXPECT_EQ(run.chunks[6].tool_call->arguments, "");
  // The id is the event's call_id, not the item id fc_1, although the argument deltas name only
  // the item id. The decoder has to map one to the other.
  EXPECT_EQ(run.chunks[7].tool_call->id, "call_1");
  EXPECT_EQ(run.chunks[7].tool_call->arguments, R"({"p":1})");
  const Usage& u = *run.chunks[8].usage;
  // The event reports total_tokens as 0, so the total is made from the parts: 1000 input plus 200
  // output gives 1200.
  EXPECT_EQ(u.total_tokens, 1200);
  EXPECT_EQ(u.cache_hit_tokens, 300);
  // The miss count is not in the event. It is the input less the cached part: 1000 - 300 = 700.
  EXPECT_EQ(u.cache_miss_tokens, 700);
  EXPECT_EQ(u.reasoning_tokens, 50);
  // A completed response gives "stop" even when it contains a tool call.
  EXPECT_EQ(u.finish_reason, "stop");
  EXPECT_EQ(run.chunks[9].responses_item.str(), kReasoningItem);
  // This last reasoning chunk carries the id and status of the item, beside the two earlier ones
  // that carried its text.
  EXPECT_EQ(run.chunks[10].reasoning_id, "rs_1");
  EXPECT_EQ(run.chunks[10].reasoning_status, "completed");

  EXPECT_EQ(run.completed_id, "resp_1");
  ASSERT_TRUE(run.rebuilt.has_value());
  EXPECT_EQ(run.rebuilt->content, "Hi");
  // Built from the deltas "pl" and "an". The same text also came in the done event, the item and
  // the final output, and would read "planplan" if one of them were added again.
  EXPECT_EQ(run.rebuilt->reasoning_content, "plan");
  ASSERT_EQ(run.rebuilt->tool_calls.size(), 1u);
  EXPECT_EQ(run.rebuilt->tool_calls[0].id, "call_1");
  // The reasoning item arrived twice, in output_item.done and in the completed response, but is
  // kept once.
  ASSERT_EQ(run.rebuilt->responses_items.size(), 1u);
  EXPECT_FALSE(run.reset);
}

// The opposite of the streamed case: with no deltas before them, the done event and the final
// output are the only source and must produce the chunks themselves. The call then has no start or
// argument chunks, only the complete ChunkToolCall.
TEST(ResponsesStreamTest, TextOnlyInDoneEventsAndCallsOnlyInTheFinalOutput) {
  StreamDecoder d(Background(), Options());
  Fed run = Feed(d, {
                        Data(R"({"type":"response.output_text.done","item_id":"m","content_index":0,"text":"whole"})"),
                        Data(R"({"type":"response.completed","response":{"id":"r","output":[)"
                             R"({"id":"fc","type":"function_call","call_id":"c9","name":"ls","arguments":"{}"}]}})"),
                    });
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkText, ChunkToolCall, ChunkUsage, ChunkDone}));
  EXPECT_EQ(run.chunks[0].text, "whole");
  EXPECT_EQ(run.chunks[1].tool_call->id, "c9");
}

TEST(ResponsesStreamTest, TerminalFailures) {
  {
    // Object-valued arguments: error after the usage chunk, nothing recorded.
    StreamDecoder d(Background(), Options());
    Fed run = Feed(d, {Data(R"({"type":"response.completed","response":{"id":"r","output":[)"
                            R"({"id":"fc","type":"function_call","call_id":"c","name":"ls","arguments":{}}]}})")});
    EXPECT_EQ(run.last, StreamDecoder::Next::kEnd);
    // The usage is still reported, since the tokens were spent, but no done chunk follows the
    // error. The arguments have to be a JSON string; here they are an object.
    EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkUsage, ChunkError}));
    EXPECT_EQ(run.chunks[1].err.Message(), "responses: completed response contains an invalid function call");
  }
  {
    StreamDecoder d(Background(), Options());
    Fed run = Feed(
        d,
        {Data(
             R"({"type":"response.output_item.added","item":{"id":"fc","type":"function_call","call_id":"c","name":"ls"}})"),
         "data: [DONE]"});
    // The call was added but never finished, so "[DONE]" cannot count as a good end here, although
    // it does in the web search test.
    EXPECT_EQ(run.last, StreamDecoder::Next::kEnd);
    EXPECT_EQ(run.chunks.back().err.Message(), "responses: stream ended with an unfinished function call");
  }
  {
    StreamDecoder d(Background(), Options());
    Fed run = Feed(
        d,
        {Data(
            R"({"type":"response.failed","response":{"error":{"code":"invalid_api_key","message":"Incorrect API key provided"}}})")});
    ASSERT_EQ(Types(run), (std::vector<ChunkType>{ChunkError}));
    // A failure inside the stream has no HTTP status of its own. The code invalid_api_key is
    // turned into the same AuthError type with status 401, and the provider's message becomes its
    // body.
    const AuthError* auth = As<AuthError>(run.chunks[0].err);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->status, 401);
    EXPECT_EQ(auth->key_env, "OPENAI_API_KEY");
    EXPECT_EQ(auth->body, "Incorrect API key provided");
    // Only the reset callback sets this, so the failed event must have been terminal rather than
    // kEnd: the error chunk goes out and the end phase then drops the continuation state.
    EXPECT_TRUE(run.reset);
  }
  {
    StreamDecoder d(Background(), Options());
    Fed run = Feed(
        d, {Data(R"({"type":"response.failed","response":{"error":{"message":"Missing PERMISSION to use model"}}})")});
    // There is no code in this event, so the 403 is derived from the message text alone.
    EXPECT_EQ(As<AuthError>(run.chunks[0].err)->status, 403);
    StreamDecoder plain(Background(), Options());
    Fed other = Feed(plain, {Data(R"({"type":"response.failed","response":{"error":{"message":"server busy"}}})")});
    // A message that does not point to a key or permission problem stays a plain error, with the
    // "responses: " prefix in front.
    EXPECT_EQ(other.chunks[0].err.Message(), "responses: server busy");
    StreamDecoder bare(Background(), Options());
    // An event without a response object must not break the decoder; a fixed text takes the place
    // of the missing message.
    EXPECT_EQ(Feed(bare, {Data(R"({"type":"response.failed"})")}).chunks[0].err.Message(),
              "responses: response failed");
  }
}

TEST(ResponsesStreamTest, IncompleteResponse) {
  // The attempt counter travels in the context, so the decoder must be built with this same ctx.
  // The two attempts recorded here come back as request_count 2 in the usage chunk.
  const Context ctx = WithRequestAttemptCounter(Background());
  recordRequestAttempt(ctx);
  recordRequestAttempt(ctx);
  StreamDecoder d(ctx, Options());
  Fed run = Feed(
      d,
      {Data(R"({"type":"response.incomplete","response":{"id":"r","incomplete_details":{"reason":"max_output_tokens"},)"
            R"("usage":{"input_tokens":3,"output_tokens":4}}})")});
  // An incomplete response still ends with a done chunk, not an error. The leading reasoning chunk
  // carries only the state that marks the answer as cut short.
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkReasoning, ChunkUsage, ChunkDone}));
  EXPECT_EQ(run.chunks[0].reasoning_state, "incomplete");
  // The provider's reason max_output_tokens is translated to the finish reason "length".
  EXPECT_EQ(run.chunks[1].usage->finish_reason, "length");
  EXPECT_EQ(run.chunks[1].usage->request_count, 2);
  // The event does carry an id, but a response that was cut short is not something to continue
  // from, so the context is reset.
  EXPECT_TRUE(run.reset);
}

TEST(ResponsesStreamTest, WebSearchItemsReplayedOnce) {
  const std::string item =
      R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"weather",)"
      R"("sources":[{"url":"https://w.example","title":"W"}]}})";
  StreamDecoder d(Background(), Options(true));
  Fed run = Feed(d, {Data(R"({"type":"response.output_item.done","item":)" + item + "}"),
                     Data(R"({"type":"response.output_item.done","item":)" + item + "}"), "data: [DONE]"});
  // The same item comes twice but gives one replay chunk and one search chunk. There is no usage
  // chunk, because the stream ends with "[DONE]" and no terminal response event.
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkResponsesItem, ChunkServerSearch, ChunkDone}));
  // Compared as text, because the item is sent back to the provider later and has to be the one it
  // issued, sources included.
  EXPECT_EQ(run.chunks[0].responses_item.str(), item);
  EXPECT_EQ(run.chunks[1].server_search->query, "weather");
  // "[DONE]" alone brings no response id, so there is nothing to continue from and the end phase
  // resets.
  EXPECT_TRUE(run.reset);

  // With native search off the same item leaves no trace: neither a search chunk nor an item to
  // replay.
  StreamDecoder off(Background(), Options(false));
  EXPECT_EQ(Types(Feed(off, {Data(R"({"type":"response.output_item.done","item":)" + item + "}"), "data: [DONE]"})),
            (std::vector<ChunkType>{ChunkDone}));
}

// One event that does not decode in an otherwise good answer is skipped and
// counted on the done chunk; one that may have carried the answer's end (a
// terminal response event, an error), or "[DONE]" after a skipped event
// without a terminal response, ends with the decode error.
TEST(ResponsesStreamTest, MalformedEventsAreSkippedUnlessTheyCarryTheEnd) {
  const std::string a = Data(R"({"type":"response.output_text.delta","item_id":"m","delta":"a"})");
  const std::string b = Data(R"({"type":"response.output_text.delta","item_id":"m","delta":"b"})");
  const std::string done = Data(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})");
  // skipped is compared only when fails is false, so the zeros in the failing rows check nothing.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool fails;
    int64_t skipped;
  };
  // The broken completion and the broken error are cut off in the middle of their JSON, yet their
  // type still has to be recognized. If they were merely skipped, Line would return kRead and the
  // kEnd check below would fail.
  const Case cases[] = {
      {"one in the middle", {a, Data(R"({"type":"response.output_text.delta",)"), b, done}, false, 1},
      {"two in the middle", {a, Data("not json"), Data("{"), b, done}, false, 2},
      {"the completion", {a, b, Data(R"({"type":"response.completed","response":{)")}, true, 0},
      {"an error", {a, Data(R"({"type":"error","error":{"message":"x")")}, true, 0},
      {"[DONE] after a skipped one", {a, Data("not json"), b, "data: [DONE]"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder d(Background(), Options());
    Fed run = Feed(d, c.lines);
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(run.chunks.empty());
    const Chunk& end = run.chunks.back();
    if (c.fails) {
      EXPECT_EQ(run.last, StreamDecoder::Next::kEnd);
      ASSERT_EQ(end.type, ChunkError);
      EXPECT_TRUE(HasPrefix(end.err.Message(), "responses: decode stream: ")) << end.err.Message();
      continue;
    }
    ASSERT_EQ(run.last, StreamDecoder::Next::kTerminal);
    std::string text;
    for (const Chunk& ch : run.chunks) {
      if (ch.type == ChunkText) text += ch.text;
    }
    // Both good deltas must survive around the skipped event; losing the one after it would leave
    // just "a".
    EXPECT_EQ(text, "ab");
    ASSERT_EQ(end.type, ChunkDone) << end.err.Message();
    // The count lets the consumer learn that something was dropped, although the answer counts as
    // complete.
    EXPECT_EQ(end.skipped_events, c.skipped);
  }
}

// Covers an SSE comment, an event name, broken JSON and an item whose id is a number instead of a
// string. None of them may end the stream or give a chunk, so the valid delta after them is the
// only output.
TEST(ResponsesStreamTest, UndecodableLinesAreIgnored) {
  StreamDecoder d(Background(), Options());
  Fed run = Feed(
      d, {": comment", "event: x", "data: {broken", Data(R"({"type":"response.output_item.added","item":{"id":5}})"),
          Data(R"({"type":"response.output_text.delta","delta":"a"})")});
  // No terminal event was fed, so the decoder is still waiting for more lines and the end phase
  // has not run.
  EXPECT_EQ(run.last, StreamDecoder::Next::kRead);
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkText}));
}

}  // namespace
}  // namespace tw::provider::responses

namespace tw::provider::responses {
namespace {

// An error event ends the stream with the provider's message and code, not
// with a premature end that would be retried as a broken connection.
TEST(ResponsesStreamTest, ErrorEvents) {
  // Three shapes of the same error: fields at the top level, a payload known as an error only by
  // the "event: error" line before it (its own type is "server_error"), and fields nested under
  // "error". The last one also follows text that was already emitted.
  const std::vector<std::vector<std::string>> streams = {
      {Data(R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_123","error":null,"output":[]}})"),
       "",
       Data(R"({"type":"error","sequence_number":1,"code":"provider_error","message":"It failed.","param":"model"})")},
      {"event: response.output_text.delta", Data(R"({"id":"safe-event","content":"safe content"})"), "", "event: error",
       Data(R"({"message":"It failed.","code":"provider_error","param":"input","type":"server_error"})")},
      {Data(R"({"type":"response.output_text.delta","item_id":"m","delta":"Hi"})"),
       Data(R"({"type":"error","error":{"code":"provider_error","message":"It failed."}})")},
  };
  for (const std::vector<std::string>& lines : streams) {
    StreamDecoder d(Background(), Options());
    Fed run = Feed(d, lines);
    EXPECT_EQ(run.last, StreamDecoder::Next::kEnd) << lines.back();
    ASSERT_FALSE(run.chunks.empty());
    const Chunk& last = run.chunks.back();
    ASSERT_EQ(last.type, ChunkError) << lines.back();
    EXPECT_EQ(last.err.Message(), "responses: It failed.");
    const StreamEventError* ev = As<StreamEventError>(last.err);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->code, "provider_error");
    // The caller's retry decision depends on this distinction: a reported error is not a broken
    // connection.
    EXPECT_FALSE(IsStreamInterrupted(last.err));
    EXPECT_FALSE(run.reset);
  }

  // A name that ended with its blank line does not make the next event an error.
  StreamDecoder d(Background(), Options());
  Fed run = Feed(d, {"event: error", "", Data(R"({"type":"response.output_text.delta","item_id":"m","delta":"ok"})"),
                     Data(R"({"type":"response.completed","response":{"id":"r","output":[]}})")});
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkText, ChunkUsage, ChunkDone}));
}

// Summary parts are paragraphs in the reasoning text; the replayed item
// keeps its parts as they came. A part that comes only whole is kept too.
TEST(ResponsesStreamTest, ReasoningSummaryParts) {
  // The first part has a blank line inside its own text, so the item shows whether its three parts
  // stay separate or get split or joined along the way.
  const std::string item =
      R"({"id":"rs_1","type":"reasoning","status":"completed","summary":[{"type":"summary_text","text":"**One**\n\nfirst"},{"type":"summary_text","text":"**Two**"},{"type":"summary_text","text":"three"}],"encrypted_content":"e"})";
  StreamDecoder d(Background(), Options());
  Fed run = Feed(
      d,
      {
          Data(
              R"({"type":"response.reasoning_summary_part.added","item_id":"rs_1","summary_index":0,"part":{"type":"summary_text","text":""}})"),
          Data(
              R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"**One**\n\n"})"),
          Data(
              R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"first"})"),
          Data(
              R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","summary_index":0,"text":"**One**\n\nfirst"})"),
          Data(R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":1,"delta":""})"),
          Data(
              R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","summary_index":1,"delta":"**Two**"})"),
          Data(
              R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","summary_index":1,"text":"**Two**"})"),
          Data(R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","summary_index":2,"text":"three"})"),
          Data(R"({"type":"response.output_item.done","item":)" + item + "}"),
          Data(R"({"type":"response.output_text.delta","item_id":"m","delta":"Answer"})"),
          Data(R"({"type":"response.completed","response":{"id":"resp_1","output":[)" + item + "]}}"),
      });
  // Joins the text of every reasoning chunk, so text repeated by a done event or by the item would
  // show up here as a duplicate.
  std::string reasoning;
  for (const Chunk& c : run.chunks) {
    if (c.type == ChunkReasoning) reasoning += c.text;
  }
  // A blank line goes in front of parts 1 and 2 but not of part 0. The empty delta that opens part
  // 1 must not lead to a second separator, and part 2, sent only by its done event, gets one as
  // well.
  EXPECT_EQ(reasoning, "**One**\n\nfirst\n\n**Two**\n\nthree");
  ASSERT_TRUE(run.rebuilt.has_value());
  EXPECT_EQ(run.rebuilt->reasoning_content, reasoning);
  ASSERT_EQ(run.rebuilt->responses_items.size(), 1u);
  EXPECT_EQ(run.rebuilt->responses_items[0].str(), item);
}

// A refusal is the answer the user sees, streamed or whole.
TEST(ResponsesStreamTest, RefusalIsTheAnswer) {
  StreamDecoder d(Background(), Options());
  Fed run =
      Feed(d, {
                  Data(R"({"type":"response.refusal.delta","item_id":"m","content_index":0,"delta":"I can't"})"),
                  Data(R"({"type":"response.refusal.delta","item_id":"m","content_index":0,"delta":" help."})"),
                  Data(R"({"type":"response.refusal.done","item_id":"m","content_index":0,"refusal":"I can't help."})"),
                  Data(R"({"type":"response.refusal.done","item_id":"m2","content_index":0,"refusal":"No."})"),
                  Data(R"({"type":"response.completed","response":{"id":"r","output":[]}})"),
              });
  // Three text chunks: the two deltas of "m", and "No." from "m2", which had no deltas. The done
  // event of "m" repeats streamed text and adds nothing.
  EXPECT_EQ(Types(run), (std::vector<ChunkType>{ChunkText, ChunkText, ChunkText, ChunkUsage, ChunkDone}));
  ASSERT_TRUE(run.rebuilt.has_value());
  // Texts of different items are joined without a separator, unlike summary parts.
  EXPECT_EQ(run.rebuilt->content, "I can't help.No.");
}

}  // namespace
}  // namespace tw::provider::responses
