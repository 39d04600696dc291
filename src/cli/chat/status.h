#pragma once

// The chat's value formatters and block texts that hold no state of their
// own: token counts, the footer's colours, groups and layout, the turn
// receipt and the completion summary, the compaction card and the session
// operation lines, the read-progress and turn-phase labels, the approval
// banner's tool names and subject cuts, and the renderers of the sourced
// transcript blocks (answers, user bubbles, the start banner, the receipt
// band and the replay of stored messages).
//
// Every text from the model, a tool or a session passes termtext::Visible
// (or the Markdown renderer) before it is returned. Pure functions; they
// read the active palette and colour profile, so call them on the task that
// owns the terminal.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event.h"
#include "event/records.h"

namespace tw::billing {
struct CostQuote;
}  // namespace tw::billing
namespace tw::provider {
struct Message;
struct Usage;
}  // namespace tw::provider

namespace tw::cli::chat {

// ---- token counts and footer colours

// 999 → "999", 1000 → "1.0K", 999,950 → "1.0M".
std::string shortTokens(int64_t n);
std::string footerLabel(std::string_view s);
std::string footerHint(std::string_view s);
std::string footerValue(std::string_view s);
std::string footerInfo(std::string_view s);
// "" when the value is blank, else footerLabel(label) + " " + value.
std::string footerMetric(std::string_view label, std::string_view value);
// A palette colour by name ("warn", "danger", ...) around the text.
std::string paletteText(std::string_view color, std::string_view text);

// ---- footer groups and layout

// "%.2f%%" of 100·hits/total filled into the format; "" for total ≤ 0.
std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total);
// The CTX (and COMPACT) groups of the context use.
std::vector<std::string> renderContextStatusGroups(int64_t used, int64_t window, double ratio);
std::string hideStatusHintWhenKeyNamesCannotFit(std::string_view line, int width);
std::string layoutStatusSides(std::string_view left, std::string_view right, int width);
std::string wrapStatusGroups(std::string_view line, int width);
std::string rightAlignStatusGroup(std::string_view text, int width);
std::string packStatusGroups(const std::vector<std::string>& groups, int width);
std::string statusFooterDivider(int width);
// Hard wrap at exactly `width` cells, escapes kept.
std::string hardWrapCells(std::string_view text, int width);

// The status-line command: its first line of output, stripped ("" on any
// failure). `input` goes to its standard input followed by a line feed.
using statuslineSpawner = std::function<std::string(std::string_view command, std::string_view input, int timeoutMs)>;
std::string runStatuslineCmdWith(const statuslineSpawner& spawn, std::string_view command, std::string_view input,
                                 int timeoutMs);
// The hook runner's default spawner: the command line run by the default
// shell, stopped when the time runs out; its standard output.
std::string defaultStatuslineSpawn(std::string_view command, std::string_view input, int timeoutMs);
// The JSON the command reads: contextUsed, contextWindow, cwd, model.
std::string statuslineInput(int64_t used, int64_t window, std::string_view cwd, std::string_view model);

// ---- receipts, cost and summaries

std::string rateBandLabel(std::string_view band);
// The receipt line of one response, "" without tokens.
std::string renderQuotedTurnReceipt(const provider::Usage* usage, const billing::CostQuote* quote,
                                    const event::CacheDiagnostics* cache);
// The earlier session aggregate folded with a new quote.
std::shared_ptr<const billing::CostQuote> foldSessionCostQuote(const billing::CostQuote* earlier,
                                                               const billing::CostQuote& quote);
// "≈$0.0123 · peak" for a complete positive total, else "".
std::string sessionCostText(const billing::CostQuote* quote);
std::string formatCompletionSummaryLine(const event::CompletionSummaryInfo* info);
bool completionSummaryNeedsAttention(const event::CompletionSummaryInfo* info);
std::string completionSummaryWarning(const event::CompletionSummaryInfo* info);
std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t count, std::string_view summary,
                                             std::string_view archive);

// ---- session operations

bool sessionOperationTerminal(std::string_view status);
event::SessionOperationInfo mergeSessionOperation(const event::SessionOperationInfo& earlier,
                                                  const event::SessionOperationInfo& update);
std::string sessionOperationLine(const event::SessionOperationInfo& info);
std::string sessionOperationFailureLine(std::string_view label, std::string_view detail);

