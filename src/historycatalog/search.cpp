// Queries: ranked candidates with a keyset cursor, captures of every
// candidate in one read transaction, and whether the index covers given
// sessions at their current state.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/path.h"
#include "base/strings.h"
#include "historycatalog/catalog.h"
#include "historycatalog/internal.h"
#include "projectiondb/projectiondb.h"
#include "retrieval/retrieval.h"

namespace tw::historycatalog {

namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;
// The statement always ends in a bound LIMIT, so a capture binds this value instead of using
// different SQL.
constexpr int64_t kUnlimited = 2147483647;

// The read view of a capture: every search of this catalog made with the
// derived context reads through the capture's transaction.
struct searchView {
  // Search compares this with itself, so one catalog never reads through another's transaction.
  const Catalog* owner = nullptr;
  // Points at a local of CaptureSearch, so a context holding this view must not be used after that
  // call returns.
  projectiondb::Conn* tx = nullptr;
};
inline const ContextKey<searchView> searchViewKey{"historycatalog.searchView"};

// A relative path is taken from the working directory: "x/../y" in /home becomes /home/y. The
// result is empty when that directory cannot be read, which catalogPathWithin treats as not
// within.
std::string absoluteClean(std::string_view p) {
  std::string cleaned = CleanPath(TrimSpace(p));
  if (IsAbs(cleaned)) return cleaned;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return JoinPath(std::string(buf), cleaned);
}

// Lets a list of any length travel as one bound value for json_each, instead of one placeholder
// per item running into SQLite's limit on variables.
std::string jsonArray(const std::vector<std::string>& items) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
  return w.str();
}

// A quoted FTS5 string is plain text, so OR or * inside a term does not act as an operator. Inner
// quotes are doubled: a"b becomes "a""b".
std::string quotePhrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Three items give "?, ?, ?". Zero gives an empty string, so callers skip the condition for an
// empty list.
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The exact text of a rank, so that a cursor reads back the same double.
std::string rankText(double rank) {
  char buf[64];
  // Seventeen significant digits are enough to identify any IEEE double.
  std::snprintf(buf, sizeof buf, "%.17g", rank);
  return buf;
}

// Each condition and its values are appended together, because the placeholders are matched by
// position. Values are bound and never written into the SQL. Blank filters add no condition.
void appendHistorySearchFilters(std::vector<std::string>& conds, std::vector<projectiondb::Value>& args,
                                const SearchRequest& req) {
  // Unset and empty differ: without Paths there is no restriction, while an empty list binds []
  // and matches nothing.
  if (req.Paths) {
    conds.push_back("d.source_path IN (SELECT value FROM json_each(?))");
    args.emplace_back(jsonArray(*req.Paths));
  }
  if (req.Scope == "project") {
    conds.push_back("s.scope = 'project' AND s.workspace_root = ?");
    args.emplace_back(std::string(TrimSpace(req.WorkspaceRoot)));
  }
  if (!TrimSpace(req.SessionPath).empty()) {
    conds.push_back("d.source_path = ?");
    args.emplace_back(CleanPath(TrimSpace(req.SessionPath)));
  }
  if (!req.Kinds.empty()) {
    conds.push_back("d.kind IN (" + placeholders(req.Kinds.size()) + ")");
    for (const std::string& k : req.Kinds) args.emplace_back(k);
  }
  if (!TrimSpace(req.ToolName).empty()) {
    conds.push_back("d.tool_name = ?");
    args.emplace_back(std::string(TrimSpace(req.ToolName)));
  }
  std::vector<std::string> roots;
  for (const std::string& r : req.Roots) {
    // Blank entries are dropped, so a list holding only blanks filters nothing.
    if (!TrimSpace(r).empty()) roots.push_back(CleanPath(TrimSpace(r)));
  }
  if (!roots.empty()) {
    conds.push_back("s.root IN (" + placeholders(roots.size()) + ")");
    for (std::string& r : roots) args.emplace_back(std::move(r));
  }
}

