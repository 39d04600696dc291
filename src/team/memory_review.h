#pragma once

// The review of a long-term memory store by a reviewer model: the model is
// shown what the store holds and the new human-written lines of a
// conversation, answers with at most eight changes, and the changes that
// pass a strict check are applied as one batch of the store, all or none.
// Stateless; takes no team lock (the store's batch takes the store's own).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "memory/memory.h"

namespace tw::team {

// One line of the conversation under review. Only lines written by a human
// (User) are shown to the reviewer and count as evidence.
struct ReviewLine {
  std::string From;  // the author's display name
  std::string Text;
  bool User = false;
};

// Sends one prompt to the reviewer model: (context, system text, prompt) →
// the model's answer.
using Reviewer = std::function<Result<std::string>(const Context&, std::string_view system, std::string_view prompt)>;

struct ReviewCounts {
  int added = 0;
  int updated = 0;
  int removed = 0;
  friend bool operator==(const ReviewCounts&, const ReviewCounts&) = default;
};

extern const Error kErrInvalidReview;  // "invalid memory review batch"

inline constexpr size_t kReviewMaxChanges = 8;
inline constexpr size_t kReviewMemoryBytes = 7920;
inline constexpr size_t kReviewPromptBytes = 15968;

// The system text of every review (eight lines, 960 bytes).
std::string_view ReviewSystemText();

// Reviews the store against the lines. Without a human line that has text,
// nothing is read and the reviewer is not called. The reviewer's error, an
// answer that fails the check (kErrInvalidReview) or the store's refusal of
// the batch leaves the store as it was.
Result<ReviewCounts> ReviewMemory(const Context& ctx, const memory::Store& store, const std::vector<ReviewLine>& lines,
                                  const Reviewer& reviewer);

// One change the reviewer asked for.
struct ReviewChange {
  std::string op;  // "add", "edit" or "remove"
  int64_t entry = 0;
  std::string description;
  std::string type;
  std::string body;
};

// Pieces of a review, exposed for tests and benchmarks.
//
// The prompt over the store's entries (in listing order, numbered from 1)
// and the human lines, bounded by the byte budgets above; a line whose
// shortest form no longer fits the rest of the budget is left out.
std::string reviewPrompt(const std::vector<memory::Memory>& entries, const std::vector<ReviewLine>& lines);
// The JSON object between the answer's first "{" and last "}".
Result<std::vector<ReviewChange>> parseReview(std::string_view answer);
Error validateReviewChanges(const std::vector<ReviewChange>& changes, const std::vector<memory::Memory>& entries);
// The first and last (limit − 3) / 2 code points around " … " when the text
// is longer than limit code points.
std::string clip(std::string_view text, size_t limit);
// Runs of white space as single blanks, none at either end.
std::string oneLine(std::string_view text);

}  // namespace tw::team
