// The read-only memory tool: search, read and list the saved facts.

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "memory/internal.h"
#include "memory/tools.h"
#include "retrieval/retrieval.h"
#include "tool/tool.h"

namespace tw::memory {

namespace {

using namespace internal;

// The decoded call arguments. Fields left out of the JSON keep these defaults, which mean no
// filter and the default limit.
struct recallArgs {
  std::string operation;
  std::string query;
  std::string name;
  std::string type;
  std::string scope;
  // Wide enough to hold a large number from the caller until Execute has clamped it; narrowing
  // earlier could change its value.
  int64_t limit = 0;
};
TW_JSON_FIELDS(recallArgs, TW_JSON_FIELD(operation, "operation"), TW_JSON_FIELD(query, "query"),
               TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(type, "type"), TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(limit, "limit"));

// A fact that scored above zero, with the passage shown for it in the search results.
struct memoryHit {
  Memory memory;
  double score = 0;
  std::string snippet;
};

constexpr std::string_view kRecallDescription =
    "Search, list, and read saved background memories for this project, including explicitly global facts. Use "
    "this before saving a new memory to avoid duplicates, and when a saved memory from the index looks relevant but "
    "needs its full body. This tool is read-only; use remember to save or update a memory, and forget to archive "
    "one.";

// The names, enumerated values and limits here repeat what Execute and the two filters enforce, so
// a change on either side needs the same change on the other.
constexpr std::string_view kRecallSchema = R"json({"type":"object","properties":{
"operation":{"type":"string","enum":["search","read","list"],"description":"search ranks saved memories; read returns one full memory by stable id or legacy name; list returns the saved-memory index."},
"query":{"type":"string","description":"Search query for operation=search."},
"name":{"type":"string","description":"Stable memory id, project/<name>.md or global/<name>.md reference, or legacy slug for operation=read."},
"type":{"type":"string","enum":["user","feedback","project","reference"],"description":"Optional memory type filter for search or list."},
"scope":{"type":"string","enum":["project","global"],"description":"Optional scope filter for search or list."},
"limit":{"type":"integer","description":"Maximum search/list results to return, default 8, max 20."}
},"required":["operation"]})json";

// Trims and lowers the value, so " User " is accepted as "user". An empty result is valid and
// means no filter; an unknown type is an error, so that a typing mistake does not look like an
// empty store.
Result<std::string> recallTypeFilter(std::string_view v) {
  const std::string t = ToLower(TrimSpace(v));
  if (t.empty() || t == kTypeUser || t == kTypeFeedback || t == kTypeProject || t == kTypeReference) return t;
  return Error::New("type must be one of user, feedback, project, reference");
}

// Follows the same rules as the type filter: empty means both scopes, and unknown words are
// refused.
Result<std::string> recallScopeFilter(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  if (s.empty() || s == kScopeProject || s == kScopeGlobal) return s;
  return Error::New("scope must be one of project, global");
}

