// The page queries of the task catalog: task lists with a keyset cursor
// and a task's events by sequence.

#include "base/crypto.h"
#include "base/strings.h"
#include "projectiondb/db.h"
#include "taskcatalog/catalog.h"

namespace tw::taskcatalog {

TW_JSON_DEFINE(Status);

namespace {

// Used when the caller gives no positive limit.
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// Zero or less means the default, so 0 gives 50, and 500 is cut to 200.
int clampLimit(int limit) {
  if (limit < 1) return kDefaultLimit;
  return limit > kMaxLimit ? kMaxLimit : limit;
}

// Must yield the same number as the row's updated_at, because the cursor is compared with that
// column; a different rounding would skip or repeat tasks. Fractions of a millisecond are cut off,
// so 1.2349 s becomes 1234, and an unset time becomes 0.
int64_t itemMillis(const Time& t) {
  return t.IsZero() ? 0 : t.UnixSeconds() * 1000 + t.Nanosecond() / 1'000'000;
}

}  // namespace

std::string encodeCursor(const Cursor& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("r").Uint(c.Revision);
  w.Key("u").Int(c.Updated);
  w.Key("p").String(c.Project);
  w.Key("t").String(c.Task);
  w.EndObject();
  return Base64Encode(w.Take(), Base64::kRawURL);
}

// Blank text means the first page and is no error. Missing or null fields keep their defaults and
// unknown keys are passed over, but a field of the wrong type fails the whole cursor.
Result<std::optional<Cursor>> decodeCursor(std::string_view text) {
  if (TrimSpace(text).empty()) return std::optional<Cursor>();
  Result<std::string> raw = Base64Decode(text, Base64::kRawURL);
  if (!raw.ok()) return Errorf("invalid task cursor: %w", raw.error());
  Result<json::Value> v = json::Value::Parse(*raw);
  if (!v.ok() || !v->IsObject()) return Error::New("invalid task cursor");
  Cursor c;
  for (const auto& [key, m] : v->Members()) {
    if (key == "r") {
      Result<uint64_t> n = m.AsUint64();
      // The conversion of a null fails too, so null is let through here and leaves the revision at
      // 0.
      if (!m.IsNull() && !n.ok()) return Error::New("invalid task cursor");
      if (n.ok()) c.Revision = *n;
    } else if (key == "u") {
      Result<int64_t> n = m.AsInt64();
      if (!m.IsNull() && !n.ok()) return Error::New("invalid task cursor");
      if (n.ok()) c.Updated = *n;
    } else if (key == "p" || key == "t") {
      if (!m.IsNull() && !m.IsString()) return Error::New("invalid task cursor");
      (key == "p" ? c.Project : c.Task) = std::string(m.AsString());
    }
  }
  // The task id is the last tie-breaker of the list order, so a cursor without it marks no
  // position. An empty project is accepted.
  if (c.Task.empty()) return Error::New("invalid task cursor");
  return std::optional<Cursor>(std::move(c));
}

std::string EncodePage(const Page& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const Item& it : p.Items) {
    w.BeginObject();
    w.Key("projectKey").String(it.ProjectKey);
    w.Key("projectLabel").String(it.ProjectLabel);
    // The snapshot is already encoded JSON and is inserted as it stands; writing it as a string
    // would quote it.
    w.Key("task").Raw(taskmonitor::EncodeSnapshot(it.Task));
    w.EndObject();
  }
  w.EndArray();
  w.Key("nextCursor").String(p.NextCursor);
  w.Key("revision").Uint(p.Revision);
  w.Key("partial").Bool(p.Partial);
  w.Key("staleCursor").Bool(p.StaleCursor);
  w.Key("status").Write(p.Status);
  w.EndObject();
  return w.Take();
}

std::string EncodeEventPage(const EventPage& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const taskmonitor::TaskEvent& e : p.Items) w.Raw(taskmonitor::EncodeEvent(e));
  w.EndArray();
  w.Key("nextSequence").Int(p.NextSequence);
  w.Key("partial").Bool(p.Partial);
  w.EndObject();
  return w.Take();
}

