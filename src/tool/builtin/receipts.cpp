/*
 * Builds a short receipt of the replacements an edit made and appends it to the tool's message.
 * The first and last replacement are shown, with old text marked "-" and new text marked "+". Size
 * is held down twice, per span and then for the whole block, both through clipUTF8HeadTail.
 */
#include "tool/builtin/receipts.h"

#include <algorithm>

#include "base/error.h"

namespace tw::tool::builtin {
namespace {

constexpr std::string_view kSpanMarker = "\n…[replacement span truncated]…\n";
constexpr std::string_view kBlockMarker =
    "\n…[replacement receipt truncated; use read_file for complete current contents]…\n";

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Marks each line of the text. A final newline adds no extra line, so "a" and "a\n" look the same.
void appendReceiptSpan(std::string& out, char marker, std::string_view text) {
  if (text.empty()) {
    out.push_back(marker);
    out += "<empty>\n";
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(marker);
    out.append(text.substr(pos, end - pos));
    out.push_back('\n');
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
}

}  // namespace

// Limits count bytes. With limit 100 and a 20-byte marker, 80 remain: 60 for the head and 20 for
// the tail. Both cuts move away from the middle of a character by dropping bytes, so the result
// never exceeds the limit.
std::string clipUTF8HeadTail(std::string_view text, size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  if (limit <= marker.size()) {
    size_t n = std::min(limit, marker.size());
    while (n > 0 && n < marker.size() && continuation(marker[n])) --n;
    return std::string(marker.substr(0, n));
  }
  const size_t room = limit - marker.size();
  size_t head = room * 3 / 4;
  while (head > 0 && continuation(text[head])) --head;
  size_t tail_start = text.size() - (room - room * 3 / 4);
  while (tail_start < text.size() && continuation(text[tail_start])) ++tail_start;
  std::string out(text.substr(0, head));
  out.append(marker);
  out.append(text.substr(tail_start));
  return out;
}

std::string renderPostWriteReceipts(const std::vector<editReplacementReceipt>& receipts) {
  const size_t n = receipts.size();
  if (n == 0) return "";
  std::vector<size_t> shown = n == 1 ? std::vector<size_t>{0} : std::vector<size_t>{0, n - 1};
  // Gives 896 bytes per span for one receipt and 448 for two.
  const size_t budget = std::max<size_t>(128, 1792 / (2 * shown.size()));
  std::string out;
  for (size_t k = 0; k < shown.size(); ++k) {
    const editReplacementReceipt& r = receipts[shown[k]];
    if (k > 0) {
      out.push_back('\n');
      if (n >= 3) out += Sprintf("…[%d intermediate replacement receipt(s) omitted]…\n\n", n - 2);
    }
    std::string suffix;
    if (r.fuzzy) suffix = r.occurrences > 1 ? ", fuzzy match, first matched sample shown" : ", fuzzy match";
    out += Sprintf("@@ replacement %d of %d (%d occurrence(s)%s) @@\n", shown[k] + 1, n, std::max(r.occurrences, 1),
                   suffix);
    appendReceiptSpan(out, '-', clipUTF8HeadTail(r.matched, budget, kSpanMarker));
    appendReceiptSpan(out, '+', clipUTF8HeadTail(r.replacement, budget, kSpanMarker));
  }
  // Line markers and headers are not part of the span budget, so many short lines can still push
  // the block over.
  if (out.size() > 2048) out = clipUTF8HeadTail(out, 2048, kBlockMarker);
  return out;
}

std::string withActualPostWriteReceipts(std::string_view message, const std::vector<editReplacementReceipt>& receipts) {
  std::string block = renderPostWriteReceipts(receipts);
  if (receipts.empty() || block.find_first_not_of(" \t\r\n") == std::string::npos) return std::string(message);
  return std::string(message) + "\nActual replacement receipt after write:\n" + block;
}

}  // namespace tw::tool::builtin
