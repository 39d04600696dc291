#include "session/message_field.h"

#include <algorithm>

#include "base/crypto.h"

namespace tw::session {

const Error ErrMessageNoSuchField = Error::Sentinel("session: message has no such field");

namespace {

bool continuationByte(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

}  // namespace

Result<std::string> extractMessageField(std::string_view record, std::string_view field) {
  if (field == "canonicalMessage") return std::string(record);
  auto v = json::Value::Parse(record);
  if (!v.ok() || !v->IsObject()) return Error::New("session: canonical message is not a JSON object");
  // Members in document order: the first whose decoded name equals the field
  // wins, and its value is kept as the bytes that were stored.
  const size_t n = v->size();
  for (size_t i = 0; i < n; ++i) {
    if (v->KeyAt(i) == field) return std::string(v->ValueAt(i).Raw());
  }
  return ErrMessageNoSuchField;
}

FieldRange messageFieldRange(std::string_view text, int64_t offset, int64_t limit) {
  const auto total = static_cast<int64_t>(text.size());
  if (offset < 0) offset = 0;
  if (offset >= total) return {offset, offset};
  if (limit < 1) limit = kMessageFieldRangeBytes;
  int64_t end = std::min(total, offset + std::min(limit, kMessageFieldRangeBytes));
  auto at = [&](int64_t i) { return static_cast<unsigned char>(text[static_cast<size_t>(i)]); };
  while (offset < end && end < total && continuationByte(at(end))) --end;
  if (end > offset) {
    int64_t backslashes = 0;
    for (int64_t i = end - 1; i >= offset && at(i) == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) --end;
  }
  if (end <= offset) {
    // The limit is smaller than the unit at the offset: take that unit
    // whole (an escape pair, or one character with its continuation bytes)
    // so that a reader walking by nextOffset always advances.
    end = offset + 1;
    if (at(offset) == '\\') {
      end = std::min(total, offset + 2);
    } else {
      while (end < total && continuationByte(at(end))) ++end;
    }
  }
  return {offset, end};
}

void fillMessageFieldPage(MessageFieldPage& page, std::string_view text, int64_t offset, int64_t limit) {
  page.total_bytes = static_cast<int64_t>(text.size());
  page.data.clear();
  page.next_offset = 0;
  if (offset >= page.total_bytes) return;
  FieldRange r = messageFieldRange(text, offset, limit);
  page.data.assign(text.substr(static_cast<size_t>(r.begin), static_cast<size_t>(r.end - r.begin)));
  if (r.end < page.total_bytes) page.next_offset = r.end;
}

void WriteJson(json::Writer& w, const MessageFieldPage& p) {
  w.BeginObject();
  w.Key("status").String(p.status);
  w.Key("messageId").String(p.message_id);
  w.Key("version").Int(p.version);
  w.Key("field").String(p.field);
  w.Key("totalBytes").Int(p.total_bytes);
  w.Key("offset").Int(p.offset);
  if (!p.data.empty()) w.Key("data").String(Base64Encode(p.data, Base64::kStd));
  if (p.next_offset != 0) w.Key("nextOffset").Int(p.next_offset);
  w.Key("encoding").String(p.encoding);
  w.EndObject();
}

}  // namespace tw::session
