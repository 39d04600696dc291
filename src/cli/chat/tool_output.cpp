// Tool calls in the transcript: the card or the diff of a call, the live
// slot under it (a running indicator, then the last lines of its output,
// then a summary), the folded output of shell commands with its expand
// toggle, and the failure line of a call that failed.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/diffview.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "plugin/session.h"
#include "provider/search_footnotes.h"
#include "termtext/termtext.h"
#include "tool/registry.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

constexpr size_t kToolTailLines = 8;
constexpr int kShellCollapsedLines = 10;
constexpr int kShellExpandedLines = 200;
// A shell call of the model, collapsed: its first and its last lines
// around the fold (errors and summaries come last).
constexpr int kShellCallHeadLines = 5;
constexpr int kShellCallTailLines = 5;

const char* const kToolSpinner[] = {"\xe2\xa0\x8b", "\xe2\xa0\x99", "\xe2\xa0\xb9", "\xe2\xa0\xb8", "\xe2\xa0\xbc",
                                    "\xe2\xa0\xb4", "\xe2\xa0\xa6", "\xe2\xa0\xa7", "\xe2\xa0\x87", "\xe2\xa0\x8f"};

// Tells the two kinds of shell output apart: ids with this prefix fold to their first lines, and
// those in shellCallIDs fold to a head and a tail.
bool isShellStream(std::string_view id) {
  return id.starts_with("shell-");
}

std::string foldFooter(int hidden) {
  return dim(Sprintf("\xe2\x80\xa6 %d more lines (Ctrl+B)", {hidden}));
}

// The lines of an output without its trailing line feeds (and without the
// carriage returns ending them).
std::vector<std::string> outputLines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Text made of line ends alone counts as no lines at all, not as one empty line.
  if (text.empty()) return {};
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& l : lines) {
    while (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

// A clock that went backwards shows 0 seconds instead of a negative time. The remainder must match
// the number of glyphs in kToolSpinner.
std::string runningIndicator(int frame, int64_t secs) {
  return dim(Sprintf(i18n::Current().ChatToolWorkingFmt,
                     {std::string(kToolSpinner[frame % 10]), static_cast<long long>(std::max<int64_t>(0, secs))}));
}

}  // namespace

// Resets the live slot but leaves toolStreamID as it is; clearToolSlots clears that too.
void chatTUI::resetLiveToolOutput() {
  toolTail.clear();
  toolPartial.clear();
  toolStreamIdx = -1;
  toolLineCount = 0;
}

// Forgets what is known of each call by its id. The stored indices are positions in the
// transcript, so keeping them after the transcript is replaced would make them name unrelated
// blocks. Clearing toolCardIDs lets an id draw a card again.
void chatTUI::clearToolSlots() {
  resetLiveToolOutput();
  toolStreamID.clear();
  shellOutputs.clear();
  shellExpanded.clear();
  shellTranscriptIdx.clear();
  toolLineCountByID.clear();
  shellCallIDs.clear();
  toolCardIDs.clear();
  maintenanceTranscriptIdx = -1;
  subagentProgress.clear();
  subagentProgressIdx.clear();
  spawnGroups.clear();
  spawnChildren.clear();
}

// Makes the call the live one and puts a running indicator under its card. Without an id later
// output could not be matched to the slot, so such a call gets none.
void chatTUI::beginToolRunning(const std::string& id) {
  if (id.empty()) return;
  toolStreamID = id;
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
  // streamToolOutput appends to this entry, so text left from an earlier use of the id would run
  // into the new output.
  shellOutputs.erase(id);
  toolStreamStart = now();
  toolStreamFrame = 0;
  // Native scrollback prints a tool's output once, as its summary.
  if (nativeScrollback) {
    toolStreamIdx = -1;
    return;
  }
  // The size before the append is the index of the block about to be added.
  toolStreamIdx = static_cast<int>(transcript.size());
  appendTranscriptBlock(renderConnectorBlock({runningIndicator(0, 0)}, false));
  shellTranscriptIdx[id] = toolStreamIdx;
}

// Runs on the one-second elapsed tick and redraws the indicator of the live call. Once a line or
// part of one has arrived, the slot belongs to the output and the indicator must not overwrite it.
void chatTUI::tickToolRunning() {
  if (toolStreamIdx < 0 || toolStreamIdx >= static_cast<int>(transcript.size())) return;
  if (toolLineCount > 0 || !toolPartial.empty()) return;
  ++toolStreamFrame;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - toolStreamStart).count();
  transcriptSource src;
  src.raw = renderConnectorBlock({runningIndicator(toolStreamFrame % 10, secs)}, false);
  setTranscriptBlock(toolStreamIdx, std::move(src));
}

