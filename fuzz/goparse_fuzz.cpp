// The Go declaration parser over any source: its own checks hold (offsets in
// range and in order, names at their offsets, a trailing line feed changes
// nothing); and every declaration cut out at its offsets, from its doc
// comment to its end, and put into a new file, parses to the same
// declaration with the same doc comment and the same text.

#include <string>
#include <vector>

#include "fuzz.h"
#include "goparse/goparse.h"

namespace tw::fuzz {
namespace {

using goparse::Decl;

size_t declStart(const Decl& d) {
  const auto& doc = d.is_func ? d.func.doc : d.gen.doc;
  if (doc) return doc->begin();
  return d.is_func ? d.func.keyword : d.gen.keyword;
}

size_t declEnd(const Decl& d) {
  return d.is_func ? d.func.end : d.gen.end;
}

// What a declaration is, with offsets relative to its start.
std::string describe(const Decl& d, std::string_view src) {
  const size_t base = declStart(d);
  auto rel = [&](size_t off) { return std::to_string(off - base); };
  std::string out;
  const auto& doc = d.is_func ? d.func.doc : d.gen.doc;
  if (doc) {
    out += "doc[";
    for (const auto& c : doc->comments) out += rel(c.begin) + "-" + rel(c.end) + ",";
    out += "] ";
  }
  if (d.is_func) {
    const auto& f = d.func;
    out += "func " + f.name.name + "@" + rel(f.name.offset);
    if (f.has_receiver) {
      const auto& r = f.receiver;
      out += " recv(" + std::string(r.pointer ? "*" : "") + r.package + "." + r.name + (r.generic ? "[]" : "") +
             (r.parens ? "()" : "") + ")";
    }
    out += f.has_body ? " body" : " nobody";
  } else {
    const auto& g = d.gen;
    out += "gen" + std::to_string(static_cast<int>(g.kind)) + (g.parens ? "()" : "");
    for (const auto& t : g.types) {
      out += " type " + t.name.name + "@" + rel(t.name.offset) + "/" + std::to_string(static_cast<int>(t.kind)) + "-" +
             rel(t.end);
      if (t.doc) out += " doc@" + rel(t.doc->begin());
    }
    for (const auto& v : g.values) {
      out += " value";
      for (const auto& n : v.names) out += " " + n.name + "@" + rel(n.offset);
      out += "-" + rel(v.end);
      if (v.doc) out += " doc@" + rel(v.doc->begin());
    }
  }
  out += " text " + std::string(src.substr(base, declEnd(d) - base));
  return out;
}

TW_FUZZ_TARGET(goparse) {
  const std::string_view src = in.Text();
  if (src.size() > 16384) return;
  const std::string problem = goparse::CheckProperties(src);
  TW_FUZZ_CHECK(problem.empty(), problem + " for " + Show(src));

  Result<goparse::File> file = goparse::ParseFile("a.go", src);
  if (!file.ok()) {
    TW_FUZZ_CHECK(!file.error().Message().empty(), "a refusal without a message");
    return;
  }
  std::string resliced = "package p\n";
  std::vector<std::string> want;
  size_t last_end = 0;
  for (const Decl& d : file->decls) {
    const size_t start = declStart(d);
    const size_t end = declEnd(d);
    TW_FUZZ_CHECK(start <= end && end <= src.size(), "a declaration's span is out of range");
    TW_FUZZ_CHECK(start >= last_end, "declarations overlap or are out of order");
    last_end = end;
    resliced += "\n" + std::string(src.substr(start, end - start)) + "\n";
    want.push_back(describe(d, src));
  }
  Result<goparse::File> again = goparse::ParseFile("b.go", resliced);
  TW_FUZZ_CHECK(again.ok(), "the declarations cut out do not parse again: " +
                                (again.ok() ? std::string() : again.error().Message()) + "\n" + Show(resliced));
  std::vector<std::string> got;
  for (const Decl& d : again->decls) got.push_back(describe(d, resliced));
  TW_FUZZ_CHECK_EQ(got.size(), want.size(), "the number of declarations changed: " + Show(resliced));
  for (size_t i = 0; i < got.size(); ++i) {
    TW_FUZZ_CHECK_EQ(got[i], want[i], "a declaration cut out reads differently");
  }
}

}  // namespace
}  // namespace tw::fuzz
