// Chunked extract-and-merge summaries of a fold too large for one summary
// request: chunks newest first with overlap, one fragment briefing per chunk
// (halved when still too large), then merged, all within 64 model calls.

#include "agent/chunked_summary.h"

#include <limits>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/usage_accounting.h"
#include "base/strings.h"
#include "provider/limit_errors.h"
#include "provider/projection.h"

namespace tw::agent {

namespace {

// The byte budgets of the chunks by their position from the newest.
constexpr int64_t kExtractChunkSizes[] = {65536, 131072, 262144, 524288, 786432};

// Positions past the table use its last entry, so position 1 gives 131072 and position 7 gives
// 786432. The newest chunk is thus the smallest, and older ones grow.
int64_t chunkBudget(size_t position) {
  constexpr size_t n = sizeof(kExtractChunkSizes) / sizeof(kExtractChunkSizes[0]);
  return kExtractChunkSizes[position < n ? position : n - 1];
}

// The two placeholders take the index and then the count, in the order extractFragmentInstruction
// passes them.
constexpr std::string_view kFragmentOpening =
    "This is fragment %d/%d of an over-length session being recovered after its context exceeded the model window. "
    "Compact the preceding fragment into a durable briefing under these exact headings, omitting a heading only if "
    "it has no content:";
// The merge instruction repeats these headings in its own text, so a change here has to be made
// there too, or the merge will ask for different sections from those in the fragments.
constexpr std::string_view kFragmentHeadings =
    "## Standing facts & constraints\n"
    "## Goal\n"
    "## Decisions & rationale\n"
    "## Files & code\n"
    "## Commands & outcomes\n"
    "## Errors & fixes\n"
    "## Pending & next step";
// This text is appended without formatting, so a percent sign in it would stay as it is. That does
// not hold for the opening, which is a format string.
constexpr std::string_view kFragmentRules =
    "Rules: be terse - bullet points and fragments, not prose. Preserve identifiers, paths, and numbers exactly. This "
    "fragment sits earlier in the session than newer ones will, so capture everything this fragment establishes even "
    "if it may be refined later. Do NOT invent anything not present in the messages; if something is unknown, leave "
    "it out rather than guessing. Output only the structured Markdown briefing. Do not call tools. Do not output "
    "reasoning.";

std::vector<provider::Message> messagesOf(const std::vector<provider::Message>& messages,
                                          const std::vector<extractMessageSpan>& units, size_t first, size_t end) {
  // An empty range must return here, since with end at 0 the index end - 1 would wrap around.
  if (first >= end) return {};
  auto lo = messages.begin() + units[first].lo;
  auto hi = messages.begin() + units[end - 1].hi;
  return std::vector<provider::Message>(lo, hi);
}

}  // namespace

// The rule that later fragments win depends on order, so each list of briefings given with this
// instruction must run from oldest to newest.
const std::string_view kExtractMergeInstruction =
    "The following are sequential fragment briefings of one over-length session, ordered oldest to newest. Merge "
    "them into the session's final resume briefing under the same exact headings (## Standing facts & constraints / "
    "## Goal / ## Decisions & rationale / ## Files & code / ## Commands & outcomes / ## Errors & fixes / ## Pending & "
    "next step). Later fragments supersede earlier ones - keep the final state of every fact, drop superseded "
    "entries, and preserve identifiers, paths, and numbers exactly. Output only the structured Markdown briefing. Do "
    "not call tools. Do not output reasoning.";

std::string extractFragmentInstruction(int index, int count) {
  std::string out = Sprintf(kFragmentOpening, index, count);
  out += "\n\n";
  out += kFragmentHeadings;
  out += "\n\n";
  out += kFragmentRules;
  return out;
}

std::string extractInstructionWithFocus(std::string_view instruction, std::string_view focus) {
  std::string out(instruction);
  // A focus of only white space adds nothing, so the instruction comes back unchanged.
  std::string_view trimmed = TrimSpace(focus);
  if (!trimmed.empty()) {
    out += "\n\nAdditional focus for this compaction (prioritize keeping this):\n";
    out += trimmed;
  }
  return out;
}

// The two flags affect only the text shape. The reasoning fields, thought signatures and images
// are added whatever the flags say, each at the length of its stored string.
int64_t messageWireBytes(bool replays_reasoning, bool replays_items, const provider::Message& m) {
  int64_t n =
      requestCalibrationTextShape(replays_reasoning, replays_items, provider::MessageList({m}), {}).requestChars;
  n += static_cast<int64_t>(m.reasoning_id.size() + m.reasoning_status.size() + m.reasoning_signature.size());
  for (const provider::ToolCall& c : m.tool_calls) n += static_cast<int64_t>(c.thought_signature.size());
  for (const std::string& image : m.images) n += static_cast<int64_t>(image.size());
  return n;
}

int64_t extractUnitWireBytes(const std::vector<provider::Message>& messages, const extractMessageSpan& unit,
                             bool replays_reasoning, bool replays_items) {
  int64_t n = 0;
  // The span is half open: hi is the index after the unit's last message.
  for (int i = unit.lo; i < unit.hi; ++i) {
    n += messageWireBytes(replays_reasoning, replays_items, messages[static_cast<size_t>(i)]);
  }
  return n;
}

// Walks back from the newest unit to fill each chunk, then stretches the older chunks forward.
// With five units of 40000 bytes and an overlap of 16384, the newest chunk takes units 3 and 4 and
// the next takes 0 to 2. The overlap then adds unit 3 to the older one, so the result is units 0
// to 3 followed by units 3 and 4.
std::vector<std::vector<provider::Message>> splitExtractChunks(const std::vector<provider::Message>& messages,
                                                               int64_t overlap, bool replays_reasoning,
                                                               bool replays_items) {
  if (messages.empty()) return {};
  std::vector<extractMessageSpan> units = extractMessageUnits(messages);
  std::vector<int64_t> sizes;
  sizes.reserve(units.size());
  for (const extractMessageSpan& u : units) {
    sizes.push_back(extractUnitWireBytes(messages, u, replays_reasoning, replays_items));
  }
  // Unit ranges [first, end), newest first.
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t end = units.size();
  while (end > 0) {
    size_t p = ranges.size();
    // The overlap is taken off in advance because it is added back below: position 1 aims for
    // 131072 - 16384 = 114688 bytes. The newest chunk has nothing after it to overlap. The overlap
    // must stay below 131072, so that the target is positive and each pass takes at least one
    // unit.
    int64_t target = chunkBudget(p) - (p > 0 ? overlap : 0);
    size_t first = end;
    int64_t sum = 0;
    // The test comes before the unit is added, so a chunk can pass its target by part of its last
    // unit. A single huge unit becomes a chunk of its own size, as units are never cut here.
    while (first > 0 && sum < target) {
      --first;
      sum += sizes[first];
    }
    ranges.emplace_back(first, end);
    end = first;
  }
  // Each older chunk reaches forward into the next newer one.
  for (size_t k = 1; k < ranges.size(); ++k) {
    size_t newer_end = ranges[k - 1].second;
    int64_t added = 0;
    // Whole units are added until the overlap is reached, so it can be larger than asked. It stops
    // at the newer chunk's end, which for k above 1 has already been stretched.
    while (ranges[k].second < newer_end && added < overlap) {
      added += sizes[ranges[k].second];
      ++ranges[k].second;
    }
  }
  std::vector<std::vector<provider::Message>> chunks;
  chunks.reserve(ranges.size());
  // The ranges were built newest first; reading them backwards gives the oldest-first order that
  // the fragment numbers and the merge rely on.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    chunks.push_back(messagesOf(messages, units, it->first, it->second));
  }
  return chunks;
}

