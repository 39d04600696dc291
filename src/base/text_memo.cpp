#include "base/text_memo.h"

#include <cstring>

#include "base/json.h"

namespace tw {

std::shared_ptr<const std::string> TextMemo::Get(
    std::string_view text, const std::function<std::shared_ptr<const std::string>(std::string_view)>& make) {
  const size_t hash = std::hash<std::string_view>{}(text);
  {
    std::lock_guard lock(mu_);
    for (const entry& e : kept_) {
      if (e.hash == hash && e.text->size() == text.size() &&
          std::memcmp(e.text->data(), text.data(), text.size()) == 0) {
        return e.made;
      }
    }
  }
  std::shared_ptr<const std::string> made = make(text);
  if (!made) return made;
  const size_t bytes = text.size() + made->size();
  if (bytes > budget_) return made;
  std::lock_guard lock(mu_);
  kept_.push_front(entry{hash, std::make_shared<const std::string>(text), made});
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

}  // namespace

std::shared_ptr<const std::string> QuotedLongText(std::string_view text) {
  if (text.size() < kQuotedLongTextMin) return writerQuoted(text);
  static TextMemo* memo = new TextMemo(16, 32u << 20);
  return memo->Get(text, writerQuoted);
}

}  // namespace tw
