#include "provider/argument_check.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"

namespace tw::provider {
namespace {

// Texts shorter than this are checked every time.
constexpr size_t kRememberFrom = 64 * 1024;

// The verdicts of the latest long texts, by their buffer: a buffer that is
// still alive is the same immutable text.
class validityMemo {
 public:
  bool Check(const SharedText& text) {
    const std::shared_ptr<const std::string> buffer = text.shared();
    {
      std::lock_guard lock(mu_);
      for (const entry& e : entries_) {
        if (e.buffer == buffer.get() && !e.alive.expired()) return e.valid;
      }
    }
    const bool valid = json::Valid(*buffer);
    std::lock_guard lock(mu_);
    entries_[next_] = entry{buffer, buffer.get(), valid};
    next_ = (next_ + 1) % entries_.size();
    return valid;
  }

 private:
  struct entry {
    std::weak_ptr<const std::string> alive;
    const std::string* buffer = nullptr;
    bool valid = false;
  };
  std::mutex mu_;
  std::array<entry, 8> entries_;
  size_t next_ = 0;
};

}  // namespace

bool ValidJSONArguments(const SharedText& text) {
  if (text.size() < kRememberFrom) return json::Valid(text.view());
  static validityMemo* memo = new validityMemo();
  return memo->Check(text);
}

bool JSONObjectArguments(const SharedText& text) {
  const std::string_view view = text.view();
  const size_t first = view.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && view[first] == '{' && ValidJSONArguments(text);
}

}  // namespace tw::provider
