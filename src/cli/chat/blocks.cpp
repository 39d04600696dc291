// Block texts of the transcript and the panels: session operation lines,
// read-progress and turn-phase labels, the approval banner's tool names and
// subject cuts, the to-do panel, and the renderers of sourced blocks with
// the replay of stored messages.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/pinned_revision.h"
#include "agent/user_message_text.h"
#include "base/strings.h"
#include "cli/chat/status.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "i18n/messages.h"
#include "provider/message.h"
#include "provider/protocol_recovery.h"
#include "re2/re2.h"
#include "sessioncontext/sessioncontext.h"
#include "termtext/termtext.h"
#include "tool/registry.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Callers compare the result with lowercase literals, so " Completed " counts as "completed". Use
// it before any new status, activity or phase test here.
std::string normalizedWord(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}

}  // namespace

// ---- session operations

bool sessionOperationTerminal(std::string_view status) {
  // "recovery_required" is left out on purpose of this list: it is a state that still waits for
  // something, so it does not count as an end.
  const std::string s = normalizedWord(status);
  return s == "noop" || s == "failed" || s == "cancelled" || s == "completed" || s == "interrupted" ||
         s == "partially_completed";
}

event::SessionOperationInfo mergeSessionOperation(const event::SessionOperationInfo& earlier,
                                                  const event::SessionOperationInfo& update) {
  // Starts from the earlier state and lays the update over it. Zero and empty mean "not reported":
  // with 900 input tokens known, an update carrying 0 keeps 900. A count or text can therefore be
  // replaced but not cleared by an update.
  event::SessionOperationInfo m = earlier;
  // The id is the one field taken without a test, so the caller has to pair updates with the right
  // operation before merging.
  m.operation_id = update.operation_id;
  if (update.operation_revision != 0) m.operation_revision = update.operation_revision;
  if (update.input_tokens != 0) m.input_tokens = update.input_tokens;
  if (update.result_tokens != 0) m.result_tokens = update.result_tokens;
  if (update.messages != 0) m.messages = update.messages;
  auto take = [](std::string& into, const std::string& from) {
    if (!from.empty()) into = from;
  };
  take(m.runtime_epoch, update.runtime_epoch);
  take(m.kind, update.kind);
  take(m.activity, update.activity);
  take(m.status, update.status);
  take(m.error_code, update.error_code);
  take(m.detail, update.detail);
  take(m.summary, update.summary);
  take(m.archive, update.archive);
  // Once either side says applied, the merged state stays applied; a later update that leaves the
  // flag false cannot undo it.
  m.applied = earlier.applied || update.applied;
  return m;
}

std::string sessionOperationFailureLine(std::string_view label, std::string_view detail) {
  // The detail may hold control characters, so they are made visible before it joins the styled
  // line. A blank detail drops the colon as well.
  std::string d = termtext::Visible(TrimSpace(detail));
  if (d.empty()) return "  " + red("!") + " " + std::string(label);
  return "  " + red("!") + " " + std::string(label) + ": " + d;
}

// Status is tested before activity, because a final status has to win over an activity left from
// the running phase. With status "running" and activity "cancelling" no status test matches and
// the stopping line is chosen; a pair that matches nothing gets the general working line.
std::string sessionOperationLine(const event::SessionOperationInfo& info) {
  const i18n::Messages& t = i18n::Current();
  const std::string status = normalizedWord(info.status);
  const std::string activity = normalizedWord(info.activity);
  if (status == "noop") return dim("  \xc2\xb7 " + t.CompactionNoHistory);
  if (status == "failed") return sessionOperationFailureLine(t.SlashCompactFailed, info.detail);
  if (status == "cancelled") return dim("  \xe2\x96\xa0 " + t.CompactionStopped);
  if (status == "completed") {
    std::vector<std::string> lines = compactionCardLines("manual", info.messages, info.summary, info.archive);
    // One known count is enough for the estimate line, so the other side may be printed from a
    // zero.
    if (info.input_tokens > 0 || info.result_tokens > 0) {
      lines.push_back(
          dim(Sprintf("  \xe2\x94\x82 %s: ~%s \xe2\x86\x92 ~%s",
                      {t.CompactionEstimatedTokens, shortTokens(info.input_tokens), shortTokens(info.result_tokens)})));
    }
    return Join(lines, "\n");
  }
  if (status == "interrupted") return sessionOperationFailureLine(t.CompactionInterrupted, info.detail);
  if (status == "recovery_required") return sessionOperationFailureLine(t.CompactionRecoveryRequired, info.detail);
  if (status == "partially_completed") return dim("  \xe2\x96\xa0 " + t.CompactionStoppedPartial);
  if (activity == "cancelling") return dim("  \xe2\x8b\xaf " + t.CompactionStopping);
  if (activity == "finalizing") return dim("  \xe2\x8b\xaf " + t.CompactionSaving);
  // The same condition can arrive as a status or as an activity; both give the same failure line.
  if (activity == "recovery_required") return sessionOperationFailureLine(t.CompactionRecoveryRequired, info.detail);
  return dim("  \xe2\x8b\xaf " + t.CompactionWorking);
}

