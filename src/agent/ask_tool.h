#pragma once

// The "ask" tool: the model puts one to three related multiple-choice
// questions to the user when a decision is the user's to make. The user's
// choices come back as the tool's result and become an accepted decision for
// the rest of the turn (decision_memory.h): the same questions, or questions
// about the same ambiguity, are answered from it without asking again unless
// the model cites the decision and brings new evidence. Without an
// interactive user the tool tells the model to proceed on its own judgment.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::event {
struct AskQuestion;
struct AskAnswer;
}  // namespace tw::event

namespace tw::agent {

// Whoever answers the questions of the "ask" tool (the session controller in
// an interactive session). Ask blocks until the user answered or the context
// ends, and then returns the context's error.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
};

struct askOption {
  std::string label;
  std::string description;
};

struct askQuestion {
  std::string header;
  std::string question;
  bool multi_select = false;
  std::vector<askOption> options;
};

// The tool's JSON arguments.
struct askArgs {
  std::string decision_id;
  std::string evidence;
  std::vector<askQuestion> questions;
};

// Decodes the arguments and checks the number of questions (one to three).
Result<askArgs> parseAskArgs(std::string_view raw);

// The model-facing text of the user's answers: one line per question, or the
// dismissal text when no question has a selection.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

// The tool itself; it has no state of its own. The asker comes from the
// call context, the accepted decisions from the turn state of the context.
class AskTool : public tool::Tool {
 public:
  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override;
};

tool::ToolPtr NewAskTool();

}  // namespace tw::agent
