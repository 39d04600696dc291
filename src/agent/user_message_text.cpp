#include "agent/user_message_text.h"

#include "base/strings.h"

namespace tw::agent {
namespace {

// The banner that opens a steer message (160 bytes).
inline constexpr std::string_view kSteerMarker =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for the "
    "current task after completing the current step.]";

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

// The steer body of text and true, or "" and false when text is no steer
// message.
std::pair<std::string, bool> steerText(std::string_view text) {
  while (!HasPrefix(text, kSteerMarker)) {
    if (!trimLeadingSteerWrapper(text)) return {"", false};
  }
  std::string_view rest = text.substr(kSteerMarker.size());
  if (HasPrefix(rest, "\n")) rest.remove_prefix(1);
  const std::string delivery_suffix = "\n\n" + std::string(kDeliveryRuntimeBlock);
  if (HasSuffix(rest, delivery_suffix)) rest.remove_suffix(delivery_suffix.size());
  return {std::string(rest), true};
}

// True for the host's own recovery messages that travel as steering.
bool isHostRecoveryGuidance(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  if (HasPrefix(text, "↪ ")) text = TrimSpace(text.substr(std::string_view("↪ ").size()));
  return HasPrefix(text, "A tool failed. Use read-only diagnosis as needed") ||
         HasPrefix(text, "The tool timed out or hit a transient execution limit.");
}

}  // namespace

std::string UserMessageText(const provider::Message& message) {
  std::string_view raw = TrimSpace(message.raw_content);
  if (!message.raw_content.empty()) return std::string(raw);
  return std::string(TrimSpace(message.content));
}

std::pair<std::string, bool> ReplaySteerText(std::string_view content) {
  auto [body, ok] = steerText(content);
  if (!ok) return {"", false};
  if (isHostRecoveryGuidance(body)) return {"", true};
  return {std::move(body), true};
}

}  // namespace tw::agent
