/*
 * Turns the model's JSON arguments into checked multiple-choice questions, gets the user's choices
 * and gives them back as text ending in a decision_id. Execute drives it: parseAskArgs and
 * buildQuestions reject bad input first, then the turn's accepted decisions are consulted, and the
 * asker is called when none of them settles the matter. formatAnswers words the reply, which is
 * stored under the decision's id before it is returned. The order matters: a question already
 * decided must not reach the user again unless new evidence comes with it.
 */
#include "agent/ask_tool.h"

#include <map>
#include <optional>

#include "agent/agent.h"
#include "agent/decision_memory.h"
#include "base/json.h"
#include "base/strings.h"
#include "event/event.h"

namespace tw::agent {

TW_JSON_FIELDS(askOption, TW_JSON_FIELD(label, "label"), TW_JSON_FIELD(description, "description"));
TW_JSON_FIELDS(askQuestion, TW_JSON_FIELD(header, "header"), TW_JSON_FIELD(question, "question"),
               TW_JSON_FIELD(multi_select, "multiSelect"), TW_JSON_FIELD(options, "options"));
// The member evidence is filled from the key new_evidence. These keys must match the property
// names in kSchema, because the model writes its call from that schema.
TW_JSON_FIELDS(askArgs, TW_JSON_FIELD(decision_id, "decision_id"), TW_JSON_FIELD(evidence, "new_evidence"),
               TW_JSON_FIELD(questions, "questions"));

namespace {

constexpr std::string_view kDescription =
    "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely theirs to make — "
    "one you can't resolve from the request, the code, or sensible defaults. "
    "The frontend shows the options for the user to pick; their choices are returned to you. "
    "Prefer this over asking in prose for any real fork (which approach, which library, scope). "
    "Don't use it for decisions with an obvious default — pick the sensible option and proceed. "
    "Permission presets do not answer these questions for the user. "
    "Each question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a `label` and "
    "optional `description`; put any recommended option first), and `multiSelect` when more than one may apply.";

// The limits of one to three questions and at least two options are checked again by parseAskArgs
// and buildQuestions, so changing them here means changing them there too.
constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "questions": {
      "type": "array",
      "minItems": 1,
      "maxItems": 3,
      "description": "1-3 related questions to ask together. Same ambiguity is asked only once.",
      "items": {
        "type": "object",
        "properties": {
          "header": {"type": "string", "description": "Very short label for the question (a tab title), e.g. \"Library\"."},
          "question": {"type": "string", "description": "The full question to ask."},
          "options": {
            "type": "array",
            "minItems": 2,
            "maxItems": 4,
            "description": "The choices. Put any recommended option first.",
            "items": {
              "type": "object",
              "properties": {
                "label": {"type": "string", "description": "The choice text (concise)."},
                "description": {"type": "string", "description": "Optional one-line explanation of the choice."}
              },
              "required": ["label"]
            }
          },
          "multiSelect": {"type": "boolean", "description": "Allow selecting more than one option."}
        },
        "required": ["question", "header", "options"]
      }
    },
    "decision_id": {"type": "string", "description": "Required when reopening a previously accepted decision; cite the original decision_id."},
    "new_evidence": {"type": "string", "description": "Required with decision_id when asking again after the user already accepted a consequence."}
  },
  "required": ["questions"]
})";

// Returned as a successful result without a decision_id, and never stored, so an assumption is not
// mistaken later for a user's choice.
constexpr std::string_view kNoUserText =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. Proceed with your best "
    "judgment, state the assumption you made, and prefer the safest reversible option when choices differ in risk.";

// formatAnswers returns this as if it were an answer, so Execute stores it too and a repeated
// question gets the dismissal back.
constexpr std::string_view kDismissedText =
    "The user dismissed the question without choosing — read this as \"don't decide for me, let's just talk.\" Do "
    "not pick an option, run a tool, or take any further action toward this; stop and wait for the user's next "
    "message.";

