/*
 * Folds a JSON Lines journal into a book of exchanges and changes it by appending a record or
 * rewriting the file. The writing operations go through withBook, which takes the lock, folds the
 * journal and hands the book to a lambda that decides, edits the book in memory and writes.
 * Opening, changing a state and marking as returned append one record, then let compactExchanges
 * shrink a long journal. The edit must reach the in-memory book before that, because a rewrite is
 * made from the book.
 */
#include "teamroster/exchanges.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/path.h"

namespace tw::teamroster {

TW_JSON_DEFINE(Exchange);

namespace {

constexpr std::string_view kJournal = "exchanges.jsonl";

std::string journalPath(const Store& store) {
  return JoinPath(store.Dir, kJournal);
}

Time nowUTC() {
  return Time::FromWallTime(RealClock().Now());
}

// Builds the whole text in memory before touching the file, so a record that fails to marshal
// returns its error with the old journal still in place.
Error writeExchangeBook(std::string_view path, const std::vector<Exchange>& book) {
  std::string data;
  for (const auto& e : book) {
    TW_ASSIGN_OR_RETURN(std::string line, json::Marshal(e));
    data += line;
    data.push_back('\n');
  }
  return internal::writeWhole(path, data);
}

Error compactExchanges(std::string_view path, const std::vector<Exchange>& book, size_t records) {
  // The limit counts journal records, not exchanges: a single exchange with 2001 records is
  // rewritten to one line, while 2000 records are left alone.
  if (records <= internal::kCompactAbove) return Error();
  return writeExchangeBook(path, internal::compactedExchanges(book));
}

// Runs fn over the folded book under the ledger's lock.
Error withBook(const Context& ctx, const Store& store,
               const std::function<Error(const std::string&, std::vector<Exchange>&, size_t&)>& fn) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  return internal::withLock(ctx, store, store.Dir, kJournal, [&]() -> Error {
    std::string path = journalPath(store);
    std::vector<Exchange> book;
    size_t records = 0;
    // Folding inside the lock makes fn decide on the state it will write over. A fold error ends
    // the call before fn runs.
    TW_TRY(internal::foldExchanges(path, book, records));
    return fn(path, book, records);
  });
}

Exchange* findIn(std::vector<Exchange>& book, std::string_view id) {
  for (auto& e : book) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

// A reader of the one form this ledger writes: compact, keys in record
// order, empty optional keys left out, plain ASCII strings without escapes.
// It answers false for anything else, which the general decoder then reads;
// whatever it accepts, the general decoder reads to the same record.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view line) : s_(line) {}

  bool read(Exchange& e) {
    if (!take('{')) return false;
    bool first = true;
    // An absent optional key succeeds and leaves out untouched. One present with an empty string
    // is refused, because the writer leaves such keys out.
    auto field = [&](std::string_view key, std::string& out, bool optional) {
      if (!at(key, first)) return optional;
      first = false;
      return str(out) && !(optional && out.empty());
    };
    if (!field("id", e.ID, false) || !field("from", e.From, false) || !field("to", e.To, false) ||
        !field("requestId", e.RequestID, true) || !field("digest", e.Digest, false) ||
        !field("replyTo", e.ReplyTo, false) || !field("parent", e.Parent, true) || !field("group", e.Group, true) ||
        !field("ceiling", e.Ceiling, true) || !field("state", e.State, false)) {
      return false;
    }
    if (at("returned", false)) {
      if (!word("true")) return false;
      e.Returned = true;
    }
    return time("openedAt", e.OpenedAt) && time("at", e.At) && take('}') && pos_ == s_.size();
  }

 private:
  bool take(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // pos_ moves only past characters already checked, so it stays within the size of s_ and substr
  // cannot throw.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Consumes `,"key":` (no comma for the first key) when the key comes next.
  bool at(std::string_view key, bool first) {
    size_t save = pos_;
    if ((first || take(',')) && take('"') && word(key) && take('"') && take(':')) return true;
    // Undoes a partial match: when an optional key is absent, the comma and quote already taken
    // belong to the key that follows.
    pos_ = save;
    return false;
  }
  bool str(std::string& out) {
    if (!take('"')) return false;
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++pos_;
    }
    if (pos_ >= s_.size()) return false;
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }
  bool time(std::string_view key, Timestamp& t) {
    std::string text;
    if (!at(key, false) || !str(text)) return false;
    auto parsed = Time::ParseRFC3339(text);
    if (!parsed.ok()) return false;
    t.value = *parsed;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool IsExchangeState(std::string_view s) {
  return s == kExchangeQueued || s == kExchangeDelivered || s == kExchangeWaitingChildren || Settled(s);
}

// These four are final: SetExchangeState refuses to leave them and InterruptExchangeParents passes
// over them.
bool Settled(std::string_view s) {
  return s == kExchangeReplied || s == kExchangeStopped || s == kExchangeInterrupted || s == kExchangeFailed;
}

namespace internal {

bool decodeWrittenExchange(std::string_view line, Exchange& e) {
  return WrittenForm(line).read(e);
}

// Reports the first bad field by name. Only the form of Parent is tested, not whether that
// exchange is in the book.
Error checkExchange(const Exchange& e) {
  if (!(e.From == "user" || IsAgentID(e.From))) return NewFieldError("exchange.from", kErrInvalid);
  if (!IsAgentID(e.To)) return NewFieldError("exchange.to", kErrInvalid);
  if (!e.RequestID.empty() && !IsRequestID(e.RequestID)) return NewFieldError("request_id", kErrInvalid);
  if (!(e.ReplyTo == "me" || e.ReplyTo == "user")) return NewFieldError("reply_to", kErrInvalid);
  if (!e.Parent.empty() && !IsExchangeID(e.Parent)) return NewFieldError("exchange.parent", kErrInvalid);
  if (!e.Group.empty() && !IsGroupID(e.Group)) return NewFieldError("group.id", kErrInvalid);
  if (!IsPermissionCeiling(e.Ceiling)) return NewFieldError("ceiling", kErrInvalid);
  return Error();
}

Error foldExchangeBytes(std::string_view data, std::string_view path, std::vector<Exchange>& book, size_t& records) {
  book.clear();
  records = 0;
  const size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
  book.reserve(lines);
  std::unordered_map<std::string, size_t> at;
  at.reserve(lines);
  return scanJSONL(data, path, [&](std::string_view line) -> Error {
    Exchange e;
    if (!decodeWrittenExchange(line, e)) {
      // Clears what the strict reader filled in before it gave up; otherwise a key missing from
      // the line could keep a leftover value.
      e = Exchange();
      TW_TRY(json::UnmarshalInto(line, e));
    }
    if (!IsExchangeID(e.ID) || !IsExchangeState(e.State)) return kErrInvalid;
    ++records;
    // The current size becomes the position of a new id. For records x1, x2, x1 the third finds
    // position 0 and replaces that entry, giving two exchanges from three records.
    auto [it, fresh] = at.emplace(e.ID, book.size());
    if (fresh) {
      book.push_back(std::move(e));
    } else {
      book[it->second] = std::move(e);
    }
    return Error();
  });
}

Error foldExchanges(std::string_view path, std::vector<Exchange>& book, size_t& records) {
  book.clear();
  records = 0;
  std::string data;
  bool found = false;
  TW_TRY(readWhole(path, data, found));
  // A journal that does not exist yet is an empty book, not an error.
  if (!found) return Error();
  return foldExchangeBytes(data, path, book, records);
}

std::vector<Exchange> compactedExchanges(const std::vector<Exchange>& book) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < book.size(); ++i) index.emplace(book[i].ID, i);
  std::vector<bool> kept(book.size(), false);
  for (const auto& e : book) {
    // Finished means both settled and returned. Anything else is live and keeps itself and its
    // chain of parents.
    if (Settled(e.State) && e.Returned) continue;
    std::string_view id = e.ID;
    while (!id.empty()) {
      auto it = index.find(id);
      // A kept entry has had its own parents followed already, so the walk can stop; this also
      // ends a cycle.
      if (it == index.end() || kept[it->second]) break;
      kept[it->second] = true;
      id = book[it->second].Parent;
    }
  }
  // Of the finished ones, the newest in book order stay.
  size_t finished = 0;
  for (size_t i = 0; i < book.size(); ++i) finished += kept[i] ? 0 : 1;
  // With 1993 finished entries, 1993 - 600 = 1393 are dropped. The loop below spends that count
  // from the front of the book, where the first-seen ones stand.
  size_t drop = finished > kKeepFinished ? finished - kKeepFinished : 0;
  std::vector<Exchange> out;
  out.reserve(book.size() - drop);
  for (size_t i = 0; i < book.size(); ++i) {
    if (!kept[i] && drop > 0) {
      --drop;
      continue;
    }
    out.push_back(book[i]);
  }
  return out;
}

}  // namespace internal

Result<std::vector<Exchange>> Exchanges(const Store& store) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  std::vector<Exchange> book;
  size_t records = 0;
  TW_TRY(internal::foldExchanges(journalPath(store), book, records));
  return book;
}

