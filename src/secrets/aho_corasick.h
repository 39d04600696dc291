#pragma once

// A multi-pattern matcher (Aho-Corasick, compiled to a dense automaton over
// byte classes) used by the secret mask to find every spelling of every
// registered value in one pass over a text. Immutable after Build; safe to
// share between threads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::secrets::internal {

class Automaton {
 public:
  // A state of the automaton, opaque to callers.
  using State = uint32_t;

  Automaton() = default;
  // Compiles the patterns; pattern i is reported with id i. Empty patterns
  // are ignored. Several patterns may be equal.
  explicit Automaton(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_ == 0; }

  State Start() const { return 0; }
  // Valid only when !empty().
  State Next(State s, unsigned char byte) const { return delta_[s + classes_[byte]]; }
  // True when some pattern ends at this state.
  bool Matches(State s) const { return s >= first_match_; }
  // Calls fn(pattern_id) for every pattern that ends at state s.
  template <class Fn>
  void ForEachMatch(State s, Fn&& fn) const {
    for (int32_t t = OutLink(s); t >= 0; t = out_next_[t]) {
      for (uint32_t i = out_begin_[t]; i < out_begin_[t + 1]; ++i) fn(out_ids_[i]);
    }
  }
  // Length of the text that state s stands for (the longest suffix of the
  // scanned text that is a prefix of some pattern).
  uint32_t Depth(State s) const { return depth_[Index(s)]; }
  // The state for the next shorter suffix that is also a pattern prefix.
  State Fail(State s) const { return fail_[Index(s)]; }
  // True when some pattern is strictly longer than the text of state s and
  // begins with it.
  bool HasChildren(State s) const { return has_children_[Index(s)] != 0; }

  // Runs over text from the start state and calls fn(pattern_id, end) for
  // every occurrence (overlapping ones included), `end` being the offset just
  // past the occurrence. Returns the final state.
  template <class Fn>
  State Scan(std::string_view text, Fn&& fn) const {
    State s = 0;
    if (patterns_ == 0) return s;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
      if (s == 0) {
        // At the root only a byte that starts some pattern leads anywhere;
        // skipping the others needs no transition lookups.
        while (i < n && !starts_[p[i]]) ++i;
        if (i == n) break;
      }
      s = delta_[s + classes_[p[i]]];
      if (s >= first_match_) [[unlikely]] {
        ForEachMatch(s, [&](uint32_t id) { fn(id, i + 1); });
      }
    }
    return s;
  }

  // True when any pattern occurs in text.
  bool AnyMatch(std::string_view text) const;

 private:
  uint32_t Index(State s) const { return s / stride_; }
  int32_t OutLink(State s) const { return out_link_[Index(s)]; }

  size_t patterns_ = 0;
  std::array<uint8_t, 256> classes_{};
  std::array<uint8_t, 256> starts_{};  // bytes that begin some pattern
  uint32_t stride_ = 1;
  // Transitions, indexed by premultiplied state + byte class. States that end
  // a pattern (directly or through a suffix) are numbered last, so that a
  // single comparison against first_match_ detects a match.
  std::vector<State> delta_;
  State first_match_ = 0;
  // Per state index:
  std::vector<State> fail_;
  std::vector<uint32_t> depth_;
  std::vector<uint8_t> has_children_;
  std::vector<int32_t> out_link_;    // nearest state on the suffix chain (itself included) with outputs, or -1
  std::vector<int32_t> out_next_;    // for a state with outputs: the next such state on its suffix chain, or -1
  std::vector<uint32_t> out_begin_;  // outputs of state index t are out_ids_[out_begin_[t], out_begin_[t+1])
  std::vector<uint32_t> out_ids_;
};

}  // namespace tw::secrets::internal
