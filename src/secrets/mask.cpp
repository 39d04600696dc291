#include "secrets/mask.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "secrets/aho_corasick.h"
#include "secrets/spellings.h"

namespace tw::secrets {

const Error kErrMaskingUnavailable =
    Error::Sentinel("secret masking source unavailable; new outbound requests are blocked until storage is repaired");

std::string Mark(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 9);
  out.append("[secret:").append(label).push_back(']');
  return out;
}

// ---------------------------------------------------------------------------
// The mask snapshot.

struct Mask::Data {
  // One rewrite step: one spelling of one value, in the order the steps run.
  struct Step {
    std::string pattern;
    const std::string* mark = nullptr;
    bool short_value = false;
  };
  std::vector<Spelled> values;
  std::vector<Step> steps;
  size_t max_pattern = 1;         // length of the longest spelling
  internal::Automaton automaton;  // pattern id = step index
};

Mask Mask::Build(const std::vector<Labeled>& pairs) {
  std::map<std::string, std::set<std::string>> by_value;
  for (const Labeled& p : pairs) by_value[p.value].insert(p.label);
  if (by_value.empty()) return Mask();

  std::vector<const std::pair<const std::string, std::set<std::string>>*> order;
  order.reserve(by_value.size());
  for (const auto& entry : by_value) order.push_back(&entry);
  // Longest first, so that the placeholder of a longer value is in place
  // before a shorter value that it contains is searched; ties in byte order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });

  auto data = std::make_shared<Data>();
  data->values.reserve(order.size());
  for (const auto* entry : order) {
    Spelled s;
    s.labels.assign(entry->second.begin(), entry->second.end());
    std::string joined;
    for (size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += s.labels[i];
    }
    s.mark = Mark(joined);
    s.forms = internal::Spellings(entry->first);
    s.short_value = entry->first.size() < 8;
    data->values.push_back(std::move(s));
  }
  std::vector<std::string> patterns;
  for (const Spelled& v : data->values) {
    for (const std::string& f : v.forms) {
      data->steps.push_back({f, &v.mark, v.short_value});
      patterns.push_back(f);
      data->max_pattern = std::max(data->max_pattern, f.size());
    }
  }
  data->automaton = internal::Automaton(patterns);
  return Mask(std::move(data));
}

Mask BuildMaskForTesting(const std::vector<Labeled>& pairs) {
  std::vector<Labeled> held;
  for (const Labeled& p : pairs) {
    if (!p.label.empty() && p.value.size() >= 4) held.push_back(p);
  }
  return Mask::Build(held);
}

const std::vector<Mask::Spelled>& Mask::Values() const {
  static const std::vector<Spelled> kNone;
  return data_ ? data_->values : kNone;
}