// Takes output in chunks that may end anywhere in a line. Finished lines go to toolTail and the
// unfinished rest waits in toolPartial: with "ab" waiting, the chunk "c\nd" finishes "abc" and
// leaves "d". A chunk for another id first makes that call the live one, so calls running side by
// side can take turns.
void chatTUI::streamToolOutput(const std::string& id, std::string_view text) {
  if (id.empty()) return;
  if (id != toolStreamID) {
    auto slot = shellTranscriptIdx.find(id);
    if (slot != shellTranscriptIdx.end() && slot->second >= 0 && slot->second < static_cast<int>(transcript.size())) {
      if (!toolStreamID.empty()) {
        // A last line without its line feed counts as a line too. The count is kept under the old
        // id because the counter is about to be reset for the new one.
        const int n = toolLineCount + (toolPartial.empty() ? 0 : 1);
        if (n > 0) toolLineCountByID[toolStreamID] = n;
      }
      toolStreamID = id;
      toolStreamIdx = slot->second;
    } else {
      // A call without a slot gets a new one at the end, so the previous live call is folded to
      // its summary first, while its counters still hold.
      if (!toolStreamID.empty()) collapseToolOutput(toolStreamID, "");
      toolStreamID = id;
      if (nativeScrollback) {
        toolStreamIdx = -1;
      } else {
        toolStreamIdx = static_cast<int>(transcript.size());
        appendTranscriptBlock("");
        shellTranscriptIdx[id] = toolStreamIdx;
      }
    }
    // These belong to a single call: a partial line carried over would be glued to the first line
    // of the other call.
    toolTail.clear();
    toolPartial.clear();
    toolLineCount = 0;
  }
  // Done before the return for native scrollback, because the summary printed there is also built
  // from the kept text.
  if (keepsWholeOutput(id)) shellOutputs[id] += text;
  std::string buf = toolPartial;
  buf += text;
  size_t start = 0;
  for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
    std::string line = buf.substr(start, nl - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    ++toolLineCount;
    toolTail.push_back(std::move(line));
    if (toolTail.size() > kToolTailLines) toolTail.erase(toolTail.begin());
    start = nl + 1;
  }
  toolPartial = buf.substr(start);
  if (nativeScrollback || toolStreamIdx < 0 || toolStreamIdx >= static_cast<int>(transcript.size())) return;
  // Five columns are left for the connector and its indent: width 80 gives 75, and a width below
  // 10 is treated as 10 and gives 5.
  const int clamp = std::max(1, std::max(10, width) - 5);
  std::vector<std::string> shown;
  auto add = [&](std::string_view l) {
    // Output is outside text: every control shows as a placeholder.
    std::string_view v = l;
    while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    shown.push_back(dim(termtext::clampPlain(termtext::Visible(v), clamp)));
  };
  for (const std::string& l : toolTail) add(l);
  // The unfinished line comes on top of the tail, so the slot can show nine rows.
  if (!toolPartial.empty()) add(toolPartial);
  transcriptSource src;
  src.raw = renderConnectorBlock(shown, false);
  src.copyRendered = renderConnectorBlock(shown, true);
  setTranscriptBlock(toolStreamIdx, std::move(src));
}

