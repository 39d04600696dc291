/*
 * Answers documentation questions from the embedded catalog, for the model's tool and for the
 * documentation command. A tool call is checked and normalised in Execute, then goes to list, read
 * or Search. Search scores sections from the catalog's postings, filters, sorts and cuts them, and
 * formatResults turns what remains into text with sources to cite. SearchEmbedded and
 * CommandOverviewFor load the process-wide catalog themselves and then use the same functions as
 * callers that bring their own.
 */
#include "productdocs/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "productdocs/catalog.h"
#include "retrieval/retrieval.h"
#include "secrets/mask.h"

namespace tw::productdocs {

namespace {

// Counted in characters, not bytes. The schema below states this bound and both limits as literal
// text, so a change here needs the same change there.
constexpr size_t kMaxQueryChars = 4096;
constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 10;
constexpr int kSnippetChars = 360;
// A share of the best score: with a best hit of 10, the cut lies at 1.5. A version match adds 100,
// which lifts the cut to at least 15 and so tends to drop purely lexical hits.
constexpr double kRelativeCut = 0.15;

constexpr std::string_view kDescription =
    "Search and read the official documentation embedded in this exact Tarnwick build. Use it before web search or "
    "assumptions for Tarnwick setup, CLI, Desktop, configuration, permissions, MCP, memory, recovery, provider "
    "behavior, and maintainer workflows. Search first, then read the returned section_id when the full section is "
    "needed.";

// The adjacent literals join into one JSON object, so the commas between properties sit at the
// ends of the pieces. The enums list the canonical values only; NormalizeLanguage accepts further
// spellings.
constexpr std::string_view kSchema =
    R"({"type":"object","required":["operation"],"properties":{)"
    R"("operation":{"type":"string","enum":["search","read","list"],"description":"search ranks relevant sections; read returns one section or lists a document's sections; list shows the embedded document catalog."},)"
    R"("query":{"type":"string","maxLength":4096,"description":"Question, command, configuration key, error phrase, or topic for operation=search."},)"
    R"("section_id":{"type":"string","description":"Exact section_id returned by search or by a document section listing. Used by operation=read."},)"
    R"("path":{"type":"string","description":"Exact docs/*.md path returned by search/list. With operation=read and no section_id, lists that document's sections."},)"
    R"("language":{"type":"string","enum":["auto","all","en","zh-CN"],"description":"Language preference. search defaults to auto from the query; list defaults to all. Explicit en or zh-CN filters results."},)"
    R"("audience":{"type":"string","enum":["all","user","developer","maintainer"],"description":"Optional audience filter; defaults to all."},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":10,"description":"Maximum search results, default 5, max 10."}}})";

// The initial values double as defaults: an empty language becomes "auto", an empty audience
// "all", and a limit of 0 becomes 5.
struct docsArgs {
  std::string operation;
  std::string query;
  std::string section_id;
  std::string path;
  std::string language;
  std::string audience;
  int64_t limit = 0;
};
TW_JSON_FIELDS(docsArgs, TW_JSON_FIELD(operation, "operation"), TW_JSON_FIELD(query, "query"),
               TW_JSON_FIELD(section_id, "section_id"), TW_JSON_FIELD(path, "path"),
               TW_JSON_FIELD(language, "language"), TW_JSON_FIELD(audience, "audience"), TW_JSON_FIELD(limit, "limit"));

// The optional "v" stays outside the capture, so "v1.2.3-rc.1" yields "1.2.3-rc.1". Three numbers
// are required; "1.2" is no version. The static is compiled once, and its initialisation is
// thread-safe.
const RE2& versionPattern() {
  static const RE2 re(R"((?i)\bv?([0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9a-z.-]+)?)\b)");
  return re;
}

// "auto" lets every locale through: it is a preference, which Search turns into a bonus, while
// "en" and "zh-CN" exclude the other language. The comparisons are exact, so callers must pass
// normalised values.
bool passes(const Document& d, std::string_view language, std::string_view audience) {
  const bool lang = language == "auto" || language == "all" || language == d.locale;
  const bool aud = audience == "all" || audience == d.audience;
  return lang && aud;
}

// An omitted language arrives as "auto", which filters nothing, and that makes the listing default
// to all languages. No match is reported as text, not as an error.
std::string list(const Catalog& c, std::string_view language, std::string_view audience) {
  std::string out = "Embedded Tarnwick documentation catalog (" + c.IdentityLine() + "):\n";
  bool any = false;
  for (const std::unique_ptr<Document>& d : c.docs()) {
    if (!passes(*d, language, audience)) continue;
    any = true;
    out += "\n- path=" + d->DisplayPath() + " locale=" + d->locale + " audience=" + d->audience +
           " sections=" + std::to_string(d->sections.size()) + " title=" + d->title;
  }
  out += any ? "\n\nUse operation=read with an exact path to list its section ids, or operation=search to rank "
               "relevant sections."
             : "\n\nNo embedded documents matched the requested filters.";
  return out;
}

// section_id takes precedence when both are given, and an unknown one fails without trying the
// path. A path alone returns the section ids and line ranges, not the contents.
Result<std::string> read(const Catalog& c, std::string_view section_id, std::string_view path) {
  section_id = TrimSpace(section_id);
  path = TrimSpace(path);
  if (!section_id.empty()) {
    const Section* s = c.FindSection(section_id);
    if (!s) {
      return Errorf("unknown section_id %q; use operation=search or read with an exact path to list section ids",
                    std::string(section_id));
    }
    const Document& d = *s->document;
    return "Embedded Tarnwick documentation (" + c.IdentityLine() +
           ")\nsource: " + d.SourceRange(s->start_line, s->end_line) + "\npath: " + d.DisplayPath() +
           "\nsection_id: " + s->id + "\nlocale: " + d.locale + "\naudience: " + d.audience +
           "\nheading: " + s->heading + "\n\n" + std::string(TrimSpace(s->content));
  }
  if (!path.empty()) {
    const Document* d = c.FindDocument(path);
    // The exact path is tried first. Only then is the five-character "docs/" prefix dropped, so
    // "docs/GUIDE.md" also finds a document known as "GUIDE.md".
    if (!d && path.starts_with("docs/")) d = c.FindDocument(path.substr(5));
    if (!d) return Errorf("unknown documentation path %q; use operation=list for exact paths", std::string(path));
    std::string out = d->title + " (" + d->locale + ", audience=" + d->audience + ")\npath: " + d->DisplayPath() +
                      "\nsource: " + d->source + "\nbuild: " + c.IdentityLine() + "\n";
    for (const Section& s : d->sections) {
      out += "\n- section_id=" + s.id + " lines=" + std::to_string(s.start_line) + "-" + std::to_string(s.end_line) +
             " heading=" + s.heading;
    }
    out += "\n\nUse operation=read with section_id to read one complete section.";
    return out;
  }
  return Error::New("section_id or path is required for operation=read");
}

// The section is borrowed from the catalog, so a hit must not outlive it. Search copies what it
// needs into text before it returns.
struct searchHit {
  const Section* section = nullptr;
  double score = 0;
};

// No hits is a successful result with advice on widening the search, so the model can retry
// instead of handling a failure.
std::string formatResults(const std::vector<searchHit>& hits, std::string_view query,
                          const std::vector<std::string>& terms, const std::string& identity) {
  if (hits.empty()) {
    return Sprintf(
        "No embedded Tarnwick documentation matched %q (%s). Try fewer terms, an exact command/configuration key, "
        "language=all, or audience=all.",
        std::string(query), identity);
  }
  std::string out = Sprintf("Embedded Tarnwick documentation results for %q (%s):\n", std::string(query), identity);
  int n = 0;
  for (const searchHit& h : hits) {
    const Section& s = *h.section;
    const Document& d = *s.document;
    // Three decimals are for display only. Two hits may print the same score and still be ordered
    // by a smaller difference.
    char score[64];
    std::snprintf(score, sizeof score, "%.3f", h.score);
    out += "\n" + std::to_string(++n) + ". score=" + score + " source=" + d.SourceRange(s.start_line, s.end_line) +
           " path=" + d.DisplayPath() + " section_id=" + s.id + " locale=" + d.locale + " audience=" + d.audience +
           "\n   heading: " + s.heading +
           "\n   snippet: " + retrieval::MakeSnippet(s.search_text, query, terms, kSnippetChars) + "\n";
  }
  out +=
      "\nUse operation=read with section_id to read the complete embedded section. Cite the source path and line "
      "range in the answer.";
  return std::string(TrimSpace(out));
}

// The two members encode three modes: a load error fails every call, a catalog is used as given,
// and neither means the process-wide catalog. Execute keeps the loaded pointer in a local
// variable, so calls share no changing state and the pointer keeps the catalog alive for the whole
// call.
class docsTool final : public tool::Tool {
 public:
  docsTool(std::shared_ptr<const Catalog> catalog, Error load_err)
      : catalog_(std::move(catalog)), load_err_(std::move(load_err)) {}

  std::string Name() const override { return "docs"; }
  std::string Description() const override { return std::string(kDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    // Comes before cancellation and argument checks, so a tool built with a load error reports
    // that error whatever the arguments are.
    if (load_err_) return Errorf("load embedded documentation: %w", load_err_);
    if (Error err = ctx.Err()) return err;
    std::shared_ptr<const Catalog> c = catalog_;
    if (!c) {
      Result<std::shared_ptr<const Catalog>> loaded = LoadDefaultCatalog();
      if (!loaded.ok()) return Errorf("load embedded documentation: %w", loaded.error());
      c = *loaded;
    }
    if (!c) return Error::New("embedded documentation is unavailable");
    docsArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid arguments: %w", err);
    // Both filters are normalised before the operation is looked at, so an unknown language fails
    // even a read, which does not use it.
    TW_ASSIGN_OR_RETURN(std::string language, NormalizeLanguage(args.language));
    TW_ASSIGN_OR_RETURN(std::string audience, NormalizeAudience(args.audience));
    const std::string op = ToLowerASCII(TrimSpace(args.operation));
    if (op == "list") return list(*c, language, audience);
    if (op == "read") return read(*c, args.section_id, args.path);
    if (op == "search") return Search(ctx, *c, args.query, language, audience, args.limit);
    if (op.empty()) return Error::New("operation is required");
    return Errorf("unknown operation %q", args.operation);
  }

 private:
  std::shared_ptr<const Catalog> catalog_;
  Error load_err_;
};

}  // namespace

tool::ToolPtr NewTool() {
  return std::make_shared<docsTool>(nullptr, Error());
}

tool::ToolPtr NewToolWithCatalog(std::shared_ptr<const Catalog> catalog) {
  return std::make_shared<docsTool>(std::move(catalog), Error());
}

tool::ToolPtr NewToolWithLoadError(Error load_err) {
  return std::make_shared<docsTool>(nullptr, std::move(load_err));
}

// A single CJK character decides, wherever it stands: "MCP 如何配置" gives "zh-CN". The step is at
// least one byte, so the loop ends even if a decode reports size 0. Empty text gives "en".
std::string DetectQueryLanguage(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    i += r.size > 0 ? r.size : 1;
    if (retrieval::IsCJK(r.rune)) return "zh-CN";
  }
  return "en";
}

// Case and outer spaces do not matter: " EN-US " becomes "en". The results are spelled like the
// documents' locales because passes compares them directly. The error quotes the value as it was
// given.
Result<std::string> NormalizeLanguage(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  if (v.empty() || v == "auto") return std::string("auto");
  if (v == "all") return std::string("all");
  if (v == "en" || v == "en-us" || v == "english") return std::string("en");
  if (v == "zh" || v == "cn" || v == "zh-cn" || v == "chinese") return std::string("zh-CN");
  return Errorf("unknown language %q; use auto, all, en, or zh-CN", std::string(value));
}

Result<std::string> NormalizeAudience(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  if (v.empty() || v == "all") return std::string("all");
  if (v == "user" || v == "developer" || v == "maintainer") return v;
  return Errorf("unknown audience %q; use all, user, developer, or maintainer", std::string(value));
}

// language and audience must already be normalised; a raw "EN" would match no document. An
// overlong query, a failure to derive terms and cancellation are errors, but finding nothing is
// not.
Result<std::string> Search(const Context& ctx, const Catalog& catalog, std::string_view raw_query,
                           std::string_view language, std::string_view audience, int64_t limit) {
  const std::string_view query = TrimSpace(raw_query);
  if (retrieval::CharCount(query) > kMaxQueryChars) {
    return Errorf("query is too long: maximum %d characters", static_cast<int>(kMaxQueryChars));
  }
  TW_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(query));
  // Out-of-range limits are adjusted, not rejected: -1 becomes 5 and 50 becomes 10.
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  // Resolves "auto" for the language bonus only. The filter below still receives "auto", so a
  // Chinese query can return English sections, just without the bonus.
  const std::string preferred = language == "auto" ? DetectQueryLanguage(query) : std::string(language);
  const std::string lower = retrieval::LowerSimple(query);
  // A set, so naming a version twice counts once. The scan reads the lowered query, and input only
  // points into it, so that string has to stay alive and unchanged meanwhile.
  std::unordered_set<std::string> versions;
  {
    re2::StringPiece input(lower);
    std::string v;
    while (RE2::FindAndConsume(&input, versionPattern(), &v)) versions.insert(ToLowerASCII(v));
  }
  const std::vector<const Section*>& sections = catalog.sections();
  // Counts the sections of the whole catalog, before any filter, so a section's BM25 score does
  // not depend on the language or audience asked for.
  const int n = static_cast<int>(sections.size());
  // The statistics come from the postings prepared at load, term by term in
  // query order, so each section's BM25 share is added as BM25Score adds it.
  std::vector<double> bm25(sections.size(), 0);
  // Set once a query term has been scored for the section. It lets the loop below skip the rest
  // cheaply.
  std::vector<char> holds(sections.size(), 0);
  std::vector<int> heading_terms(sections.size(), 0);
  for (const std::string& t : terms) {
    auto df = catalog.df().find(t);
    if (const std::vector<Catalog::Posting>* p = catalog.Postings(t); p && df != catalog.df().end() && df->second > 0) {
      for (const Catalog::Posting& at : *p) {
        const Section* s = sections[at.section];
        // A section without length is left out of scoring, so it can be returned only through a
        // version match.
        if (s->length < 1) continue;
        bm25[at.section] += retrieval::BM25TermScore(at.count, df->second, n, s->length, catalog.avg_len());
        holds[at.section] = 1;
      }
    }
    // Heading matches are counted apart from the text score. They raise a section that qualifies
    // otherwise but never make it a hit alone, since the loop below drops sections with no BM25
    // score and no version match.
    if (const std::vector<Catalog::Posting>* p = catalog.HeadingPostings(t)) {
      for (const Catalog::Posting& at : *p) ++heading_terms[at.section];
    }
  }
  std::vector<searchHit> hits;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (Error err = ctx.Err()) return err;
    const Section* s = sections[i];
    const Document& d = *s->document;
    // Sections of release notes go on without a matching term, because the version named in the
    // query may be what selects them.
    if (!holds[i] && d.release_version.empty()) continue;
    if (!passes(d, language, audience)) continue;
    double score = bm25[i];
    // Whole versions are compared, so a query for "1.2.3" does not match the release "1.2.3-rc.1".
    // Both sides are lowered to make "RC" and "rc" equal.
    const bool version_match = !d.release_version.empty() && versions.count(ToLowerASCII(d.release_version)) != 0;
    if (score <= 0 && !version_match) continue;
    if (version_match) score += 100;
    // Added one at a time on purpose of rounding: a single multiplication could differ in the last
    // bits and so change the order of near-equal hits.
    for (int k = 0; k < heading_terms[i]; ++k) score += 0.35;
    if (::memmem(s->search_lower.data(), s->search_lower.size(), lower.data(), lower.size()) != nullptr) score += 1.5;
    // Comes last, so it scales the bonuses too. A BM25 score of 4 with two heading terms and the
    // whole query found in the text gives 4 + 0.7 + 1.5 = 6.2, then 7.13 in the preferred
    // language. With "all", no language is favoured.
    if (preferred != "all" && preferred == d.locale) score *= 1.15;
    hits.push_back(searchHit{s, score});
  }
  // std::sort does not keep equal elements in order, so the section id settles ties and the same
  // query gives the same ranking.
  std::sort(hits.begin(), hits.end(), [](const searchHit& a, const searchHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.section->id < b.section->id;
  });
  // The cut comes before the limit, so fewer results than asked for may remain: with a best score
  // of 7.13 it lies near 1.07.
  hits = retrieval::KeepTopRelativeScore(std::move(hits), [](const searchHit& h) { return h.score; }, kRelativeCut);
  // The size check matters: resizing upwards would append hits with a null section, which
  // formatResults dereferences.
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return formatResults(hits, query, terms, catalog.IdentityLine());
}

Result<std::string> SearchEmbedded(const Context& ctx, std::string_view query) {
  Result<std::shared_ptr<const Catalog>> c = LoadDefaultCatalog();
  if (!c.ok()) return Errorf("load embedded documentation: %w", c.error());
  // The evidence goes into a model request: it passes the secret mask.
  TW_ASSIGN_OR_RETURN(std::string found, Search(ctx, **c, query, "auto", "all", kDefaultLimit));
  return secrets::Masker().String(std::move(found));
}

// Languages other than the two Chinese forms get the English text, so an unknown tag is no error.
// NormalizeLanguage is not used, since it rejects "zh-tw", which has its own wording here.
Result<std::string> CommandOverviewOf(const Catalog& catalog, std::string_view language, std::string_view command) {
  std::string_view cmd = TrimSpace(command);
  // One leading slash is removed and then put back, so "help" and "/help" both become "/help".
  // Empty input or a bare "/" leaves just "/", which is replaced by "/docs".
  if (cmd.starts_with("/")) cmd.remove_prefix(1);
  std::string word = "/" + std::string(cmd);
  if (word == "/") word = "/docs";
  const Manifest m = catalog.manifest();
  const std::string identity = catalog.IdentityLine();
  const std::string counts = "documents=" + std::to_string(m.documents) + " sections=" + std::to_string(m.sections) +
                             " releases=" + std::to_string(m.release_notes);
  const std::string lang = ToLowerASCII(TrimSpace(language));
  if (lang == "zh" || lang == "zh-cn") {
    return "内置 Tarnwick 文档\n" + identity + "\n" + counts + "\n\n用法：" + word + " <问题>\n示例：" + word +
           " 如何配置模型？\n\n搜索在本地完成，命中的版本匹配资料会交给当前配置的 AI 组织答案。";
  }
  if (lang == "zh-tw") {
    return "內建 Tarnwick 文件\n" + identity + "\n" + counts + "\n\n用法：" + word + " <問題>\n範例：" + word +
           " 如何設定模型？\n\n搜尋在本機完成，命中的版本匹配資料會交給目前設定的 AI 組織答案。";
  }
  return "Embedded Tarnwick documentation\n" + identity + "\n" + counts + "\n\nUsage: " + word +
         " <question>\nExample: " + word +
         " How do I configure a model?\n\nSearch runs locally, then the version-matched evidence is passed to the "
         "configured AI to compose the answer.";
}

// Only loading the catalog can fail here; the overview itself has no error path.
Result<std::string> CommandOverviewFor(std::string_view language, std::string_view command) {
  Result<std::shared_ptr<const Catalog>> c = LoadDefaultCatalog();
  if (!c.ok()) return Errorf("load embedded documentation: %w", c.error());
  return CommandOverviewOf(**c, language, command);
}

}  // namespace tw::productdocs