std::tuple<std::vector<provider::Message>, std::vector<provider::Message>, bool> splitExtractFragment(
    const std::vector<provider::Message>& messages) {
  std::vector<extractMessageSpan> units = extractMessageUnits(messages);
  if (units.size() < 2) return {{}, {}, false};
  // Five units split into two and three. Cutting at a unit's start keeps each unit whole, and the
  // halves do not overlap.
  auto split = messages.begin() + units[units.size() / 2].lo;
  return {std::vector<provider::Message>(messages.begin(), split),
          std::vector<provider::Message>(split, messages.end()), true};
}

// Only these errors lead to a retry with smaller input. Any other error ends the fragment or merge
// at once, since splitting would only spend more calls.
bool summarySizeFailure(const Error& err) {
  return Is(err, errSummaryOutputTruncated) || Is(err, errContextExceedsProviderLimit) ||
         provider::AsContextLimitError(err).has_value();
}

std::vector<provider::Message> mergeDigestMessages(const std::vector<std::string>& briefings) {
  std::vector<provider::Message> out;
  out.reserve(briefings.size() + 1);
  provider::Message head;
  head.role = "user";
  head.content = Sprintf("Session fragment briefings (%d fragments, oldest to newest):", briefings.size());
  out.push_back(std::move(head));
  for (size_t i = 0; i < briefings.size(); ++i) {
    provider::Message m;
    m.role = "user";
    // The index counts from 1 in list order, which lets the model tell which fragment is later.
    m.content = Sprintf("<fragment index=%d>\n%s\n</fragment>", i + 1, briefings[i]);
    out.push_back(std::move(m));
  }
  return out;
}

