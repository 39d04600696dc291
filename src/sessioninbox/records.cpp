/*
 * Turns the inbox's records to and from JSON and enforces the rules a stored manifest must keep.
 * Bytes from disk go through decodeManifest, which parses them, refuses old schemas and validates
 * the result, strictly or leniently by schema version. Changes made in memory are checked by
 * validateManifestChange, which trusts that the manifest before the change was valid and so skips
 * its unchanged receipts. The functions here share no mutable state; they work on the values
 * passed to them.
 */
#include "sessioninbox/records.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "sessioninbox/inbox.h"

namespace tw::sessioninbox {
namespace {

bool isIntent(std::string_view s) {
  return s == kIntentFollowup || s == kIntentSteer;
}

bool isState(std::string_view s) {
  return s == kStateQueued || s == kStateBlocked || s == kStateUncertain || s == kStateRunning ||
         s == kStateSteerAccepted || s == kStateSteerConsumed;
}

}  // namespace

const Error kErrUnsupportedSchema = Error::Sentinel("unsupported inbox schema");

void WriteJson(json::Writer& w, const Time& t) {
  w.String(t.IsZero() ? tw::Time().FormatRFC3339Nano() : FormatRFC3339Nano(*t.value));
}

// Null leaves t as it was, so it reads as zero only into a fresh record. A parsed zero instant is
// stored as an absent value, because IsZero tests nothing but presence.
Error ReadJson(const json::Value& v, Time& t) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(tw::Time parsed, tw::Time::ParseRFC3339(v.AsString()));
  if (parsed.IsZero()) {
    t.value.reset();
    return {};
  }
  Result<WallTime> wall = parsed.ToWallTime();
  if (!wall.ok()) {
    // Within the first second of year 1, which WallTime cannot hold, stored
    // records have always meant the zero time.
    if (HasPrefix(v.AsString(), "0001-01-01T00:00:00")) {
      t.value.reset();
      return {};
    }
    // Any other instant that WallTime cannot hold is an error; it is not turned into the zero
    // time.
    return wall.error();
  }
  t.value = *wall;
  return {};
}

void WriteJson(json::Writer& w, const Bytes& b) {
  w.String(Base64Encode(b.data));
}

Error ReadJson(const json::Value& v, Bytes& b) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return json::TypeMismatch(v, "bytes");
  TW_ASSIGN_OR_RETURN(b.data, Base64Decode(v.AsString()));
  return {};
}

bool IsEmptyJson(const Bytes& b) {
  return b.data.empty();
}

// The stem becomes part of a file name, so separators, "." and ".." are refused. The limit of 200
// counts bytes, not characters.
bool validBlobStem(std::string_view s) {
  if (s.empty() || TrimSpace(s) != s || s.size() > 200 || s == "." || s == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL
  // and names containing one would pass.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Keys are map keys rather than file names, so slashes are allowed here, unlike in validBlobStem.
bool validIdempotencyKey(std::string_view s) {
  if (s.empty() || TrimSpace(s) != s || s.size() > 1024) return false;
  return s.find('\0') == std::string_view::npos;
}

bool isHashText(std::string_view s) {
  if (s.size() != 64) return false;
  // Checked for every key and receipt of every commit: one pass without
  // early exits.
  bool ok = true;
  // Only lowercase hex passes. The operands are bools, so the bitwise operators give the logical
  // result without branching.
  for (const char c : s) ok &= (c >= '0' && c <= '9') | (c >= 'a' && c <= 'f');
  return ok;
}

std::string sha256Hex(std::string_view bytes) {
  return Sha256Hex(bytes);
}

Result<std::string> newRandomID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
  // continues from what it already has.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to the variant 10: 0xff becomes
  // 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string PreviewText(std::string_view text, int limit) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  if (limit <= 0) limit = 120;
  std::string out;
  int count = 0;
  bool last_space = true;  // nothing kept yet counts as after a space
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    // Drops a byte that is not valid UTF-8 without counting it. A genuine U+FFFD in the text
    // decodes with a larger size and is kept.
    if (r.rune == kRuneError && r.size == 1) continue;
    if (r.rune == ' ' || r.rune == '\t' || r.rune == '\n' || r.rune == '\r') {
      if (last_space) continue;
      out.push_back(' ');
      last_space = true;
      if (++count >= limit) break;
      continue;
    }
    AppendRune(out, r.rune);
    last_space = false;
    // The ellipsis is added only if input remains: with limit 3, "abcd" gives "abc…" while "abc"
    // stays as it is.
    if (++count >= limit) {
      if (!text.empty()) out += "\u2026";
      break;
    }
  }
  return std::string(TrimSpace(out));
}

manifest emptyManifest(std::string_view run_id, WallTime now) {
  manifest m;
  m.schema_version = kSchemaVersion;
  m.run_id = std::string(run_id);
  m.updated_at.value = now;
  return m;
}

// A null m yields an empty manifest stamped with now; otherwise now is unused and the copy keeps
// its own updated_at.
manifest clone(const manifest* m, WallTime now) {
  if (m == nullptr) return emptyManifest("", now);
  // Records are values: a copy shares nothing.
  return *m;
}

