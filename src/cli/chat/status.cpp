// The footer's formatters, groups and layout, the turn receipt, the session
// cost, the completion summary and the compaction card.

#include "cli/chat/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "billing/aggregate.h"
#include "billing/quote.h"
#include "cli/render/theme.h"
#include "hook/run.h"
#include "i18n/messages.h"
#include "provider/usage.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Builds the text of the footer, the turn receipt, the cost display and the summary cards. The
// functions keep no state: results come from the arguments plus the active palette and language.
// Formatters produce coloured groups, and the layout functions then place them by terminal cells,
// not bytes. An empty result means there is nothing to show, and packStatusGroups skips such
// groups. The status-line command is the one part that starts a process, through a spawner passed
// in by the caller.
std::string fmtFixed(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

const cliColor& paletteNamed(std::string_view name) {
  const cliColor* c = paletteColor(activePalette(), name);
  // A name the palette doesn't have falls back to muted, so callers always get a usable colour.
  return c != nullptr ? *c : activePalette().muted;
}

int cells(std::string_view s) {
  return termtext::Width(s);
}

bool blankVisible(std::string_view s) {
  // Escapes are stripped first, so text made only of colour codes and spaces counts as blank.
  return TrimSpace(termtext::Strip(s)).empty();
}

// Split at every occurrence of sep.
std::vector<std::string> splitAll(std::string_view s, std::string_view sep) {
  return Split(s, sep);
}

}  // namespace

// ---- token counts and colours

std::string shortTokens(int64_t n) {
  // The limit follows from rounding to one decimal: 999949 still prints as "999.9K", while larger
  // values would round up to "1000.0K" and go to "1.0M" instead. Below 1000 the exact number is
  // shown.
  if (n > 999949) return fmtFixed("%.1fM", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmtFixed("%.1fK", static_cast<double>(n) / 1000.0);
}

std::string paletteText(std::string_view color, std::string_view text) {
  return colored(paletteNamed(color), text);
}

std::string footerLabel(std::string_view s) {
  return paletteText("subtle", s);
}
std::string footerHint(std::string_view s) {
  return paletteText("subtle", s);
}
std::string footerValue(std::string_view s) {
  return paletteText("muted", s);
}
std::string footerInfo(std::string_view s) {
  return paletteText("info", s);
}

std::string footerMetric(std::string_view label, std::string_view value) {
  // With no value the label is dropped too. The value is added as it is, so it may already carry
  // its colour.
  if (TrimSpace(value).empty()) return "";
  return footerLabel(label) + " " + std::string(value);
}

// ---- groups

std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total) {
  // The check also prevents a division by zero. With 3 hits out of 8, the format receives
  // "37.50%".
  if (total <= 0) return "";
  const double rate = 100.0 * static_cast<double>(hits) / static_cast<double>(total);
  return Sprintf(format, {fmtFixed("%.2f%%", rate)});
}

// Returns one group without a usable compaction ratio and two with one. A zero window returns
// early, before the division.
std::vector<std::string> renderContextStatusGroups(int64_t used, int64_t window, double ratio) {
  if (used == 0 || window == 0) return {};
  const i18n::Messages& t = i18n::Current();
  // Integer division rounds down: 45000 of 128000 gives 35.
  const int64_t p = used * 100 / window;
  // A ratio outside the open range 0 to 1 sets no threshold, so the usage is shown against the
  // whole window: muted below 60 percent, danger from 85, warn in between.
  if (ratio <= 0 || ratio >= 1) {
    std::string v = Sprintf("%s / %s (%d%%)", {shortTokens(used), shortTokens(window), static_cast<long long>(p)});
    const char* color = p >= 85 ? "danger" : p < 60 ? "muted" : "warn";
    return {footerMetric(t.ChatStatusContextLabel, paletteText(color, v))};
  }
  const auto threshold = static_cast<int64_t>(ratio * 100);
  // The percentage points left before the threshold: a ratio of 0.75 at 70 percent used leaves 5.
  // The floor of 0 keeps it from going negative once the threshold is passed.
  const int64_t d = std::max<int64_t>(0, threshold - p);
  std::string ctx = Sprintf("%s (%d%%)", {shortTokens(used), static_cast<long long>(p)});
  std::string compact = Sprintf("%d%%", {static_cast<long long>(d)});
  const char *ctxColor, *compactColor;
  if (p < threshold) {
    // Both groups share a colour until the threshold and turn to warn at 10 points or fewer; from
    // the threshold on, only the compaction group turns to danger.
    ctxColor = compactColor = d > 10 ? "muted" : "warn";
  } else {
    ctxColor = "warn";
    compactColor = "danger";
  }
  return {footerMetric(t.ChatStatusContextLabel, paletteText(ctxColor, ctx)),
          footerMetric(t.ChatStatusCompactLabel, paletteText(compactColor, compact))};
}