namespace {

// Replaces every non-overlapping occurrence, left to right, and appends the
// offsets of the placeholders in the new text to `marks`. Returns true when
// something was replaced.
bool replaceAll(std::string& text, std::string_view pattern, std::string_view mark, std::vector<size_t>& marks) {
  size_t pos = text.find(pattern);
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    marks.push_back(out.size());
    out.append(mark);
    from = pos + pattern.size();
    pos = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

// Replaces the occurrences that stand at word boundaries. An occurrence that
// does not is left in place and the search resumes one byte after its start,
// so that an overlapping later occurrence is examined too.
bool replaceBoundaries(std::string& text, std::string_view pattern, std::string_view mark, bool left_word,
                       bool right_word, std::vector<size_t>& marks) {
  const size_t n = text.size();
  const size_t len = pattern.size();
  std::string out;
  bool changed = false;
  size_t from = 0;  // first byte of text not yet copied to out
  size_t pos = text.find(pattern);
  while (pos != std::string::npos) {
    const size_t end = pos + len;
    const bool blocked = (pos == 0 && left_word) || (end == n && right_word) ||
                         (pos > 0 && IsWordByte(static_cast<unsigned char>(text[pos - 1]))) ||
                         (end < n && IsWordByte(static_cast<unsigned char>(text[end])));
    if (blocked) {
      pos = text.find(pattern, pos + 1);
      continue;
    }
    if (!changed) {
      out.reserve(n);
      changed = true;
    }
    out.append(text, from, pos - from);
    marks.push_back(out.size());
    out.append(mark);
    from = end;
    pos = text.find(pattern, end);
  }
  if (!changed) return false;
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

bool Mask::ApplyBoundaries(std::string& text, bool left_word, bool right_word) const {
  return ApplyPiece(text, Edge{.word = left_word}, right_word, nullptr);
}

bool Mask::ApplyPiece(std::string& text, const Edge& left, bool right_word, Edge* end) const {
  if (end != nullptr) {
    *end = Edge{.word = !text.empty() && IsWordByte(static_cast<unsigned char>(text.back())), .mask = data_.get()};
  }
  if (!data_ || text.empty() || !data_->automaton.AnyMatch(text)) return false;
  const Data& d = *data_;
  // Step numbers of another mask mean nothing here: a covered edge then
  // counts as covered from the start, which masks more rather than less.
  const size_t left_covered_from =
      left.covered_from == SIZE_MAX ? SIZE_MAX : (left.mask == data_.get() ? left.covered_from : 0);
  const size_t steps = d.steps.size();
  // One pass finds which spellings occur at all; the rewrite steps then run
  // in their defined order, skipping spellings that do not occur. A
  // placeholder can form a new occurrence only where it overlaps one, so
  // after a step the text around each new placeholder is searched again and
  // its finds are added. The set may keep spellings that a step destroyed;
  // their step then finds nothing.
  std::vector<uint8_t> found(steps, 0);
  auto scan = [&](std::string_view part) { d.automaton.Scan(part, [&](uint32_t id, size_t) { found[id] = 1; }); };
  scan(text);
  bool changed = false;
  std::vector<size_t> marks;
  for (size_t i = 0; i < steps; ++i) {
    if (!found[i]) continue;
    const Data::Step& step = d.steps[i];
    marks.clear();
    const bool left_word = left.word && i < left_covered_from;
    const bool c = step.short_value ? replaceBoundaries(text, step.pattern, *step.mark, left_word, right_word, marks)
                                    : replaceAll(text, step.pattern, *step.mark, marks);
    if (!c) continue;
    changed = true;
    if (end != nullptr && end->covered_from == SIZE_MAX && marks.back() + step.mark->size() == text.size()) {
      end->covered_from = i + 1;
    }
    const size_t reach = d.max_pattern - 1;
    const size_t mark_len = step.mark->size();
    size_t covered = 0;  // text before this offset has been searched again
    for (size_t at : marks) {
      size_t begin = at > reach ? at - reach : 0;
      const size_t end = std::min(text.size(), at + mark_len + reach);
      begin = std::max(begin, covered > reach ? covered - reach : 0);
      if (begin < end) scan(std::string_view(text).substr(begin, end - begin));
      covered = end;
    }
  }
  return changed;
}

std::string Mask::StringBoundaries(std::string_view text, bool left_word, bool right_word) const {
  if (!data_ || text.empty() || !data_->automaton.AnyMatch(text)) return std::string(text);
  std::string out(text);
  ApplyBoundaries(out, left_word, right_word);
  return out;
}

std::string Mask::String(std::string_view text) const {
  return StringBoundaries(text, false, false);
}

std::string Mask::String(std::string&& text) const {
  ApplyBoundaries(text, false, false);
  return std::move(text);
}

bool Mask::MayContain(std::string_view text) const {
  return data_ && data_->automaton.AnyMatch(text);
}

size_t Mask::Cut(std::string_view b) const {
  return Cut(b, nullptr);
}

size_t Mask::Cut(std::string_view b, bool* occurs_before_cut) const {
  if (occurs_before_cut != nullptr) *occurs_before_cut = false;
  const size_t n = b.size();
  if (!data_ || n == 0 || data_->automaton.empty()) return n;
  const Data& d = *data_;
  const internal::Automaton& a = d.automaton;
  size_t p = n;
  struct Occurrence {
    size_t start, end;  // [start, end)
    uint32_t step;
  };
  std::vector<Occurrence> occurrences;
  const internal::Automaton::State last = a.Scan(b, [&](uint32_t id, size_t end) {
    const size_t len = d.steps[id].pattern.size();
    occurrences.push_back({end - len, end, id});
    // A complete short value at the very end waits for the next byte, which
    // decides whether it stands at a word boundary.
    if (end == n && d.steps[id].short_value) p = std::min(p, n - len);
  });
  // The longest suffix of b that is a proper prefix of some spelling may be
  // the beginning of a secret: hold it back.
  for (internal::Automaton::State s = last; a.Depth(s) > 0; s = a.Fail(s)) {
    if (a.HasChildren(s)) {
      p = std::min(p, n - a.Depth(s));
      break;
    }
  }
  // Whether an earlier rewrite step may put a placeholder at p: a spelling
  // of that step occurs at p, or the bytes from p on could still become one.
  auto earlier_step_may_start_at = [&](size_t at, uint32_t step) {
    const std::string_view rest = b.substr(at);
    for (uint32_t i = 0; i < step; ++i) {
      const std::string& f = d.steps[i].pattern;
      const size_t k = std::min(f.size(), rest.size());
      if (rest.compare(0, k, f, 0, k) == 0) return true;
    }
    return false;
  };
  bool moved = !occurrences.empty();
  while (moved) {
    moved = false;
    for (const Occurrence& o : occurrences) {
      // Never split a complete occurrence.
      if (o.start < p && o.end > p) {
        p = o.start;
        moved = true;
      }
    }
    // A short value ending at p is judged against the byte at p as it is
    // when its own step runs: a word byte there may by then be covered by
    // the placeholder of an earlier step. While that is open, hold the
    // short value back with it.
    for (const Occurrence& o : occurrences) {
      if (o.end == p && p < n && d.steps[o.step].short_value && IsWordByte(static_cast<unsigned char>(b[p])) &&
          earlier_step_may_start_at(p, o.step)) {
        p = o.start;
        moved = true;
        break;
      }
    }
  }
  if (occurs_before_cut != nullptr) {
    *occurs_before_cut =
        std::any_of(occurrences.begin(), occurrences.end(), [p](const Occurrence& o) { return o.end <= p; });
  }
  return p;
}

// ---------------------------------------------------------------------------
// The registry.

class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: used until exit
    return *r;
  }

  void Watch(std::string name, Source fn) { install(std::move(name), std::move(fn), nullptr); }

  void WatchChecked(std::string name, CheckedSource fn) {
    auto mark = std::make_shared<FailureMark>();
    install(
        std::move(name),
        [this, mark, fn = std::move(fn)]() {
          std::vector<Labeled> out;
          Error err = fn ? fn(out) : Error();
          settle(*mark, static_cast<bool>(err));
          return out;
        },
        mark);
  }

  void Unwatch(std::string_view name) {
    std::shared_ptr<const Entry> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sources_.find(name);
      if (it == sources_.end()) return;
      old = std::move(it->second);
      sources_.erase(it);
      rebuildSourceListLocked();
    }
    if (old->mark) retire(*old->mark);
  }

