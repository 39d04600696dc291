/*
 * Provides two read-only tools over the session store: one lists saved sessions as a Markdown
 * table, the other prints one session as a Markdown transcript. Both hold a shared query and an
 * optional scope, and ask the scope before they read the store, so the membership is fixed for the
 * whole call. Listing gathers all pages, filters and sorts them, then formats; reading resolves
 * the ID, loads the history and formats it up to a turn limit. Failures come back as errors that
 * start with the tool's name.
 */
#include "tool/sessiontool/sessiontool.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "agent/pinned_revision.h"
#include "agent/user_message_text.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "session/layout.h"
#include "session/query.h"
#include "textutil/clip.h"

namespace tw::sessiontool {

namespace {

// Sessions asked for per page; the listing itself has no upper limit, since paging goes on until
// the cursor is empty.
constexpr int kListPage = 100;
// Used when max_turns is absent or negative. The schema text states the same number, so change
// both together.
constexpr int kDefaultMaxTurns = 50;
// Counted in grapheme clusters, not bytes, and applied to each message separately. The description
// of read_session repeats the value.
constexpr int kMessageClusters = 2000;
constexpr int kArgumentClusters = 1200;

constexpr const char* kListDescription =
    "List saved AI conversation sessions in the current host catalog, newest first, with timestamp, model, turn "
    "count, preview and session ID. Use read_session with a Session ID to view one.";

constexpr const char* kListSchema = R"({"type":"object","properties":{},"required":[]})";

constexpr const char* kReadDescription =
    "Read a saved AI conversation by session ID from the current host catalog. Each message is truncated to 2000 "
    "grapheme clusters. Reasoning, system prompts and tool result content are excluded; include tool results with "
    "show_tool_results. Use list_sessions to discover sessions.";

constexpr const char* kReadSchema =
    R"({"type":"object","properties":{)"
    R"("session":{"type":"string","description":"Session ID from list_sessions. Filesystem paths and old session filenames are not accepted."},)"
    R"("max_turns":{"type":"integer","description":"Maximum user-assistant turns to return (default 50). 0 = no limit."},)"
    R"("show_tool_results":{"type":"boolean","description":"When true, include tool result content (default false). Tool results may contain secrets, command output, environment data, or private file contents."})"
    R"(},"required":["session"]})";

// max_turns is optional so that an absent value (50 turns) can be told from an explicit 0 (no
// limit).
struct readArgs {
  std::string session;
  std::optional<int64_t> max_turns;
  bool show_tool_results = false;
};
TW_JSON_FIELDS(readArgs, TW_JSON_FIELD(session, "session"), TW_JSON_FIELD(max_turns, "max_turns"),
               TW_JSON_FIELD(show_tool_results, "show_tool_results"));

// "2026-03-01 10:00": the clock time to the minute, in the zone the record
// carries (the local zone for a time taken from the clock or a file).
std::string listingTime(const session::Time& t) {
  // A recorded offset wins over the local zone, so a session keeps the clock time of the place
  // where it was saved.
  const Zone zone = t.offset_seconds ? Zone::Fixed("", *t.offset_seconds) : Zone::Local();
  const tw::Time when = t.value ? tw::Time::FromWallTime(*t.value).In(zone) : tw::Time();
  // The first 16 characters end at the minute: "2026-03-01T10:00:05Z" becomes "2026-03-01T10:00",
  // and the "T" at index 10 is then replaced by a space.
  std::string s = when.FormatRFC3339Nano().substr(0, 16);
  if (s.size() > 10) s[10] = ' ';
  return s;
}

// The total counts the records passed in, that is, after the scope has filtered them. Rows are
// numbered from 1 in the order given, so the caller must sort first.
std::string formatListing(const std::vector<session::SessionInfo>& records) {
  std::string out = "# Saved Sessions (" + std::to_string(records.size()) + " total)\n\n";
  out +=
      "| # | Timestamp | Model | Turns | Preview | Session ID\n"
      "|---|-----------|-------|-------|-----------------|-----\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const session::SessionInfo& r = records[i];
    out += "| " + std::to_string(i + 1) + " | " + listingTime(r.updated_at) + " | " + r.model_ref + " | " +
           std::to_string(r.turns) + " | " + r.preview + " | `" + r.session_id + "`\n";
  }
  out += "\nUse `read_session` with the Session ID to view the session.\n";
  return out;
}

// May be built without a query; the missing catalog is then reported when the tool is called, not
// when it is created.
class listSessionsTool final : public tool::Tool {
 public:
  listSessionsTool(std::shared_ptr<session::Query> query, Scope scope)
      : query_(std::move(query)), scope_(std::move(scope)) {}

