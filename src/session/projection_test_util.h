/*
 * Builds session events and commits in memory, either one at a time from literal values or as a
 * long pseudo-random log. The payload builders return JSON text, which goes into an event and
 * then, in a vector of events, into a commit whose header fields are worked out from them. The log
 * generator is built on the same helpers and carries the sequence counter, message counter and
 * list of live message ids from one commit to the next.
 */
#pragma once

// Builders of events, commits and generated logs for the projection tests.

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "session/commit.h"

namespace tw::session::testutil {

inline Event Ev(uint64_t seq, std::string kind, std::string payload, bool optional = false) {
  Event e;
  e.sequence = seq;
  e.kind = std::move(kind);
  e.payload = json::RawMessage(std::move(payload));
  e.optional = optional;
  return e;
}

// The id, operation id and first sequence all come from the first event, so events numbered 7, 8
// and 9 give "c7", "op-c7", first sequence 7 and count 3. An empty list gives "c0" with zeros.
// Gaps in the numbering are not checked.
inline Commit CommitOf(std::vector<Event> events, std::string turn = "t1", int64_t ms = 1'700'000'000'000) {
  Commit c;
  c.schema_version = 4;
  c.codec = "tarnwick.session.linear/v4";
  c.record_type = "commit";
  c.id = "c" + std::to_string(events.empty() ? 0 : events.front().sequence);
  c.operation_id = "op-" + c.id;
  c.turn_id = std::move(turn);
  c.first_sequence = events.empty() ? 0 : events.front().sequence;
  c.event_count = static_cast<int64_t>(events.size());
  c.created_at.value = WallTime(std::chrono::milliseconds(ms));
  // Moved last, because the lines above still read the events.
  c.events = std::move(events);
  return c;
}

// Only the content is JSON-quoted. The id and role are pasted in as they are, so they must not
// hold quotes or backslashes.
inline std::string MessageJSON(const std::string& id, const std::string& role, const std::string& content,
                               bool local_only = false) {
  std::string out = R"({"role":")" + role + R"(","id":")" + id + R"(","content":)" + json::Quote(content);
  if (local_only) out += R"(,"local_only":true)";
  return out + "}";
}

inline std::string MessagePayload(const std::string& id, const std::string& role, const std::string& content,
                                  bool local_only = false) {
  return R"({"message":)" + MessageJSON(id, role, content, local_only) + "}";
}

// A generated log of mixed events: turns with user and assistant messages,
// tool calls, todos, titles, upserts, retracts, submissions and now and then
// a history replacement.
inline std::vector<Commit> GenerateLog(int commits, uint32_t seed) {
  // The raw engine output is reduced with % because the standard fixes mt19937's sequence but not
  // that of its distributions, so a seed gives the same log on every platform.
  std::mt19937 rng(seed);
  std::vector<Commit> out;
  uint64_t seq = 1;
  int msg = 0;
  // Ids that a later upsert or retract may pick.
  std::vector<std::string> live;
  for (int i = 0; i < commits; ++i) {
    const std::string turn = "turn-" + std::to_string(i);
    std::vector<Event> events;
    auto add = [&](std::string kind, std::string payload, bool optional = false) {
      events.push_back(Ev(seq++, std::move(kind), std::move(payload), optional));
    };
    // Two of the eight values give a full turn and the default takes only 7. Each branch adds at
    // least one event, so no commit is empty. If the first commit is a turn it uses sequences 1 to
    // 9, and the next is "c10".
    switch (rng() % 8) {
      case 0:
      case 1: {
        const std::string user = "m" + std::to_string(++msg);
        add("turn/start", R"({"status":"in_progress"})");
        add("message/complete", MessagePayload(user, "user", "question " + std::to_string(msg)));
        add("submission/accepted",
            R"({"sessionId":"s1","submissionId":"sub-)" + user + R"(","fingerprint":"f","turnId":")" + turn +
                R"(","messageId":")" + user + R"("})",
            true);
        add("assistant/attempt", R"({"id":"a)" + std::to_string(i) + R"(","action":"begin"})");
        add("tool/call", R"({"id":"call)" + std::to_string(i) + R"(","name":"read"})");
        add("tool/start", R"({"id":"call)" + std::to_string(i) + R"(","name":"read"})");
        add("tool/result", R"({"id":"call)" + std::to_string(i) + R"(","name":"read","output":"x"})");
        const std::string reply = "m" + std::to_string(++msg);
        add("message/complete", MessagePayload(reply, "assistant", "answer " + std::to_string(msg)));
        add("turn/end", R"({"status":"completed"})");
        live.push_back(user);
        live.push_back(reply);
        break;
      }
      case 2:
        add("session/title", R"({"title":"title )" + std::to_string(i) + R"("})");
        add("todo/write", R"({"todos":[{"content":"a","status":"pending"}]})");
        break;
      case 3:
        if (!live.empty()) {
          const std::string id = live[rng() % live.size()];
          // The role is "assistant" even when the id picked belongs to a user message.
          add("message/upsert", MessagePayload(id, "assistant", "edited " + std::to_string(i)));
        }
        add("plan/state", R"({"step":)" + std::to_string(i) + "}");
        break;
      case 4:
        if (!live.empty()) {
          const size_t k = rng() % live.size();
          add("message/retract", R"({"messageIds":[")" + live[k] + R"("]})");
          // Dropped so that no later commit edits or retracts a message that is already gone.
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
        add("diagnostic", R"({"type":"display-notice-v1"})", true);
        break;
      case 5:
        // About one commit in 160 gets here. The replacement leaves its summary as the only live
        // id, while a compaction leaves the list alone and its "c" id never joins it.
        if (rng() % 20 == 0) {
          const std::string id = "m" + std::to_string(++msg);
          add("history/replace", R"({"messages":[)" + MessageJSON(id, "user", "summary") + "]}");
          live = {id};
        } else {
          add("compaction", R"({"messages":[)" + MessageJSON("c" + std::to_string(i), "user", "folded") + "]}");
        }
        break;
      case 6:
        add("interaction/created", R"({"id":"i)" + std::to_string(i) + R"("})");
        add("interaction/resolved", R"({"id":"i)" + std::to_string(i) + R"(","state":"answered"})");
        // The value has a space at each end and cycles through three numbers: commit 4 gives " m 1
        // ".
        add("session/config", R"({"modelRef":" m )" + std::to_string(i % 3) + R"( "})");
        break;
      default:
        add("step/start", R"({"id":"s)" + std::to_string(i) + R"("})");
        add("step/end", R"({"id":"s)" + std::to_string(i) + R"("})");
        add("future/kind", R"({"x":1})", true);
        break;
    }
    out.push_back(CommitOf(std::move(events), turn, 1'700'000'000'000 + i * 1000));
  }
  return out;
}

}  // namespace tw::session::testutil
