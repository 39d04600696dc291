#pragma once

// An index from ids to positions in a list that mostly grows at its end (a
// projection's messages, transcript inputs and turns), so that a look-up by
// id does not walk the list. Copies share what they index: the index is kept
// in immutable sorted levels of doubling size that every copy shares and a short list
// of the newest ids that each copy has its own, so a copy costs O(log n) and
// an addition amortised O(log n).
//
// The index follows its list lazily: Sync indexes the items appended since
// the last call and starts over when the list has shrunk or the item at the
// last indexed position is another one. An owner that replaces the list or
// changes ids in its middle calls Reset. Empty ids are not indexed. When an id was
// added twice the index reports it (Unique() false) and keeps the first
// position.
//
// The index holds a 64-bit digest of each id, not the id: a found position
// is the caller's to check against its list (the item there has the id), and
// two ids with one digest read as a repeated id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::session {

class PositionIndex {
 public:
  // `id_at(i)` gives the id of item i (a string_view or string), `mark_at(i)`
  // a value that tells item i apart from another item with the same id
  // (for shared records their address; else a digest of the id).
  template <class IdAt, class MarkAt>
  void Sync(size_t count, IdAt&& id_at, MarkAt&& mark_at) {
    if (count < covered_ || (covered_ > 0 && static_cast<size_t>(mark_at(covered_ - 1)) != last_mark_)) Reset();
    if (count == covered_) return;
    if (count - covered_ >= kTopLevel) {
      // Many at once (a fold, a rebuild): one new level.
      auto level = std::make_shared<Level>();
      level->entries.reserve(count - covered_);
      for (; covered_ < count; ++covered_) addTo(*level, std::string_view(id_at(covered_)), covered_);
      seal(*level);
      push(std::move(level));
    } else {
      for (; covered_ < count; ++covered_) add(std::string_view(id_at(covered_)), covered_);
    }
    last_mark_ = static_cast<size_t>(mark_at(covered_ - 1));
  }
  // The first indexed position of id.
  std::optional<size_t> Find(std::string_view id) const;
  // Item `pos` was replaced by one with the same id and mark `mark`.
  void Replaced(size_t pos, size_t mark) {
    if (covered_ > 0 && pos + 1 == covered_) last_mark_ = mark;
  }
  // No id was indexed twice.
  bool Unique() const { return !duplicates_; }
  void Reset();

 private:
  using Entry = std::pair<uint64_t, size_t>;
  // A level: (digest, position) pairs sorted by digest, one per digest, and
  // where each run of digests with the same leading bits starts, so that a
  // look-up reads one short run instead of searching the whole level.
  struct Level {
    std::vector<Entry> entries;
    std::vector<uint32_t> starts;  // 2^bits + 1 run starts; empty: no runs
    unsigned shift = 64;           // a digest's run is digest >> shift
    std::optional<size_t> find(uint64_t d) const;
    // Makes the runs of the sorted entries.
    void index();
  };
  static uint64_t digest(std::string_view id);
  // Sorts a level being built, drops repeated digests (noting them) and
  // makes its runs.
  void seal(Level& level);
  std::optional<size_t> find(uint64_t d) const;
  static constexpr size_t kTopLevel = 32;
  void add(std::string_view id, size_t pos);
  // Adds id to `level` (sealed later) unless the index has it.
  void addTo(Level& level, std::string_view id, size_t pos);
  // Appends a level and merges the smallest ones while they are of similar
  // size.
  void push(std::shared_ptr<Level> level);

  std::vector<std::shared_ptr<const Level>> levels_;  // oldest (largest) first
  // The newest ids, fewer than kTopLevel: each copy of the index has its own,
  // so adding one changes no shared level.
  std::vector<Entry> top_;
  size_t covered_ = 0;
  size_t last_mark_ = 0;
  bool duplicates_ = false;
};

}  // namespace tw::session
