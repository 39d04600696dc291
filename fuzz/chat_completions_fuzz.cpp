// The chat completions stream: the single-pass event decoder agrees with
// the generic JSON decoder (same event, or it leaves the event to the
// generic one); the event reader turns any body into valid chunks that end
// with one done chunk; the <think> splitter gives the same reasoning and
// answer however the content was cut into deltas.

#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "provider/openai/stream.h"
#include "provider/openai/stream_decode.h"
#include "provider/openai/stream_parts.h"
#include "stream_util.h"

namespace tw::fuzz {
namespace {

using provider::openai::streamResponse;
using provider::openai::thinkSplitter;

// Reads one payload with both decoders and compares the events as JSON text. A refusal by the fast
// decoder is allowed and ends the check; only what it accepts must match.
void CheckPayload(std::string_view payload) {
  streamResponse fast;
  const bool fast_ok = provider::openai::fastDecodeStreamResponse(payload, fast);
  streamResponse generic;
  const Error generic_err = json::UnmarshalInto(payload, generic);
  if (!fast_ok) return;
  TW_FUZZ_CHECK(!generic_err, "the fast decoder accepted an event the generic decoder refuses: " +
                                  generic_err.Message() + " payload " + Show(payload));
  if (generic_err) return;
  Result<std::string> a = json::Marshal(fast);
  Result<std::string> b = json::Marshal(generic);
  TW_FUZZ_CHECK(a.ok() && b.ok(), "a decoded event does not write");
  if (a.ok() && b.ok()) TW_FUZZ_CHECK_EQ(*a, *b, "the decoders read different events from " + Show(payload));
}

// Feeds the pieces in order and adds what flush still holds back, such as an unfinished tag at the
// end of the content. Without the flush, that tail would be missing from the comparison.
thinkSplitter::Parts Concat(thinkSplitter& s, const std::vector<std::string_view>& pieces) {
  thinkSplitter::Parts all;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    thinkSplitter::Parts got = s.push(p);
    all.reasoning += got.reasoning;
    all.text += got.text;
  }
  thinkSplitter::Parts rest = s.flush();
  all.reasoning += rest.reasoning;
  all.text += rest.text;
  return all;
}

// Each side gets a fresh splitter because one carries state from push to push. Content cut inside
// a tag, as "<thi" and "nk>a", must give the same parts as "<think>a" in one push.
void CheckSplitter(const std::vector<std::string_view>& pieces, std::string_view whole) {
  thinkSplitter a;
  thinkSplitter b;
  thinkSplitter::Parts cut = Concat(a, pieces);
  thinkSplitter::Parts one = Concat(b, {whole});
  TW_FUZZ_CHECK_EQ(cut.reasoning, one.reasoning, "reasoning depends on where the content was cut");
  TW_FUZZ_CHECK_EQ(cut.text, one.text, "the answer depends on where the content was cut");
}

TW_FUZZ_TARGET(chat_completions) {
  const std::string_view body = in.Text();
  // Seeding from the body makes the line breaks and cuts repeat exactly when the same input is run
  // again.
  Rng rng(body);
  const std::vector<std::string> lines = BodyLines(rng, body);

  ChunkLog log;
  provider::openai::chatEventReader reader("fuzz", log.Emitter(), [] { return int64_t{2}; });
  std::string content;
  std::vector<std::string> deltas;
  bool ended = false;
  for (const std::string& line : lines) {
    const std::string_view trimmed = TrimSpace(line);
    if (HasPrefix(trimmed, "data:")) {
      const std::string_view payload = TrimSpace(trimmed.substr(5));
      // Payloads after the end of the stream are still compared, since this check does not depend
      // on the reader's state.
      CheckPayload(payload);
      streamResponse ev;
      // UnmarshalInto gives an error that is true on failure, so the negation means the event was
      // read. Only the first choice's content before the stream ends is collected; error events
      // add nothing.
      if (!ended && !json::UnmarshalInto(payload, ev) && !ev.error && !ev.choices.empty() &&
          !ev.choices.front().delta.content.empty()) {
        deltas.push_back(ev.choices.front().delta.content);
        content += deltas.back();
      }
    }
    // A reader that has finished or failed gets no further lines.
    if (ended) continue;
    const auto step = reader.Line(line, [](std::string_view, const Error& err) { return err; });
    using Step = provider::openai::chatEventReader::Step;
    if (step == Step::kFailed) TW_FUZZ_CHECK(static_cast<bool>(reader.err()), "failed without an error");
    if (step != Step::kContinue) ended = true;
  }
  // Finish is also called when the body ran out without an end event, so a cut-off stream must
  // still close with its done chunk. After an error no such chunk is demanded.
  if (!reader.err()) {
    TW_FUZZ_CHECK(reader.Finish(), "Finish could not deliver to a consumer that takes everything");
    TW_FUZZ_CHECK(log.terminated() && log.chunks().back().type == provider::ChunkDone, "no done chunk at the end");
  }

  // The views are taken only now because growing deltas could move its strings and leave earlier
  // views dangling.
  std::vector<std::string_view> pieces(deltas.begin(), deltas.end());
  CheckSplitter(pieces, content);
  // The same content cut at other places.
  CheckSplitter(RandomSplit(rng, content, 16), content);
}

}  // namespace
}  // namespace tw::fuzz