// ---- read progress and turn phases

std::string readStatusLabelText(const event::ReadStatusPayload* p) {
  // An inactive frame gives an empty label. ingest relies on this to take a finished read out of
  // the status text while its frame stays stored.
  if (p == nullptr || !p->active || TrimSpace(p->path).empty()) return "";
  const i18n::Messages& t = i18n::Current();
  std::string_view path = TrimSpace(p->path);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "src/main/" gives "main" and not an empty name.
  const size_t slash = path.rfind('/');
  const std::string name =
      termtext::sanitizeExternalDisplayText(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::vector<std::string> ranges;
  for (const provider::LineRange& r : p->covered) {
    // The first line counts from 0 and is shifted for display, while the last is printed as it is:
    // first 0 and last 40 read "1-40".
    ranges.push_back(std::to_string(r.first + 1) + "-" + std::to_string(r.last));
  }
  const std::string joined = Join(ranges, ", ");
  // A paused read is reported as paused even when ranges are already covered, so this test has to
  // come before the range cases.
  if (p->state == "blocked" || p->state == "needs_scope") {
    return Sprintf(t.ReadStatusPausedFmt, {name}) + "; " + t.ReadStatusRecovery;
  }
  // With more to read but no range covered yet, both range cases fail and the plain reading label
  // is used.
  if (p->has_more && !ranges.empty()) return Sprintf(t.ReadStatusCoveredFmt, {name, joined});
  if (!ranges.empty()) return Sprintf(t.ReadStatusDoneFmt, {name, joined});
  return Sprintf(t.ReadStatusReadingFmt, {name});
}

// Keeps the newest frame of each read and rebuilds the joined label from them. Frames without an
// id are ignored, since they could not be matched with later ones.
void readStatusState::ingest(const event::ReadStatusPayload* p) {
  if (p == nullptr || p->read_id.empty()) return;
  if (auto it = frames.find(p->read_id); it != frames.end()) {
    const event::ReadStatusPayload& old = it->second;
    // Generation outranks sequence. With generation 2, sequence 5 stored, a frame at 1/9 is late
    // and dropped, 2/5 is a repeat and dropped, and 3/1 is accepted although its sequence is
    // lower.
    if (p->generation < old.generation) return;
    if (p->generation == old.generation && old.sequence >= p->sequence) return;
  }
  // Inactive frames are stored too, not erased: they are what a late active frame is compared
  // with, so it cannot bring a finished read back.
  frames[p->read_id] = *p;
  std::vector<std::string> labels;
  for (const auto& [id, frame] : frames) {
    std::string l = readStatusLabelText(&frame);
    if (!l.empty()) labels.push_back(std::move(l));
  }
  readStatusLabel = Join(labels, " \xc2\xb7 ");
}

std::string turnPhaseStatusLabel(std::string_view phase) {
  const i18n::Messages& t = i18n::Current();
  const std::string p = normalizedWord(phase);
  if (p == "working") return t.TurnPhaseWorking;
  if (p == "checking") return t.TurnPhaseChecking;
  if (p == "verifying") return t.TurnPhaseVerifying;
  if (p == "reviewing") return t.TurnPhaseReviewing;
  // An unknown phase gives no label rather than the raw word.
  return "";
}

// ---- approval banner pieces

std::string truncateSubject(std::string_view text, int width) {
  // Leaves 28 columns for the text around the subject, but never goes below 16: width 100 gives
  // 72, while width 40 would give 12 and is raised to 16.
  const int limit = std::max(16, width - 28);
  return termtext::Truncate(text, limit, "\xe2\x80\xa6");
}

// Supplies the longer form of a subject the prompt line had to cut. When the shown text equals the
// whole subject there is nothing to add, and the empty result tells the banner to leave the body
// out.
std::string approvalSubjectBody(std::string_view subject, std::string_view shown, int width) {
  std::string_view s = TrimSpace(subject);
  if (s.empty() || s == TrimSpace(shown)) return "";
  const int w = std::max(20, width - 4);
  std::vector<std::string> lines = Split(hardWrapCells(s, w), "\n");
  if (lines.size() > 8) {
    lines.resize(8);
    // Text was dropped below this line, so the ellipsis is added even when the line itself is
    // short. Cutting to one cell less than the width first leaves room for it.
    lines[7] = termtext::Truncate(lines[7], w - 1, "") + "\xe2\x80\xa6";
  }
  return Join(lines, "\n");
}

// Returns the label and the source text for the banner. The two special names are tested first,
// then names that split into server and tool, then the table of known tools.
std::pair<std::string, std::string> approvalToolDetails(std::string_view tool) {
  const i18n::Messages& t = i18n::Current();
  const std::string builtIn = Sprintf(t.ToolApprovalSourceFmt, {t.ToolApprovalBuiltIn});
  if (tool == "sandbox_escape") return {t.ApprovalToolLabelSandboxEscape, builtIn};
  if (tool == "config_write") return {t.ApprovalToolLabelConfigWrite, builtIn};
  if (tool::MCPNameParts parts = tool::SplitMCPName(tool); parts.ok) {
    // Server and tool names come from outside the program, so both are cleaned before they reach
    // the banner.
    std::string details = Sprintf(t.ToolApprovalSourceFmt, {termtext::sanitizeExternalDisplayText(parts.server)});
    // The image notice depends on the tool's name alone, whatever server offers it, and goes on
    // its own line above the source.
    if (ToLowerASCII(parts.tool) == "understand_image") details = t.ToolApprovalImageUse + "\n" + details;
    return {termtext::sanitizeExternalDisplayText(parts.tool), details};
  }
  // The table is static but holds member pointers, not texts: each call reads the label through
  // the current messages, so a change of language is followed. The four shell names share one
  // label.
  static const std::pair<std::string_view, std::string i18n::Messages::*> kLabels[] = {
      {"bash", &i18n::Messages::ApprovalToolLabelBash},
      {"pwsh", &i18n::Messages::ApprovalToolLabelBash},
      {"shell", &i18n::Messages::ApprovalToolLabelBash},
      {"powershell", &i18n::Messages::ApprovalToolLabelBash},
      {"edit_file", &i18n::Messages::ApprovalToolLabelEditFile},
      {"write_file", &i18n::Messages::ApprovalToolLabelWriteFile},
      {"multi_edit", &i18n::Messages::ApprovalToolLabelMultiEdit},
      {"move_file", &i18n::Messages::ApprovalToolLabelMoveFile},
      {"web_fetch", &i18n::Messages::ApprovalToolLabelWebFetch},
      {"run_skill", &i18n::Messages::ApprovalToolLabelRunSkill},
      {"remember", &i18n::Messages::ApprovalToolLabelRemember},
      {"forget", &i18n::Messages::ApprovalToolLabelForget},
  };
  for (const auto& [name, field] : kLabels) {
    if (name == tool) return {t.*field, builtIn};
  }
  return {termtext::sanitizeExternalDisplayText(tool), builtIn};
}

// ---- to-do panel

std::string renderTodoPanelText(const std::vector<event::Todo>& todos, int width) {
  if (todos.empty()) return "";
  const int n = static_cast<int>(todos.size());
  int done = 0;
  for (const event::Todo& t : todos) done += t.status == "completed";
  std::vector<std::string> lines;
  lines.push_back(accent("To-dos") + " " + dim(Sprintf("%d/%d", {done, n})));
  // Lists of up to eight items start at 0 and fit whole, so neither counter line appears for them.
  int start = 0;
  if (n > 8) {
    int k = -1;
    for (int i = 0; i < n; ++i) {
      if (todos[static_cast<size_t>(i)].status == "in_progress") {
        k = i;
        break;
      }
    }
    // Puts the first item in progress fifth in the window, with four above it, and keeps the
    // window inside the list. With 20 items and k = 10 the start is 6, giving "+6 above" and "+6
    // more"; with k = 18 it would be 14 and is held at 12. The clamp needs n > 8, or its upper
    // bound would be negative.
    if (k >= 0) start = std::clamp(k - 4, 0, n - 8);
  }
  const int end = std::min(n, start + 8);
  if (start > 0) lines.push_back(dim(Sprintf("  +%d above", {start})));
  for (int i = start; i < end; ++i) {
    const event::Todo& t = todos[static_cast<size_t>(i)];
    const std::string content = termtext::sanitizeExternalDisplayText(t.content);
    if (t.status == "completed") {
      lines.push_back("  " + green("\xe2\x9c\x94") + " " + dim(content));
    } else if (t.status == "in_progress") {
      lines.push_back(yellow("  \xe2\x96\xb6 " + content));
    } else {
      lines.push_back(dim("  \xe2\x97\x8b " + content));
    }
  }
  if (end < n) lines.push_back(dim(Sprintf("  +%d more", {n - end})));
  termtext::Style style = sharedStyles().todoPanelStyle;
  return style.Width(std::max(10, width)).Render(Join(lines, "\n"));
}

// ---- sourced block renderers

std::string indentTranscriptBlock(std::string_view block, std::string_view indent) {
  if (indent.empty() || block.empty()) return std::string(block);
  std::string out;
  appendIndentedBlock(out, block, indent);
  return out;
}

// Works straight into the caller's buffer, so a large body needs no second indented copy. Newlines
// are kept exactly, including one at the end. With omitIndent the indent is written as an omit
// span instead of plain spaces, for the copy form.
void appendIndentedBlock(std::string& out, std::string_view block, std::string_view indent, bool omitIndent) {
  if (indent.empty() || block.empty()) {
    out.append(block);
    return;
  }
  const std::string marker = copySpanGutterBegin();
  // The sixteenth on top is a guess at the indents' total; if it is too small, the string just
  // grows again.
  out.reserve(out.size() + block.size() + block.size() / 16 + indent.size());
  // One pass; empty lines stay empty, a copy gutter stays in front.
  size_t at = 0;
  for (;;) {
    const size_t nl = block.find('\n', at);
    std::string_view l = block.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!l.empty()) {
      // The test for an empty marker matters: every line starts with an empty string, so without
      // it each line would take this branch and omitIndent would be ignored.
      if (!marker.empty() && l.starts_with(marker)) {
        out.append(marker);
        l.remove_prefix(marker.size());
        // The marker has to remain first on the line, so the indent goes behind it, within the
        // gutter it opens.
        out.append(indent);
      } else if (omitIndent) {
        out.append(copyOmitSpan(indent));
      } else {
        out.append(indent);
      }
      out.append(l);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    at = nl + 1;
  }
}

namespace {

// An answer longer than this is rendered a run of blocks at a time: the
// Markdown tree of a whole answer takes about ten times its text, which for
// a 50 MB answer is more memory than the rest of the chat together.
constexpr size_t kWholeRenderBytes = size_t{1} << 20;
// This is the least size before a cut, not a limit: a piece runs on until a suitable line follows,
// so one huge fenced block stays a single piece.
constexpr size_t kRenderPieceBytes = size_t{256} << 10;

// Whether a line at the margin after a blank line starts a block that
// belongs to nothing before it: not a list item (which may continue a loose
// list), a quote, a table row or a tab-indented line.
bool startsOwnBlock(std::string_view line) {
  // The line must not be empty; renderPieceEnds tests for a blank line before calling.
  const char c = line[0];
  if (c == '\t' || c == '>' || c == '|' || c == '-' || c == '*' || c == '+') return false;
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
  // Digits followed by "." or ")" look like a numbered item: "12. x" belongs to a list, while "12
  // files" starts its own block.
  return !(digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')'));
}

// Where a long answer may be cut into pieces rendered on their own: after
// a blank line outside fenced code whose next line starts a block of its
// own at the margin (so a list, its items' indented continuations, an
// indented code block and a quote stay whole), once a piece holds at least
// kRenderPieceBytes. Ends at markdown.size().
std::vector<size_t> renderPieceEnds(std::string_view markdown) {
  // One pass over the lines, tracking the open fence and whether the line before was blank. The
  // offsets rise and the last is the text's size, so a caller can take each piece as the span from
  // the previous end.
  std::vector<size_t> ends;
  size_t piece_start = 0;
  std::string_view fence;  // the opening fence's run of ` or ~ while inside one
  bool blank_before = false;
  for (size_t at = 0; at < markdown.size();) {
    const size_t nl = markdown.find('\n', at);
    const size_t next = nl == std::string_view::npos ? markdown.size() : nl + 1;
    std::string_view line = markdown.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Counting stops at four spaces, since that depth is an indented code block in Markdown, where
    // a run of backticks opens or closes no fence.
    size_t lead = 0;
    while (lead < line.size() && lead < 4 && line[lead] == ' ') ++lead;
    const std::string_view body = line.substr(lead);
    const bool blank = TrimSpace(line).empty();
    if (!fence.empty()) {
      // Text after the run keeps the fence open, so an inner "```cpp" line does not close it.
      if (lead < 4 && body.starts_with(fence) && TrimSpace(body.substr(fence.size())).empty()) fence = {};
    } else {
      // Tested before the fence opening below, so a line that opens a fence may itself begin a new
      // piece. The cut lies at the line's start, which leaves the blank line with the piece
      // before.
      if (blank_before && !blank && lead == 0 && startsOwnBlock(line) && at - piece_start >= kRenderPieceBytes) {
        ends.push_back(at);
        piece_start = at;
      }
      if (lead < 4 && (body.starts_with("```") || body.starts_with("~~~"))) {
        size_t n = 0;
        while (n < body.size() && body[n] == body[0]) ++n;
        // The whole run is kept, not just three characters: inside a block opened with four
        // backticks, a line of three is content and does not close it.
        fence = body.substr(0, n);
      }
    }
    blank_before = blank;
    at = next;
  }
  // The remainder is a piece of its own however small, and a text without any cut comes back as
  // one piece.
  ends.push_back(markdown.size());
  return ends;
}

// The rendered body appended to out, each line behind `indent`; in copy
// form when a span prefix is given. A long answer is rendered and indented
// a piece at a time straight into out, never held whole a second time.
void appendAssistantBody(std::string& out, std::string_view markdown, int width, const std::string_view* copyPrefix,
                         std::string_view indent) {
  const int w = std::max(1, width);
  // Two columns are held back for the indent. The threshold has to match assistantIndent: at width
  // 80 the text gets 78 and the indent 2, at width 2 the text gets both and the indent is empty.
  mdRenderer md(std::max(1, w > 2 ? w - 2 : w));
  auto render = [&](std::string_view text) {
    std::string out = copyPrefix != nullptr ? md.RenderCopy(text, *copyPrefix) : md.Render(text);
    // If the renderer gives nothing, the source is shown as visible text, so an answer does not
    // vanish from the transcript.
    if (out.empty()) out = termtext::Visible(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  if (markdown.size() <= kWholeRenderBytes) {
    appendIndentedBlock(out, render(markdown), indent, copyPrefix != nullptr);
    return;
  }
  out.reserve(out.size() + markdown.size() + markdown.size() / 8);
  bool first = true;
  size_t from = 0;
  for (size_t end : renderPieceEnds(markdown)) {
    std::string piece = render(markdown.substr(from, end - from));
    from = end;
    if (piece.empty()) continue;
    // Rendering stripped the trailing newlines of the piece before, so the blank line at the cut
    // is put back here. The flag is used rather than a test of the buffer, which may already hold
    // a header.
    if (!first) out += "\n\n";
    first = false;
    appendIndentedBlock(out, piece, indent, copyPrefix != nullptr);
  }
}

std::string assistantBody(std::string_view markdown, int width, const std::string_view* copyPrefix) {
  std::string body;
  appendAssistantBody(body, markdown, width, copyPrefix, "");
  return body;
}

std::string assistantHeader(int width) {
  std::string out(assistantIndent(width));
  out += accent("\xe2\x97\x86") + " " + bold("Tarnwick");
  return out;
}

// The header and, below a blank line, the body rendered and indented in
// place.
std::string framedAssistantMarkdown(std::string_view markdown, int width, const std::string_view* copyPrefix) {
  std::string out = assistantHeader(width);
  const size_t header = out.size();
  // The separator is written before it is known whether a body follows, because the body is
  // appended in place. If nothing was added, the text is cut back to the bare header.
  out += "\n\n";
  appendAssistantBody(out, markdown, width, copyPrefix, assistantIndent(width));
  if (out.size() == header + 2) out.resize(header);
  return out;
}

}  // namespace

// The result is already narrowed for the indent but does not carry it; frameAssistantBody adds it
// together with the header.
std::string renderAssistantBody(std::string_view markdown, int width) {
  return assistantBody(markdown, width, nullptr);
}

std::string renderAssistantMarkdownCopy(std::string_view markdown, int width, std::string_view prefix) {
  // A non-null prefix pointer is what selects the copy form, even when the prefix itself is empty.
  return framedAssistantMarkdown(markdown, width, &prefix);
}

std::string_view assistantIndent(int width) {
  return std::max(1, width) > 2 ? "  " : "";
}

// The body must already carry its indent: it is appended unchanged, unlike in frameAssistantBody,
// which indents it.
std::string frameIndentedAssistantBody(std::string_view indented, int width) {
  std::string out = assistantHeader(width);
  if (indented.empty()) return out;
  out.reserve(out.size() + 2 + indented.size());
  out += "\n\n";
  out.append(indented);
  return out;
}

std::string frameAssistantBody(std::string_view body, int width) {
  std::string out = assistantHeader(width);
  if (body.empty()) return out;
  out += "\n\n";
  appendIndentedBlock(out, body, assistantIndent(width));
  return out;
}

std::string renderAssistantMarkdown(std::string_view markdown, int width) {
  return framedAssistantMarkdown(markdown, width, nullptr);
}

// Replaces each pasted image reference by a number counted from 1 within this text: two references
// around "and" become "[image1] and [image2]".
std::string displayLineForImageRefs(std::string_view text) {
  static const re2::RE2 kRef(
      R"((?:^|\s)@\.tarnwick/attachments/clipboard-\d{8}-\d{6}\.\d+(?:-(?:\d{6}|[a-f0-9]{8}))?\.(?:png|jpg|jpeg|gif|webp))");
  std::string out;
  const re2::StringPiece in(text.data(), text.size());
  size_t pos = 0;
  int n = 0;
  re2::StringPiece m;
  while (pos <= in.size() && kRef.Match(in, pos, in.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const size_t at = static_cast<size_t>(m.data() - in.data());
    out.append(in.data() + pos, at - pos);
    // The match includes the whitespace before the reference, so a space is put back. A line break
    // there becomes a space too, and one at the very start goes with the final trim.
    out += " [image" + std::to_string(++n) + "]";
    pos = at + m.size();
    if (m.empty()) break;
  }
  if (pos < in.size()) out.append(in.data() + pos, in.size() - pos);
  return std::string(TrimSpace(out));
}

std::string renderUserBubble(std::string_view text, int, bool planMode) {
  // The references are replaced on the raw text first, then the whole result has its controls made
  // visible.
  const std::string shown = termtext::Visible(displayLineForImageRefs(text));
  const std::string prefix = planMode ? "\xe2\x80\xba [plan] " : "\xe2\x80\xba ";
  // Without colour the accent cannot set the user's text apart, so a bar at the margin does.
  if (!colorAllowed()) return "\xe2\x94\x82 " + prefix + shown;
  return "  " + accent(prefix + shown);
}

std::string renderTUIBanner(std::string_view label, std::string_view warning, int width) {
  std::string out = accent("\xe2\x97\x86") + " " + bold("tarnwick") + "  " +
                    dim("\xc2\xb7 " + termtext::sanitizeExternalDisplayText(label)) + "\n";
  out += "  " + dim(i18n::Current().ChatTip) + "\n";
  if (!warning.empty()) {
    out += "  ! " + wrapForViewport(termtext::Visible(warning), width, "warn", activePalette().warn) + "\n";
  }
  return out;
}

std::string renderTurnReceiptBand(std::string_view receipt, int width) {
  // Styling is stripped for this test, so a receipt made of nothing but escape sequences gets no
  // band.
  if (TrimSpace(termtext::Strip(receipt)).empty()) return "";
  const int w = std::max(1, width);
  std::string run;
  // The rule and its indent together fill the width: at 80 columns, 78 cells behind 2 spaces.
  for (int i = 0; i < (w > 2 ? w - 2 : w); ++i) run += "\xe2\x94\x80";
  std::string line = (w > 2 ? "  " : "") + paletteText("border", run);
  return line + "\n" + termtext::Wrap(receipt, w);
}

// ---- replay

std::vector<provider::Message> cliHistoryWithoutPinnedContextRevisions(const std::vector<provider::Message>& messages) {
  if (std::none_of(messages.begin(), messages.end(),
                   [](const provider::Message& m) { return agent::IsPinnedContextRevision(m); }))
    return messages;
  std::vector<provider::Message> out;
  for (const provider::Message& m : messages) {
    if (!agent::IsPinnedContextRevision(m)) out.push_back(m);
  }
  return out;
}

namespace {

std::vector<std::string> searchSectionsOf(const replayEntry& m, const answerRenderer& answer) {
  // The note carries its own blank line because the replay adds these sections as they are,
  // without its section helper.
  const std::string note = "  \xc2\xb7 " + i18n::Current().SearchSourcesNotProvided + "\n\n";
  if (m.role == provider::kRoleAssistant) {
    if (m.searchNotProvided) return {note};
    return {};
  }
  if (m.role == provider::kRoleTool && m.name == "web_search") {
    // Parsing without exceptions: malformed content gives a discarded value, which is no object
    // and so ends in the empty result below.
    nlohmann::json j = nlohmann::json::parse(m.content, nullptr, false);
    if (!j.is_object()) return {};
    auto st = j.find("sources_status");
    if (st == j.end() || !st->is_string() || st->get<std::string>() != "not_provided") return {};
    std::vector<std::string> out{note};
    auto sum = j.find("summary");
    // The summary is optional: without one, or without an answer renderer, the note stands alone.
    if (sum != j.end() && sum->is_string() && !TrimSpace(sum->get<std::string>()).empty() && answer) {
      std::string r = answer(sum->get<std::string>(), 80);
      while (!r.empty() && r.back() == '\n') r.pop_back();
      out.push_back(r + "\n\n");
    }
    return out;
  }
  return {};
}

// Reduces a message to what the replay reads. The content of other tool results is left out, so
// large outputs are not carried along for a view that shows none of them.
replayEntry entryOf(const provider::Message& m) {
  replayEntry e;
  e.role = m.role;
  e.origin = m.origin;
  e.localOnly = m.local_only;
  e.interrupted = m.interrupted_turn.has_value();
  e.reasoning = m.reasoning_content;
  for (const provider::ToolCall& c : m.tool_calls) e.toolCalls.emplace_back(c.name, c.arguments);
  // One search without sources is enough to set the flag for the whole message.
  for (const provider::ServerSearchCall& s : m.server_search) e.searchNotProvided |= s.sources_status == "not_provided";
  if (m.role == provider::kRoleUser) {
    // Both forms are needed later: the stored content is examined for a steer text, while the
    // bubble shows the extracted user text.
    e.content = m.content;
    e.rawContent = agent::UserMessageText(m);
  } else if (m.role == provider::kRoleAssistant || m.local_only) {
    e.content = m.content;
  } else if (m.role == provider::kRoleTool && m.name == "web_search") {
    e.content = m.content;  // only its search note and summary are shown
  }
  e.name = m.name;
  if (m.local_only && !m.protocol_recovery.empty()) {
    provider::DecodedProtocolRecovery d = provider::DecodeProtocolRecovery(m.protocol_recovery.str());
    // Only a record that decodes and is still pending sets the id, so the replay offers the
    // recovery command for nothing already settled.
    if (d.ok && d.record.state == "pending") e.pendingRecoveryID = d.record.id;
  }
  return e;
}

}  // namespace

std::vector<std::string> searchHistorySections(int, const answerRenderer& answer, const provider::Message& m) {
  // Goes through the same entry as the replay, so both decide on the note by the same rules.
  return searchSectionsOf(entryOf(m), answer);
}

namespace {

// Shared by the two list types below; deref turns an item into a message pointer. The order of the
// messages is kept.
template <class List, class Deref>
std::vector<replayEntry> replayEntriesOf(const List& messages, Deref deref) {
  std::vector<replayEntry> out;
  out.reserve(messages.size());
  for (const auto& item : messages) {
    const provider::Message* m = deref(item);
    // The null test has to come first, since a list of shared pointers may hold empty ones.
    if (m == nullptr || agent::IsPinnedContextRevision(*m)) continue;
    // A session-context block the host wrote, also where the model's view
    // of the conversation no longer says that the host wrote it.
    if (m->role == provider::kRoleUser && m->origin.empty() && sessioncontext::Parse(m->content).second) continue;
    // Messages that show nothing are not kept.
    if (!m->local_only && m->role != provider::kRoleUser && m->role != provider::kRoleAssistant &&
        !(m->role == provider::kRoleTool && m->name == "web_search"))
      continue;
    out.push_back(entryOf(*m));
  }
  return out;
}

}  // namespace

std::vector<replayEntry> replayEntriesFor(const std::vector<provider::Message>& messages) {
  return replayEntriesOf(messages, [](const provider::Message& m) { return &m; });
}

std::vector<replayEntry> replayEntriesFor(const std::vector<std::shared_ptr<const provider::Message>>& messages) {
  return replayEntriesOf(messages, [](const std::shared_ptr<const provider::Message>& m) { return m.get(); });
}

std::vector<std::string> replaySectionsForEntries(const std::vector<replayEntry>& entries, int width,
                                                  const answerRenderer& answer, const reasoningRenderer& reasoning) {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> out;
  // Gives each section exactly one blank line after it, however many newlines its renderer left.
  auto section = [&](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(std::move(s) + "\n\n");
  };
  // Reasoning goes above the answer. A part that is blank, or whose renderer is not set, is
  // skipped without affecting the other.
  auto reasoningAndContent = [&](const replayEntry& m) {
    if (std::string_view r = TrimSpace(m.reasoning); !r.empty() && reasoning) {
      section(dim("  \xe2\x96\x8e " + t.ChatThinking) + "\n" + reasoning(r, width, 0));
    }
    if (std::string_view c = TrimSpace(m.content); !c.empty() && answer) section(answer(c, width));
  };
  for (const replayEntry& m : entries) {
    // Local messages are handled before any role is looked at, and the continue keeps them from
    // the search notes and from being drawn as a user bubble. Their tool cards are given no
    // arguments.
    if (m.localOnly) {
      if (!m.pendingRecoveryID.empty()) {
        section(Sprintf("  \xc2\xb7 %s: /recover-context %s",
                        {t.ProtocolRecoveryLabel, termtext::sanitizeExternalDisplayText(m.pendingRecoveryID)}));
      }
      reasoningAndContent(m);
      for (const auto& [name, args] : m.toolCalls) section(toolCard(name, "", width));
      if (m.interrupted) section("  \xc2\xb7 " + t.InterruptedRecovery);
      continue;
    }
    // Runs for every remaining role, because a web search result shows nothing else: neither role
    // branch below takes a tool message.
    for (std::string& s : searchSectionsOf(m, answer)) out.push_back(std::move(s));
    if (m.role == provider::kRoleUser) {
      // A user message that the host wrote was not typed by the user, so it gets no bubble.
      if (m.origin == provider::kOriginHost) continue;
      auto [steer, isSteer] = agent::ReplaySteerText(m.content);
      // A steer message is shown with an arrow instead of a bubble. An empty one shows nothing,
      // and the continue still keeps its stored form from appearing.
      if (isSteer) {
        if (!steer.empty()) section("  \xe2\x86\xaa " + termtext::Visible(steer));
        continue;
      }
      section(renderUserBubble(m.rawContent, width, false));
    } else if (m.role == provider::kRoleAssistant) {
      reasoningAndContent(m);
      for (const auto& [name, args] : m.toolCalls) section(toolCard(name, args, width));
    }
  }
  return out;
}

std::vector<std::string> replaySectionsForWithRenderers(const std::vector<provider::Message>& messages, int width,
                                                        const answerRenderer& answer,
                                                        const reasoningRenderer& reasoning) {
  return replaySectionsForEntries(replayEntriesFor(messages), width, answer, reasoning);
}

}  // namespace tw::cli::chat
