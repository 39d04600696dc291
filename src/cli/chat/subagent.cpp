// Subagent progress: one block per subagent the model started, with its
// phase and timings and, while reasoning display is on, short previews of
// what it thinks, writes and warns about. The viewport rewrites the block in
// place; native scrollback prints a new copy when the phase changes and at
// most every two seconds while only the previews grow.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// The byte limits hold what is stored and kPreviewLines what is drawn: appendTail drops the oldest
// bytes as pieces arrive, and the block builders then show the last wrapped lines of the rest.
constexpr size_t kPreviewBytes = 4096;
constexpr size_t kNoticeBytes = 2048;
constexpr int kPreviewLines = 12;
constexpr auto kNativeReprintEvery = std::chrono::seconds(2);

constexpr std::string_view kStatusTool = "tarnwick.subagent.status";
constexpr std::string_view kTextTool = "tarnwick.subagent.text";
constexpr std::string_view kReasoningTool = "tarnwick.subagent.reasoning";
constexpr std::string_view kNoticeTool = "tarnwick.subagent.notice";

// Matched exactly, so a phase this code does not know counts as still running and its seconds go
// on growing.
bool terminalPhase(std::string_view phase) {
  return phase == "completed" || phase == "failed" || phase == "cancelled";
}

// The piece goes in whole before the cut, so the string passes the limit for a moment.
// keepLastBytes moves the cut past UTF-8 continuation bytes, so the result can be a few bytes
// under the limit but does not start inside a character.
void appendTail(std::string& s, std::string_view piece, size_t limit) {
  s += piece;
  keepLastBytes(s, limit);
}

