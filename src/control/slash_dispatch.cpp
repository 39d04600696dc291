// The slash dispatch: the commands the controller answers in place instead
// of starting a model turn (branches, rewind, session verbs, memory notes,
// goals and the other management commands), and the expansion of custom
// commands, skills and MCP prompts into the text of a turn. Outcomes and
// errors go out as notices.

#include <cctype>

#include "base/strings.h"
#include "control/branches.h"
#include "control/controller.h"
#include "control/rewind.h"
#include "control/slash_commands.h"
#include "control/submissions.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "productdocs/search.h"

namespace tw::control {

namespace {

// The commands answered in place whose owners are not part of this build:
// each answers "<command> is not available in this build yet".
constexpr std::string_view kPendingManagement[] = {"/reload", "/effort", "/compact", "/context", "/plan-exec"};

// Splits at the first whitespace of any kind, a newline included, into the command word and its
// trimmed rest, which is empty when only one word was typed. Both are views into the input, which
// must outlive them.
std::pair<std::string_view, std::string_view> splitCommand(std::string_view input) {
  input = TrimSpace(input);
  size_t end = 0;
  while (end < input.size() && !std::isspace(static_cast<unsigned char>(input[end]))) ++end;
  return {input.substr(0, end), TrimSpace(input.substr(end))};
}

std::string unavailable(std::string_view command) {
  return std::string(command) + " is not available in this build yet";
}

}  // namespace

GoalCommand ParseGoalCommand(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  if (!HasPrefix(t, "/goal")) return {};
  // Rejects longer words such as "/goals"; the size test comes first because plain "/goal" has no
  // sixth character to look at.
  if (t.size() > 5 && t[5] != ' ' && t[5] != '\t') return {};
  const std::string rest(TrimSpace(t.substr(5)));
  // Only the comparisons use the lowered copy; the goal text keeps its case. The whole rest must
  // equal an action word: "/goal Stop" clears, while "/goal stop the leak" sets "stop the leak".
  const std::string lower = ToLower(rest);
  GoalCommand g;
  g.ok = true;
  if (lower.empty() || lower == "status") {
    g.action = "status";
  } else if (lower == "off" || lower == "done" || lower == "stop" || lower == "clear") {
    g.action = "clear";
  } else if (lower == "pause") {
    g.action = "pause";
  } else if (lower == "resume") {
    g.action = "resume";
  } else {
    g.action = "set";
    g.text = rest;
  }
  return g;
}

std::pair<std::string, bool> MemoryQuickAddNote(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // The length is tested before the first two characters are read. As the text is trimmed, a blank
  // in second place means that more follows, so an accepted note is never empty; "# " alone
  // shrinks to "#" and is refused.
  if (t.find('\n') != std::string_view::npos || t.size() < 2 || t[0] != '#') return {"", false};
  if (t[1] != ' ' && t[1] != '\t') return {"", false};
  return {std::string(TrimSpace(t.substr(1))), true};
}

std::pair<std::string, bool> Controller::RunSkill(std::string_view input) const {
  skillInvocation s = RunSkillWithName(input);
  return {s.text, s.found};
}

// The MCP manager offers no prompts yet: no server has a prompt of any name.
Controller::mcpPromptText Controller::MCPPrompt(const Context& ctx, std::string_view input) {
  const std::vector<std::string> words = Fields(input);
  if (words.empty()) return {};
  std::string_view name = words.front();
  if (HasPrefix(name, "/")) name.remove_prefix(1);
  for (const plugin::Prompt& p : mcp_.prompts()) {
    if (p.Name != name) continue;
    // The declared arguments take the following words, one each.
    std::map<std::string, std::string> args;
    // Stops at whichever ends first: surplus words are ignored, and declared arguments without a
    // word are left out of the map. The offset of one skips the prompt name.
    for (size_t i = 0; i < p.Args.size() && i + 1 < words.size(); ++i) {
      args[p.Args[i].Name] = words[i + 1];
    }
    Result<std::string> text = p.Get(ctx, args);
    // The flag says that the prompt exists, so a failure is returned with it set and can be told
    // apart from an unknown name.
    if (!text.ok()) return {std::string(), true, text.error()};
    return {std::move(*text), true, Error()};
  }
  return {};
}

// True means that the verb was recognised, also when the operation failed; the failure is then
// reported by a notice.
bool Controller::runSessionVerb(std::string_view verb) {
  if (verb == "/new") {
    if (Error err = NewSession()) {
      notice("new session failed: " + err.Message());
    } else {
      notice("new session");
    }
    return true;
  }
  if (verb == "/clear") {
    if (Error err = ClearSession()) {
      notice("clear context failed: " + err.Message());
    } else {
      notice("context cleared");
    }
    return true;
  }
  return false;
}

// Names the route without answering the input; submitCommandOrTurnReady does the answering and
// asks this function last.
std::string Controller::ClassifySubmitRoute(std::string_view input) const {
  const std::string_view t = TrimSpace(input);
  // The fixed command words and memory notes first, then what depends on
  // this controller: goal commands, documentation and custom commands.
  if (ClassifyInputRoute(t) == kSubmitManagementHandled) return std::string(kSubmitManagementHandled);
  if (MemoryQuickAddNote(t).second || ParseGoalCommand(t).ok) return std::string(kSubmitManagementHandled);
  const std::string_view word = splitCommand(t).first;
  if (HasPrefix(word, "/")) {
    if (isManagementCommand(word)) return std::string(kSubmitManagementHandled);
    if (IsBuiltinDocsSlash(word, *Commands(), SlashSkills())) return std::string(kSubmitManagementHandled);
  }
  return std::string(kSubmitTurnStarted);
}

// Tries the handlers in order and stops at the first that claims the input. True means that the
// input has been dealt with, be it only by an error notice; false leaves it to the caller.
bool Controller::submitCommandOrTurnReady(const Context& ctx, std::string_view input) {
  const std::string_view t = TrimSpace(input);
  const auto [word, rest] = splitCommand(t);
  if (word == "/tree") {
    notice(BranchTreeText());
    return true;
  }
  if (word == "/branch") {
    Result<BranchTarget> target = ParseBranchTarget(rest);
    if (!target.ok()) {
      notice(target.error().Message());
      return true;
    }
    // The parsed turn is passed on less one, so turn 3 becomes 2; without a turn only the name is
    // used. This code gives a notice only on failure.
    Result<std::string> made = target->hasTurn ? forkNamed(target->turn - 1, target->name, true) : Branch(target->name);
    if (!made.ok()) notice(made.error().Message());
    return true;
  }
  if (word == "/rewind") {
    Result<std::pair<int64_t, checkpoint::RewindScope>> target = ParseRewindTarget(rest, Checkpoints());
    if (!target.ok()) {
      notice("usage: /rewind [turn] [code|conversation|both]");
      return true;
    }
    // The rewind reports its own failures as notices.
    (void)executeRewindCommand(target->first, target->second);
    return true;
  }
  if (word == "/switch") {
    Result<BranchInfo> switched = SwitchBranch(std::string(rest));
    if (!switched.ok()) notice(switched.error().Message());
    return true;
  }
  if (runSessionVerb(word)) return true;
  std::pair<std::string, bool> quick = MemoryQuickAddNote(t);
  if (word == "/remember" || quick.second) {
    // An accepted "#" note is never empty, so the empty case below concerns "/remember" without
    // text.
    const std::string note = quick.second ? quick.first : std::string(rest);
    if (note.empty()) {
      notice("nothing to remember");
      return true;
    }
    Result<std::string> path = QuickAdd("project", note);
    notice(path.ok() ? "remembered \xe2\x86\x92 " + *path : "memory: " + path.error().Message());
    return true;
  }
  if (applyGoalCommandWithAdmission(t, t, nullptr, ctx, nullptr)) return true;
  for (std::string_view c : kPendingManagement) {
    if (word == c) {
      notice(unavailable(c));
      return true;
    }
  }
  if (managementNotice(t)) return true;
  if (IsBuiltinDocsSlash(word, *Commands(), SlashSkills())) {
    // The rest is a view into the input; this copy is captured by value in the lambda below, which
    // therefore does not depend on how long the input lives.
    const std::string question(rest);
    if (question.empty()) {
      Result<std::string> overview = productdocs::CommandOverviewFor(i18n::CurrentLanguage(), word);
      notice(overview.ok() ? *overview : "docs: " + overview.error().Message());
      return true;
    }
    // With a question, the prompt built from the documentation is run as a model turn. If building
    // it fails, the error is wrapped with "docs: " and the model is not asked. The input counts as
    // handled whatever the turn's outcome.
    runGuardedWithAdmission(
        [this, question](const Context& c) -> Error {
          Result<std::string> prompt = docsCommandPrompt(c, question);
          if (!prompt.ok()) return Errorf("docs: %w", prompt.error());
          return runModelTurn(c, *prompt);
        },
        nullptr, ctx, nullptr);
    return true;
  }
  // A command that the classifier claims but no branch above has answered ends in the unavailable
  // notice instead of going back to the caller as unhandled.
  if (ClassifySubmitRoute(t) == "management_handled") {
    notice(unavailable(word));
    return true;
  }
  return false;
}

}  // namespace tw::control
