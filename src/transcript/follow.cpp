// Following the live transcript, pages of frozen copies and content reads.

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "transcript/projection.h"
#include "transcript/walk.h"

namespace tw::transcript {

namespace {

// Serves readers of the transcript in two ways: a queue of changes per subscriber, and immutable
// frozen copies that are paged and read in chunks. A state change raises revision_ and goes
// through publishChangeLocked into each live follower's queue, where Follow hands it out until a
// later request acknowledges it. A new subscription gets its first page from a frozen copy; later
// pages and long texts come through GetSnapshot and Content, which find the same copy by its id.
// mu_ guards the followers and the cache of copies, and methods ending in Locked expect it to be
// held. A follower that falls behind, or a copy that was evicted, is reported as a flag in the
// response rather than as an error.
bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Held by shared_ptr because a request waiting in Follow keeps using its follower with the lock
// released, while another request may erase it from followers_.
struct Projection::Follower {
  uint64_t ack = 0;  // the highest revision the subscriber acknowledged
  // Changes published since the subscription and not yet acknowledged, with
  // their JSON sizes; oldest first.
  std::deque<std::pair<std::shared_ptr<const Change>, size_t>> queue;
  // Sum of the sizes in queue. It has to change with each push and pop, since publishChangeLocked
  // tests it against kFollowerQueueBytes.
  size_t bytes = 0;
  bool reset = false;  // final: the subscriber must start over
  WakeSignal wake;
  MonoTime seen;  // the last request

