#include "session/position_index.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace tw::session {

uint64_t PositionIndex::digest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

std::optional<size_t> PositionIndex::find(uint64_t d) const {
  for (const auto& [digest, pos] : top_) {
    if (digest == d) return pos;
  }
  for (const auto& level : levels_) {
    auto it = std::lower_bound(level->begin(), level->end(), Entry{d, 0});
    if (it != level->end() && it->first == d) return it->second;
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
  if (find(d)) {
    duplicates_ = true;
    return;
  }
  level.emplace_back(d, pos);
}

void PositionIndex::seal(Level& level) {
  // By digest, then position: the first of a repeated digest is kept.
  std::sort(level.begin(), level.end());
  auto last =
      std::unique(level.begin(), level.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; });
  if (last != level.end()) duplicates_ = true;
  level.erase(last, level.end());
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
  auto level = std::make_shared<Level>(std::move(top_));
  top_.clear();
  seal(*level);
  push(std::move(level));
}

void PositionIndex::push(std::shared_ptr<Level> level) {
  if (level->empty()) return;
  levels_.push_back(std::move(level));
  while (levels_.size() >= 2 && levels_.back()->size() >= kTopLevel &&
         levels_[levels_.size() - 2]->size() <= 2 * levels_.back()->size()) {
    // Levels hold disjoint digests (an id is added only when no level has it).
    const Level& older = *levels_[levels_.size() - 2];
    const Level& newer = *levels_.back();
    auto merged = std::make_shared<Level>();
    merged->reserve(older.size() + newer.size());
    std::merge(older.begin(), older.end(), newer.begin(), newer.end(), std::back_inserter(*merged));
    levels_.pop_back();
    levels_.back() = std::move(merged);
  }
}

}  // namespace tw::session
