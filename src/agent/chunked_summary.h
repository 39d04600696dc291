#pragma once

// Chunked extract-and-merge summaries: a fold too large for one summary
// request is cut into chunks of bounded wire size (newest first, with some
// overlap), each chunk is summarised into a fragment briefing, a fragment
// still too large is halved, and the briefings are merged, in pairwise rounds
// when they are too long together. The whole path shares one budget of 64
// model calls. Private to the agent package.
//
// Threads: one run lives on its caller's task and makes its calls one at a
// time; the progress reporter has its own mutex.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/context_budget.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace tw::agent {

class Agent;

inline constexpr int kChunkedSummaryCallBudget = 64;
inline constexpr int64_t kExtractOverlapBytes = 16384;
inline constexpr int kMergeRecoveryDepth = 8;

// The fragment instruction for fragment `index` (from 1) of `count`.
std::string extractFragmentInstruction(int index, int count);
// The merge instruction.
extern const std::string_view kExtractMergeInstruction;
// The instruction followed by the trimmed focus paragraph when the focus is
// not blank.
std::string extractInstructionWithFocus(std::string_view instruction, std::string_view focus);

// The byte size of one message as a provider sees it on the wire, under the
// provider's two shared-window input flags.
int64_t messageWireBytes(bool replays_reasoning, bool replays_items, const provider::Message& m);
int64_t extractUnitWireBytes(const std::vector<provider::Message>& messages, const extractMessageSpan& unit,
                             bool replays_reasoning, bool replays_items);
// The messages cut into chunks of whole units, oldest first.
std::vector<std::vector<provider::Message>> splitExtractChunks(const std::vector<provider::Message>& messages,
                                                               int64_t overlap, bool replays_reasoning,
                                                               bool replays_items);
// The two halves of a fragment at its middle unit; false with fewer than two
// units.
std::tuple<std::vector<provider::Message>, std::vector<provider::Message>, bool> splitExtractFragment(
    const std::vector<provider::Message>& messages);
// Whether the error says the summary was too large: a truncated summary or a
// context-limit refusal.
bool summarySizeFailure(const Error& err);
// One message introducing the briefings, then one per briefing.
std::vector<provider::Message> mergeDigestMessages(const std::vector<std::string>& briefings);
// 1 for one chunk, else the chunks and the final merge.
int minimumChunkedSummaryCalls(int chunks);

// Reports (completed calls, planned calls) to an optional callback.
class chunkedSummaryProgress {
 public:
  chunkedSummaryProgress(std::function<void(int, int)> callback, int planned);
  void plan(int more);
  void complete(int more);

 private:
  std::mutex mu_;
  std::function<void(int, int)> callback_;
  int planned_ = 0;    // guarded by mu_
  int completed_ = 0;  // guarded by mu_
};

// The state shared by all calls of one chunked summary.
struct chunkedSummaryRun {
  Agent* agent = nullptr;
  int calls = 0;  // model calls made, counted when a call starts
  std::optional<provider::Usage> usage;

  // Checks that n more calls fit the budget; holds nothing.
  Error requireCalls(int n) const;
  // One full-context summary call with the instruction as focus, after
  // checking that it and `reserved` later calls fit.
  std::pair<summaryFoldResult, Error> summarize(const Context& ctx, const std::vector<provider::Message>& messages,
                                                std::string_view instruction, int reserved);

  Result<std::string> summarizeExtractChunks(const Context& ctx,
                                             const std::vector<std::vector<provider::Message>>& chunks,
                                             std::string_view focus, std::function<void(int, int)> progress);
  Result<std::string> extractFragmentResilient(const Context& ctx, const std::vector<provider::Message>& messages,
                                               std::string_view instruction, chunkedSummaryProgress& reporter,
                                               std::string_view merge_instruction, int reserved);
  Result<std::string> mergeFragmentsWithRun(const Context& ctx, const std::vector<std::string>& briefings,
                                            std::string_view instruction, int reserved);
  Result<std::string> mergeGroup(const Context& ctx, const std::vector<std::string>& briefings,
                                 std::string_view instruction, int depth, int reserved);
};

}  // namespace tw::agent