// ---- layout

std::string hardWrapCells(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::string out;
  std::string line;
  int col = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      out += line;
      out += '\n';
      line.clear();
      col = 0;
      ++i;
      continue;
    }
    // An escape sequence is copied whole and adds nothing to the column, so colours neither get
    // cut in half nor use up width.
    if (size_t esc = termtext::EscapeLength(text, i)) {
      line.append(text.substr(i, esc));
      i += esc;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of a UTF-8 character: 0xE2 starts one of 3 bytes. A byte that
    // can't start a character counts as 1, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the text must not read past it.
    len = std::min(len, text.size() - i);
    std::string_view ch = text.substr(i, len);
    const int w = termtext::Width(ch);
    // The test for col > 0 lets a character wider than the whole row stand alone, rather than
    // putting an empty row before it.
    if (col + w > width && col > 0) {
      out += line;
      out += '\n';
      line.clear();
      col = 0;
    }
    line.append(ch);
    col += w;
    i += len;
  }
  out += line;
  return out;
}

// Removes the whole key hint as soon as one of its groups, indented by two cells like a wrapped
// row, would be too wide. A partly broken key name is never shown.
std::string hideStatusHintWhenKeyNamesCannotFit(std::string_view line, int width) {
  const std::string hint = i18n::Current().ChatStatusCycleHintCompact;
  for (const std::string& group : splitAll(hint, " \xc2\xb7 ")) {
    if (cells("  " + group) > width) {
      const std::string needle = " \xc2\xb7 " + footerHint(hint);
      std::string out(line);
      // The coloured form is tried first and the plain one after it, as the line may hold either.
      if (size_t at = out.find(needle); at != std::string::npos) {
        out.erase(at, needle.size());
      } else if (size_t plain = out.find(" \xc2\xb7 " + hint); plain != std::string::npos) {
        // The 4 is the byte length of the separator: two spaces and a 2-byte dot.
        out.erase(plain, hint.size() + 4);
      }
      return out;
    }
  }
  return std::string(line);
}

// Breaks only between groups where it can, and the separator at a break is dropped. At width 10,
// "aaaa · bbbb" takes 11 cells and becomes "aaaa" with "  bbbb" below.
std::string wrapStatusGroups(std::string_view line, int width) {
  if (width <= 0 || line.empty() || cells(line) <= width) return std::string(line);
  std::vector<std::string> parts = splitAll(line, " \xc2\xb7 ");
  if (parts.size() < 2) return hardWrapCells(line, width);
  std::vector<std::string> rows;
  std::string cur = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string candidate = cur + " \xc2\xb7 " + parts[i];
    if (cells(candidate) > width) {
      // A finished row can still be too wide if a single group is, so it goes through the hard
      // wrap as well.
      rows.push_back(hardWrapCells(cur, width));
      cur = "  " + parts[i];
    } else {
      cur = std::move(candidate);
    }
  }
  rows.push_back(hardWrapCells(cur, width));
  return Join(rows, "\n");
}

std::string rightAlignStatusGroup(std::string_view text, int width) {
  if (text.empty()) return "";
  const int w = cells(text);
  // "ok" at width 5 gets three spaces in front. The comparison keeps the difference from going
  // negative before the cast.
  if (w <= width) return std::string(static_cast<size_t>(width - w), ' ') + std::string(text);
  if (width > 0) return hardWrapCells(text, width);
  return std::string(text);
}

