/*
 * Turns a completion receipt into the lines that close a turn, and formats headers, paths,
 * previews and frames for the list and detail views. In a card the gap text runs through
 * receiptDetail, then clipToLine, then addLine, which applies colour and wraps last. The evidence
 * tail is built only on the path without gaps and with the verdict "done". The functions keep no
 * state of their own; the card reads the current messages and palette each time it is drawn.
 */
#include "cli/render/receipt.h"

#include <algorithm>

#include "base/error.h"
#include "base/strings.h"
#include "cli/render/theme.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::render {

namespace {

// A byte of the form 10xxxxxx continues the character before it, so "…" (E2 80 A6) is one slice.
// Each step takes at least one byte, so malformed input still ends. The slices point into s and
// must not outlive it.
std::vector<std::string_view> codePointSlices(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void addLine(std::vector<std::string>* out, std::string_view text, int width, std::string_view colour) {
  out->push_back(wrapForViewport(text, width, colour, activePalette().muted));
}

}  // namespace

std::string receiptDetail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // "cd /src && make && ctest" becomes "make && ctest": only the first " && " counts, and without
  // one the text stays whole.
  if (HasPrefix(t, "cd ")) {
    if (size_t at = t.find(" && "); at != std::string_view::npos) t = TrimSpace(t.substr(at + 4));
  }
  return termtext::Visible(t);
}

std::string clipToLine(std::string_view text, int width) {
  // Width 80 allows 72 characters and width 20 still allows 24. Characters are counted, not cells,
  // so wide text can still wrap in addLine.
  const size_t limit = static_cast<size_t>(std::max(24, width - 8));
  const std::vector<std::string_view> cps = codePointSlices(text);
  if (cps.size() <= limit) return std::string(text);
  // cps[limit] is the first character dropped; its distance from the start of text is a byte
  // offset that never splits a character.
  const size_t end = static_cast<size_t>(cps[limit].data() - text.data());
  return std::string(TrimSpace(text.substr(0, end))) + "…";
}

std::vector<std::string> receiptGapLines(const event::CompletionReceipt& receipt, int width) {
  const i18n::Messages& m = i18n::Current();
  std::vector<std::string> out;
  for (const event::ReceiptGap& gap : receipt.gaps) {
    auto label = m.ReceiptGapKinds.find(gap.kind);
    // A kind without a label is shown as it is, made visible first.
    std::string line = label != m.ReceiptGapKinds.end() ? label->second : termtext::Visible(gap.kind);
    const std::string detail = receiptDetail(gap.detail);
    if (!detail.empty()) line += ": " + detail;
    out.push_back(clipToLine(line, width));
  }
  return out;
}

std::string receiptEvidenceTail(const event::CompletionReceipt& receipt) {
  std::vector<std::string> parts;
  if (!receipt.changes.empty()) parts.push_back(Sprintf("%d changed", static_cast<int64_t>(receipt.changes.size())));
  for (const event::ReceiptVerification& v : receipt.verifications) {
    if (v.passed && !v.stale) parts.push_back(termtext::Visible(v.command));
  }
  if (parts.empty()) return {};
  return " · " + Join(parts, " · ");
}

std::vector<std::string> renderReceiptCard(const event::CompletionReceipt* receipt, int width) {
  std::vector<std::string> out;
  if (receipt == nullptr) return out;
  const i18n::Messages& m = i18n::Current();
  const std::vector<std::string> gaps = receiptGapLines(*receipt, width);
  // Gaps are tested before the verdict, so even a "done" receipt with a gap gets the warning.
  if (!gaps.empty()) {
    addLine(&out, "  ⚠ " + m.ReceiptGapsHeader, width, "warn");
    // Seven gaps give five lines and a remainder of 2; the risks below have no such limit.
    for (size_t i = 0; i < gaps.size() && i < 5; ++i) addLine(&out, "      " + gaps[i], width, "muted");
    if (gaps.size() > 5) {
      addLine(&out, "      " + Sprintf(m.ReceiptMore, static_cast<int64_t>(gaps.size() - 5)), width, "muted");
    }
    if (!receipt->risks.empty()) {
      addLine(&out, "  · " + m.ReceiptRisksHeader, width, "muted");
      for (const std::string& risk : receipt->risks) addLine(&out, "      " + termtext::Visible(risk), width, "muted");
    }
    return out;
  }
  if (receipt->verdict == "done") {
    addLine(&out, "  ✓ " + m.ReceiptVerified + receiptEvidenceTail(*receipt), width, "muted");
  }
  return out;
}

std::string boxed(const std::vector<std::string>& lines) {
  int w = 0;
  for (const std::string& l : lines) w = std::max(w, termtext::Width(l));
  std::string rule;
  // The two extra cells are the spaces beside the text: a widest line of 5 needs a rule of 7.
  for (int i = 0; i < w + 2; ++i) rule += "─";
  std::string out = accent("╭" + rule + "╮") + "\n";
  for (const std::string& l : lines) {
    out += accent("│") + " " + termtext::padRight(l, w) + " " + accent("│") + "\n";
  }
  out += accent("╰" + rule + "╯") + "\n";
  return out;
}

std::string viewHeader(std::string_view text) {
  return accent(text);
}

std::string viewMore(int n, std::string_view noun) {
  if (n <= 0) return {};
  return dim(Sprintf("  +%d more %s", n, noun));
}

std::string viewCompactPath(std::string_view text, int width) {
  // Cleaning comes before shortening so that the width is measured on the text that is shown.
  return termtext::compactMiddle(termtext::sanitizeExternalDisplayText(text), std::max(1, width));
}

std::string viewCompactText(std::string_view text, int width) {
  return termtext::compactEnd(termtext::sanitizeExternalDisplayText(text), std::max(1, width));
}

std::pair<std::string, int> viewBodyPreview(std::string_view text, int n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {std::string(), 0};
  const std::vector<std::string_view> lines = termtext::Lines(text);
  if (n <= 0 || static_cast<int>(lines.size()) <= n) return {std::string(text), 0};
  // The lines are views into text, so the end of line n gives the cut: "a\nb\nc" with n = 2
  // returns "a\nb" and 1.
  const size_t end = static_cast<size_t>(lines[static_cast<size_t>(n) - 1].end() - text.begin());
  return {std::string(text.substr(0, end)), static_cast<int>(lines.size()) - n};
}

std::string viewProtectLines(std::string_view text, int width) {
  const int w = width > 0 ? width : 80;
  std::string out;
  bool first = true;
  for (std::string_view line : termtext::Lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += termtext::compactEnd(line, w);
  }
  return out;
}

int viewPadWidth(std::string_view text, int minimum) {
  return std::max(minimum, termtext::Width(text));
}

}  // namespace tw::cli::render