// ---- read progress and turn phases

struct readStatusState {
  std::string readStatusLabel;
  std::map<std::string, event::ReadStatusPayload> frames;
  void ingest(const event::ReadStatusPayload* p);
  void clear() {
    readStatusLabel.clear();
    frames.clear();
  }
};
std::string readStatusLabelText(const event::ReadStatusPayload* p);
std::string turnPhaseStatusLabel(std::string_view phase);

// ---- approval banner pieces and the to-do panel

// The subject cut to max(16, width - 28) cells with "…".
std::string truncateSubject(std::string_view text, int width);
// The whole subject wrapped (at most 8 lines) when the head line cut it.
std::string approvalSubjectBody(std::string_view subject, std::string_view shown, int width);
// The name a tool is shown under and the lines naming where it comes from.
std::pair<std::string, std::string> approvalToolDetails(std::string_view tool);
std::string renderTodoPanelText(const std::vector<event::Todo>& todos, int width);

// ---- transcript block renderers

std::string renderAssistantMarkdown(std::string_view markdown, int width);
// The same block in copy form: formulas carry the span ids prefix-0,
// prefix-1, ...; a line's indent lies inside its leading gutter span.
std::string renderAssistantMarkdownCopy(std::string_view markdown, int width, std::string_view prefix);
// A reasoning block's wrapped, dimmed lines (at most the last maxLines when
// above 0), and the block in copy form (its connector gutter left out).
std::vector<std::string> reasoningBlockLines(std::string_view text, int width, int maxLines);
std::string reasoningBlockCopy(std::string_view text, int width, int maxLines);
// The two halves of it: the rendered body (at the width less the indent)
// and the header with the indented body.
std::string renderAssistantBody(std::string_view markdown, int width);
std::string frameAssistantBody(std::string_view body, int width);
// The indent of the body ("" on a terminal of 2 cells or less) and the
// header over a body that is indented already.
std::string_view assistantIndent(int width);
std::string frameIndentedAssistantBody(std::string_view indented, int width);
std::string indentTranscriptBlock(std::string_view block, std::string_view indent);
// As indentTranscriptBlock, appended to out.
// With omitIndent (a copy form) every indent is left out of copies: it goes
// inside the line's leading gutter span, or into one of its own.
void appendIndentedBlock(std::string& out, std::string_view block, std::string_view indent, bool omitIndent = false);
std::string renderUserBubble(std::string_view text, int width, bool planMode);
std::string displayLineForImageRefs(std::string_view text);
std::string renderTUIBanner(std::string_view label, std::string_view warning, int width);
std::string renderTurnReceiptBand(std::string_view receipt, int width);

using answerRenderer = std::function<std::string(std::string_view markdown, int width)>;
using reasoningRenderer = std::function<std::string(std::string_view text, int width, int maxLines)>;
std::vector<provider::Message> cliHistoryWithoutPinnedContextRevisions(const std::vector<provider::Message>& messages);

// What the replay shows of one stored message, kept by the replay block
// (a stored message carries far more than its display needs).
struct replayEntry {
  std::string role, origin, content, rawContent, reasoning, name;
  std::vector<std::pair<std::string, std::string>> toolCalls;  // name, arguments
  bool searchNotProvided = false;                              // a server search call without usable sources
  bool localOnly = false;
  bool interrupted = false;
  std::string pendingRecoveryID;  // a pending protocol recovery record's id
};
// The entries of the displayable messages (pinned-context revisions left out).
std::vector<replayEntry> replayEntriesFor(const std::vector<provider::Message>& messages);
// The same over shared records (null ones skipped).
std::vector<replayEntry> replayEntriesFor(const std::vector<std::shared_ptr<const provider::Message>>& messages);
std::vector<std::string> replaySectionsForEntries(const std::vector<replayEntry>& entries, int width,
                                                  const answerRenderer& answer, const reasoningRenderer& reasoning);
std::vector<std::string> searchHistorySections(int width, const answerRenderer& answer, const provider::Message& m);
std::vector<std::string> replaySectionsForWithRenderers(const std::vector<provider::Message>& messages, int width,
                                                        const answerRenderer& answer,
                                                        const reasoningRenderer& reasoning);

}  // namespace tw::cli::chat