// Three chunks need 3 fragment calls and 1 merge, so 4. A single briefing is returned as it is, so
// it needs no merge call.
int minimumChunkedSummaryCalls(int chunks) {
  return chunks == 1 ? 1 : chunks + 1;
}

// ---------------------------------------------------------------------------

chunkedSummaryProgress::chunkedSummaryProgress(std::function<void(int, int)> callback, int planned)
    : callback_(std::move(callback)), planned_(planned) {}

void chunkedSummaryProgress::plan(int more) {
  std::lock_guard lock(mu_);
  planned_ += more;
  // The callback runs with the mutex held, so reports arrive in order with matching numbers. It
  // must not call back into this object, as the mutex is not recursive.
  if (callback_) callback_(completed_, planned_);
}

void chunkedSummaryProgress::complete(int more) {
  std::lock_guard lock(mu_);
  completed_ += more;
  if (callback_) callback_(completed_, planned_);
}

Error chunkedSummaryRun::requireCalls(int n) const {
  if (n < 0) return Errorf("invalid chunked summary call reservation (%d)", n);
  // Using exactly the whole budget is allowed: with 60 calls made, 4 more pass and 5 fail.
  if (calls + n > kChunkedSummaryCallBudget) {
    return Errorf("chunked summary call budget exhausted (%d): %d used, %d required", kChunkedSummaryCallBudget, calls,
                  n);
  }
  return Error();
}

std::pair<summaryFoldResult, Error> chunkedSummaryRun::summarize(const Context& ctx,
                                                                 const std::vector<provider::Message>& messages,
                                                                 std::string_view instruction, int reserved) {
  if (Error err = ctx.Err()) return {summaryFoldResult(), err};
  // Counting the reserved calls here refuses work that could not be finished, before a model call
  // is spent on it.
  if (Error err = requireCalls(reserved + 1)) return {summaryFoldResult(), err};
  // Counted before the call, so a failed call uses up budget too. Its usage is also merged below
  // before the error is returned.
  ++calls;
  auto [r, err] = agent->foldToSummary(ctx, messages, instruction);
  usage = mergeSamplingUsage(usage, r.Usage);
  return {std::move(r), err};
}

Result<std::string> chunkedSummaryRun::summarizeExtractChunks(const Context& ctx,
                                                              const std::vector<std::vector<provider::Message>>& chunks,
                                                              std::string_view focus,
                                                              std::function<void(int, int)> progress) {
  if (Error err = ctx.Err()) return err;
  if (chunks.empty()) return Error::New("no extract chunks to summarize");
  const int n = static_cast<int>(chunks.size());
  // Checks the least possible cost up front: 63 chunks need 64 calls and may start, while 64
  // chunks need 65 and are refused without any call.
  if (Error err = requireCalls(minimumChunkedSummaryCalls(n))) return err;
  chunkedSummaryProgress reporter(std::move(progress), n);
  std::string merge_instruction = extractInstructionWithFocus(kExtractMergeInstruction, focus);
  std::vector<std::string> briefings;
  briefings.reserve(chunks.size());
  for (int i = 0; i < n; ++i) {
    Result<std::string> b = extractFragmentResilient(
        ctx, chunks[static_cast<size_t>(i)], extractInstructionWithFocus(extractFragmentInstruction(i + 1, n), focus),
        reporter, merge_instruction, n > 1 ? n - i : 0);
    if (!b.ok()) return Errorf("fragment %d/%d: %w", i + 1, n, b.error());
    briefings.push_back(std::move(*b));
  }
  // With one chunk this returns its briefing without a model call.
  return mergeFragmentsWithRun(ctx, briefings, merge_instruction, 0);
}

