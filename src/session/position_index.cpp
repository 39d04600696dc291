#include "session/position_index.h"

#include <functional>

namespace tw::session {

uint64_t PositionIndex::digest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

std::optional<size_t> PositionIndex::find(uint64_t d) const {
  for (const auto& level : levels_) {
    if (auto it = level->find(d); it != level->end()) return it->second;
  }
  return std::nullopt;
}

std::optional<size_t> PositionIndex::Find(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  return find(digest(id));
}

void PositionIndex::Reset() {
  levels_.clear();
  covered_ = 0;
  last_mark_ = 0;
  duplicates_ = false;
}

void PositionIndex::addTo(Map& level, std::string_view id, size_t pos) {
  if (id.empty()) return;
  const uint64_t d = digest(id);
  if (find(d)) {
    duplicates_ = true;
    return;
  }
  if (!level.emplace(d, pos).second) duplicates_ = true;
}

void PositionIndex::add(std::string_view id, size_t pos) {
  if (id.empty()) return;
  const uint64_t d = digest(id);
  if (find(d)) {
    duplicates_ = true;
    return;
  }
  // The newest level is small; it is copied, never changed, as other copies
  // of the index may share it.
  auto top = !levels_.empty() && levels_.back()->size() < kTopLevel ? std::make_shared<Map>(*levels_.back())
                                                                    : std::make_shared<Map>();
  const bool fresh = top->empty();
  top->emplace(d, pos);
  if (fresh) {
    push(std::move(top));
  } else {
    levels_.back() = std::move(top);
    if (levels_.back()->size() >= kTopLevel) push(nullptr);
  }
}

void PositionIndex::push(std::shared_ptr<Map> level) {
  if (level) {
    if (level->empty()) return;
    levels_.push_back(std::move(level));
  }
  while (levels_.size() >= 2 && levels_.back()->size() >= kTopLevel &&
         levels_[levels_.size() - 2]->size() <= 2 * levels_.back()->size()) {
    auto merged = std::make_shared<Map>(*levels_[levels_.size() - 2]);
    merged->insert(levels_.back()->begin(), levels_.back()->end());
    levels_.pop_back();
    levels_.back() = std::move(merged);
  }
}

}  // namespace tw::session