  std::string Name() const override { return "list_sessions"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return kListDescription; }
  std::string Schema() const override { return kListSchema; }

  Result<std::string> Execute(const Context& ctx, std::string_view) const override {
    if (!query_) return Error::New("list_sessions: current session catalog is unavailable");
    // The paging loop takes a function instead of the query, so it can run on any source of pages.
    // The lambda holds its own reference to the query.
    return internal::listSessions(
        ctx, [q = query_](const Context& c, const std::string& cursor) { return q->List(c, cursor, kListPage); },
        scope_);
  }

 private:
  std::shared_ptr<session::Query> query_;
  Scope scope_;
};

// Walks the messages in order and counts user messages as turns. Answers and tool output belong to
// the turn opened by the last user message, and messages of other roles, such as system prompts,
// produce no output.
std::string formatSession(const std::string& session_id, const provider::MessageList& messages, int64_t limit,
                          bool show_tool_results) {
  std::string out = "# Session: " + session_id + "\n";
  int64_t turn = 0;
  for (const provider::Message& m : messages) {
    // What the host wrote in the user's place (the session-context block
    // with the environment, the pinned context) is not a turn of the user.
    if (agent::IsPinnedContextRevision(m) || agent::IsHostGeneratedUserMessage(m)) continue;
    if (m.role == "tool") {
      // The heading is written even when the content is withheld, so the reader can see that a
      // tool answered.
      out += "### Tool Result: " + m.name + "\n\n";
      if (show_tool_results && !m.content.empty()) {
        out += internal::truncateRunes(m.content.view(), kMessageClusters) + "\n\n";
      }
    } else if (m.role == "user") {
      ++turn;
      // The cut comes at the first user message past the limit: with limit 2 the third one ends
      // the text, and turn 2 keeps all its answers and tool calls. A limit of 0 turns the check
      // off.
      if (limit > 0 && turn > limit) {
        out += "... (truncated, use max_turns to increase limit)\n";
        break;
      }
      out += "## User (turn " + std::to_string(turn) + ")\n" +
             internal::truncateRunes(m.content.view(), kMessageClusters) + "\n\n";
    } else if (m.role == "assistant") {
      if (!m.content.empty()) {
        // An answer that comes before any user message is labelled turn 1 rather than turn 0.
        out += "## Assistant (turn " + std::to_string(turn == 0 ? 1 : turn) + ")\n" +
               internal::truncateRunes(m.content.view(), kMessageClusters) + "\n\n";
      }
      // Separate from the content check, because an assistant message may carry tool calls without
      // any text.
      if (!m.tool_calls.empty()) {
        out += "### Tool Calls\n\n";
        for (const provider::ToolCall& c : m.tool_calls) {
          out += "- `" + c.name + "(" + internal::truncateRunes(c.arguments.view(), kArgumentClusters) + ")`\n";
        }
        out += "\n";
      }
    }
  }
  return out;
}

// Checks run from cheap to costly: arguments, catalog, scope, then the store. A session outside
// the scope is refused before its ID is looked up.
class readSessionTool final : public tool::Tool {
 public:
  readSessionTool(std::shared_ptr<session::Query> query, Scope scope)
      : query_(std::move(query)), scope_(std::move(scope)) {}