// Replaces a call's live output by its summary. If the id is not the live one, its recorded slot
// is folded and the live state stays untouched; an id without a slot is ignored.
void chatTUI::collapseToolOutput(const std::string& id, std::string_view finalText) {
  if (nativeScrollback) {
    collapseNativeToolOutput(id);
    return;
  }
  if (toolStreamID.empty() || id.empty() || id != toolStreamID) {
    auto slot = shellTranscriptIdx.find(id);
    if (!id.empty() && slot != shellTranscriptIdx.end() && slot->second >= 0 &&
        slot->second < static_cast<int>(transcript.size())) {
      collapseShellSlot(id, slot->second, finalText);
    }
    return;
  }
  // Must come before the resets below, since collapseShellSlot reads the line counter and the
  // partial line of the live call.
  if (toolStreamIdx >= 0) collapseShellSlot(id, toolStreamIdx, finalText);
  toolStreamIdx = -1;
  // streamToolOutput passes toolStreamID itself as id, so id may be empty from here on and must
  // not be used again.
  toolStreamID.clear();
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
}

void chatTUI::collapseShellSlot(const std::string& id, int idx, std::string_view finalText) {
  if (idx < 0 || idx >= static_cast<int>(transcript.size())) return;
  transcriptDirty = true;
  const int finalLines = static_cast<int>(outputLines(finalText).size());
  // The line count comes from the best source at hand: the live counter, then the kept output,
  // then the count saved when another call took over, then the final text. -1 means that none of
  // them applies.
  int c = -1;
  if (id == toolStreamID) {
    // The larger number wins: a call that streamed nothing but returned 12 lines counts 12, and
    // one that streamed 20 and is folded with an empty final text counts 20.
    c = std::max(toolLineCount + (toolPartial.empty() ? 0 : 1), finalLines);
  } else if (auto o = shellOutputs.find(id); o != shellOutputs.end()) {
    c = static_cast<int>(outputLines(o->second).size());
  } else if (auto n = toolLineCountByID.find(id); n != toolLineCountByID.end()) {
    c = n->second;
  } else if (!finalText.empty()) {
    c = finalLines;
  }
  transcriptSource src;
  // With no lines the source stays empty, and setting it removes the running indicator from the
  // slot.
  if (c >= 1) {
    std::vector<std::string> shown = collapsedToolLines(id, c);
    src.raw = renderConnectorBlock(shown, false);
    src.copyRendered = renderConnectorBlock(shown, true);
  }
  setTranscriptBlock(idx, std::move(src));
  shellTranscriptIdx[id] = idx;
}

// The count is used just for calls whose output was not kept; for the others the lines themselves
// are folded.
std::vector<std::string> chatTUI::collapsedToolLines(const std::string& id, int count) {
  std::vector<std::string> shown;
  auto o = shellOutputs.find(id);
  if (o == shellOutputs.end()) {
    shown.push_back(dim(Sprintf("%d lines", {count})));
    return shown;
  }
  const int clamp = std::max(1, std::max(10, width) - 5);
  // The folded form is about to be shown, so the next toggle has to expand it.
  shellExpanded[id] = false;
  return foldedShellLines(id, outputLines(o->second), clamp);
}

// Up to 10 lines are shown whole. Of 250 lines, a "shell-" stream shows 1 to 10 and a shell call
// of the model shows 1 to 5 and 246 to 250; both footers say 240 more lines. Head and tail
// together must not exceed the limit of 10, or an output of 11 lines could show some of them
// twice.
std::vector<std::string> chatTUI::foldedShellLines(const std::string& id, const std::vector<std::string>& lines,
                                                   int clamp) const {
  std::vector<std::string> shown;
  const int n = static_cast<int>(lines.size());
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      shown.push_back(dim(termtext::clampPlain(termtext::Visible(lines[static_cast<size_t>(i)]), clamp)));
    }
  };
  if (n <= kShellCollapsedLines) {
    add(0, n);
  } else if (isShellStream(id)) {
    add(0, kShellCollapsedLines);
    shown.push_back(foldFooter(n - kShellCollapsedLines));
  } else {
    add(0, kShellCallHeadLines);
    shown.push_back(foldFooter(n - kShellCallHeadLines - kShellCallTailLines));
    add(n - kShellCallTailLines, n);
  }
  return shown;
}

