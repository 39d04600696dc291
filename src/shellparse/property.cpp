/*
 * Checks a text against the shell parser and its analyses and returns the first broken property as
 * an Error. When the text parses, the node table is checked first: offsets, child indices, lists
 * and value slices. Segment splitting and the plain-word reader then run whether or not it parsed,
 * and plain words are compared with the parse. The last analyses have their results dropped, since
 * only their return matters.
 */
#include "shellparse/property.h"

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "shellparse/shellparse.h"

namespace tw::shellparse {

Error CheckParseProperties(std::string_view text) {
  auto parsed = ParseBash(text);
  if (parsed.ok()) {
    const File& f = *parsed;
    // The offsets below are measured against `text`, which means something only if the file holds
    // the same bytes.
    if (f.Source() != text) return Error::New("source differs from input");
    for (uint32_t id = 0; id < f.NodeCount(); ++id) {
      const Node& n = f.At(id);
      if (n.pos > n.end || n.end > text.size()) {
        return Error::New(std::string("node ") + std::string(KindName(n.kind)) + " has offsets out of range");
      }
      if (n.aux != kNoPos && n.aux > text.size()) return Error::New("auxiliary offset out of range");
      for (uint32_t k : {n.a, n.b, n.c}) {
        if (k != kNoNode && k >= f.NodeCount()) return Error::New("child index out of range");
      }
      for (NodeList l : {n.list, n.list2}) {
        // The sum is taken in 64 bits so that a huge offset plus length cannot wrap round and
        // pass. It must come before f.List(l) reads the pool.
        if (static_cast<uint64_t>(l.off) + l.len > f.PoolSize()) return Error::New("list out of range");
        for (uint32_t k : f.List(l)) {
          if (k >= f.NodeCount()) return Error::New("child index out of range");
        }
      }
      // Compares addresses, so a value with equal bytes stored elsewhere fails. An empty value may
      // point anywhere.
      if (!n.value.empty() && (n.value.data() < f.Source().data() ||
                               n.value.data() + n.value.size() > f.Source().data() + f.Source().size())) {
        return Error::New("node value is not a slice of the input");
      }
    }
  }
  SplitResult split = SplitTopLevel(text);
  for (const std::string& seg : split.segments) {
    if (seg.empty() || text.find(seg) == std::string_view::npos) {
      return Error::New("segment is not a slice of the input");
    }
  }
  // Plain words read without a parse are what the parse gives: one plain
  // simple command of static words, without globs.
  if (std::optional<std::vector<std::string>> plain = PlainCommandWords(text)) {
    if (!parsed.ok() || parsed->Stmts().size() != 1) return Error::New("plain words that do not parse as one command");
    const File& f = *parsed;
    const Node& stmt = f.At(f.Stmts()[0]);
    // stmt.a is tested against kNoNode before it serves as an index.
    if (!IsPlainStmt(stmt) || !stmt.list.empty() || stmt.a == kNoNode || f.At(stmt.a).kind != NodeKind::kCall ||
        !f.At(stmt.a).list2.empty()) {
      return Error::New("plain words that are not a plain simple command");
    }
    std::vector<std::string> words;
    for (uint32_t w : f.List(f.At(stmt.a).list)) {
      std::optional<std::string> v = StaticWord(f, w);
      if (!v) return Error::New("plain words that are not static");
      words.push_back(std::move(*v));
    }
    if (words != *plain) return Error::New("plain words differ from the parsed ones");
  }
  // The remaining analyses must simply terminate without crashing.
  (void)StaticFields(text);
  (void)AnalyzeApprovalFeatures(text);
  (void)ContainsUnquotedGlob(text);
  (void)CommandsOfLine(text);
  return Error();
}

}  // namespace tw::shellparse