// Builds one SQL query from the filters given. Each condition is added together with its
// arguments, because the placeholders are bound by position: reordering one without the other
// would bind values to the wrong columns.
std::pair<Page, Error> Catalog::ListPage(const Context& ctx, const std::vector<std::string>& project_keys,
                                         std::string_view session_id, const std::vector<std::string>& states,
                                         std::string_view search, std::string_view cursor_text, int limit) {
  Page page;
  page.Status = Status();
  // Read before the query. A change landing in between moves the counter on, so the cursor made
  // below is refused as stale next time instead of paging over a shifted order.
  page.Revision = revision_.load();
  page.Partial = page.Status.Pending > 0;
  Result<std::optional<Cursor>> cursor = decodeCursor(cursor_text);
  if (!cursor.ok()) return {page, cursor.error()};
  // Reported as a flag and not as an error, before the database is touched; the caller starts
  // again without a cursor.
  if (*cursor && (*cursor)->Revision != page.Revision) {
    page.StaleCursor = true;
    return {page, Error()};
  }

  // Tasks whose files have gone missing keep their rows for a while, and missing_since keeps them
  // out of the list.
  std::vector<std::string> where = {"s.health = 'ok' AND s.missing_since = 0"};
  std::vector<projectiondb::Value> args;
  // Adds one placeholder for each value, so two states give "s.state IN (?, ?)". Callers skip
  // empty lists, which therefore mean no filter and not no match.
  auto in = [&](const char* column, const std::vector<std::string>& values) {
    std::string cond = std::string(column) + " IN (";
    for (size_t i = 0; i < values.size(); ++i) {
      cond += i ? ", ?" : "?";
      args.emplace_back(values[i]);
    }
    where.push_back(cond + ")");
  };
  if (!project_keys.empty()) in("s.project_key", project_keys);
  if (!session_id.empty()) {
    where.push_back("s.session_id = ?");
    args.emplace_back(std::string(session_id));
  }
  if (!states.empty()) in("s.state", states);
  const std::string needle = ToLower(TrimSpace(search));
  if (!needle.empty()) {
    // The text is not escaped: "%" and "_" in it match as wildcards.
    const std::string like = "%" + needle + "%";
    where.push_back("(lower(s.task_id) LIKE ? OR lower(s.session_id) LIKE ? OR lower(s.error_code) LIKE ?)");
    // One argument for each of the three LIKE placeholders.
    for (int i = 0; i < 3; ++i) args.emplace_back(like);
  }
  // Continues strictly after the cursor in the order of the ORDER BY below, and has to change with
  // it. After (100, p1, t2) come (100, p1, t3), then (100, p2, t1), then anything updated before
  // 100.
  if (*cursor) {
    const Cursor& c = **cursor;
    where.push_back(
        "(s.updated_at < ? OR (s.updated_at = ? AND s.project_key > ?) OR "
        "(s.updated_at = ? AND s.project_key = ? AND s.task_id > ?))");
    args.insert(args.end(), {c.Updated, c.Updated, c.Project, c.Updated, c.Project, c.Task});
  }
  const int n = clampLimit(limit);
  // One row more than the page holds, to learn whether another page follows without counting.
  args.emplace_back(static_cast<int64_t>(n + 1));
  std::string sql =
      "SELECT s.project_key, p.project_label, s.snapshot_json FROM task_snapshots s "
      "JOIN task_projects p ON p.project_key = s.project_key WHERE " +
      Join(where, " AND ") + " ORDER BY s.updated_at DESC, s.project_key ASC, s.task_id ASC LIMIT ?";

  // Taken once, so that all items of the page are judged at the same moment.
  const Time now = taskmonitor::Now();
  Result<projectiondb::Conn> conn = db_->Acquire(ctx);
  if (!conn.ok()) return {page, conn.error()};
  Error err = conn->Query(sql, args, [&](const projectiondb::Row& row) -> Error {
    Result<taskmonitor::TaskSnapshot> s = taskmonitor::DecodeSnapshot(row.Text(2));
    if (!s.ok()) return Error();
    // Runs after the SQL filter: a task stored as "running" whose lease has since ended passes a
    // filter for "running" and is returned as "stale".
    s->ReconcileRuntime(now);
    page.Items.push_back(Item{row.Text(0), row.Text(1), std::move(*s)});
    return Error();
  });
  // With a limit of 2 and three rows read, the third is dropped and the cursor names the second.
  // Exactly two rows leave the cursor empty, which marks the last page.
  if (page.Items.size() > static_cast<size_t>(n)) {
    page.Items.resize(static_cast<size_t>(n));
    const Item& last = page.Items.back();
    page.NextCursor =
        encodeCursor(Cursor{page.Revision, itemMillis(last.Task.UpdatedAt), last.ProjectKey, last.Task.TaskID});
  }
  return {page, err};
}

// Catches the event index up with the task's log first, then reads from the database, so events
// just appended to the file are already in the page.
std::pair<EventPage, Error> Catalog::ListEventPage(const Context& ctx, std::string_view project_key,
                                                   std::string_view task_id, int64_t after, int limit) {
  EventPage page;
  // Keeps the caller's position when no events are returned.
  page.NextSequence = after;
  Result<std::optional<Project>> p = FindProject(ctx, project_key);
  if (!p.ok()) return {page, p.error()};
  // An unknown project gives an empty page, neither partial nor an error.
  if (!*p) return {page, Error()};
  // A failed catch-up is shown as a partial page; the error itself is not passed on, and rows
  // indexed earlier are not returned.
  if (Error err = indexEvents(ctx, (*p)->Root, std::string(task_id))) {
    page.Partial = true;
    return {page, Error()};
  }
  const int n = limit <= 0 ? kDefaultLimit : (limit > kMaxLimit ? kMaxLimit : limit);
  Result<projectiondb::Conn> conn = db_->Acquire(ctx);
  if (!conn.ok()) return {page, conn.error()};
  // No surplus row is read here: a reader goes on from NextSequence and has reached the end for
  // now when a page comes back empty.
  Error err = conn->Query(
      "SELECT event_json FROM task_events WHERE project_key = ? AND task_id = ? AND sequence > ? "
      "ORDER BY sequence ASC LIMIT ?",
      {(*p)->Key, std::string(task_id), after, static_cast<int64_t>(n)}, [&](const projectiondb::Row& row) -> Error {
        Result<taskmonitor::TaskEvent> e = taskmonitor::DecodeEvent(row.Text(0));
        if (!e.ok()) return Error();
        // Rows arrive in ascending order, so this ends on the highest sequence returned.
        page.NextSequence = e->Sequence;
        page.Items.push_back(std::move(*e));
        return Error();
      });
  return {page, err};
}

}  // namespace tw::taskcatalog
