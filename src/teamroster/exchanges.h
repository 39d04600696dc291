#pragma once

// The exchanges ledger, exchanges.jsonl: every message between agents of the
// team follows one exchange from "queued" until its receiver's turn settled
// it and the outcome went back to the sender. Opening appends the first
// record; every later change appends the whole record again; the book is the
// fold of the journal (the latest record of each id, in the order the ids
// first occur). No message text is stored, only its SHA-256 digest.
//
// Every writing operation folds, decides and writes under
// exchanges.jsonl.lock; Exchanges reads without a lock. Past 2000 records the
// journal is rewritten with the live exchanges, their ancestors and the 600
// newest finished ones.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "teamroster/store.h"

namespace tw::teamroster {

inline constexpr std::string_view kExchangeQueued = "queued";
inline constexpr std::string_view kExchangeDelivered = "delivered";
inline constexpr std::string_view kExchangeWaitingChildren = "waiting_children";
inline constexpr std::string_view kExchangeReplied = "replied";
inline constexpr std::string_view kExchangeStopped = "stopped";
inline constexpr std::string_view kExchangeInterrupted = "interrupted";
inline constexpr std::string_view kExchangeFailed = "failed";

// Whether the state is one of the seven.
bool IsExchangeState(std::string_view state);
// True for "replied", "stopped", "interrupted" and "failed".
bool Settled(std::string_view state);

struct Exchange {
  std::string ID;
  std::string From;  // "user" or an agent id
  std::string To;
  std::string RequestID;
  std::string Digest;   // SHA-256 of the message text, lower-case hex
  std::string ReplyTo;  // "me" or "user"
  std::string Parent;   // the exchange that waits on this one
  std::string Group;
  std::string Ceiling;
  std::string State;
  bool Returned = false;
  Timestamp OpenedAt;
  Timestamp At;
};
TW_JSON_RECORD(Exchange, TW_JSON_FIELD(ID, "id"), TW_JSON_FIELD(From, "from"), TW_JSON_FIELD(To, "to"),
               TW_JSON_FIELD(RequestID, "requestId", json::OmitEmpty), TW_JSON_FIELD(Digest, "digest"),
               TW_JSON_FIELD(ReplyTo, "replyTo"), TW_JSON_FIELD(Parent, "parent", json::OmitEmpty),
               TW_JSON_FIELD(Group, "group", json::OmitEmpty), TW_JSON_FIELD(Ceiling, "ceiling", json::OmitEmpty),
               TW_JSON_FIELD(State, "state"), TW_JSON_FIELD(Returned, "returned", json::OmitEmpty),
               TW_JSON_FIELD(OpenedAt, "openedAt"), TW_JSON_FIELD(At, "at"));

// What OpenExchange stored, and whether it is an earlier exchange found
// again by its request id (then nothing was written).
struct OpenedExchange {
  Exchange exchange;
  bool duplicate = false;
};

// The check of OpenExchangeChecked: the current book and the number of
// records in the journal; its error refuses the open. It runs under the
// ledger's lock and must not call the ledger.
using ExchangeCheck = std::function<Error(const std::vector<Exchange>& book, size_t records)>;

// The book: the latest record of each exchange, in first-seen order.
Result<std::vector<Exchange>> Exchanges(const Store& store);
// Validates rec (the caller fills From, To, RequestID, ReplyTo, Parent,
// Group, Ceiling and optionally OpenedAt) and opens it as "queued". The same
// sender and request id with the same digest, To, Parent, Group, ReplyTo and
// Ceiling return the first exchange as a duplicate, whatever its state;
// with anything else differing, kErrRequestReused. A failed compaction after
// the append is returned as the error although the record is stored.
Result<OpenedExchange> OpenExchange(const Context& ctx, const Store& store, std::string_view text, Exchange rec);
Result<OpenedExchange> OpenExchangeChecked(const Context& ctx, const Store& store, std::string_view text,
                                           const ExchangeCheck& check, Exchange rec);
// Moves an unsettled exchange to any of the seven states at `at` (zero:
// now). kErrNoSuchExchange, kErrExchangeSettled.
Result<Exchange> SetExchangeState(const Context& ctx, const Store& store, std::string_view id, std::string_view state,
                                  Time at = Time());
// Marks the outcome as returned to the sender; nothing when already marked.
Error MarkReturned(const Context& ctx, const Store& store, std::string_view id);
// Interrupts every unsettled ancestor of the exchange (not the exchange
// itself) and returns them, nearest first; settled ones are passed through.
Result<std::vector<Exchange>> InterruptExchangeParents(const Context& ctx, const Store& store, std::string_view id,
                                                       Time at = Time());

namespace internal {
inline constexpr size_t kCompactAbove = 2000;
inline constexpr size_t kKeepFinished = 600;
Error checkExchange(const Exchange& e);
// Reads a line in the exact form this ledger writes (compact, keys in order,
// plain ASCII strings); false for any other form, which the general JSON
// decoder reads instead. What it accepts the general decoder reads the same.
bool decodeWrittenExchange(std::string_view line, Exchange& e);
// The book and the number of records of a journal.
Error foldExchanges(std::string_view path, std::vector<Exchange>& book, size_t& records);
Error foldExchangeBytes(std::string_view data, std::string_view path, std::vector<Exchange>& book, size_t& records);
// The exchanges a compaction of book keeps (all of them at 2000 records or
// fewer), in book order.
std::vector<Exchange> compactedExchanges(const std::vector<Exchange>& book);
}  // namespace internal

}  // namespace tw::teamroster
