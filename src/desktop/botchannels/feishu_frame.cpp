#include "desktop/botchannels/feishu_frame.h"

#include <optional>

namespace tw::desktop::botchannels {
namespace {

enum wireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putTag(std::string& out, uint32_t field, wireType type) {
  putVarint(out, (uint64_t{field} << 3) | type);
}

void putBytes(std::string& out, uint32_t field, std::string_view bytes) {
  putTag(out, field, kBytes);
  putVarint(out, bytes.size());
  out.append(bytes);
}

void putUint(std::string& out, uint32_t field, uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// A reader over the bytes of one message.
class reader {
 public:
  explicit reader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }

  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == data_.size()) return std::nullopt;
      const uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      // The tenth byte may carry only the top bit.
      if (shift == 63 && b > 1) return std::nullopt;
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> bytes() {
    std::optional<uint64_t> n = varint();
    if (!n || *n > data_.size() - pos_) return std::nullopt;
    std::string_view out = data_.substr(pos_, *n);
    pos_ += *n;
    return out;
  }

  bool skip(uint8_t type) {
    switch (type) {
      case kVarint:
        return varint().has_value();
      case kFixed64:
        return advance(8);
      case kFixed32:
        return advance(4);
      case kBytes:
        return bytes().has_value();
      default:
        return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

std::optional<std::pair<std::string, std::string>> decodeHeader(std::string_view data) {
  reader r(data);
  std::pair<std::string, std::string> h;
  while (!r.done()) {
    std::optional<uint64_t> tag = r.varint();
    if (!tag) return std::nullopt;
    const uint64_t field = *tag >> 3;
    const uint8_t type = *tag & 7;
    if ((field == 1 || field == 2) && type == kBytes) {
      std::optional<std::string_view> b = r.bytes();
      if (!b) return std::nullopt;
      (field == 1 ? h.first : h.second) = std::string(*b);
    } else if (field == 0 || !r.skip(type)) {
      return std::nullopt;
    }
  }
  return h;
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return "";
}

void Frame::SetHeader(std::string_view key, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == key; });
  headers.emplace_back(std::string(key), std::string(value));
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  out.reserve(64 + f.payload.size());
  putUint(out, 1, f.seq_id);
  putUint(out, 2, f.log_id);
  // int32 values are sign-extended to 64 bits, as protocol buffers write them.
  putUint(out, 3, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  putUint(out, 4, static_cast<uint64_t>(static_cast<int64_t>(f.method)));
  for (const auto& [key, value] : f.headers) {
    std::string h;
    putBytes(h, 1, key);
    putBytes(h, 2, value);
    putBytes(out, 5, h);
  }
  if (!f.payload_encoding.empty()) putBytes(out, 6, f.payload_encoding);
  if (!f.payload_type.empty()) putBytes(out, 7, f.payload_type);
  if (!f.payload.empty()) putBytes(out, 8, f.payload);
  if (!f.log_id_new.empty()) putBytes(out, 9, f.log_id_new);
  return out;
}

Result<Frame> DecodeFrame(std::string_view data) {
  const Error invalid = Error::New("invalid event frame");
  reader r(data);
  Frame f;
  while (!r.done()) {
    std::optional<uint64_t> tag = r.varint();
    if (!tag) return invalid;
    const uint64_t field = *tag >> 3;
    const uint8_t type = *tag & 7;
    if (field >= 1 && field <= 4 && type == kVarint) {
      std::optional<uint64_t> v = r.varint();
      if (!v) return invalid;
      if (field == 1) f.seq_id = *v;
      if (field == 2) f.log_id = *v;
      if (field == 3) f.service = static_cast<int32_t>(static_cast<uint32_t>(*v));
      if (field == 4) f.method = static_cast<int32_t>(static_cast<uint32_t>(*v));
    } else if (field >= 5 && field <= 9 && type == kBytes) {
      std::optional<std::string_view> b = r.bytes();
      if (!b) return invalid;
      switch (field) {
        case 5: {
          std::optional<std::pair<std::string, std::string>> h = decodeHeader(*b);
          if (!h) return invalid;
          f.headers.push_back(std::move(*h));
          break;
        }
        case 6:
          f.payload_encoding = std::string(*b);
          break;
        case 7:
          f.payload_type = std::string(*b);
          break;
        case 8:
          f.payload = std::string(*b);
          break;
        default:
          f.log_id_new = std::string(*b);
          break;
      }
    } else if (field == 0 || !r.skip(type)) {
      return invalid;
    }
  }
  return f;
}

}  // namespace tw::desktop::botchannels
