#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace tw::shellsafe {

namespace {

using shellparse::File;
using shellparse::kNoNode;
using shellparse::kNoPos;
using shellparse::Node;
using shellparse::NodeKind;
using shellparse::RedirOp;

struct redirectSpan {
  uint32_t start;
  uint32_t end;
};

bool isOutputOp(RedirOp op) {
  return op == RedirOp::kOut || op == RedirOp::kAppend || op == RedirOp::kClobber || op == RedirOp::kAll ||
         op == RedirOp::kAppendAll;
}

// The source text of a redirection's target, trimmed; empty when missing.
std::string_view redirectWordSource(const File& f, uint32_t word) {
  if (word == kNoNode) return {};
  const Node& w = f.At(word);
  auto parts = f.List(w.list);
  if (parts.empty()) return {};
  uint32_t from = f.At(parts.front()).pos;
  uint32_t to = f.At(parts.back()).end;
  if (to < from || to > f.Source().size()) return {};
  return TrimSpace(f.Source().substr(from, to - from));
}

bool isNullRedirectWord(std::string_view src) {
  return src == "/dev/null" || EqualFoldASCII(src, "$null") || EqualFoldASCII(src, "nul");
}

bool isSafeFDDupWord(std::string_view src) {
  if (src == "-") return true;
  return !src.empty() && std::all_of(src.begin(), src.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The span of a harmless redirection, or nullopt.
std::optional<redirectSpan> safeRedirectSpan(const File& f, const Node& r) {
  auto op = static_cast<RedirOp>(r.op);
  std::string_view target = redirectWordSource(f, r.b);
  bool harmless = (isOutputOp(op) && isNullRedirectWord(target)) ||
                  ((op == RedirOp::kDupIn || op == RedirOp::kDupOut) && isSafeFDDupWord(target));
  if (!harmless) return std::nullopt;
  uint32_t start = r.aux;
  if (r.a != kNoNode) start = f.At(r.a).pos;
  if (start == kNoPos) return std::nullopt;
  redirectSpan span{start, r.end};
  if (span.end < span.start || span.end > f.Source().size()) return std::nullopt;
  return span;
}

}  // namespace

std::optional<std::string> NormalizeBashSafeRedirectsForMatch(std::string_view command) {
  // Plain words hold no redirection and parse.
  if (shellparse::IsPlainCommand(command)) return std::string(command);
  auto parsed = shellparse::ParseBash(command);
  if (!parsed.ok() || shellparse::HasHereDoc(&*parsed)) return std::nullopt;
  const File& f = *parsed;
  std::vector<redirectSpan> spans;
  std::vector<uint32_t> stack;
  for (uint32_t top : f.Stmts()) {
    stack.assign(1, top);
    while (!stack.empty()) {
      uint32_t sid = stack.back();
      stack.pop_back();
      if (sid == kNoNode) continue;
      const Node& s = f.At(sid);
      for (uint32_t r : f.List(s.list)) {
        auto span = safeRedirectSpan(f, f.At(r));
        if (!span) return std::nullopt;
        spans.push_back(*span);
      }
      if (s.a != kNoNode && f.At(s.a).kind == NodeKind::kBinaryCmd) {
        stack.push_back(f.At(s.a).b);
        stack.push_back(f.At(s.a).a);
      }
    }
  }
  if (spans.empty()) return std::string(command);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const redirectSpan& a, const redirectSpan& b) { return a.start < b.start; });
  std::string out;
  out.reserve(command.size());
  uint32_t cursor = 0;
  for (const redirectSpan& span : spans) {
    if (span.start < cursor || span.end > command.size()) return std::nullopt;
    out.append(command.substr(cursor, span.start - cursor));
    cursor = span.end;
  }
  out.append(command.substr(cursor));
  return std::string(TrimSpace(out));
}

}  // namespace tw::shellsafe
