/*
 * Drives a real persistence layer from tests, so that history readers run against what the session
 * writer stored. A StoreRoot supplies a persistence rooted in a temporary directory, and a
 * WrittenSession creates one session in it. The event helpers build a JSON payload and pass it to
 * Append, which commits and flushes before it returns the sequence, so a reader can use that
 * number as a snapshot at once. Appending needs an open session, so it must come before Close.
 */
#pragma once

// A store root with sessions written by the real session writer, for the
// tests of the history readers (search, exports, field reads).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "session/persistence.h"
#include "session/projection_test_util.h"
#include "session/session.h"
#include "testing/temp_home.h"

namespace tw::session::testutil {

class WrittenSession {
 public:
  // A failed create is recorded as a test failure but does not stop the test; session then stays
  // null and the append helpers must not be called.
  WrittenSession(FilesystemPersistence& p, const std::string& id) {
    CreateOptions co;
    co.session_id = id;
    auto s = p.Create(co);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) session = *s;
    dir = JoinPath(p.Root(), id);
  }
  ~WrittenSession() { Close(); }
  // Dropping the pointer makes a second call do nothing, so a test may close early and still let
  // the destructor run.
  void Close() {
    if (session) {
      EXPECT_FALSE(session->Close(Context()));
      session.reset();
    }
  }

  // Appends one commit of the events and makes it durable; its last sequence.
  uint64_t Append(std::vector<Event> events) {
    // The counter gives each commit of this object its own operation id: op-1, op-2 and so on.
    auto c = session->AppendBatch(Context(), "op-" + std::to_string(++ops_), events);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto d = session->Flush(Context());
    EXPECT_FALSE(d.error) << d.error.Message();
    return c.ok() ? c->LastSequence() : 0;
  }
  uint64_t Message(const std::string& id, const std::string& role, const std::string& content) {
    return Append({MakeEvent("message/complete", MessagePayload(id, role, content))});
  }
  uint64_t Upsert(const std::string& id, const std::string& role, const std::string& content) {
    return Append({MakeEvent("message/upsert", MessagePayload(id, role, content))});
  }
  uint64_t Retract(const std::vector<std::string>& ids) {
    std::vector<std::string> quoted;
    for (const auto& id : ids) quoted.push_back(json::Quote(id));
    std::string list;
    for (size_t i = 0; i < quoted.size(); ++i) list += (i ? "," : "") + quoted[i];
    return Append({MakeEvent("message/retract", R"({"messageIds":[)" + list + R"(],"reason":"test"})")});
  }
  // Elements are spliced in unquoted, so each must already be a complete JSON value, unlike the
  // ids given to Retract.
  uint64_t Replace(const std::vector<std::string>& message_json) {
    std::string list;
    for (size_t i = 0; i < message_json.size(); ++i) list += (i ? "," : "") + message_json[i];
    return Append({MakeEvent("history/replace", R"({"messages":[)" + list + R"(],"reason":"compact"})")});
  }

  static session::Event MakeEvent(std::string kind, std::string payload) {
    session::Event e;
    e.kind = std::move(kind);
    e.payload = json::RawMessage(std::move(payload));
    return e;
  }

  std::shared_ptr<Session> session;
  std::string dir;

 private:
  int ops_ = 0;
};

class StoreRoot {
 public:
  StoreRoot() : root(tmp.Join("sessions-v4")), persistence(std::make_shared<FilesystemPersistence>(root)) {}
  // Must stay declared before root and persistence: members initialise in declaration order and
  // both depend on this directory.
  tw::testing::TempDir tmp;
  std::string root;
  std::shared_ptr<FilesystemPersistence> persistence;
};

}  // namespace tw::session::testutil