Result<std::string> chunkedSummaryRun::extractFragmentResilient(const Context& ctx,
                                                                const std::vector<provider::Message>& messages,
                                                                std::string_view instruction,
                                                                chunkedSummaryProgress& reporter,
                                                                std::string_view merge_instruction, int reserved) {
  auto [r, err] = summarize(ctx, messages, instruction, reserved);
  if (!err) return std::string(TrimSpace(r.Summary));
  auto [first, second, ok] = splitExtractFragment(messages);
  // A fragment of a single unit cannot be halved, so its size error is returned. Each half has
  // fewer units than its parent, which bounds the recursion.
  if (!summarySizeFailure(err) || !ok) return err;
  reporter.plan(1);
  // The first half leaves room for the second half and their merge, the second half only for the
  // merge. Both come on top of what the caller has reserved.
  Result<std::string> a = extractFragmentResilient(ctx, first, instruction, reporter, merge_instruction, reserved + 2);
  if (!a.ok()) return a.error();
  Result<std::string> b = extractFragmentResilient(ctx, second, instruction, reporter, merge_instruction, reserved + 1);
  if (!b.ok()) return b.error();
  // The older half goes first, as the merge instruction expects. The result replaces the one
  // briefing the caller asked for.
  Result<std::string> merged = mergeFragmentsWithRun(ctx, {*a, *b}, merge_instruction, reserved);
  if (!merged.ok()) return Errorf("merge split fragments: %w", merged.error());
  return merged;
}

Result<std::string> chunkedSummaryRun::mergeFragmentsWithRun(const Context& ctx,
                                                             const std::vector<std::string>& briefings,
                                                             std::string_view instruction, int reserved) {
  if (briefings.empty()) return Error::New("no fragment briefings to merge");
  std::vector<std::string> list = briefings;
  // Each round merges neighbours, which keeps the order and roughly halves the list, until the
  // rest fits one request. Five briefings become two merged pairs plus the last one, so three.
  while (list.size() > 1 && estimateMessagesTokens(mergeDigestMessages(list)) > agent->mergeInputBudget()) {
    const int n = static_cast<int>(list.size());
    const int pairs = n / 2;
    // More than two briefings leave at least two after this round, so one further merge is
    // reserved. Two briefings become one and need none.
    const int closing = n > 2 ? 1 : 0;
    if (Error err = requireCalls(reserved + pairs + closing)) return err;
    std::vector<std::string> next;
    next.reserve(static_cast<size_t>(pairs + 1));
    for (int j = 0; j < pairs; ++j) {
      std::vector<std::string> pair{list[static_cast<size_t>(2 * j)], list[static_cast<size_t>(2 * j + 1)]};
      // Reserves the pairs still to come in this round, the closing merge and the caller's own
      // calls. For five briefings and no outer reservation that is 2, then 1.
      Result<std::string> m = mergeGroup(ctx, pair, instruction, 0, (pairs - j - 1) + closing + reserved);
      if (!m.ok()) return m.error();
      next.push_back(std::move(*m));
    }
    // The odd briefing is the newest, so appending it unmerged keeps the order and costs no call.
    if (n % 2 == 1) next.push_back(std::move(list.back()));
    list = std::move(next);
  }
  if (list.size() == 1) return std::move(list.front());
  Result<std::string> merged = mergeGroup(ctx, list, instruction, 0, reserved);
  if (!merged.ok()) return Errorf("merge: %w", merged.error());
  return merged;
}

