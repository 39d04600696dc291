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
    Mask::Edge end{.word = IsWordByte(static_cast<unsigned char>(held_[p - 1]))};
    Error err;
    if (mask) {
      std::string piece = held_.substr(0, p);
      mask.ApplyPiece(piece, left_, right_word, &end);
      err = out_(piece);
    } else {
      err = out_(std::string_view(held_).substr(0, p));
    }
    if (err) {
      held_.resize(before);
      return err;
    }
    left_ = end;
  }
  held_.erase(0, p);
  return data.size();
}

Error Stream::FlushWith(const Mask& mask) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_.empty()) return Error();
  std::string bytes;
  bytes.swap(held_);
  const Mask::Edge left = left_;
  mask.ApplyPiece(bytes, left, false, &left_);
  return out_(bytes);
}

std::string Stream::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

}  // namespace tw::secrets