// For calls of the model this depends on ingestToolDispatch having recorded the id before the
// first output arrives.
bool chatTUI::keepsWholeOutput(const std::string& id) const {
  return isShellStream(id) || shellCallIDs.contains(id);
}

// Prints the summary as a new block, since no slot was drawn while the call ran. An id that is not
// the live one is ignored, and a call without output prints nothing.
void chatTUI::collapseNativeToolOutput(const std::string& id) {
  if (id.empty() || id != toolStreamID) return;
  const int n = toolLineCount + (toolPartial.empty() ? 0 : 1);
  if (n > 0) {
    // The summary is the only form of the output that is printed.
    const bool shell = shellOutputs.contains(id);
    std::vector<std::string> shown = collapsedToolLines(id, n);
    // Taken before the commit, so it is the index the summary will get. It is recorded for kept
    // output alone, which toggleShellOutput can expand later.
    if (shell) shellTranscriptIdx[id] = static_cast<int>(transcript.size());
    transcriptSource src;
    src.raw = renderConnectorBlock(shown, false);
    src.copyRendered = renderConnectorBlock(shown, true);
    commitTranscriptSource(std::move(src));
  }
  toolStreamIdx = -1;
  toolStreamID.clear();
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
}

// The result's own text replaces what was streamed. If it is empty the kept text is dropped, so a
// call that streamed three lines ends as "3 lines".
void chatTUI::collapseFinalToolOutput(const event::Tool& t) {
  if (keepsWholeOutput(t.id)) {
    if (t.output.empty()) {
      shellOutputs.erase(t.id);
    } else {
      shellOutputs[t.id] = t.output;
    }
  }
  collapseToolOutput(t.id, t.output);
}

// Works on the slot lowest in the transcript. If that call's output was not kept, nothing changes.
void chatTUI::toggleShellOutput() {
  std::string latest;
  int latestIdx = -1;
  for (const auto& [id, idx] : shellTranscriptIdx) {
    if (idx >= 0 && idx < static_cast<int>(transcript.size()) && idx > latestIdx) {
      latest = id;
      latestIdx = idx;
    }
  }
  if (latestIdx < 0) return;
  auto o = shellOutputs.find(latest);
  if (o == shellOutputs.end()) return;
  std::vector<std::string> lines = outputLines(o->second);
  const int n = static_cast<int>(lines.size());
  int clamp = std::max(10, width) - 5;
  if (clamp < 10) clamp = 80;
  std::vector<std::string> shown;
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i) {
      shown.push_back(dim(termtext::clampPlain(termtext::Visible(lines[static_cast<size_t>(i)]), clamp)));
    }
  };
  // A missing entry is created as false, so the first toggle expands.
  bool& expanded = shellExpanded[latest];
  if (expanded) {
    expanded = false;
    // Up to 10 lines look the same folded and expanded, so there is nothing to draw.
    if (n <= kShellCollapsedLines) return;
    shown = foldedShellLines(latest, lines, clamp);
  } else {
    expanded = true;
    // Of 250 lines, 200 are shown and the last row says 50 more lines.
    add(std::min(n, kShellExpandedLines));
    if (n > kShellExpandedLines) shown.push_back(dim(Sprintf("\xe2\x80\xa6 %d more lines", {n - kShellExpandedLines})));
  }
  transcriptSource src;
  src.raw = renderConnectorBlock(shown, false);
  src.copyRendered = renderConnectorBlock(shown, true);
  // Native scrollback cannot change what it printed: the new form is
  // printed again below.
  if (nativeScrollback) appendTranscriptBlock(src.raw);
  setTranscriptBlock(latestIdx, std::move(src));
}

