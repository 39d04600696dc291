/*
 * Compiles a set of patterns into one transition table and scans texts against it. The constructor
 * grows a trie over byte classes, fills its missing transitions breadth first from the failure
 * states, and renumbers the result so that matching states come last. A state is the offset of its
 * row in delta_, so a step is one addition and one lookup per byte, while the per-state arrays
 * need the offset divided by stride_.
 */
#include "secrets/aho_corasick.h"

#include <deque>

namespace tw::secrets::internal {

Automaton::Automaton(const std::vector<std::string>& patterns) {
  // Byte classes: every byte that occurs in a pattern gets a class of its
  // own; all other bytes share class 0, which always leads back towards the
  // root. This keeps the transition table narrow.
  std::array<bool, 256> used{};
  for (const std::string& p : patterns) {
    for (unsigned char c : p) used[c] = true;
    if (!p.empty()) starts_[static_cast<unsigned char>(p[0])] = 1;
  }
  uint32_t k = 0;
  // If all 256 byte values occur, the last class wraps to 0; it stays unambiguous, as then no
  // unused byte shares that class.
  for (int b = 0; b < 256; ++b) classes_[b] = used[b] ? static_cast<uint8_t>(++k) : 0;
  const uint32_t width = k + 1;

  // The trie, over class numbers.
  std::vector<std::vector<int32_t>> go(1, std::vector<int32_t>(width, -1));
  std::vector<uint32_t> depth(1, 0);
  std::vector<std::vector<uint32_t>> own(1);
  for (size_t id = 0; id < patterns.size(); ++id) {
    const std::string& p = patterns[id];
    if (p.empty()) continue;
    ++patterns_;
    int32_t node = 0;
    for (unsigned char c : p) {
      const uint8_t cls = classes_[c];
      if (go[node][cls] < 0) {
        go[node][cls] = static_cast<int32_t>(go.size());
        go.emplace_back(width, -1);
        depth.push_back(depth[node] + 1);
        own.emplace_back();
      }
      node = go[node][cls];
    }
    own[node].push_back(static_cast<uint32_t>(id));
  }
  const size_t n = go.size();
  // This must be read off now: once the table is completed below, no entry is negative.
  std::vector<uint8_t> children(n, 0);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t c = 0; c < width; ++c) {
      if (go[s][c] >= 0) children[s] = 1;
    }
  }

  // Failure links and the complete transition function, breadth first.
  std::vector<int32_t> fail(n, 0);
  std::deque<int32_t> queue;
  // The root is handled apart: its children fail to the root, whereas the general rule below would
  // make them fail to themselves.
  for (uint32_t c = 0; c < width; ++c) {
    if (go[0][c] >= 0) {
      fail[go[0][c]] = 0;
      queue.push_back(go[0][c]);
    } else {
      go[0][c] = 0;
    }
  }
  std::vector<int32_t> order;  // breadth-first order, root excluded
  while (!queue.empty()) {
    const int32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (uint32_t c = 0; c < width; ++c) {
      const int32_t t = go[s][c];
      if (t >= 0) {
        // fail[s] is shallower than s, so its row is already complete. With patterns ab and b,
        // state ab fails to b.
        fail[t] = go[fail[s]][c];
        queue.push_back(t);
      } else {
        go[s][c] = go[fail[s]][c];
      }
    }
  }

  // Output links: the nearest state on the suffix chain that ends a pattern.
  std::vector<int32_t> out_link(n, -1);
  for (int32_t s : order) {
    out_link[s] = !own[s].empty() ? s : out_link[fail[s]];
  }

  // Renumber so that states with any output come last.
  std::vector<uint32_t> renum(n);
  uint32_t next = 0;
  for (size_t s = 0; s < n; ++s) {
    // The root has no output and is numbered first, so it stays 0, the value Start() returns. For
    // ab and b the width is 3 and the states become root 0, a 3, ab 6 and b 9, with first_match_
    // at 6.
    if (out_link[s] < 0) renum[s] = next++;
  }
  const uint32_t first_match_index = next;
  for (size_t s = 0; s < n; ++s) {
    if (out_link[s] >= 0) renum[s] = next++;
  }

  stride_ = width;
  first_match_ = first_match_index * width;
  delta_.assign(n * width, 0);
  fail_.assign(n, 0);
  depth_.assign(n, 0);
  has_children_.assign(n, 0);
  out_link_.assign(n, -1);
  out_next_.assign(n, -1);
  out_begin_.assign(n + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    const uint32_t r = renum[s];
    for (uint32_t c = 0; c < width; ++c) delta_[r * width + c] = renum[go[s][c]] * width;
    fail_[r] = renum[fail[s]] * width;
    depth_[r] = depth[s];
    has_children_[r] = children[s];
    out_link_[r] = out_link[s] < 0 ? -1 : static_cast<int32_t>(renum[out_link[s]]);
    if (!own[s].empty()) {
      // Starting from fail[s] skips s itself: after reporting ab, the chain goes on to b.
      const int32_t up = s == 0 ? -1 : out_link[fail[s]];
      out_next_[r] = up < 0 ? -1 : static_cast<int32_t>(renum[up]);
    }
  }
  std::vector<std::vector<uint32_t>> own_renum(n);
  for (size_t s = 0; s < n; ++s) own_renum[renum[s]] = std::move(own[s]);
  for (size_t r = 0; r < n; ++r) {
    out_begin_[r + 1] = out_begin_[r] + static_cast<uint32_t>(own_renum[r].size());
    out_ids_.insert(out_ids_.end(), own_renum[r].begin(), own_renum[r].end());
  }
}

bool Automaton::AnyMatch(std::string_view text) const {
  // A default-constructed automaton has an empty delta_, which must not be indexed.
  if (patterns_ == 0) return false;
  State s = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    if (s == 0) {
      while (i < n && !starts_[p[i]]) ++i;
      if (i == n) break;
    }
    s = delta_[s + classes_[p[i]]];
    if (s >= first_match_) return true;
  }
  return false;
}

}  // namespace tw::secrets::internal
