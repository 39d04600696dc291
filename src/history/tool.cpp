/*
 * Turns the model's JSON call into a request to a historySearcher and the answer back into plain
 * text. Execute parses the arguments, picks the operation, makes one search or around call and
 * hands the result to formatHits or formatAround. The two operations form a chain: the text of a
 * search prints the identifiers that a later around call must send back unchanged. The tool keeps
 * no state between calls and passes limits and defaults through for the searcher to settle.
 */
#include "history/tool.h"

#include <cstdio>
#include <optional>

#include "base/strings.h"

namespace tw::history {

namespace {

struct historyArgs {
  std::string operation;
  std::string query;
  std::string scope;
  std::vector<std::string> kind;
  std::string tool_name;
  int limit = 0;
  std::string session_id;
  std::string catalog_id;
  std::string content_digest;
  // Optional so that an absent index differs from 0, which is a usable position; Execute refuses
  // only the absent one.
  std::optional<int> message_index;
  int before = 0;
  int after = 0;
};
// The JSON names must equal the property names in kSchema, since the model fills in its arguments
// from that text.
TW_JSON_FIELDS(historyArgs, TW_JSON_FIELD(operation, "operation"), TW_JSON_FIELD(query, "query"),
               TW_JSON_FIELD(scope, "scope"), TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(tool_name, "tool_name"),
               TW_JSON_FIELD(limit, "limit"), TW_JSON_FIELD(session_id, "session_id"),
               TW_JSON_FIELD(catalog_id, "catalog_id"), TW_JSON_FIELD(content_digest, "content_digest"),
               TW_JSON_FIELD(message_index, "message_index"), TW_JSON_FIELD(before, "before"),
               TW_JSON_FIELD(after, "after"));

constexpr const char* kDescription =
    "Search saved local session history with lightweight BM25 retrieval, then read the messages around a hit. "
    "Use operation=search when past decisions, failed attempts, commands or tool inputs may help the current "
    "task; use operation=around with a returned catalog_id, session_id, content_digest and message_index to "
    "inspect the nearby transcript. By default it searches user text, assistant text, tool inputs and tool "
    "errors; normal tool outputs are excluded unless kind includes tool_output.";

// Adjacent literals join into one JSON text, so each property line but the last must end with a
// comma. Only operation is required here because the other needs depend on its value; the stated
// defaults and caps are applied by the searcher, not by this tool.
constexpr const char* kSchema =
    R"({"type":"object","properties":{)"
    R"("operation":{"type":"string","enum":["search","around"],"description":"search ranks saved history; around returns nearby messages for a search hit."},)"
    R"("query":{"type":"string","description":"Search query for operation=search."},)"
    R"("scope":{"type":"string","enum":["project","global"],"description":"project searches current project membership; global also searches host-authorized global and archived sessions."},)"
    R"("kind":{"type":"array","items":{"type":"string","enum":["user_text","assistant_text","tool_input","tool_error","tool_output"]},"description":"History parts to search. Defaults to user_text, assistant_text, tool_input, and tool_error."},)"
    R"("tool_name":{"type":"string","description":"Optional tool-name filter for tool_input, tool_error, or tool_output."},)"
    R"("limit":{"type":"integer","description":"Maximum search hits to return, default 8, max 20."},)"
    R"("catalog_id":{"type":"string","description":"Opaque catalog ID from a search hit. Required for operation=around."},)"
    R"("session_id":{"type":"string","description":"Opaque session ID from a search hit. Required for operation=around."},)"
    R"("content_digest":{"type":"string","description":"Content digest from the search hit; rejects stale message indexes. Required for operation=around."},)"
    R"("message_index":{"type":"integer","description":"Message index from a search hit. Required for operation=around."},)"
    R"("before":{"type":"integer","description":"Messages before message_index for operation=around, default 3, max 10."},)"
    R"("after":{"type":"integer","description":"Messages after message_index for operation=around, default 3, max 10."})"
    R"(},"required":["operation"]})";

class historyTool final : public tool::Tool {
 public:
  explicit historyTool(std::shared_ptr<const historySearcher> s) : searcher_(std::move(s)) {}

