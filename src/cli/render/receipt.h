#pragma once

// Receipt cards, the boxed panel and the view helpers of the terminal
// transcript and its list and detail screens.
//
// The receipt card closes a finished turn with a verdict on verification:
// one line saying that nothing is left unverified, or a warning with the
// gaps the evidence ledger found and the risks the model declared. Texts
// from the model or a tool in it (commands, gap details, risks) pass
// termtext::Visible.
//
// Threads: like the theme (theme.h), on the task that owns the terminal.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::event {
struct CompletionReceipt;
}

namespace tw::cli::render {

// The card's lines (none without a receipt): with gaps, "  ⚠ not verified:"
// in warn, at most five gap lines behind six spaces and "      and N more"
// in muted, then the declared risks; without gaps and with the verdict
// "done", "  ✓ nothing left unverified" and the evidence tail in muted;
// otherwise nothing. Each line is coloured and wrapped to the width by
// wrapForViewport, so one line may span several rows.
std::vector<std::string> renderReceiptCard(const event::CompletionReceipt* receipt, int width);
// One line per gap: its label (or kind), ": " and receiptDetail of the
// detail when there is one, cut by clipToLine.
std::vector<std::string> receiptGapLines(const event::CompletionReceipt& receipt, int width);
// " · N changed · <passed, fresh commands>" or "" without any.
std::string receiptEvidenceTail(const event::CompletionReceipt& receipt);
// Trimmed; a leading "cd … && " dropped.
std::string receiptDetail(std::string_view text);
// Cut to max(24, width - 8) characters, trimmed, with "…".
std::string clipToLine(std::string_view text, int width);

// The lines in an accent frame of rounded corners, each padded to the
// widest; every line, the last included, ends with a line feed.
std::string boxed(const std::vector<std::string>& lines);

// The heading of a view in the accent colour.
std::string viewHeader(std::string_view text);
// dim("  +N more <noun>"); "" when n is not positive.
std::string viewMore(int n, std::string_view noun);
// Outside text cleaned to one line and shortened in the middle (paths) or
// at the end (other text) to max(1, width) cells.
std::string viewCompactPath(std::string_view text, int width);
std::string viewCompactText(std::string_view text, int width);
// The first n lines of text (trailing line feeds removed) and how many
// lines were left out; the whole text and 0 when n is not positive or the
// text is short enough.
std::pair<std::string, int> viewBodyPreview(std::string_view text, int n);
// Every line cut at the end with "…" to the width (80 when not positive).
std::string viewProtectLines(std::string_view text, int width);
// The larger of minimum and the text's display width.
int viewPadWidth(std::string_view text, int minimum);

}  // namespace tw::cli::render
