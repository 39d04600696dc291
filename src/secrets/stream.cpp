/*
 * Each write joins the new bytes to whatever is held, lets Mask::Cut choose how much is decided,
 * sends that front part to out_ and keeps the rest. left_ carries the word state of the last byte
 * sent into the next piece. WriteWith and FlushWith hold mu_ across the out_ call, so pieces leave
 * in order and a writer must not call back into its Stream.
 */
#include "secrets/stream.h"

namespace tw::secrets {

Result<size_t> Stream::Write(std::string_view data) {
  return WriteWith(Masker(), data);
}

Error Stream::Flush() {
  {
    // The scope releases mu_ before FlushWith locks it again; the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    if (held_.empty()) return Error();
  }
  return FlushWith(Masker());
}

Result<size_t> Stream::WriteWith(const Mask& mask, std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = held_.size();
  // With nothing held the data is cut where it lies: only the bytes held
  // back are copied, and bytes in which no spelling occurs go out as they
  // are.
  if (before > 0) held_.append(data);
  const std::string_view buffer = before > 0 ? std::string_view(held_) : data;
  bool occurs = false;
  const size_t p = mask.Cut(buffer, &occurs);
  if (p > 0) {
    const bool right_word = p < buffer.size() && IsWordByte(static_cast<unsigned char>(buffer[p]));
    Mask::Edge end{.word = IsWordByte(static_cast<unsigned char>(buffer[p - 1]))};
    Error err;
    if (mask && occurs) {
      std::string piece(buffer.substr(0, p));
      mask.ApplyPiece(piece, left_, right_word, &end);
      err = out_(piece);
    } else {
      err = out_(buffer.substr(0, p));
    }
    if (err) {
      // Takes this call's bytes off again; left_ needs no undoing, as it moves only after a
      // successful write.
      held_.resize(before);
      return err;
    }
    left_ = end;
  }
  if (before > 0) {
    held_.erase(0, p);
  } else {
    held_.assign(data.substr(p));
  }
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
