/*
 * Maps ids to list positions through 64-bit digests. A new id goes into the unsorted top_; once
 * that holds kTopLevel entries it is sorted into a level, which push may merge with older ones.
 * Large batches skip top_ and are built as a level directly. Look-ups scan top_ first, then search
 * each level by the leading bits of the digest.
 */
#include "session/position_index.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace tw::session {

uint64_t PositionIndex::digest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

void PositionIndex::Level::index() {
  starts.clear();
  shift = 64;
  // About two entries per run; a level too large for 32-bit run starts is
  // searched whole.
  const size_t n = entries.size();
  if (n < 4 || n > UINT32_MAX) return;
  unsigned bits = 1;
  while ((size_t{2} << bits) <= n / 2) ++bits;
  // For 1000 entries bits ends at 8: 256 runs of about four entries, picked by the top 8 bits of a
  // digest (shift 56).
  shift = 64 - bits;
  const size_t runs = size_t{1} << bits;
  starts.resize(runs + 1);
  size_t at = 0;
  for (size_t r = 0; r < runs; ++r) {
    // A run without entries gets the same start as the next one, so find sees an empty range.
    starts[r] = static_cast<uint32_t>(at);
    while (at < n && (entries[at].first >> shift) == r) ++at;
  }
  starts[runs] = static_cast<uint32_t>(n);
}

std::optional<size_t> PositionIndex::Level::find(uint64_t d) const {
  auto first = entries.begin();
  auto last = entries.end();
  if (!starts.empty()) {
    const size_t r = static_cast<size_t>(d >> shift);
    last = first + starts[r + 1];
    first += starts[r];
  }
  // Position 0 sorts before or equal to any entry with digest d, so the search cannot step past
  // it.
  auto it = std::lower_bound(first, last, Entry{d, 0});
  if (it != last && it->first == d) return it->second;
  return std::nullopt;
}

std::optional<size_t> PositionIndex::find(uint64_t d) const {
  for (const auto& [digest, pos] : top_) {
    if (digest == d) return pos;
  }
  for (const auto& level : levels_) {
    if (auto pos = level->find(d)) return pos;
  }
  return std::nullopt;
}

std::optional<size_t> PositionIndex::Find(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  return find(digest(id));
}

void PositionIndex::Reset() {
  levels_.clear();
  top_.clear();
  covered_ = 0;
  last_mark_ = 0;
  duplicates_ = false;
}

void PositionIndex::addTo(Level& level, std::string_view id, size_t pos) {
  if (id.empty()) return;
  const uint64_t d = digest(id);
  // This sees only top_ and the finished levels; an id repeated within the batch itself is caught
  // by seal.
  if (find(d)) {
    duplicates_ = true;
    return;
  }
  level.entries.emplace_back(d, pos);
}

void PositionIndex::seal(Level& level) {
  // By digest, then position: the first of a repeated digest is kept.
  std::vector<Entry>& entries = level.entries;
  std::sort(entries.begin(), entries.end());
  auto last =
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; });
  if (last != entries.end()) duplicates_ = true;
  entries.erase(last, entries.end());
  level.index();
}

void PositionIndex::add(std::string_view id, size_t pos) {
  if (id.empty()) return;
  const uint64_t d = digest(id);
  if (find(d)) {
    duplicates_ = true;
    return;
  }
  top_.emplace_back(d, pos);
  if (top_.size() < kTopLevel) return;
  auto level = std::make_shared<Level>();
  level->entries = std::move(top_);
  top_.clear();
  seal(*level);
  push(std::move(level));
}

void PositionIndex::push(std::shared_ptr<Level> level) {
  if (level->entries.empty()) return;
  levels_.push_back(std::move(level));
  // Sizes 96, 32 stay apart since 96 > 64; pushing another 32 merges to 96, 64 and then, as 96 <=
  // 128, to 160.
  while (levels_.size() >= 2 && levels_.back()->entries.size() >= kTopLevel &&
         levels_[levels_.size() - 2]->entries.size() <= 2 * levels_.back()->entries.size()) {
    // Levels hold disjoint digests (an id is added only when no level has it).
    const std::vector<Entry>& older = levels_[levels_.size() - 2]->entries;
    const std::vector<Entry>& newer = levels_.back()->entries;
    auto merged = std::make_shared<Level>();
    merged->entries.reserve(older.size() + newer.size());
    std::merge(older.begin(), older.end(), newer.begin(), newer.end(), std::back_inserter(merged->entries));
    merged->index();
    // older and newer refer into these levels, so they are dropped only after the merge; copies
    // still holding them are unaffected.
    levels_.pop_back();
    levels_.back() = std::move(merged);
  }
}

}  // namespace tw::session