// Builds the SQL and its values in one order: match text, filters, cursor, limit. Documents that
// contain any one of the terms match, as the phrases are joined with OR.
Result<std::pair<std::string, std::vector<projectiondb::Value>>> historySearchQuery(bool unlimited,
                                                                                    const SearchRequest& req) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> terms, retrieval::QueryTerms(req.Query));
  // A limit of 0 or less becomes 50, 120 stays, and 500 becomes 200.
  int64_t limit = req.Limit <= 0 ? kDefaultLimit : std::min(req.Limit, kMaxLimit);
  if (unlimited) limit = kUnlimited;
  std::vector<std::string> phrases;
  for (const std::string& t : terms) phrases.push_back(quotePhrase(t));
  // Besides the match, only healthy and present sessions qualify, which hides those marked stale,
  // corrupt or evicted by the indexer and the governor.
  std::vector<std::string> conds = {"history_fts MATCH ?", "s.health = 'ok'", "s.missing_since = 0"};
  std::vector<projectiondb::Value> args = {Join(phrases, " OR ")};
  appendHistorySearchFilters(conds, args, req);
  const std::string selection =
      "SELECT d.id AS id, d.source_path AS source_path, s.root AS root, s.source AS source, s.scope AS scope, "
      "s.workspace_root AS workspace_root, s.content_digest AS content_digest, d.message_index AS message_index, "
      "d.part_index AS part_index, d.role AS role, d.kind AS kind, d.tool_name AS tool_name, "
      "bm25(history_fts) AS rank_value, s.custom_title AS custom_title, s.topic_title AS topic_title, "
      "s.last_activity_at AS last_activity_at "
      "FROM history_fts JOIN history_documents d ON d.id = history_fts.rowid "
      "JOIN history_sources s ON s.path = d.source_path WHERE " +
      Join(conds, " AND ");
  // The rank leaves as text to survive the round trip into a cursor. The "!" is needed because
  // SQLite's printf otherwise stops at 16 significant digits.
  const std::string columns =
      "id, source_path, root, source, scope, workspace_root, content_digest, message_index, part_index, role, kind, "
      "tool_name, printf('%!.17g', rank_value), custom_title, topic_title, last_activity_at";
  std::string sql;
  if (!req.After) {
    // Materialising computes the ranks once, so the sort, and with a cursor the WHERE, use stored
    // values. The id as last sort key makes the order total, without which pages could repeat or
    // skip rows.
    sql = "WITH ranked AS MATERIALIZED (" + selection + ") SELECT " + columns +
          " FROM ranked ORDER BY rank_value, source_path, message_index, part_index, id LIMIT ?";
  } else {
    const SearchCursor& c = *req.After;
    // The rank is bound as text, and SQLite sorts text after any number, so it must be cast before
    // the comparison.
    const std::string r = "CAST(? AS REAL)";
    // Spells out "comes after the cursor" key by key, in the order of the sort. After rank -2.5,
    // path /a/s1, message 4, part 0, id 17 come greater ranks, then equal ranks with a later path,
    // and so on down to ids above 17. The strict comparisons keep the cursor's own row from
    // returning.
    sql = "WITH ranked AS MATERIALIZED (" + selection + ") SELECT " + columns + " FROM ranked WHERE rank_value > " + r +
          " OR (rank_value = " + r + " AND source_path > ?) OR (rank_value = " + r +
          " AND source_path = ? AND message_index > ?) OR (rank_value = " + r +
          " AND source_path = ? AND message_index = ? AND part_index > ?) OR (rank_value = " + r +
          " AND source_path = ? AND message_index = ? AND part_index = ? AND id > ?)"
          " ORDER BY rank_value, source_path, message_index, part_index, id LIMIT ?";
    const std::string rank = rankText(c.Rank);
    const int64_t mi = c.MessageIndex, pi = c.PartIndex;
    // Fifteen values for the five alternatives, which take 1, 2, 3, 4 and 5 of them. Their order
    // must follow the placeholders above.
    for (projectiondb::Value v :
         std::vector<projectiondb::Value>{rank, rank, c.SessionPath, rank, c.SessionPath, mi, rank, c.SessionPath, mi,
                                          pi, rank, c.SessionPath, mi, pi, c.RowID}) {
      args.push_back(std::move(v));
    }
  }
  args.emplace_back(limit);
  return std::make_pair(std::move(sql), std::move(args));
}

double scoreOf(double rank) {
  return rank < 0 ? -rank : 1.0 / (rank + 1.0);
}

}  // namespace