Result<OpenedExchange> OpenExchange(const Context& ctx, const Store& store, std::string_view text, Exchange rec) {
  return OpenExchangeChecked(ctx, store, text, nullptr, std::move(rec));
}

Result<OpenedExchange> OpenExchangeChecked(const Context& ctx, const Store& store, std::string_view text,
                                           const ExchangeCheck& check, Exchange rec) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  // Runs before the lock, so an invalid request does not wait for it.
  TW_TRY(internal::checkExchange(rec));
  const std::string digest = Sha256Hex(text);
  OpenedExchange out;
  TW_TRY(withBook(ctx, store, [&](const std::string& path, std::vector<Exchange>& book, size_t& records) -> Error {
    if (!rec.RequestID.empty()) {
      for (const auto& e : book) {
        // A request id counts per sender, so two senders can use the same one.
        if (e.From != rec.From || e.RequestID != rec.RequestID) continue;
        if (e.Digest == digest && e.To == rec.To && e.Parent == rec.Parent && e.Group == rec.Group &&
            e.ReplyTo == rec.ReplyTo && e.Ceiling == rec.Ceiling) {
          out = {e, true};
          return Error();
        }
        return kErrRequestReused;
      }
    }
    // Comes after the repeat lookup, so a repeated request gets its first exchange back even when
    // the check would refuse a new one.
    if (check) TW_TRY(check(book, records));
    rec.ID = "x-" + internal::randomHex();
    rec.Digest = digest;
    rec.State = std::string(kExchangeQueued);
    rec.Returned = false;
    if (rec.OpenedAt.value.IsZero()) rec.OpenedAt.value = nowUTC();
    rec.At = rec.OpenedAt;
    TW_TRY(internal::appendJSONL(path, rec));
    out = {rec, false};
    // The new entry joins the book so that a rewrite includes it; records + 1 counts the line just
    // appended.
    book.push_back(rec);
    return compactExchanges(path, book, records + 1);
  }));
  return out;
}