std::string layoutStatusSides(std::string_view left, std::string_view right, int width) {
  if (right.empty()) return wrapStatusGroups(left, width);
  if (left.empty()) return rightAlignStatusGroup(right, width);
  const int lw = cells(left), rw = cells(right);
  // Both sides share a row only with at least two cells between them: 10 and 8 cells need a width
  // of 20. At 19 the right side moves to its own indented row.
  if (lw + rw + 2 > width) return wrapStatusGroups(left, width) + "\n  " + std::string(right);
  return std::string(left) + std::string(static_cast<size_t>(width - lw - rw), ' ') + std::string(right);
}

// Fills rows from left to right and keeps the order of the groups. At width 12, "aaaa" and "bbbb"
// fill the first row exactly with indent and gap, and "cc" starts the second.
std::string packStatusGroups(const std::vector<std::string>& groups, int width) {
  if (groups.empty()) return "";
  if (width < 1) width = 1;
  const std::string indent = width > 2 ? "  " : "";
  std::vector<std::string> rows;
  std::string row = indent;
  for (const std::string& g : groups) {
    if (blankVisible(g)) continue;
    std::string candidate = blankVisible(row) ? row + g : row + "  " + g;
    if (cells(candidate) > width) {
      if (!blankVisible(row)) rows.push_back(row);
      row = indent + g;
      // A group too wide even for its own row is hard-wrapped, and the next group starts a new row
      // instead of joining its last piece.
      if (cells(row) > width) {
        rows.push_back(hardWrapCells(row, width));
        row = indent;
      }
    } else {
      row = std::move(candidate);
    }
  }
  if (!blankVisible(row)) rows.push_back(row);
  return Join(rows, "\n");
}

std::string statusFooterDivider(int width) {
  if (width < 1) width = 1;
  std::string run;
  // The indent counts towards the width: 10 columns give 2 spaces and 8 dashes.
  const int n = width > 2 ? width - 2 : width;
  for (int i = 0; i < n; ++i) run += "\xe2\x94\x80";
  return (width > 2 ? "  " : "") + paletteText("border", run);
}

// ---- the status-line command

std::string statuslineInput(int64_t used, int64_t window, std::string_view cwd, std::string_view model) {
  // The two strings go through json::Quote, so a backslash or quote in a path can't break the
  // object.
  return "{\"contextUsed\":" + std::to_string(used) + ",\"contextWindow\":" + std::to_string(window) +
         ",\"cwd\":" + json::Quote(cwd) + ",\"model\":" + json::Quote(model) + "}";
}

std::string runStatuslineCmdWith(const statuslineSpawner& spawn, std::string_view command, std::string_view input,
                                 int timeoutMs) {
  if (!spawn) return "";
  // The newline ends the input for commands that read a whole line.
  std::string out = spawn(command, std::string(input) + "\n", timeoutMs);
  std::string_view t = TrimSpace(out);
  // The output is trimmed before the first line is taken, so blank lines at the start are skipped:
  // "\n ok \nmore" gives "ok".
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(TrimSpace(t));
}

std::string defaultStatuslineSpawn(std::string_view command, std::string_view input, int timeoutMs) {
  hook::SpawnInput in;
  in.command = std::string(command);
  // On Windows this variable keeps the current directory out of the search for executables, so a
  // file in the project folder isn't run in place of the intended command.
  in.env["NoDefaultCurrentDirectoryInExePath"] = "1";
  in.stdin_data = std::string(input);
  in.timeout = std::chrono::milliseconds(timeoutMs);
  // Exit status, errors and time-outs are not reported: what was printed
  // counts, usually nothing.
  return hook::DefaultSpawner(Background(), in).stdout_text;
}

// ---- receipts and cost

std::string rateBandLabel(std::string_view band) {
  const i18n::Messages& t = i18n::Current();
  if (band == "peak") return t.RateBandPeak;
  if (band == "mixed") return t.RateBandMixed;
  if (band == "off_peak") return t.RateBandOffPeak;
  // An unknown band gives an empty label, which the callers leave out.
  return "";
}

