#pragma once

// Rows of the history locator's `messages` table as the history readers
// select them (the query text and the row decoder shared by windows, pages
// and exports).

#include <cstdint>
#include <string>

#include "projectiondb/db.h"
#include "session/history_window.h"

namespace tw::session {

struct historyRow {
  PersistentMessage message;
  std::string inline_body;
  std::string content_digest;
  int64_t content_bytes = 0;
  std::string content_index_digest;
};

// SELECT of the row columns with the submission id, restricted to rows
// visible at snapshot ?1 (the locator's session id is ?2); callers append
// their own conditions and order.
std::string historyRowSelect();
historyRow readHistoryRow(const projectiondb::Row& r);
// The highest visible turn at the snapshot (0 when none).
Result<int64_t> totalTurnsAt(projectiondb::Conn& db, uint64_t snapshot);

}  // namespace tw::session