Result<Exchange> SetExchangeState(const Context& ctx, const Store& store, std::string_view id, std::string_view state,
                                  Time at) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  if (!IsExchangeState(state)) return NewFieldError("exchange.state", kErrInvalid);
  Exchange out;
  TW_TRY(withBook(ctx, store, [&](const std::string& path, std::vector<Exchange>& book, size_t& records) -> Error {
    Exchange* e = findIn(book, id);
    if (!e) return kErrNoSuchExchange;
    // Only the current state is tested: an unsettled exchange may even be set to the state it
    // already has, which appends another record.
    if (Settled(e->State)) return kErrExchangeSettled;
    e->State = std::string(state);
    e->At.value = at.IsZero() ? nowUTC() : at;
    TW_TRY(internal::appendJSONL(path, *e));
    out = *e;
    return compactExchanges(path, book, records + 1);
  }));
  return out;
}

Error MarkReturned(const Context& ctx, const Store& store, std::string_view id) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  return withBook(ctx, store, [&](const std::string& path, std::vector<Exchange>& book, size_t& records) -> Error {
    Exchange* e = findIn(book, id);
    if (!e) return kErrNoSuchExchange;
    if (e->Returned) return Error();
    // At is left alone, so it still tells when the state was last set.
    e->Returned = true;
    TW_TRY(internal::appendJSONL(path, *e));
    return compactExchanges(path, book, records + 1);
  });
}

Result<std::vector<Exchange>> InterruptExchangeParents(const Context& ctx, const Store& store, std::string_view id,
                                                       Time at) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  std::vector<Exchange> changed;
  TW_TRY(withBook(ctx, store, [&](const std::string& path, std::vector<Exchange>& book, size_t&) -> Error {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < book.size(); ++i) index.emplace(book[i].ID, i);
    auto self = index.find(std::string(id));
    if (self == index.end()) return kErrNoSuchExchange;
    const Time when = at.IsZero() ? nowUTC() : at;
    // Starting with the exchange itself keeps it unchanged when a cycle leads back to it.
    std::set<std::string> visited{std::string(id)};
    std::string parent = book[self->second].Parent;
    while (!parent.empty() && !visited.count(parent)) {
      auto it = index.find(parent);
      // A parent missing from the book ends the walk without an error, and the ancestors changed
      // so far are still written.
      if (it == index.end()) break;
      visited.insert(parent);
      Exchange& up = book[it->second];
      if (!Settled(up.State)) {
        up.State = std::string(kExchangeInterrupted);
        up.At.value = when;
        changed.push_back(up);
      }
      parent = up.Parent;
    }
    if (changed.empty()) return Error();
    // One rewrite stores all the changed ancestors together, where appending would take a write
    // for each.
    return writeExchangeBook(path, book);
  }));
  return changed;
}

}  // namespace tw::teamroster