// Compares the relative path and not the string prefix, so /a/bc is not within /a/b: it comes out
// as "../bc". The root itself counts as within, and so does a child whose name merely starts with
// two dots.
bool internal::catalogPathWithin(std::string_view path, std::string_view root) {
  const std::string p = absoluteClean(path);
  const std::string r = absoluteClean(root);
  if (p.empty() || r.empty()) return false;
  Result<std::string> rel = RelPath(r, p);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

// Gives the SQL text and the number of bound values, without running anything.
Result<internal::builtQuery> internal::historySearchQueryShape(bool unlimited, const SearchRequest& req) {
  TW_ASSIGN_OR_RETURN(auto q, historySearchQuery(unlimited, req));
  return builtQuery{q.first, q.second.size()};
}

namespace {

// Turns each row into a Candidate by column position, so the indexes here must follow the column
// list in historySearchQuery.
Error runCandidates(const Context& ctx, projectiondb::Conn& conn, bool unlimited,
                    const std::function<Error(const Candidate&)>& visit, const SearchRequest& req) {
  TW_ASSIGN_OR_RETURN(auto q, historySearchQuery(unlimited, req));
  (void)ctx;
  return conn.Query(q.first, q.second, [&](const projectiondb::Row& r) -> Error {
    Candidate c;
    c.RowID = r.Int(0);
    c.SessionPath = r.Text(1);
    c.Root = r.Text(2);
    c.Source = r.Text(3);
    c.Scope = r.Text(4);
    c.WorkspaceRoot = r.Text(5);
    c.ContentDigest = r.Text(6);
    c.MessageIndex = static_cast<int>(r.Int(7));
    c.PartIndex = static_cast<int>(r.Int(8));
    c.Role = r.Text(9);
    c.Kind = r.Text(10);
    c.ToolName = r.Text(11);
    c.Rank = std::strtod(r.Text(12).c_str(), nullptr);
    c.SessionTitle = r.Text(13);
    c.TopicTitle = r.Text(14);
    c.LastActivityAt = r.Int(15);
    // Rows whose path lies outside their own root are passed over. This happens after the SQL
    // limit, so a page can hold fewer items than were asked for.
    if (!internal::catalogPathWithin(c.SessionPath, c.Root)) return {};
    c.Score = scoreOf(c.Rank);
    return visit(c);
  });
}

}  // namespace

Result<SearchResult> Catalog::Search(const Context& ctx, const SearchRequest& req) {
  SearchResult out;
  // Read before the query, so an index write that lands during the search does not make the result
  // claim a newer revision than it started from.
  out.Revision = revision_.load();
  // Sessions still waiting to be indexed may hold matches that the index cannot show yet.
  out.Partial = Status().Pending > 0;
  // The query's own errors come before any database work.
  TW_TRY(historySearchQuery(false, req).error());
  auto visit = [&](const Candidate& c) -> Error {
    out.Items.push_back(c);
    return {};
  };
  // With a view of this catalog in the context, the search runs on the capture's connection and
  // sees the same snapshot. Otherwise it acquires its own.
  if (const searchView* view = ctx.Value(searchViewKey); view && view->owner == this) {
    TW_TRY(runCandidates(ctx, *view->tx, false, visit, req));
    return out;
  }
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
  TW_TRY(runCandidates(ctx, conn, false, visit, req));
  return out;
}

Error Catalog::CaptureSearch(const Context& ctx, const std::function<Error(const Candidate&)>& visit,
                             SearchRequest req) {
  TW_TRY(historySearchQuery(true, req).error());
  TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
  // The open transaction holds one snapshot for the whole walk, so commits by the indexer
  // meanwhile do not mix old and new rows.
  TW_TRY(conn.Exec("BEGIN"));
  searchView view{this, &conn};
  const Context derived = WithValue(ctx, searchViewKey, view);
  // A capture covers every match, so it starts at the first rank whatever cursor came with the
  // request. The request's limit is overridden by the unlimited flag.
  req.After.reset();
  // The error is kept instead of returned at once, because the transaction must be rolled back
  // before the connection is let go.
  Error err = runCandidates(derived, conn, true, visit, req);
  (void)conn.Exec("ROLLBACK");
  return err;
}

// Starts from all wanted sessions and strikes off those the index holds at the same sequence. What
// remains is queued for indexing, and the answer is true only when nothing remains.
Result<bool> Catalog::CoversCurrent(const Context& ctx, const std::vector<session::SessionInfo>& sessions) {
  std::map<std::string, uint64_t> want;
  // If two records name the same path, the later one's sequence counts.
  for (const session::SessionInfo& s : sessions) want[CleanPath(s.path)] = s.event_sequence;
  if (want.empty()) return true;
  std::vector<std::string> paths;
  paths.reserve(want.size());
  for (const auto& [p, seq] : want) paths.push_back(p);
  {
    TW_ASSIGN_OR_RETURN(projectiondb::Conn conn, db_->Acquire(ctx));
    TW_TRY(
        conn.Query("SELECT path, content_revision FROM history_sources WHERE health = 'ok' AND missing_since = 0 "
                   "AND path IN (SELECT value FROM json_each(?))",
                   {jsonArray(paths)}, [&](const projectiondb::Row& r) -> Error {
                     auto it = want.find(r.Text(0));
                     // Equality is required: wanted at 12 but indexed at 10, a session stays in
                     // the map, as does one whose row is absent or not healthy.
                     if (it != want.end() && static_cast<int64_t>(it->second) == r.Int(1)) want.erase(it);
                     return {};
                   }));
  }
  for (const auto& [path, seq] : want) {
    std::optional<Root> root;
    {
      // The root is copied out under the lock, so mu_ is not held during the EnqueuePath call.
      std::lock_guard lock(mu_);
      if (auto it = roots_.find(Dir(path)); it != roots_.end()) root = it->second;
    }
    // Only sessions directly in a known root with a query can be queued. The result is dropped
    // because the answer is already false for this call.
    if (root && root->Query) (void)EnqueuePath(path, *root);
  }
  return want.empty();
}

}  // namespace tw::historycatalog
