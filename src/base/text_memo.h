#pragma once
// A small memo of texts made from long texts (a quoted form, a decoded
// form), found again by the exact bytes of the text they were made from.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

class SharedText;

// A hash of text for finding it among a few kept texts that are then
// compared byte for byte: a long text is hashed by its size and samples of
// its bytes (both ends and evenly spaced pieces), not read whole, so equal
// texts always agree and different ones of the same size may too.
size_t TextFingerprint(std::string_view text);

class TextMemo {
 public:
  // Keeps at most `entries` pairs and `budget_bytes` of text (each pair
  // counts its two texts), the newest first; a pair over the whole budget
  // is made and not kept.
  TextMemo(size_t entries, size_t budget_bytes) : entries_(entries), budget_(budget_bytes) {}

  // What make(text) made of the same bytes before, else make(text), kept
  // unless it is null.
  std::shared_ptr<const std::string> Get(
      std::string_view text, const std::function<std::shared_ptr<const std::string>(std::string_view)>& make);
  // The same for a text whose bytes stay as they are for as long as the
  // pointer lives: a pair kept holds that buffer instead of a copy.
  std::shared_ptr<const std::string> Get(
      std::shared_ptr<const std::string> text,
      const std::function<std::shared_ptr<const std::string>(std::string_view)>& make);

 private:
  struct entry {
    size_t hash = 0;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> made;
  };
  const size_t entries_;
  const size_t budget_;
  std::mutex mu_;
  std::list<entry> kept_;  // newest first
  size_t total_ = 0;

  std::shared_ptr<const std::string> get(
      std::string_view text, std::shared_ptr<const std::string> owned,
      const std::function<std::shared_ptr<const std::string>(std::string_view)>& make);
};

// Texts at least this long are quoted through QuotedLongText's memo.
inline constexpr size_t kQuotedLongTextMin = 64 * 1024;

// The JSON string of text as json::Writer writes it. A text of at least
// kQuotedLongTextMin bytes is quoted once for every place that writes the
// same text while the quoting is kept (one process-wide memo of 32 MiB):
// a large tool call's arguments are written in several records.
std::shared_ptr<const std::string> QuotedLongText(std::string_view text);
// The same for a shared text: the memo holds the text's own buffer rather
// than a copy of a long text (a large call's arguments are kept once).
std::shared_ptr<const std::string> QuotedLongSharedText(const SharedText& text);

}  // namespace tw
