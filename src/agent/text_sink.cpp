/*
 * Prints the agent's events as text for a terminal. Emit is the entry point: it picks the output
 * by event kind and flushes the file at the end. Answer text is written raw as it streams; when
 * the finished message arrives and a renderer is set, closeText erases those rows and writes the
 * rendered form instead. A usage line that comes in between is held back so that it is not erased,
 * and is printed after the message or before the next unrelated event. The flags for text and
 * reasoning carry this state from event to event and are reset at each message and turn start.
 */
#include "agent/text_sink.h"

#include <wchar.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "billing/money.h"
#include "billing/quote.h"
#include "event/event.h"
#include "provider/usage.h"
#include "termtext/termtext.h"

namespace tw::agent {

namespace {

// Terminal sequences for faint text and for resetting all attributes; whatever is written after
// the first must be closed by the second.
constexpr std::string_view kDim = "\33[2m";
constexpr std::string_view kReset = "\33[0m";

// Declared separately because GCC does not accept the attribute on a definition; it lets the
// compiler check the arguments against the format.
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so it is capped at 511, the
  // characters that fit before the terminator. Longer text is cut.
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A missing key, a value that is no string and a blank string all come back empty, so callers need
// just one check.
std::string jsonText(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || !v->IsString()) return {};
  return std::string(TrimSpace(v->AsString()));
}

// Picks the short label of a call. A pwsh call shows its description when it has one;
// use_capability shows its id, else its action, else plain "MCP", so an id "a.b" with an action
// "x" gives "MCP(a.b)". Other calls show the name and the shortened arguments.
std::string toolHead(std::string_view name, std::string_view args) {
  if (ToLower(TrimSpace(name)) == "pwsh") {
    auto v = json::Value::Parse(args);
    if (v.ok() && v->IsObject()) {
      std::string d = jsonText(*v, "description");
      if (!d.empty()) return "pwsh " + d;
    }
  }
  if (name != "use_capability") return std::string(name) + " " + CompactArgs(args);
  auto v = json::Value::Parse(args);
  if (!v.ok() || !v->IsObject()) return "MCP";
  std::string id = jsonText(*v, "capability_id");
  if (!id.empty()) return "MCP(" + id + ")";
  std::string action = jsonText(*v, "action");
  if (!action.empty()) return "MCP(" + action + ")";
  return "MCP";
}

// For shell tools the shell recorded in the execution is shown, which may differ from the tool's
// name; an unrecognized shell is shown as it stands.
std::string failedDisplayName(const event::Tool& t) {
  if (t.name == "use_capability") return toolHead(t.name, t.args);
  if ((t.name == "bash" || t.name == "pwsh") && t.execution && !t.execution->shell.empty()) {
    const std::string& s = t.execution->shell;
    if (s == "pwsh") return "PowerShell 7+";
    if (s == "git-bash") return "Git Bash";
    if (s == "powershell") return "Windows PowerShell";
    return s;
  }
  return t.name;
}

// Joins what is known about the execution in front of the error text. Exit code 2 with no phase
// and the risk "may_be_partial" gives "exit 2 · may be partial · " and then the error.
std::string failureText(const event::Tool& t) {
  if (!t.execution) return t.err;
  std::vector<std::string> parts;
  const event::ShellExecution& x = *t.execution;
  if (x.exit_code) parts.push_back("exit " + std::to_string(*x.exit_code));
  if (!x.failure_phase.empty()) parts.push_back(x.failure_phase);
  const std::string& p = x.failure_phase;
  // These phases take precedence over the mutation risk: a command reported as not executed is not
  // also called partial.
  if (p == "launch" || p == "preflight" || p == "dependency" || p == "authorization") {
    parts.push_back("not executed");
  } else if (x.mutation_risk == "may_be_partial") {
    parts.push_back("may be partial");
  }
  if (parts.empty()) return t.err;
  std::string out;
  for (const std::string& s : parts) {
    if (!out.empty()) out += " · ";
    out += s;
  }
  return out + " · " + t.err;
}

}  // namespace

// Keeps at most 120 characters. The cut happens where the 121st begins, so it does not split a
// UTF-8 sequence, and a text of exactly 120 gets no dots.
std::string CompactArgs(std::string_view args) {
  std::string_view s = TrimSpace(args);
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10; any other byte starts a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == 120) return std::string(s.substr(0, i)) + "...";
      ++count;
    }
  }
  return std::string(s);
}

// Counts terminal columns, not bytes. Colour and style sequences are removed first, so
// "\33[2mab\33[0m" has width 2.
int visibleWidth(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\33' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  int width = 0;
  std::mbstate_t st{};
  const char* p = plain.data();
  const char* end = p + plain.size();
  while (p < end) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &st);
    // Zero means a NUL character, and the two casts stand for an invalid and an incomplete
    // sequence. The conversion state is reset because it cannot be relied on after an error.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not decodable in the current locale: count one column per lead byte.
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++width;
      ++p;
      st = {};
      continue;
    }
    int w = ::wcwidth(wc);
    // Control characters give -1 and combining marks 0; neither may change the width.
    if (w > 0) width += w;
    p += n;
  }
  return width;
}

