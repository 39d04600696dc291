#include "agent/user_message_text.h"

#include "base/strings.h"
#include "event/event.h"

#include <re2/re2.h>

namespace tw::agent {
namespace {

// The block that the delivery preset appends to user messages (349 bytes).
inline constexpr std::string_view kDeliveryRuntimeBlock =
    "<delivery-runtime>\n"
    "This session is in delivery-first mode. Use todo_write when a task benefits from\n"
    "an explicit task list, update it from your own assessment, and finish when the\n"
    "user's request is handled. Structured file tools require a current host-observed\n"
    "file version; reading any useful window establishes that observation.\n"
    "</delivery-runtime>";

// Spaces, tabs, carriage returns and line feeds: the white space that may
// surround the language blocks in front of a steer banner.
std::string_view trimLeadingASCIISpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// Skips one leading response-language or reasoning-language block (opening
// tag exactly, no attributes) and the white space around it; false when
// neither block leads or its closing tag is missing.
bool trimLeadingSteerWrapper(std::string_view& text) {
  std::string_view rest = trimLeadingASCIISpace(text);
  for (std::string_view tag : {std::string_view("response-language"), std::string_view("reasoning-language")}) {
    const std::string open = "<" + std::string(tag) + ">";
    if (!HasPrefix(rest, open)) continue;
    const std::string close = "</" + std::string(tag) + ">";
    const size_t end = rest.find(close, open.size());
    if (end == std::string_view::npos) return false;
    text = trimLeadingASCIISpace(rest.substr(end + close.size()));
    return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, bool> SteerText(std::string_view text) {
  while (!HasPrefix(text, kSteerMarker)) {
    if (!trimLeadingSteerWrapper(text)) return {"", false};
  }
  std::string_view rest = text.substr(kSteerMarker.size());
  if (HasPrefix(rest, "\n")) rest.remove_prefix(1);
  const std::string delivery_suffix = "\n\n" + std::string(kDeliveryRuntimeBlock);
  if (HasSuffix(rest, delivery_suffix)) rest.remove_suffix(delivery_suffix.size());
  return {std::string(rest), true};
}

namespace {

// True for the host's own recovery messages that travel as steering.
bool isHostRecoveryGuidance(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  if (HasPrefix(text, "↪ ")) text = TrimSpace(text.substr(std::string_view("↪ ").size()));
  return HasPrefix(text, "A tool failed. Use read-only diagnosis as needed") ||
         HasPrefix(text, "The tool timed out or hit a transient execution limit.");
}

constexpr std::string_view kTransientTags[] = {
    "response-language",    "reasoning-language", "memory-update",    "background-jobs",           "active-goal",
    "autoresearch-runtime", "hook-context",       "capability-route", "interrupted-turn-recovery", "execution-policy"};

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of an opening tag "<name>" or "<name attrs>" at text[pos] whose name
// is one of names, or 0.
template <size_t N>
size_t openingTagAt(std::string_view text, size_t pos, const std::string_view (&names)[N]) {
  if (pos >= text.size() || text[pos] != '<') return 0;
  for (std::string_view name : names) {
    if (text.compare(pos + 1, name.size(), name) != 0) continue;
    size_t i = pos + 1 + name.size();
    if (i < text.size() && text[i] == '>') return i + 1 - pos;
    if (i < text.size() && isRegexSpace(text[i])) {
      const size_t close = text.find('>', i);
      if (close != std::string_view::npos) return close + 1 - pos;
    }
  }
  return 0;
}

// One leading transient block with its surroundings removed; false when the
// text does not start with one.
bool stripLeadingTransientBlock(std::string& text) {
  size_t i = 0;
  while (i < text.size() && isRegexSpace(text[i])) ++i;
  const size_t open = openingTagAt(text, i, kTransientTags);
  if (open == 0) return false;
  // The shortest body: the first closing tag of any listed name.
  size_t best = std::string::npos, best_len = 0;
  for (std::string_view name : kTransientTags) {
    const std::string close = "</" + std::string(name) + ">";
    const size_t at = text.find(close, i + open);
    if (at != std::string::npos && at < best) {
      best = at;
      best_len = close.size();
    }
  }
  if (best == std::string::npos) return false;
  size_t end = best + best_len;
  // \s* then an optional line feed; \s* already takes every line feed.
  while (end < text.size() && isRegexSpace(text[end])) ++end;
  text.erase(0, end);
  return true;
}

std::string_view trimRightASCIISpace(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
  return s.substr(0, n);
}

void stripTrailingDeliveryRuntime(std::string& text) {
  std::string_view trimmed = trimRightASCIISpace(text);
  if (!HasSuffix(trimmed, kDeliveryRuntimeBlock)) return;
  trimmed.remove_suffix(kDeliveryRuntimeBlock.size());
  text = std::string(trimRightASCIISpace(trimmed));
}

// "\n*<execution-policy ...>.*?</execution-policy>\s*$": the first opening tag
// from which the text runs to a closing tag followed only by white space.
void stripTrailingExecutionPolicy(std::string& text) {
  constexpr std::string_view kClose = "</execution-policy>";
  size_t end = text.size();
  while (end > 0 && isRegexSpace(text[end - 1])) --end;
  if (end < kClose.size() || std::string_view(text).substr(end - kClose.size(), kClose.size()) != kClose) return;
  // Trailing white space may itself hold further closing tags only in the
  // body; the last closing tag that precedes only white space ends the match.
  const size_t close_at = end - kClose.size();
  static constexpr std::string_view kName[] = {"execution-policy"};
  for (size_t pos = text.find('<'); pos != std::string::npos && pos < close_at; pos = text.find('<', pos + 1)) {
    const size_t open = openingTagAt(text, pos, kName);
    if (open == 0 || pos + open > close_at) continue;
    size_t start = pos;
    while (start > 0 && text[start - 1] == '\n') --start;
    text.erase(start);
    return;
  }
}

void stripTrailingMemoryRecall(std::string& text) {
  std::string_view trimmed = trimRightASCIISpace(text);
  if (trimmed.size() < 16 || !HasSuffix(trimmed, "</memory-recall>")) return;
  const size_t open = trimmed.rfind("<memory-recall>");
  if (open == std::string_view::npos) return;
  text = std::string(trimRightASCIISpace(trimmed.substr(0, open)));
}

}  // namespace

std::string StripTransientUserBlocks(std::string_view input) {
  std::string text(input);
  while (stripLeadingTransientBlock(text)) {
  }
  stripTrailingDeliveryRuntime(text);
  stripTrailingExecutionPolicy(text);
  stripTrailingMemoryRecall(text);
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return text.substr(i);
}

bool IsHostGeneratedUserMessage(const provider::Message& message) {
  return message.role == provider::kRoleUser && message.origin == provider::kOriginHost;
}

bool IsUserAuthoredTurnMessage(const provider::Message& message) {
  if (message.role != provider::kRoleUser) return false;
  if (IsHostGeneratedUserMessage(message)) return false;
  if (TrimSpace(StripTransientUserBlocks(UserMessageText(message))).empty()) return false;
  return !SteerText(message.content).second;
}

std::string UserMessageText(const provider::Message& message) {
  std::string_view raw = TrimSpace(message.raw_content);
  if (!message.raw_content.empty()) return std::string(raw);
  return std::string(TrimSpace(message.content));
}

std::pair<std::string, bool> ReplaySteerText(std::string_view content) {
  auto [body, ok] = SteerText(content);
  if (!ok) return {"", false};
  if (isHostRecoveryGuidance(body)) return {"", true};
  return {std::move(body), true};
}

bool IsHostRecoveryGuidance(std::string_view text) {
  return isHostRecoveryGuidance(text);
}

std::string HandoffTask(std::string_view text) {
  std::string_view t = TrimSpace(text);
  constexpr std::string_view kHead = "# Tarnwick executor handoff";
  constexpr std::string_view kTask = "Original task:\n";
  if (!HasPrefix(t, kHead)) return std::string(text);
  size_t at = t.find(kTask);
  if (at == std::string_view::npos) return std::string(text);
  std::string_view rest = t.substr(at + kTask.size());
  size_t end = rest.find("\n\nPlanner output:");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  rest = TrimSpace(rest);
  if (rest.empty()) return std::string(text);
  return std::string(rest);
}

std::string UserPreviewText(std::string_view text) {
  std::string t = StripTransientUserBlocks(HandoffTask(StripTransientUserBlocks(text)));
  return std::string(TrimSpace(t));
}

void emitAdmittedUserMessage(const event::SinkPtr& sink, const provider::Message& message) {
  if (!sink || !IsUserAuthoredTurnMessage(message)) return;
  event::Event e;
  e.kind = event::Kind::kUserMessage;
  e.message_id = message.id;
  e.text = UserMessageText(message);
  sink->Emit(std::move(e));
}

std::unique_ptr<re2::RE2> buildTransientUserBlockRE(const std::vector<std::string_view>& tags) {
  std::string names;
  for (std::string_view t : tags) {
    if (!names.empty()) names += "|";
    names += RE2::QuoteMeta(t);
  }
  return std::make_unique<RE2>("(?s)^\\s*<(?:" + names + ")(?:\\s+[^>]*)?>.*?</(?:" + names + ")>\\s*\\n?");
}

}  // namespace tw::agent