  // Frees the queued changes at once, because a subscriber that starts over gets a new snapshot.
  // The caller still has to wake the follower, or a waiting request would not notice until its
  // time-out.
  void markReset() {
    reset = true;
    queue.clear();
    bytes = 0;
  }
};

// A copy of the projection at one revision; never changed after it is built.
struct Projection::Frozen {
  Boundary boundary;
  Runtime runtime;  // the runtime view: pending prompts filled in
  std::vector<ActiveAttempt> attempts;
  int64_t user_turns = 0;
  std::vector<Message> records;
  std::unordered_map<std::string, size_t> record_positions;  // message id to record index
  size_t bytes = 0;                                          // estimated retained memory
};

// ---------------------------------------------------------------------------
// Publication.

bool Projection::changeTakenLocked() const {
  return std::any_of(followers_.begin(), followers_.end(), [](const auto& f) { return !f.second->reset; });
}

// Callers raise revision_ first, as SetDurableSequence does. A change that carried an already
// acknowledged revision would be popped in Follow without being delivered.
void Projection::publishChangeLocked(Change change) {
  change.revision = revision_;
  change.commit_seq = covered_;
  change.durable_seq = durable_;
  // One encoding per change, whatever the number of followers; they all
  // share one copy of the change. With no follower left to take it, as in a
  // headless run, the change (a large tool call's arguments and all) is not
  // encoded at all.
  if (!changeTakenLocked()) return;
  // Encoded only to learn its size for the queue limits, and before the move below empties the
  // change.
  Result<std::string> encoded = json::Marshal(change);
  const size_t n = encoded.ok() ? encoded->size() : 0;
  auto shared = std::make_shared<const Change>(std::move(change));
  for (auto& [id, f] : followers_) {
    if (f->reset) continue;
    // A gap in the sequence would leave the subscriber with a wrong state, so a change that can't
    // be sized or doesn't fit ends the subscription instead of being skipped.
    if (!encoded.ok() || f->queue.size() >= kFollowerQueueChanges || f->bytes + n > kFollowerQueueBytes) {
      f->markReset();
    } else {
      f->queue.emplace_back(shared, n);
      f->bytes += n;
    }
    f->wake.Wake();
  }
}

void Projection::dropFollowersLocked() {
  // Reset and wake come before the map is cleared: a waiting request holds its own pointer to the
  // follower and learns from the reset flag that it must return.
  for (auto& [id, f] : followers_) {
    f->markReset();
    f->wake.Wake();
  }
  followers_.clear();
}

void Projection::CloseFollowers() {
  std::lock_guard lock(mu_);
  dropFollowersLocked();
}

void Projection::SetDurableSequence(uint64_t sequence) {
  std::lock_guard lock(mu_);
  // The durable sequence only grows, so a late or repeated report neither lowers it nor publishes
  // anything.
  if (sequence <= durable_) return;
  durable_ = sequence;
  ++revision_;
  // The change is empty because publishChangeLocked fills in durable_seq, which is the only news
  // here.
  publishChangeLocked(Change{});
}

void Projection::clearSnapshotsLocked() {
  snapshots_.clear();
  snapshot_order_.clear();
  snapshot_bytes_ = 0;
}

// ---------------------------------------------------------------------------
// Following.

std::pair<FollowResponse, Error> Projection::Follow(const Context& ctx, const FollowRequest& request) {
  std::unique_lock lock(mu_);
  const MonoTime now = clock_.Monotonic();
  // Idle followers are removed here, on whatever request comes in next. seen is set when a request
  // arrives and not during its wait, so kFollowerIdle has to be longer than kFollowWait.
  for (auto it = followers_.begin(); it != followers_.end();) {
    if (now - it->second->seen > kFollowerIdle) {
      it->second->markReset();
      it->second->wake.Wake();
      it = followers_.erase(it);
    } else {
      ++it;
    }
  }
  FollowResponse response;
  response.subscription = request.subscription;

  if (request.close) {
    auto it = followers_.find(request.subscription);
    if (it != followers_.end()) {
      it->second->markReset();
      it->second->wake.Wake();
      followers_.erase(it);
    }
    return {std::move(response), Error()};
  }

  if (!request.subscription.empty()) {
    auto it = followers_.find(request.subscription);
    if (it == followers_.end()) {
      response.reset_required = true;
      return {std::move(response), Error()};
    }
    std::shared_ptr<Follower> f = it->second;
    f->seen = now;
    // With ack 7 and revision_ 10, after_revision may be 7 to 10. Below 7, changes it still needs
    // may already be popped; above 10, it names a revision that doesn't exist here. Repeating 7 is
    // fine and delivers the same changes again.
    if (request.after_revision < f->ack || request.after_revision > revision_) {
      f->markReset();
    } else {
      f->ack = request.after_revision;
    }
    // The 25 s timer starts only when the request has to wait: a request
    // with changes queued returns at once.
    std::optional<std::pair<Context, std::function<void()>>> timer;
    while (true) {
      // Drops what this request acknowledges: with 8, 9 and 10 queued and after_revision 9, only
      // 10 remains. It runs again after each wait, since the queue may have changed while the lock
      // was free.
      while (!f->queue.empty() && f->queue.front().first->revision <= request.after_revision) {
        f->bytes -= f->queue.front().second;
        f->queue.pop_front();
      }
      if (f->reset || !f->queue.empty()) {
        response.reset_required = f->reset;
        // Changes stay queued until a later request acknowledges them.
        for (const auto& queued : f->queue) response.changes.push_back(queued.first);
        lock.unlock();
        if (timer) timer->second();
        return {std::move(response), Error()};
      }
      // The lock must be free during the wait, or no publisher could add the change being waited
      // for.
      lock.unlock();
      if (!timer) timer = WithTimeout(ctx, kFollowWait, clock_);
      Error err = f->wake.Wait(timer->first);
      lock.lock();
      if (!err) continue;
      lock.unlock();
      timer->second();
      // The wait can fail through the caller's own context or through the timer. Only the first is
      // an error; a time-out returns an empty response and leaves the subscription in place.
      if (Error ctx_err = ctx.Err()) return {std::move(response), ctx_err};
      return {std::move(response), Error()};  // the long-poll time-out
    }
  }

  if (followers_.size() >= kMaxFollowers) return {std::move(response), Error::New("too many transcript followers")};
  const std::string id = internal::NewRandomID();
  auto f = std::make_shared<Follower>();
  // The follower is registered under the same lock hold that takes the frozen copy, so a change
  // made while the first page is being built already lands in its queue.
  f->ack = revision_;
  f->seen = now;
  followers_[id] = f;
  Result<std::shared_ptr<const Frozen>> frozen = freezeLocked("");
  if (!frozen.ok()) {
    followers_.erase(id);
    return {std::move(response), frozen.error()};
  }
  lock.unlock();
  // The frozen copy never changes, so the first page needs no lock.
  response.subscription = id;
  PageRequest first;
  first.records = kFirstPageRecords;
  Result<Snapshot> page = snapshotCurrent(**frozen, first);
  if (!page.ok()) return {std::move(response), page.error()};
  page->protocol_version = kFollowProtocolVersion;
  response.snapshot = std::move(*page);
  return {std::move(response), Error()};
}

// ---------------------------------------------------------------------------
// Frozen copies.

Result<std::shared_ptr<const Projection::Frozen>> Projection::freezeLocked(const std::string& snapshot_id) {
  if (!snapshot_id.empty()) {
    auto it = snapshots_.find(snapshot_id);
    if (it == snapshots_.end()) return std::shared_ptr<const Frozen>();
    return it->second;
  }
  const std::string current = boundaryIDLocked();
  if (auto it = snapshots_.find(current); it != snapshots_.end()) return it->second;

  auto frozen = std::make_shared<Frozen>();
  frozen->boundary = boundaryLocked();
  frozen->runtime = runtimeLocked(&frozen->attempts);
  frozen->user_turns = buffer_.userTurns();
  frozen->records.reserve(buffer_.rows().size());
  for (const auto& row : buffer_.rows()) {
    frozen->records.push_back(row->materialize());
    const Message& m = frozen->records.back();
    // If a message id occurs twice, the later record wins. Record ids, in contrast, must be
    // unique, which is checked below because content reads find a record by that id.
    if (!m.message_id.empty()) frozen->record_positions[m.message_id] = frozen->records.size() - 1;
  }
  std::unordered_map<std::string, size_t> first_at;
  for (size_t i = 0; i < frozen->records.size(); ++i) {
    const std::string& id = frozen->records[i].record_id;
    if (id.empty()) return Error::New("transcript snapshot record identity is missing");
    auto [it, inserted] = first_at.emplace(id, i);
    if (!inserted) {
      return Errorf("transcript snapshot record identity %q is duplicated at %d and %d", id,
                    static_cast<uint64_t>(it->second), static_cast<uint64_t>(i));
    }
  }
  size_t bytes = internal::RetainedBytes(frozen->record_positions) + internal::RetainedBytes(frozen->runtime);
  for (const Message& m : frozen->records) bytes += internal::RetainedBytes(m);
  frozen->bytes = bytes;
  // Evicts in order of creation; using a copy again doesn't move it back in the line. A copy
  // larger than the whole budget empties the cache and is then stored alone. Readers still holding
  // an evicted copy keep it alive through their pointer.
  while (!snapshot_order_.empty() &&
         (snapshot_order_.size() >= kMaxFrozenCopies || snapshot_bytes_ + bytes > kFrozenCopyBudget)) {
    auto oldest = snapshots_.find(snapshot_order_.front());
    if (oldest != snapshots_.end()) {
      snapshot_bytes_ -= oldest->second->bytes;
      snapshots_.erase(oldest);
    }
    snapshot_order_.pop_front();
  }
  snapshots_[current] = frozen;
  snapshot_order_.push_back(current);
  snapshot_bytes_ += bytes;
  return std::shared_ptr<const Frozen>(std::move(frozen));
}

// ---------------------------------------------------------------------------
// Pages.

namespace {

// A record of a page: texts over 64 KiB become previews with a reference
// through which Content reads them whole.
Result<Record> boundedRecord(const Message& m, const std::string& snapshot_id, size_t order) {
  if (m.record_id.empty()) return Error::New("transcript snapshot record identity is missing");
  Record r;
  r.id = m.record_id;
  r.order = static_cast<int64_t>(order);
  // Works on its own copy of the message, so shortening texts leaves the frozen record whole for
  // contentCurrent.
  r.message = m;
  std::vector<std::string> path;
  auto cut = [&](const std::vector<std::string>& at, auto& text) {
    if (text.size() <= kWholeTextBytes) return;
    // Moves the cut back to the start of a character. If a three-byte character starts one byte
    // before kPreviewBytes, the cut falls on its second byte, so end goes back by one and the
    // character is left out.
    size_t end = kPreviewBytes;
    while (end > 0 && isContinuationByte(text[end])) --end;
    r.refs.push_back(ContentRef{snapshot_id, m.record_id, at, static_cast<int64_t>(text.size())});
    text = std::string(std::string_view(text).substr(0, end));
  };
  internal::MapStrings(r.message, path, cut);
  return r;
}

size_t encodedSize(const Record& r) {
  json::Writer w;
  w.Write(r);
  return w.str().size();
}

}  // namespace

// Reads only its arguments, which is why Follow can call it without the lock. The page is a run of
// consecutive records ending just before end, chosen from newest to oldest.
Result<Snapshot> Projection::snapshotCurrent(const Frozen& f, const PageRequest& request) {
  Snapshot page;
  page.SetBoundary(f.boundary);
  // Filled in before the early returns, so that stale and not-found pages also carry empty lists.
  page.records.emplace();
  page.active_attempts.emplace();
  page.active_records.emplace();
  const std::string& snapshot_id = f.boundary.snapshot_id;
  if (!request.snapshot_id.empty() && request.snapshot_id != snapshot_id) {
    page.stale = true;
    return page;
  }
  size_t end = f.records.size();
  if (!request.message_id.empty()) {
    auto it = f.record_positions.find(request.message_id);
    if (it == f.record_positions.end()) {
      page.not_found = true;
      return page;
    }
    // The page ends with the requested message itself, and message_id takes precedence over
    // before.
    end = it->second + 1;
  } else if (!request.snapshot_id.empty()) {
    // before is a position in one particular copy, so it counts only together with a snapshot id.
    // A negative value becomes 0 and gives an empty page.
    end = std::min(end, static_cast<size_t>(std::max<int64_t>(request.before, 0)));
  }
  page.total_records = static_cast<int64_t>(f.records.size());
  page.total_turns = f.user_turns;

  const size_t limit = request.records <= 0 ? kDefaultPageRecords
                                            : static_cast<size_t>(std::min<int64_t>(request.records, kMaxPageRecords));
  const size_t budget =
      request.bytes <= 0 ? kDefaultPageBytes : static_cast<size_t>(std::min<int64_t>(request.bytes, kMaxPageBytes));
  std::vector<Record>& records = *page.records;
  size_t sum = 0;
  for (size_t i = end; i-- > 0 && records.size() < limit;) {
    TW_ASSIGN_OR_RETURN(Record r, boundedRecord(f.records[i], snapshot_id, i));
    const size_t size = encodedSize(r);
    if (size > kMaxRecordBytes) return Error::New("transcript record metadata exceeds the page limit");
    sum += size;
    // The first record is taken even when it alone exceeds the budget, otherwise paging could
    // never get past it. With a budget of 100 and sizes 60 and 50, the sum of 110 stops the loop
    // with one record.
    if (!records.empty() && sum > budget) break;
    records.push_back(std::move(r));
  }
  std::reverse(records.begin(), records.end());
  // Position of the oldest record on the page, to be sent as before for the next one. With end 40
  // and 10 records, the page holds 30 to 39 and before is 30.
  page.before = static_cast<int64_t>(end - records.size());
  page.has_older = page.before > 0;
  page.runtime = f.runtime;
  *page.active_attempts = f.attempts;

  // Older records that the running turn still uses.
  if (!event::Terminal(f.runtime.status)) {
    const std::string& turn = f.runtime.turn_id;
    std::vector<size_t> candidates;
    const size_t before = static_cast<size_t>(page.before);
    if (!turn.empty()) {
      bool met = false;
      // Walks back from the page until it has passed the running turn's records. For turns A A B B
      // with B running, it collects 3, 2 and 1, then stops. If the turn isn't met, it goes back to
      // the first record.
      for (size_t i = before; i-- > 0;) {
        candidates.push_back(i);
        if (f.records[i].turn_id == turn) {
          met = true;
        } else if (met) {
          break;
        }
      }
    } else {
      for (size_t i = 0; i < before; ++i) candidates.push_back(i);
    }
    std::set<std::string> shown;
    for (const Record& r : records) shown.insert(r.id);
    for (size_t i : candidates) {
      const Message& m = f.records[i];
      const bool active =
          m.pending || (m.role == kRoleUser && !turn.empty() && m.turn_id == turn) ||
          std::any_of(m.tool_calls.begin(), m.tool_calls.end(), [](const ToolCall& c) { return c.pending; });
      if (!active || shown.count(m.record_id) > 0) continue;
      TW_ASSIGN_OR_RETURN(Record r, boundedRecord(m, snapshot_id, i));
      shown.insert(r.id);
      page.active_records->push_back(std::move(r));
    }
  }

  // The byte budget above covers only the page's own records, so the finished page, with runtime,
  // attempts and active records, is measured once more.
  json::Writer w;
  w.Write(page);
  if (w.str().size() + 1 > kMaxPageJSONBytes) {
    return Error::New("transcript snapshot metadata exceeds the page limit");
  }
  return page;
}

Result<Snapshot> Projection::GetSnapshot(const PageRequest& request) {
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Frozen> frozen, freezeLocked(request.snapshot_id));
  if (frozen == nullptr) {
    Snapshot stale;
    // The stale answer carries the current boundary, not that of the copy asked for.
    stale.SetBoundary(boundaryLocked());
    stale.stale = true;
    return stale;
  }
  return snapshotCurrent(*frozen, request);
}

// ---------------------------------------------------------------------------
// Content reads.

Result<ContentChunk> Projection::contentCurrent(const Frozen& f, const ContentRequest& request) {
  ContentChunk chunk;
  if (f.boundary.snapshot_id != request.snapshot_id) {
    chunk.stale = true;
    return chunk;
  }
  // Refuses a negative offset before the cast to size_t below would turn it into a huge one.
  if (request.offset < 0 || request.path.empty() || request.path.size() > kMaxContentPathSegments) {
    return Error::New("invalid transcript content request");
  }
  auto record = std::find_if(f.records.begin(), f.records.end(),
                             [&](const Message& m) { return m.record_id == request.record_id; });
  if (record == f.records.end()) return Error::New("transcript record not found");
  const std::string* text = internal::StringAt(*record, std::span<const std::string>(request.path));
  const size_t offset = static_cast<size_t>(request.offset);
  // The offset must be at the start of a character. An offset equal to the text's length is
  // allowed and gives an empty last chunk.
  if (text == nullptr || offset > text->size() || (offset < text->size() && isContinuationByte((*text)[offset]))) {
    return Error::New("invalid transcript content offset");
  }
  // The end is moved back like a preview's cut, so no character is split and next_offset is valid
  // as the offset of the next request.
  size_t end = std::min(text->size(), offset + kContentChunkBytes);
  while (end > 0 && end < text->size() && isContinuationByte((*text)[end])) --end;
  chunk.data = text->substr(offset, end - offset);
  chunk.next_offset = static_cast<int64_t>(end);
  chunk.done = end == text->size();
  return chunk;
}

Result<ContentChunk> Projection::Content(const ContentRequest& request) {
  std::lock_guard lock(mu_);
  // Must be refused here, because freezeLocked would take an empty id as a request to freeze the
  // current state.
  if (request.snapshot_id.empty()) return Error::New("snapshotId is required");
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Frozen> frozen, freezeLocked(request.snapshot_id));
  if (frozen == nullptr) {
    ContentChunk chunk;
    chunk.stale = true;
    return chunk;
  }
  return contentCurrent(*frozen, request);
}

}  // namespace tw::transcript
