#include "textutil/clip.h"

#include <utf8proc.h>

namespace tw::textutil {

namespace {

// Walks the clusters of a text one at a time.
class ClusterReader {
 public:
  explicit ClusterReader(std::string_view text)
      : bytes_(reinterpret_cast<const utf8proc_uint8_t*>(text.data())),
        size_(static_cast<utf8proc_ssize_t>(text.size())) {}

  // The byte offset where the next cluster ends; false at the end of text.
  // Each pair of neighbouring code points is judged once: the code point
  // that broke off the previous cluster opens this one without a new call.
  bool Next(size_t* end) {
    if (i_ >= size_) return false;
    bool started = false;
    while (i_ < size_) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t n = utf8proc_iterate(bytes_ + i_, size_ - i_, &cp);
      if (n <= 0) {
        // An invalid byte stands alone: it ends the cluster before it and
        // starts none.
        if (!started) ++i_;
        prev_ = -1;
        state_ = 0;
        break;
      }
      if (started && utf8proc_grapheme_break_stateful(prev_, cp, &state_)) {
        prev_ = cp;
        break;
      }
      started = true;
      prev_ = cp;
      i_ += n;
    }
    *end = static_cast<size_t>(i_);
    return true;
  }

 private:
  const utf8proc_uint8_t* bytes_;
  utf8proc_ssize_t size_;
  utf8proc_ssize_t i_ = 0;
  utf8proc_int32_t state_ = 0;
  utf8proc_int32_t prev_ = -1;
};

}  // namespace

std::vector<std::string_view> Graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  ClusterReader r(text);
  size_t start = 0;
  size_t end = 0;
  while (r.Next(&end)) {
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

size_t GraphemePrefix(std::string_view text, size_t count, size_t* clusters) {
  ClusterReader r(text);
  size_t end = 0;
  size_t n = 0;
  while (n < count && r.Next(&end)) ++n;
  if (clusters) *clusters = n;
  return end;
}

std::vector<size_t> GraphemeEnds(std::string_view text, size_t count) {
  std::vector<size_t> out;
  ClusterReader r(text);
  size_t end = 0;
  while (out.size() < count && r.Next(&end)) out.push_back(end);
  return out;
}

std::string ClipGraphemes(std::string_view text, int maximum, std::string_view suffix) {
  if (maximum < 1) maximum = 1;
  const auto limit = static_cast<size_t>(maximum);
  size_t seen = 0;
  if (GraphemePrefix(text, limit + 1, &seen) == text.size() && seen <= limit) return std::string(text);
  size_t suffix_clusters = 0;
  GraphemePrefix(suffix, limit, &suffix_clusters);
  if (limit <= suffix_clusters) return std::string(text.substr(0, GraphemePrefix(text, 1)));
  std::string out(text.substr(0, GraphemePrefix(text, limit - suffix_clusters)));
  out.append(suffix);
  return out;
}

std::string TruncateGraphemes(std::string_view text, int maximum, std::string_view suffix) {
  if (maximum < 0) maximum = 0;
  const auto limit = static_cast<size_t>(maximum);
  size_t seen = 0;
  const size_t cut = GraphemePrefix(text, limit + 1, &seen);
  if (seen <= limit && cut == text.size()) return std::string(text);
  std::string out(text.substr(0, GraphemePrefix(text, limit)));
  out.append(suffix);
  return out;
}

}  // namespace tw::textutil