// Counts how many rows the cursor has moved down since the text began, newlines and wrapping
// included. At width 80, a line of 80 columns adds no row and one of 81 adds one.
int streamedRows(std::string_view text, int width) {
  if (width <= 0) width = 80;
  int rows = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    int w = visibleWidth(line);
    if (w > 0) rows += (w - 1) / width;
    if (nl == std::string_view::npos) break;
    ++rows;
    start = nl + 1;
  }
  return rows;
}

// Returns an empty string when there is no usage or its total is zero, which callers take as
// nothing to print. A total of 22 with 20 in, 5 of them cached, and 2 out gives "  · 22 tok · in
// 20 (5 cached / 15 new) · out 2".
std::string FormatQuotedUsageLine(const provider::Usage* u, const billing::CostQuote* q,
                                  const event::CacheDiagnostics* diag) {
  if (!u || u->total_tokens == 0) return {};
  std::string cache;
  if (u->prompt_tokens > 0) {
    // Without a reported miss count the new tokens are the prompt less the hits, held at zero in
    // case the hits exceed the prompt.
    int64_t fresh =
        u->cache_miss_tokens != 0 ? u->cache_miss_tokens : std::max<int64_t>(0, u->prompt_tokens - u->cache_hit_tokens);
    cache = printf_string(" (%" PRId64 " cached / %" PRId64 " new)", u->cache_hit_tokens, fresh);
  }
  std::string reasoning;
  if (u->reasoning_tokens > 0) reasoning = printf_string(" (%" PRId64 " reasoning)", u->reasoning_tokens);
  std::string cost;
  // An incomplete cost is left out entirely and not shown as a partial sum.
  if (q && q->cost_complete) {
    const billing::Money& m = q->selected ? *q->selected : q->original;
    cost = " · " + billing::CurrencySymbol(m.currency) + printf_string("%.4f", m.Float64());
    if (q->rate_band == "peak") cost += " · peak";
    if (q->rate_band == "mixed") cost += " · mixed rates";
    if (q->rate_band == "off_peak") cost += " · off-peak";
  }
  std::string d;
  if (diag && diag->prefix_changed) {
    std::string reasons;
    for (const std::string& r : diag->prefix_change_reasons) {
      if (!reasons.empty()) reasons += "+";
      reasons += r;
    }
    d = " · cache prefix changed: " + (reasons.empty() ? std::string("unknown") : reasons);
  }
  return printf_string("  · %" PRId64 " tok · in %" PRId64, u->total_tokens, u->prompt_tokens) + cache +
         printf_string(" · out %" PRId64, u->completion_tokens) + reasoning + cost + d;
}

TextSink::TextSink(std::FILE* out, std::shared_ptr<MarkdownRenderer> renderer, int term_width, bool show_reasoning)
    : out_(out),
      renderer_(std::move(renderer)),
      term_width_(term_width > 0 ? term_width : 80),
      show_reasoning_(show_reasoning) {}

void TextSink::write(std::string_view s) {
  if (s.empty()) return;
  std::fwrite(s.data(), 1, s.size(), out_);
  // Remembers whether the last byte written left a line open; an empty write returns earlier and
  // keeps the old value.
  line_open_.store(s.back() != '\n', std::memory_order_release);
}

void TextSink::dimLine(std::string_view s) {
  write(kDim);
  write(s);
  write(kReset);
  write("\n");
}

// Ends a message. With a renderer the streamed text is replaced by its rendered form; without one,
// a newline closes the line.
void TextSink::closeText(const std::string& text, const std::string& reasoning) {
  if (!text.empty()) wrote_anything_ = true;
  if (!text.empty() && renderer_) {
    int rows = streamedRows(streamed_, term_width_);
    // Text of 200 rows or more is not redrawn; it stays as streamed and only gets its newline.
    if (rows < 200) {
      // Moves to the first streamed row and erases from there to the end of the screen. Zero rows
      // needs its own sequence, because terminals treat a move up by 0 as a move by 1.
      write(rows == 0 ? std::string("\r\33[0J") : "\r\33[" + std::to_string(rows) + "A\33[0J");
      write(renderer_->Render(text));
    } else if (!text.empty()) {
      write("\n");
    }
    if (!pending_usage_.empty()) write(pending_usage_ + "\n");
    pending_usage_.clear();
  } else if (!text.empty() || (!reasoning.empty() && wrote_reasoning_body_)) {
    write("\n");
  }
  wrote_reasoning_header_ = false;
  wrote_reasoning_body_ = false;
  text_written_ = false;
  // Left uncleared, the next message's row count would include this text and erase too far up.
  streamed_.clear();
}

