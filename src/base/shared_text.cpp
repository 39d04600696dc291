#include "base/shared_text.h"

#include <cstring>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/text_memo.h"

namespace tw {

SharedText::SharedText(std::string text) {
  if (!text.empty()) text_ = std::make_shared<internal::SharedTextBuffer>(std::move(text));
}

SharedText::SharedText(std::string_view text) {
  if (!text.empty()) text_ = std::make_shared<internal::SharedTextBuffer>(std::string(text));
}

const std::string& SharedText::emptyString() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

std::string SharedText::join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::shared_ptr<const std::string> SharedText::shared() const {
  if (!text_) return nullptr;
  text_->exposed.store(true, std::memory_order_release);
  return std::shared_ptr<const std::string>(text_, &text_->text);
}

std::string& SharedText::mutate() {
  if (!text_) {
    text_ = std::make_shared<internal::SharedTextBuffer>(std::string());
  } else if (text_.use_count() != 1 || text_->exposed.load(std::memory_order_acquire)) {
    text_ = std::make_shared<internal::SharedTextBuffer>(std::string(text_->text));
  }
  return text_->text;
}

std::string SharedText::release() {
  std::string out;
  if (text_ && text_.use_count() == 1 && !text_->exposed.load(std::memory_order_acquire)) {
    out = std::move(text_->text);
  } else if (text_) {
    out = text_->text;
  }
  text_.reset();
  return out;
}

SharedText& SharedText::operator+=(std::string_view s) {
  if (s.empty()) return *this;
  if (!text_) return *this = SharedText(s);
  // s may lie inside this very text: append through a copy of the view's
  // bytes only when the buffer is replaced.
  if (text_.use_count() != 1 || text_->exposed.load(std::memory_order_acquire)) {
    std::string grown;
    grown.reserve(text_->text.size() + s.size());
    grown.append(text_->text).append(s);
    text_ = std::make_shared<internal::SharedTextBuffer>(std::move(grown));
    return *this;
  }
  text_->text.append(s);
  return *this;
}

SharedText& SharedText::operator+=(char c) {
  mutate().push_back(c);
  return *this;
}

SharedText& SharedText::append(size_t n, char c) {
  if (n != 0) mutate().append(n, c);
  return *this;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) {
  return os << text.view();
}

namespace {

// The process's intern table: weak references to long texts by fingerprint.
// Never destroyed: texts may be interned and dropped while statics go.
struct InternTable {
  Mutex mu{"shared text intern", LockRank::kSharedTextIntern};
  std::unordered_multimap<size_t, std::weak_ptr<internal::SharedTextBuffer>> texts;
  size_t next_sweep = kSweepAt;

  static constexpr size_t kSweepAt = 256;
  static constexpr size_t kMaxEntries = size_t{1} << 16;

  // Drops the entries of texts no longer held; called with mu held.
  void sweep() {
    for (auto it = texts.begin(); it != texts.end();) {
      it = it->second.expired() ? texts.erase(it) : std::next(it);
    }
    next_sweep = std::max(kSweepAt, texts.size() * 2);
  }

  void add(size_t key, std::weak_ptr<internal::SharedTextBuffer> text) {
    std::lock_guard lock(mu);
    if (texts.size() >= next_sweep) sweep();
    if (texts.size() >= kMaxEntries) return;
    texts.emplace(key, std::move(text));
  }
};

InternTable& internTable() {
  static InternTable* const table = new InternTable();
  return *table;
}

}  // namespace

SharedText InternText(std::string_view text) {
  if (text.size() < kInternedTextMin) return SharedText(text);
  InternTable& table = internTable();
  const size_t key = TextFingerprint(text);
  std::vector<std::shared_ptr<internal::SharedTextBuffer>> candidates;
  {
    std::lock_guard lock(table.mu);
    auto [it, last] = table.texts.equal_range(key);
    while (it != last) {
      std::shared_ptr<internal::SharedTextBuffer> held = it->second.lock();
      if (!held) {
        it = table.texts.erase(it);
        continue;
      }
      if (held->text.size() == text.size()) candidates.push_back(std::move(held));
      ++it;
    }
  }
  // Compared outside the lock: a buffer the table knows never changes.
  SharedText out;
  for (std::shared_ptr<internal::SharedTextBuffer>& held : candidates) {
    if (std::memcmp(held->text.data(), text.data(), text.size()) != 0) continue;
    out.text_ = std::move(held);
    return out;
  }
  out = SharedText(std::string(text));
  InternBuffer(out);
  return out;
}

void InternBuffer(const SharedText& text) {
  if (text.size() < kInternedTextMin) return;
  internal::SharedTextBuffer& buffer = *text.text_;
  buffer.exposed.store(true, std::memory_order_release);
  if (buffer.interned.exchange(true, std::memory_order_acq_rel)) return;
  internTable().add(TextFingerprint(buffer.text), text.text_);
}

size_t InternedTextEntries() {
  InternTable& table = internTable();
  std::lock_guard lock(table.mu);
  return table.texts.size();
}

void WriteJson(json::Writer& w, const SharedText& text) {
  InternBuffer(text);
  w.String(text.view());
}

Error ReadJson(const json::Value& v, SharedText& text) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return json::TypeMismatch(v, "string");
  text = InternText(v.AsString());
  return Error();
}

}  // namespace tw