  std::string Name() const override { return "read_session"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override { return kReadDescription; }
  std::string Schema() const override { return kReadSchema; }

  Result<std::string> Execute(const Context& ctx, std::string_view arguments) const override {
    readArgs args;
    if (Error err = json::UnmarshalInto(arguments, args)) return Errorf("read_session: invalid args: %w", err);
    if (args.session.empty()) return Error::New("read_session: 'session' argument is required");
    if (!query_) return Error::New("read_session: current session catalog is unavailable");
    if (scope_) {
      Result<std::set<std::string>> members = scope_(ctx);
      if (!members.ok()) return Errorf("read_session: %w", members.error());
      // The value exactly as given: a scope lists exact IDs.
      if (!members->count(args.session)) return Error::New("read_session: session is outside the current workspace");
    }
    // History needs the host ID as well as the session ID, and the caller gives just the latter;
    // resolving supplies both.
    Result<session::SessionRef> ref = query_->ResolveSessionID(ctx, args.session);
    if (!ref.ok()) return Errorf("read_session: %w", ref.error());
    Result<provider::MessageList> messages = query_->History(ctx, ref->host_id, ref->session_id);
    if (!messages.ok()) return Errorf("read_session: %w", messages.error());
    // An empty history is a normal result with its own text, not an error.
    if (messages->empty()) return std::string("Session is empty.\n");
    int64_t limit = kDefaultMaxTurns;
    // 0 passes through and means no limit; -1 is ignored and leaves the default of 50.
    if (args.max_turns && *args.max_turns >= 0) limit = *args.max_turns;
    return formatSession(ref->session_id, *messages, limit, args.show_tool_results);
  }

 private:
  std::shared_ptr<session::Query> query_;
  Scope scope_;
};

}  // namespace

// Trims before cutting, so surrounding white space does not use up the allowance. Cutting between
// grapheme clusters keeps a letter and its combining marks together.
std::string internal::truncateRunes(std::string_view text, int maximum) {
  return textutil::TruncateGraphemes(TrimSpace(text), maximum, "...");
}

// Asks the scope once, before the first page, so all pages are filtered by the same set. An error
// from the scope or from any page ends the call without a partial list.
Result<std::string> internal::listSessions(const Context& ctx, const ListPageFunc& page, const Scope& scope) {
  // Unset means no filter, while an empty set means that no session belongs; the two must stay
  // distinct.
  std::optional<std::set<std::string>> members;
  if (scope) {
    Result<std::set<std::string>> m = scope(ctx);
    if (!m.ok()) return Errorf("list_sessions: %w", m.error());
    members = std::move(*m);
  }
  std::vector<session::SessionInfo> records;
  // The empty cursor asks for the first page.
  std::string cursor;
  for (;;) {
    Result<session::SessionPage> p = page(ctx, cursor);
    if (!p.ok()) return Errorf("list_sessions: %w", p.error());
    for (session::SessionInfo& info : p->sessions) {
      if (members && !members->count(info.session_id)) continue;
      records.push_back(std::move(info));
    }
    if (p->next_cursor.empty()) break;
    // A store whose cursor stands still would be paged for ever.
    if (p->next_cursor <= cursor) return Error::New("list_sessions: catalog cursor did not advance");
    // Reached when the new cursor is greater than the old one as a string, which bounds the loop
    // to advancing cursors. The comparison is not numeric: "10" after "9" counts as standing
    // still.
    cursor = std::move(p->next_cursor);
  }
  if (records.empty()) return std::string("No sessions found.\n");
  // Newest first. The stable sort leaves sessions with equal times in the order in which the store
  // delivered them.
  std::stable_sort(records.begin(), records.end(), [](const session::SessionInfo& a, const session::SessionInfo& b) {
    return a.updated_at.value > b.updated_at.value;
  });
  return formatListing(records);
}

// An empty scope lists every session of the store; a null query gives a tool whose calls return an
// error.
tool::ToolPtr NewListSessionsTool(std::shared_ptr<session::Query> query, Scope scope) {
  return std::make_shared<listSessionsTool>(std::move(query), std::move(scope));
}

// Takes the same scope as the listing tool; give both the same one, or a listed ID may be refused
// here.
tool::ToolPtr NewReadSessionTool(std::shared_ptr<session::Query> query, Scope scope) {
  return std::make_shared<readSessionTool>(std::move(query), std::move(scope));
}

}  // namespace tw::sessiontool