// A default WallTime means "not set" and gives 0 instead of a span since the epoch. A clock that
// was set back gives 0 too, and fractions are cut: 1.9 seconds is 1.
int64_t wholeSeconds(WallTime from, WallTime to) {
  if (from == WallTime{}) return 0;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::string phaseLabel(std::string_view phase) {
  const i18n::Messages& t = i18n::Current();
  if (phase == "queued") return t.ChatSubagentPhaseQueued;
  if (phase == "running") return t.ChatSubagentPhaseRunning;
  if (phase == "reasoning") return t.ChatSubagentPhaseReasoning;
  if (phase == "responding") return t.ChatSubagentPhaseResponding;
  if (phase == "tool") return t.ChatSubagentPhaseTool;
  if (phase == "retrying") return yellow(t.ChatSubagentPhaseRetrying);
  if (phase == "completed") return green(t.ChatSubagentPhaseCompleted + " \xe2\x9c\x93");
  if (phase == "failed") return red(t.ChatSubagentPhaseFailed + " \xe2\x9c\x97");
  if (phase == "cancelled") return dim(t.ChatSubagentPhaseCancelled + " \xe2\x8a\x98");
  // A phase of its own is shown as reported (outside text: no controls).
  return termtext::sanitizeExternalDisplayText(phase);
}

// The state of a subagent: its phase with its run time once it ended, else
// with the seconds since it started and since its last event.
std::string statusText(const cliSubagentProgress& p, WallTime at) {
  const i18n::Messages& t = i18n::Current();
  const std::string label = phaseLabel(p.phase);
  if (p.terminal) {
    // A run time not reported is the time it took, not a time that grows.
    int64_t secs = p.durationMs / 1000;
    // A reported time under a second, such as 800 ms, also divides to 0 and is measured here.
    // `endedAt` keeps that result fixed on later redraws.
    if (secs <= 0 && p.startedAt != WallTime{})
      secs = wholeSeconds(p.startedAt, p.endedAt != WallTime{} ? p.endedAt : at);
    return Sprintf(t.ChatSubagentProgressDoneFmt, {label, static_cast<long long>(secs)});
  }
  return Sprintf(t.ChatSubagentProgressFmt, {label, static_cast<long long>(wholeSeconds(p.startedAt, at)),
                                             static_cast<long long>(wholeSeconds(p.lastActive, at))});
}

// The number of a spawn call's child ("<call>/sub-<n>"), or 0.
int taskNumber(std::string_view id) {
  // The last marker counts, so "a/sub-1/sub-3" gives 3.
  const size_t at = id.rfind("/sub-");
  if (at == std::string_view::npos) return 0;
  int n = 0;
  for (char c : id.substr(at + 5)) {
    // One character that is not a digit makes the whole id unnumbered. The bound is tested before
    // the multiplication, so n reaches at most 1000009 and cannot overflow an int.
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A child's title from its dispatch's arguments (the task's title as
// "description"), made safe and short.
std::string childTitle(std::string_view args) {
  // Parsing runs with exceptions off: malformed arguments give a discarded value, which is not an
  // object, and the title falls back to "subagent".
  const nlohmann::json v = nlohmann::json::parse(args, nullptr, false);
  std::string title;
  if (v.is_object()) {
    if (auto it = v.find("description"); it != v.end() && it->is_string()) title = it->get<std::string>();
  }
  title = termtext::sanitizeExternalDisplayText(title);
  if (title.empty()) title = "subagent";
  return termtext::compactEnd(title, 60);
}

}  // namespace

// Puts the label in front of the first line before wrapping, so that it counts towards the width.
// Trailing newlines are dropped first, as they would use up the line limit with blanks.
std::string subagentPreviewBlock(std::string_view label, std::string_view text, int width, int maxLines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const int wrap = std::max(8, width - 5);
  std::vector<std::string> lines;
  bool first = true;
  for (const std::string& line : Split(termtext::Visible(text), "\n")) {
    std::string l = first ? std::string(label) + " " + line : line;
    first = false;
    for (std::string& w : Split(termtext::Wrap(termtext::expandTabs(l), wrap), "\n")) lines.push_back(std::move(w));
  }
  // The newest lines stay: 15 wrapped lines with a limit of 12 lose the first three, and the label
  // with them. A limit of 0 keeps everything.
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  return Join(lines, "\n");
}

void chatTUI::streamSubagentProgress(const event::Tool& t) {
  // Other names of the family are not shown.
  if (t.id.empty() ||
      (t.name != kStatusTool && t.name != kTextTool && t.name != kReasoningTool && t.name != kNoticeTool)) {
    return;
  }
  // The first event of any of the four kinds creates the record and starts its clock. Previews
  // that come before a status are stored, but nothing is drawn until a phase is known.
  auto [it, created] = subagentProgress.try_emplace(t.id);
  cliSubagentProgress& p = it->second;
  const WallTime at = now();
  if (created) p.startedAt = at;
  p.lastActive = at;
  if (t.name == kStatusTool) {
    p.phase = t.output;
    // A status without a duration leaves an earlier reported one in place.
    if (t.duration_ms > 0) p.durationMs = t.duration_ms;
    const bool was_terminal = p.terminal;
    p.terminal = terminalPhase(p.phase);
    // Set only on the step into an ended phase, so a repeated "completed" does not move the end
    // time.
    if (p.terminal && !was_terminal) p.endedAt = at;
    renderSubagentProgress(t.id);
    return;
  }
  if (t.name == kTextTool) {
    appendTail(p.text, t.output, kPreviewBytes);
  } else if (t.name == kReasoningTool) {
    appendTail(p.reasoning, t.output, kPreviewBytes);
  } else {
    appendTail(p.notice, t.output, kNoticeBytes);
  }
  // Stays set once any preview event reports it; later complete pieces do not clear it.
  if (t.truncated) p.truncated = true;
  // The previews were stored above even with reasoning display off, so they are there to be shown
  // if it is switched on later.
  if (showReasoning) renderSubagentProgress(t.id);
}

// Picks where a record is shown, and the order of the tests matters: a spawn call's child redraws
// its group's block, the spawn call itself does the same or prints nothing, native scrollback
// prints a copy, and any other subagent rewrites or creates its own block.
void chatTUI::renderSubagentProgress(const std::string& id) {
  auto it = subagentProgress.find(id);
  if (it == subagentProgress.end() || it->second.phase.empty()) return;
  // In native scrollback a child falls through to the printing below, because there is no group
  // block to rewrite.
  if (auto child = spawnChildren.find(id); child != spawnChildren.end() && !nativeScrollback) {
    renderSpawnGroup(child->second.group);
    return;
  }
  if (spawnGroups.contains(id)) {
    // The spawn call's own state: its block shows its children's.
    if (!nativeScrollback) renderSpawnGroup(id);
    return;
  }
  if (nativeScrollback) {
    printSubagentProgressScrollback(id, it->second);
    return;
  }
  if (auto idx = subagentProgressIdx.find(id);
      idx != subagentProgressIdx.end() && idx->second >= 0 && idx->second < static_cast<int>(transcript.size())) {
    transcriptSource src;
    src.kind = transcriptSourceSubagent;
    // The source carries the id, not drawn text: the state itself stays in subagentProgress.
    src.raw = id;
    setTranscriptBlock(idx->second, std::move(src));
    return;
  }
  // The size is read before the append, which makes it the index of the block about to be added.
  subagentProgressIdx[id] = static_cast<int>(transcript.size());
  appendTranscriptBlock(subagentProgressBlock(id, it->second));
  transcriptDirty = true;
}

// Redraws running subagents between events, since their status lines count seconds. Printed
// scrollback cannot be rewritten, so native mode has nothing to do here.
void chatTUI::tickSubagentProgress() {
  if (nativeScrollback) return;
  // Groups are collected first and drawn after the loop, so a group with three running children is
  // redrawn once, not three times.
  std::set<std::string> groups;
  for (const auto& [id, p] : subagentProgress) {
    // An ended subagent shows a fixed run time, and one without a phase has no status yet.
    if (p.terminal || p.phase.empty()) continue;
    if (auto child = spawnChildren.find(id); child != spawnChildren.end()) {
      groups.insert(child->second.group);
      continue;
    }
    if (spawnGroups.contains(id)) {
      groups.insert(id);
      continue;
    }
    auto idx = subagentProgressIdx.find(id);
    // A tick only rewrites blocks that exist; creating one is left to renderSubagentProgress.
    if (idx == subagentProgressIdx.end() || idx->second < 0 || idx->second >= static_cast<int>(transcript.size())) {
      continue;
    }
    transcriptSource src;
    src.kind = transcriptSourceSubagent;
    src.raw = id;
    setTranscriptBlock(idx->second, std::move(src));
  }
  for (const std::string& g : groups) renderSpawnGroup(g);
}

// Previews come first and the status last. The status is computed from the current time at each
// call, so drawing the same record again can give a different line.
std::string chatTUI::subagentProgressBlock(const std::string& id, const cliSubagentProgress& p) const {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> lines;
  if (showReasoning) {
    if (!p.reasoning.empty()) {
      lines.push_back(subagentPreviewBlock(t.ChatSubagentPreviewLabel, p.reasoning, width, kPreviewLines));
    }
    if (!p.text.empty()) lines.push_back(subagentPreviewBlock("\xe2\x9c\x8e", p.text, width, kPreviewLines));
    if (!p.notice.empty()) lines.push_back(subagentPreviewBlock("!", p.notice, width, kPreviewLines));
    if (p.truncated) lines.push_back(dim("\xe2\x80\xa6 preview truncated"));
  }
  std::string status = statusText(p, now());
  // A spawn call's child printed on its own (native scrollback) says which.
  if (auto child = spawnChildren.find(id); child != spawnChildren.end()) {
    status = bold(child->second.title) + dim(" \xc2\xb7 ") + status;
  }
  lines.push_back(std::move(status));
  return renderConnectorBlock(lines, false);
}

// Returns true when the event belongs to a spawn group and has been dealt with here, false when
// the caller still has to handle it. The parent id decides: a known group makes the event a
// child's own start or end, a known child makes it one of that child's tool calls. The group must
// therefore be in spawnGroups before its children's events arrive.
bool chatTUI::ingestSpawnToolEvent(const event::Event& e) {
  const event::Tool& t = e.tool;
  if (t.parent_id.empty()) return false;
  if (t.name == "subagent" && spawnGroups.contains(t.parent_id)) {
    if (e.kind == event::Kind::kToolDispatch) {
      auto [it, created] = spawnChildren.try_emplace(t.id);
      // A repeated dispatch of the same id keeps its first title and is not listed twice.
      if (created) {
        it->second.group = t.parent_id;
        it->second.title = childTitle(t.args);
        // In the order of the call's tasks, however their runs start.
        std::vector<std::string>& order = spawnGroups[t.parent_id];
        // Inserts before the first child with a higher number: with sub-1 and sub-3 listed, sub-2
        // goes in front of sub-3. Equal numbers keep their order of arrival.
        const auto at = std::find_if(order.begin(), order.end(),
                                     [&](const std::string& other) { return taskNumber(other) > taskNumber(t.id); });
        order.insert(at, t.id);
      }
    } else if (e.kind == event::Kind::kToolResult && !t.err.empty()) {
      // Only the error text is taken from the result; the phase shown beside it comes from the
      // status events.
      if (auto it = spawnChildren.find(t.id); it != spawnChildren.end()) {
        it->second.error = termtext::sanitizeExternalDisplayText(t.err);
      }
    }
    renderSpawnGroup(t.parent_id);
    return true;
  }
  // A child's own tool call: its card under the child, its output not shown.
  auto found = spawnChildren.find(t.parent_id);
  if (found == spawnChildren.end()) return false;
  spawnChild& child = found->second;
  const int w = std::max(20, transcriptWidth() - 9);
  if (e.kind == event::Kind::kToolDispatch) {
    child.cards.push_back(toolDot(t.name) + " " + toolHead(t.name, toolArg(t.name, t.args), w));
  } else if (e.kind == event::Kind::kToolResult && !t.err.empty()) {
    child.cards.push_back(red("\xe2\x8a\x98 " + termtext::clampPlain(termtext::Visible(t.err), w)));
  } else {
    // A successful result or any other kind of event is taken without a redraw, as it adds no
    // card.
    return true;
  }
  if (nativeScrollback) {
    // Only the newest card is printed, with the child's title in front, because earlier cards are
    // already in the scrollback.
    pendingCommit.push_back(renderConnectorBlock({bold(child.title) + dim(" \xc2\xb7 ") + child.cards.back()}, false));
    return true;
  }
  renderSpawnGroup(child.group);
  return true;
}

// Keeps one block per group, found through subagentProgressIdx under the spawn call's id, the same
// map that single subagents use. An index outside the transcript counts as no block, and a new one
// is added.
void chatTUI::renderSpawnGroup(const std::string& group) {
  if (nativeScrollback || !spawnGroups.contains(group)) return;
  transcriptSource src;
  src.kind = transcriptSourceSubagent;
  src.raw = group;
  if (auto idx = subagentProgressIdx.find(group);
      idx != subagentProgressIdx.end() && idx->second >= 0 && idx->second < static_cast<int>(transcript.size())) {
    setTranscriptBlock(idx->second, std::move(src));
    return;
  }
  subagentProgressIdx[group] = static_cast<int>(transcript.size());
  commitTranscriptSource(std::move(src));
  transcriptDirty = true;
}

// Builds the whole block anew from spawnGroups, spawnChildren and subagentProgress, so a change to
// any of them shows at the next redraw without further bookkeeping.
std::string chatTUI::spawnGroupBlock(const std::string& group) const {
  auto g = spawnGroups.find(group);
  if (g == spawnGroups.end()) return "";
  const i18n::Messages& t = i18n::Current();
  const WallTime at = now();
  auto state = [&](const std::string& id) {
    auto p = subagentProgress.find(id);
    // A child that was dispatched but has sent no status yet reads as queued.
    return p != subagentProgress.end() && !p->second.phase.empty() ? statusText(p->second, at) : phaseLabel("queued");
  };
  std::vector<std::string> lines;
  // Until the first child is dispatched the call's own state stands in, so the block is not empty.
  if (g->second.empty()) lines.push_back(state(group));
  for (const std::string& id : g->second) {
    auto c = spawnChildren.find(id);
    if (c == spawnChildren.end()) continue;
    lines.push_back(bold(c->second.title) + dim(" \xc2\xb7 ") + state(id));
    auto p = subagentProgress.find(id);
    if (showReasoning && p != subagentProgress.end()) {
      auto preview = [&](std::string_view label, const std::string& text) {
        if (text.empty()) return;
        // Wrapped two columns narrower to make room for the indent added below.
        for (const std::string& l : Split(subagentPreviewBlock(label, text, width - 2, kPreviewLines), "\n")) {
          lines.push_back("  " + l);
        }
      };
      preview(t.ChatSubagentPreviewLabel, p->second.reasoning);
      preview("\xe2\x9c\x8e", p->second.text);
      preview("!", p->second.notice);
    }
    for (const std::string& card : c->second.cards) lines.push_back("  " + card);
    if (!c->second.error.empty()) lines.push_back("  " + red("\xe2\x8a\x98 " + c->second.error));
  }
  return renderConnectorBlock(lines, false);
}

// Prints a copy for each new phase and for each status of an ended subagent; other calls are held
// to the preview interval.
void chatTUI::printSubagentProgressScrollback(const std::string& id, cliSubagentProgress& p) {
  const WallTime at = now();
  if (!p.terminal && p.phase == p.lastPrintedPhase) {
    // Only the previews changed: a copy at most every two seconds.
    const bool previews = !p.reasoning.empty() || !p.text.empty() || !p.notice.empty();
    // With a copy printed at 0 s, a preview at 1.5 s prints nothing and one at 2.5 s does. Text
    // held back is not lost, as the next copy is drawn from the stored tails.
    if (!showReasoning || !previews || at - p.verboseLastPrint <= kNativeReprintEvery) return;
  }
  // The copies go to the scrollback only: the transcript keeps no history
  // of every phase.
  pendingCommit.push_back(subagentProgressBlock(id, p));
  p.lastPrintedPhase = p.phase;
  // Set for phase changes too, so a new phase also restarts the wait for the previews.
  p.verboseLastPrint = at;
}

}  // namespace tw::cli::chat
