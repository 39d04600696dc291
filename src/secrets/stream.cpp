#include "secrets/stream.h"

namespace tw::secrets {

Result<size_t> Stream::Write(std::string_view data) {
  return WriteWith(Masker(), data);
}

Error Stream::Flush() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_.empty()) return Error();
  }
  return FlushWith(Masker());
}

Result<size_t> Stream::WriteWith(const Mask& mask, std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = held_.size();
  held_.append(data);
  const size_t p = mask.Cut(held_);
  if (p > 0) {
    const bool right_word = p < held_.size() && IsWordByte(static_cast<unsigned char>(held_[p]));
    Error err;
    if (mask) {
      err = out_(mask.StringBoundaries(std::string_view(held_).substr(0, p), left_word_, right_word));
    } else {
      err = out_(std::string_view(held_).substr(0, p));
    }
    if (err) {
      held_.resize(before);
      return err;
    }
    left_word_ = IsWordByte(static_cast<unsigned char>(held_[p - 1]));
  }
  held_.erase(0, p);
  return data.size();
}

Error Stream::FlushWith(const Mask& mask) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.empty()) return Error();
  std::string bytes;
  bytes.swap(held_);
  const bool left_word = left_word_;
  left_word_ = IsWordByte(static_cast<unsigned char>(bytes.back()));
  if (!mask) return out_(bytes);
  return out_(mask.StringBoundaries(bytes, left_word, false));
}

std::string Stream::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

}  // namespace tw::secrets