  std::string Name() const override { return "history"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return kDescription; }
  std::string Schema() const override { return kSchema; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    historyArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("invalid arguments: %w", {err});
    const std::string op(TrimSpace(args.operation));
    if (op.empty()) return Error::New("operation is required");
    if (op == "around") {
      if (!args.message_index) return Error::New("message_index is required for operation=around");
      // Positional initialisation: the order follows AroundRequest, where the catalog comes before
      // the session, not historyArgs. The first three are all strings, so a swap would still
      // compile. A before or after left out arrives as 0, which stands for the default.
      AroundRequest req{args.catalog_id,     args.session_id, args.content_digest,
                        *args.message_index, args.before,     args.after};
      TW_ASSIGN_OR_RETURN(std::vector<MessageContext> msgs, searcher_->Around(ctx, req));
      return internal::formatAround(args.session_id, *args.message_index, msgs);
    }
    if (op == "search") {
      SearchRequest req{args.query, args.scope, args.kind, args.tool_name, args.limit};
      TW_ASSIGN_OR_RETURN(std::vector<Hit> hits, searcher_->Search(ctx, req));
      std::string text = internal::formatHits(args.query, hits);
      // Asked after the search, because a partial search shows in the status. The cast goes
      // sideways to an interface historySearcher does not derive from; a searcher without it gives
      // null, and its results carry no notice.
      if (const auto* r = dynamic_cast<const indexStatusReporter*>(searcher_.get())) {
        const historycatalog::Status s = r->IndexStatus();
        // A total of 0 passes the count test, so an empty but ready index is complete. With ready,
        // nothing pending and 10 of 12 indexed the test fails, and the text opens with (10/12),
        // even when there were no hits.
        const bool complete = s.State == "ready" && s.Pending <= 0 && (s.Total <= 0 || s.Indexed >= s.Total);
        if (!complete) {
          text = "History index is still building (" + std::to_string(s.Indexed) + "/" + std::to_string(s.Total) +
                 "); results may be incomplete.\n\n" + text;
        }
      }
      return text;
    }
    // Shows the operation as sent, not the trimmed copy that was compared.
    return Errorf("unknown operation %q", {args.operation});
  }

 private:
  std::shared_ptr<const historySearcher> searcher_;
};

}  // namespace

std::string internal::formatHits(std::string_view query, const std::vector<Hit>& hits) {
  // Quoting as JSON escapes line breaks and quotation marks, so a query cannot break up the
  // heading.
  const std::string quoted = json::Quote(query);
  if (hits.empty()) {
    return "No saved session history matched " + quoted +
           ".\n\n0 results does not prove the event never happened. Try:\n"
           "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket id, or decision "
           "keyword.\n"
           "2. Widen scope from project to global when cross-project or compacted-history context may matter.\n"
           "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for tool "
           "input/error/output searches.";
  }
  std::string out = "History search results for " + quoted + ":\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    char score[64];
    // Three decimals: 1.23456 prints as 1.235.
    std::snprintf(score, sizeof score, "%.3f", h.Score);
    // The list number starts at 1, but message_index is printed as the searcher gave it, because
    // an around call must return that very value.
    out += "\n" + std::to_string(i + 1) + ". score=" + score + " source=" + h.Source + " session_id=" + h.SessionID +
           " message_index=" + std::to_string(h.MessageIndex) + " kind=" + h.Kind + " role=" + h.Role;
    if (!h.ToolName.empty()) out += " tool=" + h.ToolName;
    out += "\n   catalog_id: " + h.CatalogID + "\n   content_digest: " + h.ContentDigest +
           "\n   snippet: " + h.Snippet + "\n";
  }
  out +=
      "\nUse operation=\"around\" with catalog_id, session_id, content_digest and message_index to read nearby "
      "messages.";
  return std::string(TrimSpace(out));
}

// With no messages only the heading remains, as the final trim removes its line break; otherwise
// it drops the one after the last message.
std::string internal::formatAround(std::string_view session_id, int message_index,
                                   const std::vector<MessageContext>& msgs) {
  std::string out =
      "History around " + std::string(session_id) + " message_index=" + std::to_string(message_index) + ":\n";
  for (const MessageContext& m : msgs) out += "\n" + m.Text + "\n";
  return std::string(TrimSpace(out));
}

tool::ToolPtr NewIndexedTool(std::shared_ptr<const historySearcher> searcher) {
  return std::make_shared<historyTool>(std::move(searcher));
}

}  // namespace tw::history