namespace {
// The reference points into q and must not outlive it.
const billing::Money& quoteMoney(const billing::CostQuote& q) {
  return q.selected ? *q.selected : q.original;
}
std::string moneyText(const billing::CostQuote& q) {
  const billing::Money& m = quoteMoney(q);
  return billing::CurrencySymbol(m.currency) + fmtFixed("%.4f", m.Float64());
}
}  // namespace

std::string renderQuotedTurnReceipt(const provider::Usage* usage, const billing::CostQuote* quote,
                                    const event::CacheDiagnostics* cache) {
  if (usage == nullptr || usage->total_tokens == 0) return "";
  std::vector<std::string> items;
  items.push_back((usage->estimated ? "\xe2\x89\x88" : "") + shortTokens(usage->total_tokens) + " tok");
  if (usage->prompt_tokens > 0) {
    items.push_back("in " + shortTokens(usage->prompt_tokens));
    items.push_back("cached " + shortTokens(usage->cache_hit_tokens));
    // When no misses are reported, the new tokens are worked out: 1000 prompt tokens with 800 hits
    // give 200. The floor of 0 covers a hit count above the prompt count.
    const int64_t fresh = usage->cache_miss_tokens != 0
                              ? usage->cache_miss_tokens
                              : std::max<int64_t>(0, usage->prompt_tokens - usage->cache_hit_tokens);
    items.push_back("new " + shortTokens(fresh));
  }
  items.push_back("out " + shortTokens(usage->completion_tokens));
  if (usage->reasoning_tokens > 0) items.push_back("reasoning " + shortTokens(usage->reasoning_tokens));
  if (quote != nullptr && quote->cost_complete) {
    // A complete quote with no positive amount reads "cost n/a" rather than a price of zero.
    items.push_back(quoteMoney(*quote).Float64() > 0 ? "\xe2\x89\x88" + moneyText(*quote) : std::string("cost n/a"));
    if (std::string band = rateBandLabel(quote->rate_band); !band.empty()) items.push_back(band);
  }
  if (usage->estimated) items.push_back("estimated");
  std::string joined;
  const std::string sep = footerHint(" \xc2\xb7 ");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += sep;
    joined += footerValue(items[i]);
  }
  std::string line = "  " + footerLabel(i18n::Current().ChatTurnReceiptLabel) + "  " + joined;
  if (cache != nullptr && cache->prefix_changed) {
    std::vector<std::string> reasons;
    for (const std::string& r : cache->prefix_change_reasons) reasons.push_back(termtext::Visible(r));
    line += sep + paletteText("warn", "cache prefix changed: " + (reasons.empty() ? "unknown" : Join(reasons, "+")));
  }
  return line;
}

// Adds one quote to the running total and returns a new object, leaving both inputs as they were.
// The earlier total goes in as a single quote, so no list of past quotes is needed.
std::shared_ptr<const billing::CostQuote> foldSessionCostQuote(const billing::CostQuote* earlier,
                                                               const billing::CostQuote& quote) {
  std::string band;
  if (earlier == nullptr) {
    band = quote.rate_band;
  } else if (earlier->rate_band.empty() || quote.rate_band.empty()) {
    band.clear();
  } else if (earlier->rate_band == "mixed" || quote.rate_band == "mixed" || earlier->rate_band != quote.rate_band) {
    band = "mixed";
  } else {
    band = quote.rate_band;
  }
  std::vector<billing::CostQuote> quotes;
  if (earlier != nullptr) quotes.push_back(*earlier);
  quotes.push_back(quote);
  // The sum is requested in the selected currency of the newest quote, or with an empty currency
  // if none was selected.
  const std::string currency = quote.selected ? quote.selected->currency : std::string();
  auto agg = std::make_shared<billing::CostQuote>(billing::AggregateQuotes(quotes, currency));
  // Set after the aggregation so that the band worked out above is the one that counts. The rating
  // time is cleared because a sum has no single one.
  agg->rate_band = band;
  agg->rated_at.clear();
  return agg;
}

