#include "textutil/clip.h"

#include <utf8proc.h>

namespace tw::textutil {

std::vector<std::string_view> Graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = -1;
  size_t start = 0;
  utf8proc_ssize_t i = 0;
  while (i < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, size - i, &cp);
    if (n <= 0) {
      // An invalid byte stands alone: it ends the cluster before it and
      // starts none.
      if (static_cast<size_t>(i) > start) out.push_back(text.substr(start, static_cast<size_t>(i) - start));
      out.push_back(text.substr(static_cast<size_t>(i), 1));
      ++i;
      start = static_cast<size_t>(i);
      prev = -1;
      state = 0;
      continue;
    }
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      out.push_back(text.substr(start, static_cast<size_t>(i) - start));
      start = static_cast<size_t>(i);
    }
    prev = cp;
    i += n;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string ClipGraphemes(std::string_view text, int maximum, std::string_view suffix) {
  if (maximum < 1) maximum = 1;
  std::vector<std::string_view> clusters = Graphemes(text);
  const auto limit = static_cast<size_t>(maximum);
  if (clusters.size() <= limit) return std::string(text);
  const size_t suffix_clusters = Graphemes(suffix).size();
  if (limit <= suffix_clusters) return std::string(clusters.front());
  std::string out;
  const size_t keep = limit - suffix_clusters;
  for (size_t i = 0; i < keep; ++i) out.append(clusters[i]);
  out.append(suffix);
  return out;
}

}  // namespace tw::textutil