// The questions as the user sees them, numbered from 1; the first invalid
// question or option fails the whole set.
Result<std::vector<event::AskQuestion>> buildQuestions(const askArgs& args) {
  std::vector<event::AskQuestion> out;
  out.reserve(args.questions.size());
  for (size_t i = 0; i < args.questions.size(); ++i) {
    const askQuestion& in = args.questions[i];
    const int qn = static_cast<int>(i) + 1;
    event::AskQuestion q;
    // Answers are matched to questions through this id, "q1" for the first, so an asker has to
    // return it unchanged.
    q.id = "q" + std::to_string(qn);
    q.header = std::string(TrimSpace(in.header));
    q.prompt = std::string(TrimSpace(in.question));
    q.multi = in.multi_select;
    // Checked after trimming, so a prompt of blanks counts as missing. An empty header passes, and
    // formatAnswers then shows the prompt instead.
    if (q.prompt.empty() || in.options.size() < 2) {
      return Errorf("question %d: a question and at least two options are required", qn);
    }
    // Maps a label to its position counted from 1. It starts empty for each question, so two
    // questions may offer the same label. Within one question labels must differ, since answers
    // name the choices by their text.
    std::map<std::string, int, std::less<>> seen;
    for (size_t j = 0; j < in.options.size(); ++j) {
      const int on = static_cast<int>(j) + 1;
      event::AskOption o;
      o.label = std::string(TrimSpace(in.options[j].label));
      o.description = std::string(TrimSpace(in.options[j].description));
      if (o.label.empty()) return Errorf("question %d option %d: label is required", qn, on);
      // emplace keeps the earlier entry, so it->second is the first option with this label. For
      // "All", "some", " All " the third option fails and names option 1. The comparison is
      // case-sensitive: "All" and "all" may stand together.
      auto [it, fresh] = seen.emplace(o.label, on);
      if (!fresh) {
        return Errorf("question %d option %d: duplicate label %q also used by option %d", qn, on, o.label, it->second);
      }
      q.options.push_back(std::move(o));
    }
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

Result<askArgs> parseAskArgs(std::string_view raw) {
  askArgs args;
  if (Error err = json::UnmarshalInto(raw, args)) return Errorf("invalid args: %w", err);
  // Also catches arguments without a questions key: "{}" decodes without error and leaves the list
  // empty.
  if (args.questions.empty()) return Error::New("at least one question is required");
  if (args.questions.size() > 3) return Error::New("at most 3 questions may be asked in one clarification");
  return args;
}

std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  // Holds pointers into answers, which must stay unchanged while the map is in use. When two
  // answers carry the same question id, the later one wins.
  std::map<std::string, const event::AskAnswer*, std::less<>> by_id;
  for (const event::AskAnswer& a : answers) by_id[a.question_id] = &a;
  // Gives null both for a question without an answer and for an answer with nothing selected, so
  // the two are treated alike.
  auto selection = [&](const event::AskQuestion& q) -> const std::vector<std::string>* {
    auto it = by_id.find(q.id);
    if (it == by_id.end() || it->second->selected.empty()) return nullptr;
    return &it->second->selected;
  };
  // Goes by the questions, not the answers: a selection for an unknown question id does not
  // prevent the dismissal text.
  bool any = false;
  for (const event::AskQuestion& q : questions) any = any || selection(q) != nullptr;
  if (!any) return std::string(kDismissedText);

  std::string out = "The user answered:\n";
  for (const event::AskQuestion& q : questions) {
    const std::string& label = q.header.empty() ? q.prompt : q.header;
    if (const std::vector<std::string>* chosen = selection(q)) {
      out += Sprintf("- %s: %s\n", label, Join(*chosen, ", "));
    } else {
      out += Sprintf("- %s: (left unanswered — don't assume a choice)\n", label);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string AskTool::Name() const {
  return "ask";
}

std::string AskTool::Description() const {
  return std::string(kDescription);
}

std::string AskTool::Schema() const {
  return std::string(kSchema);
}

bool AskTool::ReadOnly() const {
  // A run changes nothing but the decisions kept in the turn state.
  return true;
}

Result<std::string> AskTool::Execute(const Context& ctx, std::string_view arguments) const {
  TW_ASSIGN_OR_RETURN(askArgs args, parseAskArgs(arguments));
  TW_ASSIGN_OR_RETURN(std::vector<event::AskQuestion> questions, buildQuestions(args));

  const std::string cited(TrimSpace(args.decision_id));
  const bool has_evidence = !TrimSpace(args.evidence).empty();
  // A cited id is taken as written apart from trimming; otherwise the id is derived from the
  // questions, so asking the same again leads to the same id.
  const std::string id = cited.empty() ? decisionIDForQuestions(questions) : cited;

  if (std::optional<acceptedDecision> found = existingDecision(ctx, id)) {
    if (!has_evidence) {
      return Sprintf(
          "Host reused accepted decision %s. The user already chose: %s. Continue with that decision unless you "
          "supply decision_id and new_evidence.",
          found->id, found->answer);
    }
    // Reopened with new evidence: ask again; the new answer replaces the old.
  } else if (!cited.empty()) {
    // An unknown id is refused only when the turn already holds a decision. In a turn without any,
    // the cited id becomes the name of the new decision.
    if (firstExistingDecision(ctx)) {
      return Errorf(
          "unknown decision_id %q; cite the original accepted decision_id and include new_evidence to reopen it",
          cited);
    }
  } else if (std::optional<acceptedDecision> same = matchingExistingDecision(ctx, questions)) {
    // Reached only when no id was cited. Evidence is not looked at here, because a decision found
    // by similarity has to be named before it can be reopened.
    return Sprintf(
        "Host reused accepted decision %s for the same ambiguity. The user already chose: %s. Continue with that "
        "decision; to reopen it, cite decision_id %s and supply new_evidence.",
        same->id, same->answer, same->id);
  }

  std::optional<CallContextInfo> call = CallContext(ctx);
  // Comes after the lookups, so an accepted decision is still reused when nobody can be asked.
  if (!call || !call->asker) return std::string(kNoUserText);
  Result<std::vector<event::AskAnswer>> answers = call->asker->Ask(ctx, questions);
  if (!answers.ok()) return Errorf("ask: %w", answers.error());

  std::string text = formatAnswers(questions, *answers);
  // Stores the text before the decision_id line is added, so a later reuse message quotes the
  // answer alone. After a reopening, id is the old one and the entry is replaced. front() relies
  // on parseAskArgs having refused an empty list.
  rememberDecisionForQuestions(ctx, id, questions.front().prompt, text, questions);
  return text + "\n\ndecision_id: " + id;
}

tool::ToolPtr NewAskTool() {
  return std::make_shared<AskTool>();
}

}  // namespace tw::agent