// Keeps the order of the facts. The filters must already be normalised, because they are compared
// directly with the normalised type and scope of each fact; when both are given, a fact has to
// meet both.
std::vector<Memory> filterMemories(std::vector<Memory> facts, const std::string& type, const std::string& scope) {
  if (type.empty() && scope.empty()) return facts;
  std::vector<Memory> out;
  for (Memory& m : facts) {
    if (!type.empty() && NormalizeType(m.type) != type) continue;
    if (!scope.empty() && NormalizeFactScope(m.scope) != scope) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Builds the text that is both scored and cut into snippets. It contains type and scope, which the
// text for automatic recall does not, so a search for "feedback" can find facts by their type
// alone.
std::string memorySearchText(const Memory& m) {
  return m.name + "\n" + m.title + "\n" + NormalizeType(m.type) + "\n" + NormalizeFactScope(m.scope) + "\n" +
         m.description + "\n" + m.keywords + "\n" + m.body;
}

// Ranks the facts that pass the filters with BM25, working out all statistics anew for each call.
// They cover only the filtered facts, so the same fact can score differently with and without a
// filter. The limit must not be negative, because it is converted to an unsigned size.
Result<std::vector<memoryHit>> searchMemories(const Context& ctx, const Store& store, std::string_view query, int limit,
                                              const std::string& type, const std::string& scope) {
  const std::string_view trimmed = TrimSpace(query);
  if (trimmed.empty()) return Error::New("query is required");
  // A query without usable terms ends here as an error and does not reach the text for an empty
  // result.
  TW_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(trimmed));
  struct doc {
    Memory memory;
    std::string text;
    retrieval::TermCounts counts;
    int length = 0;
  };
  std::vector<doc> docs;
  for (Memory& m : filterMemories(store.ListAll(), type, scope)) {
    // Asked once per fact, so a cancelled call stops while the texts are being split into tokens.
    TW_TRY(ctx.Err());
    doc d;
    d.text = memorySearchText(m);
    std::vector<std::string> tokens = retrieval::Tokens(d.text);
    // A fact without tokens cannot match and would only lower the average length.
    if (tokens.empty()) continue;
    d.length = static_cast<int>(tokens.size());
    d.counts = retrieval::Counts(tokens);
    d.memory = std::move(m);
    docs.push_back(std::move(d));
  }
  std::vector<memoryHit> hits;
  // Leaves before the average is computed, which would divide by zero without documents.
  if (docs.empty()) return hits;
  std::vector<const retrieval::TermCounts*> maps;
  double total = 0;
  for (const doc& d : docs) {
    // Points into docs, which no longer grows at this stage, so the addresses stay valid for the
    // frequency count.
    maps.push_back(&d.counts);
    total += d.length;
  }
  const retrieval::DocFrequencies df = retrieval::DocumentFrequency(maps);
  const int n = static_cast<int>(docs.size());
  const double avg = total / n;
  for (doc& d : docs) {
    const double score = retrieval::BM25Score(d.counts, d.length, terms, df, n, avg);
    if (score <= 0) continue;
    memoryHit h;
    h.snippet = retrieval::MakeSnippet(d.text, trimmed, terms, 260);
    // Moved only for facts that become hits; the counts and the text of the document are not
    // touched by it.
    h.memory = std::move(d.memory);
    h.score = score;
    hits.push_back(std::move(h));
  }
  // Equal scores are ordered by name. The sort has to come before the cut to the limit, so that
  // the lowest scores are the ones dropped.
  std::stable_sort(hits.begin(), hits.end(), [](const memoryHit& a, const memoryHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.memory.name < b.memory.name;
  });
  hits = retrieval::KeepTopRelativeScore(std::move(hits), [](const memoryHit& h) { return h.score; }, 0.15);
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

// Turns the hits into numbered text. No hit is an ordinary answer and not an error, and it carries
// advice for the next attempt, since a fact may be stored in other words.
std::string formatMemoryHits(std::string_view query, const std::vector<memoryHit>& hits) {
  if (hits.empty()) {
    return "No saved memories matched " + json::Quote(query) +
           ".\n\n0 results does not prove the fact was never recorded. Try:\n"
           "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of a long generic "
           "sentence.\n"
           "2. For exact literals that punctuation splits (URLs, ports, file paths, command flags), search one "
           "distinctive token or inspect the memory directory directly.\n"
           "3. For verbatim original wording or exact command output, use the history tool; saved memories may "
           "paraphrase.";
  }
  std::string out = "Memory search results for " + json::Quote(query) + ":\n";
  int i = 0;
  for (const memoryHit& h : hits) {
    const Memory& m = h.memory;
    out += fmt::format(
        "\n{}. score={:.3f} id={} revision={} name={} scope={} type={} title={}\n   reference: {}\n   description: "
        "{}\n   snippet: {}\n",
        ++i, h.score, m.id, m.revision, m.name, NormalizeFactScope(m.scope), NormalizeType(m.type),
        DisplayTitle(m.title, m.name), ProviderMemoryReference(m), OneLine(m.description), h.snippet);
  }
  out += "\nUse operation=\"read\" with a stable memory id to inspect the full saved fact.";
  return std::string(TrimSpace(out));
}

// Gives one fact with its whole body, where a search result shows only a snippet. The description
// is put on one line to keep the header one field per line; the body keeps its line breaks.
std::string formatMemory(const Memory& m) {
  std::string out = "Memory " + m.name + "\nid: " + m.id + "\nrevision: " + std::to_string(m.revision) +
                    "\ntitle: " + DisplayTitle(m.title, m.name) + "\nscope: " + NormalizeFactScope(m.scope) +
                    "\ntype: " + NormalizeType(m.type) + "\n";
  const std::string description = OneLine(m.description);
  // An empty description gets no line at all.
  if (!description.empty()) out += "description: " + description + "\n";
  out += "reference: " + ProviderMemoryReference(m) + "\n\n" + std::string(TrimSpace(m.body));
  return std::string(TrimSpace(out));
}

// Writes one line per fact in the order received, up to the limit, which must not be negative
// because it is compared as an unsigned size.
std::string formatMemoryList(const std::vector<Memory>& facts, int limit) {
  if (facts.empty()) return "No saved memories found.";
  std::string out = "Saved memories:";
  for (size_t i = 0; i < facts.size() && i < static_cast<size_t>(limit); ++i) {
    const Memory& m = facts[i];
    out += "\n" + Sprintf("- [%s](%s.md) reference=%s id=%s revision=%d scope=%s type=%s - %s",
                          DisplayTitle(m.title, m.name), m.name, ProviderMemoryReference(m), m.id, m.revision,
                          NormalizeFactScope(m.scope), NormalizeType(m.type), OneLine(m.description));
  }
  return std::string(TrimSpace(out));
}

// Serves the three operations from its own Store object. The object is const once built, and
// Execute changes no member, so calls share no state that is written here.
class recallTool final : public tool::Tool {
 public:
  explicit recallTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "memory"; }
  std::string Description() const override { return std::string(kRecallDescription); }
  std::string Schema() const override { return std::string(kRecallSchema); }
  bool ReadOnly() const override { return true; }

  // Checks the arguments in a fixed order before any fact is read: JSON form, presence of a store,
  // filters, limit, operation. The filters are checked for every operation, so an unknown type
  // also fails a read, which does not use it.
  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    Result<json::Value> v = json::Value::Parse(arguments);
    recallArgs args;
    // Valid JSON that is not an object, such as a list or a number, gets its own message instead
    // of being decoded.
    Error err = v.ok()
                    ? (v->IsObject() ? json::UnmarshalValue(*v, args) : Error::New("arguments must be a JSON object"))
                    : v.error();
    if (err) return Errorf("invalid arguments: %w", err);
    // Without a directory the answer is plain text and not an error, and it comes before the
    // filters are checked.
    if (store_.dir.empty()) return std::string("Memory store is unavailable.");
    TW_ASSIGN_OR_RETURN(std::string type, recallTypeFilter(args.type));
    TW_ASSIGN_OR_RETURN(std::string scope, recallScopeFilter(args.scope));
    // Clamped while still 64 bits wide, so the cast cannot overflow. A limit of 50 becomes 20; a
    // missing, zero or negative one becomes 0 here and then 8.
    int limit = static_cast<int>(std::clamp<int64_t>(args.limit, 0, 20));
    if (limit < 1) limit = 8;
    // Spaces around the operation are ignored but case is not: " list " works, "List" is unknown.
    const std::string_view op = TrimSpace(args.operation);
    if (op.empty()) return Error::New("operation is required");
    if (op == "list") return formatMemoryList(filterMemories(store_.ListAll(), type, scope), limit);
    if (op == "read") {
      std::optional<Found> f = findActive(store_, args.name);
      // The error shows the slug form of the name, while the lookup received the name as it was
      // given.
      if (!f) return Errorf("memory %q not found", Slug(args.name));
      return formatMemory(f->memory);
    }
    if (op == "search") {
      TW_ASSIGN_OR_RETURN(std::vector<memoryHit> hits, searchMemories(ctx, store_, args.query, limit, type, scope));
      // The heading quotes the query as it was passed in, although the search itself used the
      // trimmed form.
      return formatMemoryHits(args.query, hits);
    }
    return Errorf("unknown operation %q", args.operation);
  }

 private:
  Store store_;
};

}  // namespace

// The tool takes the store by value, so it does not hold on to the caller's reference.
std::shared_ptr<const tool::Tool> NewRecallTool(const Store& store) {
  return std::make_shared<const recallTool>(store);
}

}  // namespace tw::memory