  void Remember(const std::vector<Labeled>& values) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Labeled& v : values) holdLocked(v);
  }

  void Forget(const std::vector<Labeled>& values) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Labeled& v : values) remembered_.erase(std::make_pair(v.label, v.value));
    cached_ = Mask();
    ++generation_;
  }

  Error Boundary() {
    std::lock_guard<std::mutex> lock(failure_mu_);
    return failed_.empty() ? Error() : kErrMaskingUnavailable;
  }

  Mask Current() {
    for (;;) {
      uint64_t generation;
      std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> list;
      {
        std::lock_guard<std::mutex> lock(mu_);
        generation = generation_;
        list = source_list_;
      }
      std::vector<Labeled> polled;
      if (list) {
        for (const auto& entry : *list) {
          if (!entry->fn) continue;
          std::vector<Labeled> got = entry->fn();
          polled.insert(polled.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      // A ForgetValues that ran while the sources were polled wins: this
      // poll's values are not added back.
      if (generation != generation_) continue;
      for (const Labeled& v : polled) holdLocked(v);
      // A source watched or unwatched meanwhile: what was polled is kept,
      // and the sources are polled again, so that a source watched before
      // this call returns has been polled by it.
      if (list != source_list_) continue;
      if (remembered_.empty()) return Mask();
      if (cached_) return cached_;
      std::vector<Labeled> pairs;
      pairs.reserve(remembered_.size());
      for (const auto& [label, value] : remembered_) pairs.push_back({label, value});
      cached_ = Mask::Build(pairs);
      return cached_;
    }
  }

  void Reset() {
    std::vector<std::shared_ptr<const Entry>> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [name, entry] : sources_) old.push_back(std::move(entry));
      sources_.clear();
      source_list_.reset();
      remembered_.clear();
      cached_ = Mask();
      ++generation_;
    }
    for (const auto& entry : old) {
      if (entry->mark) retire(*entry->mark);
    }
  }

 private:
  // The failure state of one registration of a checked source. A poll's
  // outcome is recorded on the registration that was polled, and only while
  // that registration is still the one in the source table: a poll that was
  // in flight when its source was unwatched or replaced must not leave a
  // mark behind that nothing would ever clear. Fields guarded by failure_mu_.
  struct FailureMark {
    bool live = true;  // still in the source table
  };

  // One registration in the source table. `mark` is set for checked sources.
  struct Entry {
    Source fn;
    std::shared_ptr<FailureMark> mark;
  };

  void install(std::string name, Source fn, std::shared_ptr<FailureMark> mark) {
    auto entry = std::make_shared<const Entry>(Entry{std::move(fn), mark});
    std::shared_ptr<const Entry> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = sources_[std::move(name)];
      old = std::move(slot);
      slot = std::move(entry);
      rebuildSourceListLocked();
    }
    if (old && old->mark) retire(*old->mark);
  }

  // Records the outcome of a poll of a checked registration.
  void settle(FailureMark& mark, bool failed) {
    std::lock_guard<std::mutex> lock(failure_mu_);
    if (!mark.live) return;
    if (failed) {
      failed_.insert(&mark);
    } else {
      failed_.erase(&mark);
    }
  }

  // Drops a registration that left the source table (unwatched, replaced or
  // reset) together with its failure mark. A source that replaces it under
  // the same name answers for itself at its own next poll.
  void retire(FailureMark& mark) {
    std::lock_guard<std::mutex> lock(failure_mu_);
    mark.live = false;
    failed_.erase(&mark);
  }

  void holdLocked(const Labeled& v) {
    if (v.label.empty() || v.value.size() < 4) return;
    if (remembered_.emplace(v.label, v.value).second) cached_ = Mask();
  }

  void rebuildSourceListLocked() {
    auto list = std::make_shared<std::vector<std::shared_ptr<const Entry>>>();
    list->reserve(sources_.size());
    for (const auto& [name, entry] : sources_) list->push_back(entry);
    source_list_ = std::move(list);
  }

  std::mutex mu_;  // guards the four items below and the derived source list
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> sources_;
  std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> source_list_;
  std::set<std::pair<std::string, std::string>> remembered_;
  uint64_t generation_ = 0;
  Mask cached_;

  std::mutex failure_mu_;  // guards failed_ and every FailureMark; never held together with mu_
  // The live checked registrations whose last poll failed.
  std::set<const FailureMark*> failed_;
};

void WatchValues(std::string name, Source source) {
  Registry::Get().Watch(std::move(name), std::move(source));
}
void WatchValuesChecked(std::string name, CheckedSource source) {
  Registry::Get().WatchChecked(std::move(name), std::move(source));
}
void UnwatchValues(std::string_view name) {
  Registry::Get().Unwatch(name);
}
void RememberValues(const std::vector<Labeled>& values) {
  Registry::Get().Remember(values);
}
void ForgetValues(const std::vector<Labeled>& values) {
  Registry::Get().Forget(values);
}
Error BoundaryError() {
  return Registry::Get().Boundary();
}
Mask Masker() {
  return Registry::Get().Current();
}
void ResetForTesting() {
  Registry::Get().Reset();
}

}  // namespace tw::secrets