std::string sessionCostText(const billing::CostQuote* quote) {
  // An incomplete or non-positive cost shows nothing at all, unlike the receipt, which has its
  // "cost n/a" text.
  if (quote == nullptr || !quote->cost_complete) return "";
  if (quoteMoney(*quote).Float64() <= 0) return "";
  std::string out = "\xe2\x89\x88" + moneyText(*quote);
  if (std::string band = rateBandLabel(quote->rate_band); !band.empty()) out += " \xc2\xb7 " + band;
  return out;
}

std::string formatCompletionSummaryLine(const event::CompletionSummaryInfo* info) {
  if (info == nullptr) return "";
  std::string verdict(TrimSpace(info->verdict));
  // A blank verdict is shown as "complete". With 2 mutations, 3 passed checks and 1 failed, the
  // line reads "complete · mut=2 · checks 3✓/1✗/0⊘".
  if (verdict.empty()) verdict = "complete";
  std::string out = Sprintf(
      "%s \xc2\xb7 mut=%d \xc2\xb7 checks %d\xe2\x9c\x93/%d\xe2\x9c\x97/%d\xe2\x8a\x98",
      {termtext::Visible(verdict), static_cast<long long>(info->mutations), static_cast<long long>(info->checks_passed),
       static_cast<long long>(info->checks_failed), static_cast<long long>(info->checks_suppressed)});
  if (!info->review.empty() && info->review != "none") out += " \xc2\xb7 review=" + termtext::Visible(info->review);
  if (!info->gap_kinds.empty()) {
    std::vector<std::string> gaps;
    for (const std::string& g : info->gap_kinds) gaps.push_back(termtext::Visible(g));
    out += " \xc2\xb7 gaps=" + Join(gaps, ",");
  }
  if (info->constraint_degraded) out += " \xc2\xb7 constraints";
  return out;
}

// Verdict and gap kinds are compared trimmed and in lower case, so " Blocked" matches. Suppressed
// checks count just like failed ones; gap kinds other than the two named here do not.
bool completionSummaryNeedsAttention(const event::CompletionSummaryInfo* info) {
  if (info == nullptr) return false;
  if (ToLowerASCII(TrimSpace(info->verdict)) == "blocked") return true;
  if (info->checks_failed > 0 || info->checks_suppressed > 0) return true;
  for (const std::string& g : info->gap_kinds) {
    const std::string k = ToLowerASCII(TrimSpace(g));
    if (k == "unbacked_claim" || k == "failed_verification") return true;
  }
  return false;
}

std::string completionSummaryWarning(const event::CompletionSummaryInfo* info) {
  const i18n::Messages& t = i18n::Current();
  // A blocked verdict has its own text; everything else, a null info included, gets the general
  // one.
  if (info != nullptr && ToLowerASCII(TrimSpace(info->verdict)) == "blocked") return t.CompletionSummaryBlocked;
  return t.CompletionSummaryNeedsAttention;
}

std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t count, std::string_view summary,
                                             std::string_view archive) {
  const i18n::Messages& t = i18n::Current();
  // A trigger other than the two known ones is shown as its own cleaned text.
  std::string shown = trigger == "auto"     ? t.CompactionAuto
                      : trigger == "manual" ? t.CompactionManual
                                            : termtext::Visible(trigger);
  std::vector<std::string> out;
  out.push_back(paletteText("accent", "\xe2\x97\x86 " + Sprintf("%s \xc2\xb7 %d %s \xc2\xb7 %s",
                                                                {t.CompactionTitle, static_cast<long long>(count),
                                                                 t.CompactionUnit, shown})));
  std::string s = termtext::Visible(summary);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // Each line gets its own bar and colour, so every entry of the result can be drawn as a separate
  // row.
  for (const std::string& line : Split(s, "\n")) out.push_back(paletteText("faint", "  \xe2\x94\x82 " + line));
  if (!archive.empty()) out.push_back(paletteText("faint", "  \xe2\x94\x82 archived " + termtext::Visible(archive)));
  return out;
}

}  // namespace tw::cli::chat