// ---- the tool events

void chatTUI::ingestToolDispatch(const event::Event& e) {
  const event::Tool& t = e.tool;
  // Has to come before the id is recorded below, or a partial announcement would use up the id and
  // the complete call would get no card.
  if (t.partial || t.refreshed) return;
  // A call announced again (once more after its approval) keeps the card
  // it has.
  if (!t.id.empty() && !toolCardIDs.insert(t.id).second) return;
  if (ingestSpawnToolEvent(e)) return;
  finalizeStreamed();
  if (t.name == "todo_write" || t.name == "exit_plan_mode") return;
  commitSpacer();
  std::vector<std::string> diff = diffBlock(t.name, t.args, t.file_diff.diff, static_cast<int>(t.file_diff.added),
                                            static_cast<int>(t.file_diff.removed), transcriptWidth(), diffMaxLines);
  // A call drawn as a diff gets no running indicator and no slot here.
  if (!diff.empty()) {
    for (const std::string& l : diff) commitLine(l);
    return;
  }
  transcriptSource src;
  src.kind = transcriptSourceTool;
  src.raw = t.name;
  src.second = t.args;
  commitTranscriptSource(std::move(src));
  if (isSpawnAgentsCall(t.name, t.args)) {
    // Its children's block takes the place of a running indicator.
    spawnGroups.try_emplace(t.id);
    renderSpawnGroup(t.id);
    return;
  }
  // A shell command's whole output is kept: its summary shows its first
  // and last lines, and Ctrl+B shows it all.
  if (tool::IsShellToolName(t.name) && !t.id.empty()) shellCallIDs.insert(t.id);
  beginToolRunning(t.id);
}

void chatTUI::ingestToolProgress(const event::Event& e) {
  const std::string& name = e.tool.name;
  if (name.starts_with("tarnwick.subagent.")) {
    streamSubagentProgress(e.tool);  // a block of its own
    return;
  }
  if (ingestSpawnToolEvent(e)) return;
  streamToolOutput(e.tool.id, e.tool.output);
}

void chatTUI::ingestToolResult(const event::Event& e) {
  const event::Tool& t = e.tool;
  if (ingestSpawnToolEvent(e)) return;
  // Comes before the failure line, so that in native scrollback the summary is printed above it.
  collapseFinalToolOutput(t);
  if (t.name == "web_search" && t.err.empty()) searchSources = provider::ParseServerSearchOutput(t.output);
  if (t.name == "todo_write" && t.err.empty() && t.todo_written) {
    todos = t.todos;
    todosDismissed = false;
  }
  if (!t.err.empty()) {
    // The server behind the call, if it demanded a wider scope of it.
    for (std::string_view prefix : {"mcp-tool:", "mcp-server:"}) {
      if (!HasPrefix(t.capability_id, prefix)) continue;
      const std::string_view rest = std::string_view(t.capability_id).substr(prefix.size());
      // "mcp-tool:files/read" gives "files"; without a slash the whole rest is the server's name.
      const std::string server(rest.substr(0, rest.find('/')));
      // Read when the turn is done and the chat is idle, where mainScreenMsg starts the sign-in.
      if (plugin::IsInsufficientScopeText(t.err, server)) scopeSignInServer = server;
    }
    finalizeStreamed();
    std::string name = shellToolDisplayName(t.name, t.execution.get());
    if (colorProfile() >= termtext::Profile::kANSI) name = bold(name);
    std::string err = termtext::Visible(t.err);
    if (std::string detail = shellFailureDetail(t.execution.get()); !detail.empty()) err = detail + " \xc2\xb7 " + err;
    commitLine("  " + red("\xe2\x97\x8f") + " " + name + " " + red("\xe2\x8a\x98 " + err));
  }
}

}  // namespace tw::cli::chat