// Prints a held usage line when another event arrives before the message does. The leading newline
// ends the streamed text, whose line may still be open.
void TextSink::flushPendingUsage() {
  if (pending_usage_.empty()) return;
  write("\n" + pending_usage_ + "\n");
  pending_usage_.clear();
  text_written_ = false;
}

void TextSink::Emit(event::Event e) {
  using event::Kind;
  // Text may still continue the same answer, and closeText prints the held line itself, so these
  // two kinds must not flush it.
  if (e.kind != Kind::kMessage && e.kind != Kind::kText) flushPendingUsage();
  switch (e.kind) {
    case Kind::kTurnStarted:
      wrote_reasoning_header_ = wrote_reasoning_body_ = text_written_ = wrote_anything_ = false;
      streamed_.clear();
      break;
    case Kind::kReasoning:
      // The header appears once per message even when the reasoning itself is hidden.
      if (!wrote_reasoning_header_) {
        dimLine("  ▎ thinking");
        wrote_reasoning_header_ = true;
      }
      if (show_reasoning_ && !e.text.empty()) {
        write(kDim);
        write(e.text);
        write(kReset);
        wrote_reasoning_body_ = true;
      }
      wrote_anything_ = true;
      break;
    case Kind::kText:
      // Puts the answer on a row of its own after visible reasoning; the later erase starts at
      // column one and would otherwise remove the end of the reasoning.
      if (wrote_reasoning_body_ && !text_written_) write("\n");
      write(e.text);
      streamed_ += e.text;
      text_written_ = true;
      wrote_anything_ = true;
      break;
    case Kind::kMessage:
      closeText(e.text, e.reasoning);
      break;
    case Kind::kToolDispatch:
      if (e.tool.partial || e.tool.refreshed) break;
      write("  -> " + toolHead(e.tool.name, e.tool.args) + "\n");
      wrote_anything_ = true;
      break;
    case Kind::kToolResult:
      // A result without an error prints nothing; the dispatch line already showed the call.
      if (e.tool.err.empty()) break;
      write("  ⊘ " + failedDisplayName(e.tool) + " " + failureText(e.tool) + "\n");
      wrote_anything_ = true;
      break;
    case Kind::kUsage: {
      // Text that will be redrawn is still on screen, so the line is kept for later; printed now,
      // it would upset the row count.
      if (renderer_ && text_written_ && !streamed_.empty()) {
        pending_usage_ = FormatQuotedUsageLine(e.usage.get(), e.cost_quote.get(), e.cache_diagnostics.get());
        if (!pending_usage_.empty()) wrote_anything_ = true;
        break;
      }
      if (text_written_) {
        write("\n");
        text_written_ = false;
      }
      std::string line = FormatQuotedUsageLine(e.usage.get(), e.cost_quote.get(), e.cache_diagnostics.get());
      if (!line.empty()) {
        write(line + "\n");
        wrote_anything_ = true;
      }
      break;
    }
    case Kind::kNotice:
      // A notice without text (one that only carries a code or a detail for
      // machine readers) would print a bare marker.
      if (e.text.empty()) break;
      // A warning quotes outside text (a hook's output, a project's names):
      // also into a pipe, nothing of it may drive a terminal that shows it.
      write(std::string("  ") + (e.level == event::kLevelWarning ? "!" : "·") + " " + termtext::Visible(e.text) + "\n");
      wrote_anything_ = true;
      break;
    case Kind::kPhase:
      // The blank line separates a phase from earlier output and is skipped when the turn has
      // printed nothing yet.
      if (wrote_anything_) write("\n");
      write("[" + e.text + "]\n");
      wrote_anything_ = true;
      break;
    case Kind::kCompactionStarted:
      dimLine("  ⋯ compacting conversation…");
      wrote_anything_ = true;
      break;
    case Kind::kCompactionDone: {
      if (e.compaction.summary.empty()) break;
      dimLine(printf_string("  ⋯ compacted %" PRId64 " messages (%s)", e.compaction.messages,
                            e.compaction.trigger.c_str()));
      std::string_view summary = e.compaction.summary;
      while (!summary.empty() && summary.back() == '\n') summary.remove_suffix(1);
      // Each line is dimmed separately; trailing newlines were removed above so that they do not
      // become empty dimmed rows.
      for (std::string_view line : Split(summary, "\n")) dimLine("    " + std::string(line));
      wrote_anything_ = true;
      break;
    }
    default:
      break;
  }
  // Streamed text often has no newline, so without this flush it could sit in the buffer and not
  // show up at once.
  std::fflush(out_);
}

}  // namespace tw::agent
