/*
 * Finds a text made earlier from the same bytes, or makes it and keeps the pair. Both public Get
 * forms end in one private get, which fingerprints the text, scans the kept pairs under the lock,
 * and on a miss calls make and stores the result. The quoting functions at the end send long texts
 * through one shared memo and quote the rest directly.
 */
#include "base/text_memo.h"

#include <cstring>

#include "base/json.h"
#include "base/shared_text.h"

namespace tw {

size_t TextFingerprint(std::string_view text) {
  constexpr size_t kWhole = 8192;
  constexpr size_t kEnds = 1024;
  constexpr size_t kPieces = 64;
  constexpr size_t kPiece = 32;
  std::hash<std::string_view> hash;
  if (text.size() <= kWhole) return hash(text);
  size_t h =
      hash(text.substr(0, kEnds)) ^ (hash(text.substr(text.size() - kEnds)) * 31) ^ (text.size() * 1099511628211u);
  std::string sampled;
  sampled.reserve(kPieces * kPiece);
  // For 300000 bytes the step is 4687, so the last piece starts at 295281 and stays inside the
  // text.
  const size_t step = (text.size() - kPiece) / kPieces;
  for (size_t i = 0; i < kPieces; ++i) sampled.append(text.substr(i * step, kPiece));
  return h ^ (hash(sampled) * 131);
}

std::shared_ptr<const std::string> TextMemo::Get(
    std::string_view text, const std::function<std::shared_ptr<const std::string>(std::string_view)>& make) {
  return get(text, nullptr, make);
}

std::shared_ptr<const std::string> TextMemo::Get(
    std::shared_ptr<const std::string> text,
    const std::function<std::shared_ptr<const std::string>(std::string_view)>& make) {
  // The view outlives the move below because the string itself stays where it is.
  const std::string_view bytes = text ? std::string_view(*text) : std::string_view();
  return get(bytes, std::move(text), make);
}

std::shared_ptr<const std::string> TextMemo::get(
    std::string_view text, std::shared_ptr<const std::string> owned,
    const std::function<std::shared_ptr<const std::string>(std::string_view)>& make) {
  const size_t hash = TextFingerprint(text);
  {
    std::lock_guard lock(mu_);
    for (const entry& e : kept_) {
      if (e.hash == hash && e.text->size() == text.size() &&
          std::memcmp(e.text->data(), text.data(), text.size()) == 0) {
        // A hit doesn't move the pair forward, so pairs leave by age, not by last use.
        return e.made;
      }
    }
  }
  // Runs unlocked so a slow make holds up no other caller; two threads missing together may each
  // keep a pair.
  std::shared_ptr<const std::string> made = make(text);
  if (!made) return made;
  const size_t bytes = text.size() + made->size();
  if (bytes > budget_) return made;
  std::lock_guard lock(mu_);
  // A plain view may die after the call, so its bytes are copied.
  if (!owned) owned = std::make_shared<const std::string>(text);
  kept_.push_front(entry{hash, std::move(owned), made});
  total_ += bytes;
  while (kept_.size() > entries_ || total_ > budget_) {
    total_ -= kept_.back().text->size() + kept_.back().made->size();
    kept_.pop_back();
  }
  return made;
}

namespace {

std::shared_ptr<const std::string> writerQuoted(std::string_view text) {
  json::Writer w;
  w.String(text);
  return std::make_shared<const std::string>(w.Take());
}

TextMemo& quotedMemo() {
  // Never deleted, so it stays usable during static destruction at exit.
  static TextMemo* memo = new TextMemo(16, 32u << 20);
  return *memo;
}

}  // namespace

std::shared_ptr<const std::string> QuotedLongText(std::string_view text) {
  if (text.size() < kQuotedLongTextMin) return writerQuoted(text);
  return quotedMemo().Get(text, writerQuoted);
}

std::shared_ptr<const std::string> QuotedLongSharedText(const SharedText& text) {
  // A spilled text is quoted afresh: the memo would hold a heap copy of it.
  if (text.size() < kQuotedLongTextMin || text.spilled()) return writerQuoted(text);
  return quotedMemo().Get(text.shared(), writerQuoted);
}

}  // namespace tw