// Tries one request for the whole group. On a size failure it merges each half separately and then
// joins the two results, if that made the input smaller.
Result<std::string> chunkedSummaryRun::mergeGroup(const Context& ctx, const std::vector<std::string>& briefings,
                                                  std::string_view instruction, int depth, int reserved) {
  auto [r, err] = summarize(ctx, mergeDigestMessages(briefings), instruction, reserved);
  if (!err) return std::string(TrimSpace(r.Summary));
  if (!summarySizeFailure(err) || briefings.size() < 2) return err;
  // The depth limit is needed because halving alone does not end the recursion: the joining step
  // below calls this method again with two briefings.
  if (depth >= kMergeRecoveryDepth) return Errorf("merge recovery depth exhausted (%d): %w", kMergeRecoveryDepth, err);
  int64_t before = estimateMessagesTokens(mergeDigestMessages(briefings));
  size_t half = briefings.size() / 2;
  std::vector<std::string> lo(briefings.begin(), briefings.begin() + static_cast<std::ptrdiff_t>(half));
  std::vector<std::string> hi(briefings.begin() + static_cast<std::ptrdiff_t>(half), briefings.end());
  // Two calls are held back for the right half and the join. A half with one briefing is still
  // sent to the model, which may shorten it.
  Result<std::string> left = mergeGroup(ctx, lo, instruction, depth + 1, reserved + 2);
  if (!left.ok()) return left.error();
  Result<std::string> right = mergeGroup(ctx, hi, instruction, depth + 1, reserved + 1);
  if (!right.ok()) return right.error();
  std::vector<std::string> both{std::move(*left), std::move(*right)};
  int64_t after = estimateMessagesTokens(mergeDigestMessages(both));
  // Only a strictly smaller estimate is worth another attempt. Otherwise the join would face the
  // same size problem, so the first error is returned with both estimates.
  if (after < before) return mergeGroup(ctx, both, instruction, depth + 1, reserved);
  return Errorf("merge recovery made no progress (%d >= %d tokens): %w", after, before, err);
}

// ---------------------------------------------------------------------------

int64_t Agent::mergeInputBudget() const {
  int64_t limit = effectiveContextWindow();
  // With no known window the budget is unlimited, so mergeFragmentsWithRun skips its pairwise
  // rounds and tries a single merge.
  if (limit <= 0) return std::numeric_limits<int64_t>::max();
  // Half of what the reserve leaves, but at least 400. A window of 10000 with a reserve of 2000
  // gives 4000; the floor also covers a reserve larger than the window.
  return std::max<int64_t>((limit - summaryPlanReserve(limit, summaryOutputBudget())) / 2, 400);
}

std::pair<summaryFoldResult, Error> Agent::chunkedFoldSummary(const Context& ctx,
                                                              const std::vector<provider::Message>& fold_in,
                                                              std::string_view focus,
                                                              std::function<void(int, int)> progress) {
  // Sizes, estimates and chunks are all based on this projection and not on the raw input.
  std::vector<provider::Message> fold = provider::ModelMessages(provider::MessageList(fold_in)).ToVector();
  summaryFoldResult result;
  result.Mode = "chunked";
  result.SummaryInput = "chunked";
  result.FoldTokens = estimateMessagesTokens(fold);
  if (fold.empty()) return {std::move(result), Error::New("fold is empty")};
  chunkedSummaryRun run;
  run.agent = this;
  // Failures go through here too, so the calls and usage already spent are still reported. It
  // moves the result out, so it may run only once, as the last step.
  auto finish = [&](Error err) -> std::pair<summaryFoldResult, Error> {
    result.Usage = run.usage;
    result.Spans = run.calls;
    return {std::move(result), std::move(err)};
  };
  provider::SharedWindowInputPolicy policy = sharedWindowInputPolicyOf(impl_->prov.get());
  std::vector<std::vector<provider::Message>> chunks =
      splitExtractChunks(fold, kExtractOverlapBytes, policy.replays_ordinary_reasoning, policy.replays_responses_items);
  // The chunks hold their own copies of the messages. Swapping with an empty vector gives up the
  // storage before the long series of model calls, which clear() need not do.
  std::vector<provider::Message>().swap(fold);
  if (chunks.empty()) return finish(Error::New("fold is empty"));
  Result<std::string> summary = run.summarizeExtractChunks(ctx, chunks, focus, std::move(progress));
  if (!summary.ok()) return finish(summary.error());
  result.Summary = std::move(*summary);
  return finish(Error());
}

}  // namespace tw::agent