namespace {

// Lenient mode checks the version, revision and items, but accepts unknown intents and states and
// skips the key and receipt maps. With receipts false, the caller must have checked the receipts
// itself.
Error validateManifestWith(const manifest* m, bool lenient, bool receipts) {
  if (m == nullptr) return Error::New("nil manifest");
  if (m->schema_version < 3 || m->revision < 0) return Error::New("invalid manifest version or revision");
  // The views point into m->items, so they hold only while m is unchanged.
  std::set<std::string_view> ids;
  for (const InboxItemMeta& it : m->items) {
    if (!validBlobStem(it.id) || !validBlobStem(it.blob_name)) return Error::New("invalid inbox item path");
    if (!ids.insert(it.id).second) return Error::New("duplicate inbox item id");
    if (it.byte_size < 0) return Error::New("negative inbox item size");
    if (!lenient && (!isIntent(it.intent) || !isState(it.state))) {
      return Error::New("invalid inbox item intent or state");
    }
    if (!it.checksum.empty() && !isHashText(it.checksum)) return Error::New("invalid inbox item checksum");
  }
  if (lenient) return {};
  for (const auto& [key, id] : m->idempotency) {
    if (!validIdempotencyKey(key)) return Error::New("invalid idempotency key");
    // Each live key must name an item still in the queue, so removing an item means erasing its
    // keys from idempotency too.
    if (!ids.count(id)) return Error::New("idempotency key references missing item");
    auto h = m->idempotency_hashes.find(key);
    if (h == m->idempotency_hashes.end() || !isHashText(h->second)) {
      return Error::New("invalid idempotency request hash");
    }
  }
  if (!receipts) return {};
  for (const auto& [key, r] : m->receipts) {
    if (!validIdempotencyKey(key) || !validBlobStem(r.item_id) || !isHashText(r.request_hash)) {
      return Error::New("invalid idempotency receipt");
    }
  }
  return {};
}

Error validateManifestSkippingReceipts(const manifest& m) {
  return validateManifestWith(&m, false, false);
}

}  // namespace

Error validateManifest(const manifest* m, bool lenient) {
  return validateManifestWith(m, lenient, true);
}

Error validateManifestChange(const manifest& before, const manifest& after) {
  // Items and live keys in full; of the receipts only those new or changed
  // since before, which was valid. Both maps are sorted: one walk.
  auto b = before.receipts.begin();
  for (const auto& [key, r] : after.receipts) {
    while (b != before.receipts.end() && b->first < key) ++b;
    // An equal receipt under the same key was already checked as part of before. Receipts missing
    // from after need no check.
    if (b != before.receipts.end() && b->first == key && b->second == r) continue;
    if (!validIdempotencyKey(key) || !validBlobStem(r.item_id) || !isHashText(r.request_hash)) {
      return Error::New("invalid idempotency receipt");
    }
  }
  return validateManifestSkippingReceipts(after);
}

Result<manifest> decodeManifest(std::string_view bytes) {
  manifest m;
  TW_TRY(json::UnmarshalInto(bytes, m));
  // Tested before validation so that callers get the sentinel they can recognise, not the generic
  // version error.
  if (m.schema_version < 3) return kErrUnsupportedSchema;
  // The journal schema was written by this program and keeps every rule.
  TW_TRY(validateManifest(&m, m.schema_version > kSchemaVersion && m.schema_version != kJournalSchema));
  return m;
}

// Call this before erasing the keys from idempotency_hashes: a key without a hash there gets an
// empty request_hash, which strict validation rejects.
void manifest::rememberReceipt(const std::vector<std::string>& keys, std::string_view item_id,
                               std::string_view disposition, WallTime now) {
  for (const std::string& key : keys) {
    if (TrimSpace(key).empty()) continue;
    idempotencyReceipt r;
    r.item_id = std::string(item_id);
    if (auto h = idempotency_hashes.find(key); h != idempotency_hashes.end()) r.request_hash = h->second;
    r.disposition = std::string(disposition);
    r.completed_at.value = now;
    receipts[key] = std::move(r);
  }
  pruneReceipts(now);
}

void manifest::pruneReceipts(WallTime now) {
  // Zero times must go first, since the loop below dereferences completed_at. A receipt exactly
  // 168 hours old is kept.
  std::erase_if(receipts, [&](const auto& kv) {
    const Time& t = kv.second.completed_at;
    return t.IsZero() || now - *t.value > kReceiptRetention;
  });
  // Each pass scans for the oldest receipt and erases one, so 514 receipts take two passes. On
  // equal times the smaller key goes first.
  while (receipts.size() > static_cast<size_t>(kMaxReceipts)) {
    auto oldest = receipts.begin();
    for (auto it = receipts.begin(); it != receipts.end(); ++it) {
      if (*it->second.completed_at.value < *oldest->second.completed_at.value) oldest = it;
    }
    receipts.erase(oldest);
  }
}

// Each type the header describes with TW_JSON_RECORD has its line here.
TW_JSON_DEFINE(RefSummary);
TW_JSON_DEFINE(InboxItemMeta);
TW_JSON_DEFINE(StructuredInvocation);
TW_JSON_DEFINE(RefSnapshot);
TW_JSON_DEFINE(PromptEnvelope);
TW_JSON_DEFINE(idempotencyReceipt);
TW_JSON_DEFINE(manifest);
TW_JSON_DEFINE(Capacity);
TW_JSON_DEFINE(InboxSnapshot);
TW_JSON_DEFINE(InboxReceipt);

}  // namespace tw::sessioninbox
