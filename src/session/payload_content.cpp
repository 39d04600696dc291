/*
 * Stores event payloads as content objects and moves long JSON strings out into objects of their
 * own, so that equal text can be shared between events. Writing scans the payload for such
 * strings, stores them first, then stores an envelope: a list of their references and the payload
 * with null in their places. Reading checks the envelope against that list and splices the strings
 * back byte for byte. Two process-wide caches, each behind its own mutex and keyed by store root,
 * save repeated work; a hit is probed in the store before it is used.
 */
#include "session/payload_content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text_memo.h"
#include "session/errors.h"

namespace tw::session {

namespace {

// One value of a JSON text: its pointer and its bytes [begin, end).
struct payloadSpan {
  // A JSON Pointer such as "/items/0/text"; empty for the outermost value.
  std::string pointer;
  size_t begin = 0;
  size_t end = 0;
  // For strings, [begin, end) includes both quotes, so the span is itself a JSON text.
  bool string = false;
};

// A small scanner over JSON text that reports where each value lies, for
// texts this package wrote (keys without escapes). Anything it does not
// understand ends the scan with false; callers then keep the text whole.
class payloadSpanScanner {
 public:
  // Keeps a view and a reference, not copies: the text and the std::function must outlive the
  // scanner. A lambda passed directly would become a temporary that dies with the full expression.
  payloadSpanScanner(std::string_view text, const std::function<void(const payloadSpan&)>& visit)
      : text_(text), visit_(visit) {}

  // Scans the value at `pos`, returning the position after it.
  bool Value(size_t& pos, std::string& pointer, int depth) {
    // Bounds the recursion, and so the stack, for deeply nested input: the outermost value has
    // depth 0, depth 256 still passes and 257 ends the scan.
    if (depth > 256) return false;
    skipSpace(pos);
    if (pos >= text_.size()) return false;
    const size_t begin = pos;
    const char c = text_[pos];
    bool is_string = false;
    if (c == '{') {
      ++pos;
      skipSpace(pos);
      if (pos < text_.size() && text_[pos] == '}') {
        ++pos;
      } else {
        for (;;) {
          skipSpace(pos);
          const size_t key_begin = pos;
          if (!stringEnd(pos)) return false;
          // Drops the two quotes: for "ab" starting at 10, stringEnd leaves pos at 14 and the key
          // is the 2 bytes from 11.
          const std::string_view key = text_.substr(key_begin + 1, pos - key_begin - 2);
          // The pointer is built from the raw key bytes, so a key with an escape would give a
          // pointer that does not match its decoded name.
          if (key.find('\\') != std::string_view::npos) return false;
          skipSpace(pos);
          if (pos >= text_.size() || text_[pos] != ':') return false;
          ++pos;
          // One buffer serves the whole scan: each level appends its own step and cuts back to the
          // mark before the next sibling. After a failure it is left as it stands.
          const size_t mark = pointer.size();
          pointer += '/';
          // JSON Pointer escaping keeps a slash inside a key apart from a separator: the key a/b
          // becomes the step "/a~1b".
          for (char k : key) {
            if (k == '~') {
              pointer += "~0";
            } else if (k == '/') {
              pointer += "~1";
            } else {
              pointer += k;
            }
          }
          if (!Value(pos, pointer, depth + 1)) return false;
          pointer.resize(mark);
          skipSpace(pos);
          if (pos >= text_.size()) return false;
          if (text_[pos] == ',') {
            ++pos;
            continue;
          }
          if (text_[pos] != '}') return false;
          ++pos;
          break;
        }
      }
    } else if (c == '[') {
      ++pos;
      skipSpace(pos);
      if (pos < text_.size() && text_[pos] == ']') {
        ++pos;
      } else {
        for (size_t i = 0;; ++i) {
          const size_t mark = pointer.size();
          pointer += '/';
          pointer += std::to_string(i);
          // A trailing comma is refused here: in [1,] the next value would start at the bracket,
          // which yields an empty scalar.
          if (!Value(pos, pointer, depth + 1)) return false;
          pointer.resize(mark);
          skipSpace(pos);
          if (pos >= text_.size()) return false;
          if (text_[pos] == ',') {
            ++pos;
            continue;
          }
          if (text_[pos] != ']') return false;
          ++pos;
          break;
        }
      }
    } else if (c == '"') {
      if (!stringEnd(pos)) return false;
      is_string = true;
    } else {
      while (pos < text_.size() && std::strchr(",]} \t\r\n", text_[pos]) == nullptr) ++pos;
      // Numbers, true, false and null are only delimited, not checked. An empty one, as between
      // the bracket and comma of [,1], is an error.
      if (pos == begin) return false;
    }
    // Containers are reported after their members. Values are reported before the scan is known to
    // succeed, so a caller must discard what it collected when the result is false.
    visit_(payloadSpan{pointer, begin, pos, is_string});
    return true;
  }

  // The whole text is one value with nothing after it.
  bool Document() {
    size_t pos = 0;
    std::string pointer;
    if (!Value(pos, pointer, 0)) return false;
    skipSpace(pos);
    return pos == text_.size();
  }

 private:
  void skipSpace(size_t& pos) const {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r')) {
      ++pos;
    }
  }

  // From the opening quote at `pos` to just after the closing one.
  bool stringEnd(size_t& pos) const {
    if (pos >= text_.size() || text_[pos] != '"') return false;
    size_t at = pos + 1;
    for (;;) {
      const void* found = std::memchr(text_.data() + at, '"', text_.size() - at);
      if (found == nullptr) return false;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text_.data());
      // An odd run of backslashes escapes the quote, an even one does not: \" goes on, \\" closes
      // the string. The count stops at the opening quote.
      size_t slashes = 0;
      while (quote - slashes > pos + 1 && text_[quote - slashes - 1] == '\\') ++slashes;
      at = quote + 1;
      if (slashes % 2 == 0) break;
    }
    pos = at;
    return true;
  }

  std::string_view text_;
  const std::function<void(const payloadSpan&)>& visit_;
};

// The long strings this process stored recently, so that the next event that
// carries the same text (an upsert of the same message, a tool event) finds
// its reference by comparing bytes instead of hashing and writing them again.
class recentPayloadStrings {
 public:
  // The hash and size only sort out candidates; the byte comparison decides, so a hash collision
  // cannot return another text's reference. A hit does not move its entry, so eviction follows the
  // order of insertion.
  std::optional<sessioncontent::Ref> Find(const std::string& root, std::string_view text, size_t hash) {
    std::lock_guard lock(mu_);
    for (const entry& e : entries_) {
      if (e.hash == hash && e.bytes->size() == text.size() && e.root == root &&
          std::memcmp(e.bytes->data(), text.data(), text.size()) == 0) {
        return e.ref;
      }
    }
    return std::nullopt;
  }

  void Add(const std::string& root, std::string_view text, size_t hash, const sessioncontent::Ref& ref) {
    // Texts above 32 MiB, half the budget, are not kept, so that one string cannot push out nearly
    // everything else.
    if (text.size() > kBudgetBytes / 2) return;
    std::lock_guard lock(mu_);
    // The newest entry goes to the front, where Find meets it first; an older duplicate of the
    // same text does no harm and ages out.
    entries_.push_front(entry{root, hash, std::make_shared<const std::string>(text), ref});
    total_ += text.size();
    // With 60 MiB held, adding 10 gives 70 and the oldest entries go until the total is at most
    // 64. The new entry, at most half the budget, always stays.
    while (entries_.size() > kEntries || total_ > kBudgetBytes) {
      total_ -= entries_.back().bytes->size();
      entries_.pop_back();
    }
  }

 private:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBudgetBytes = 64u << 20;
  struct entry {
    std::string root;
    size_t hash = 0;
    std::shared_ptr<const std::string> bytes;
    sessioncontent::Ref ref;
  };
  std::mutex mu_;
  std::deque<entry> entries_;
  size_t total_ = 0;
};

recentPayloadStrings& recentPayloadStringCache() {
  // Never deleted, so it stays usable while other static objects are being destroyed at exit.
  static recentPayloadStrings* r = new recentPayloadStrings();
  return *r;
}

// With !durable (a disposable holder) a new string is stored without a flush
// and not remembered: the cache names only flushed objects, which a durable
// holder may take without storing them again.
Result<sessioncontent::Ref> putPayloadString(const Context& ctx, const sessioncontent::Store& store,
                                             std::string_view text, bool durable,
                                             sessioncontent::CacheBatch* batch = nullptr) {
  // Computed once, for both the lookup and the later Add.
  const size_t hash = TextFingerprint(text);
  if (auto found = recentPayloadStringCache().Find(store.Root(), text, hash)) {
    // Objects are never removed by this system; the probe only guards
    // against a store changed behind its back.
    if (store.Probe(ctx, *found).ok()) return *found;
  }
  const sessioncontent::Metadata meta{"application/json", ""};
  // A disposable holder may still have taken a cached, flushed object above; only new strings come
  // this way.
  if (!durable) return batch ? batch->PutCacheBytes(ctx, text, meta) : store.PutCacheBytes(ctx, text, meta);
  TW_ASSIGN_OR_RETURN(sessioncontent::Ref ref, store.PutBytes(ctx, text, meta));
  recentPayloadStringCache().Add(store.Root(), text, hash, ref);
  return ref;
}

struct externalizedPayloadField {
  std::string json_pointer;  // "jsonPointer"
  sessioncontent::Ref content_ref;
  int64_t total_bytes = 0;  // "totalBytes"
  std::string sha256;       // "sha256"
};
// putPayload writes these fields by hand and expandStoredPayload reads them through this table, so
// the names must stay the same in both.
TW_JSON_FIELDS(externalizedPayloadField, TW_JSON_FIELD(json_pointer, "jsonPointer"),
               TW_JSON_FIELD(content_ref, "contentRef"), TW_JSON_FIELD(total_bytes, "totalBytes"),
               TW_JSON_FIELD(sha256, "sha256"));

// Reading compares these bytes literally, without allowing for white space. Changing them would
// make envelopes already stored unreadable.
constexpr std::string_view kPayloadEnvelopeHead = "{\"externalized\":";
constexpr std::string_view kPayloadEnvelopeKey = ",\"payload\":";

// Reads exactly ref.bytes bytes. A read may return less than asked for, so the loop goes on until
// the buffer is full; an interrupted read is repeated, and a file that ends early is an error.
Result<std::string> readPayloadObject(const Context& ctx, const sessioncontent::Store& store,
                                      const sessioncontent::Ref& ref) {
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, store.Open(ctx, ref));
  std::string out(static_cast<size_t>(ref.bytes), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", "", errno);
    }
    if (n == 0) return Error::New("unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return out;
}

// The plain objects made of envelopes, by content root and envelope digest.
class plainPayloadRefs {
 public:
  std::optional<sessioncontent::Ref> Find(const std::string& root, const std::string& digest) {
    std::lock_guard lock(mu_);
    auto it = refs_.find({root, digest});
    if (it == refs_.end()) return std::nullopt;
    return it->second;
  }
  void Add(const std::string& root, const std::string& digest, const sessioncontent::Ref& ref) {
    std::lock_guard lock(mu_);
    // When full, the whole map is dropped instead of choosing a victim; a lost entry only costs
    // making the plain object again.
    if (refs_.size() >= kEntries) refs_.clear();
    refs_[{root, digest}] = ref;
  }

 private:
  static constexpr size_t kEntries = 256;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, sessioncontent::Ref> refs_;
};

plainPayloadRefs& plainPayloadRefCache() {
  static plainPayloadRefs* r = new plainPayloadRefs();
  return *r;
}

}  // namespace

// No value means the text could not be scanned; an empty list means it has no long strings.
// Strings do not contain other values, so the spans come in text order without overlap, which
// putPayload relies on.
std::optional<std::vector<LongPayloadString>> longPayloadStrings(std::string_view payload) {
  std::vector<LongPayloadString> long_strings;
  const std::function<void(const payloadSpan&)> visit = [&](const payloadSpan& v) {
    // The length includes the quotes. A payload that is itself one long string has an empty
    // pointer and is left whole.
    if (v.string && !v.pointer.empty() && v.end - v.begin >= kExternalizedStringBytes) {
      long_strings.push_back(LongPayloadString{v.pointer, v.begin, v.end});
    }
  };
  if (!payloadSpanScanner(payload, visit).Document()) return std::nullopt;
  return long_strings;
}

namespace {

Result<sessioncontent::Ref> putPayload(const Context& ctx, const sessioncontent::Store& store, std::string_view payload,
                                       bool durable, sessioncontent::CacheBatch* batch) {
  const auto put = [&](std::string_view bytes, std::string_view media_type) {
    const sessioncontent::Metadata meta{std::string(media_type), ""};
    if (durable) return store.PutBytes(ctx, bytes, meta);
    return batch ? batch->PutCacheBytes(ctx, bytes, meta) : store.PutCacheBytes(ctx, bytes, meta);
  };
  const std::optional<std::vector<LongPayloadString>> found = longPayloadStrings(payload);
  // Text the scanner cannot follow is stored unchanged, so an unusual payload loses only the
  // sharing.
  if (!found || found->empty()) return put(payload, "application/json");
  const std::vector<LongPayloadString>& long_strings = *found;
  std::string fields = "[";
  std::string skeleton;
  size_t at = 0;
  // For {"a":"long text","b":1} the skeleton becomes {"a":null,"b":1} and the field list gets one
  // entry with the pointer "/a".
  for (size_t i = 0; i < long_strings.size(); ++i) {
    const LongPayloadString& v = long_strings[i];
    const std::string_view text = payload.substr(v.begin, v.end - v.begin);
    // Each string must be stored before the envelope, which contains its reference. On an error no
    // envelope is written.
    TW_ASSIGN_OR_RETURN(sessioncontent::Ref ref, putPayloadString(ctx, store, text, durable, batch));
    TW_ASSIGN_OR_RETURN(std::string ref_json, json::Marshal(ref));
    if (i > 0) fields += ',';
    fields += "{\"jsonPointer\":" + json::Quote(v.pointer) + ",\"contentRef\":" + ref_json +
              ",\"totalBytes\":" + std::to_string(ref.bytes) + ",\"sha256\":" + json::Quote(ref.digest) + "}";
    // Bytes between the strings are copied verbatim, so expansion gives back the original text,
    // spacing and key order included.
    skeleton.append(payload.substr(at, v.begin - at));
    skeleton += "null";
    at = v.end;
  }
  skeleton.append(payload.substr(at));
  fields += ']';
  std::string envelope;
  envelope.reserve(kPayloadEnvelopeHead.size() + fields.size() + kPayloadEnvelopeKey.size() + skeleton.size() + 1);
  envelope.append(kPayloadEnvelopeHead).append(fields).append(kPayloadEnvelopeKey).append(skeleton).append("}");
  // The media type marks the object as an envelope; expandStoredPayload and plainPayloadRef go by
  // it alone.
  return put(envelope, kExternalizedPayloadMediaType);
}

}  // namespace

Result<sessioncontent::Ref> putEventPayload(const Context& ctx, const sessioncontent::Store& store,
                                            std::string_view payload, bool durable) {
  return putPayload(ctx, store, payload, durable, nullptr);
}

// Takes the store from the batch, so strings and envelope go to the same place, and passes durable
// as false, which keeps new strings out of the cache of flushed objects.
Result<sessioncontent::Ref> putCachedEventPayload(const Context& ctx, sessioncontent::CacheBatch& batch,
                                                  std::string_view payload) {
  return putPayload(ctx, batch.store(), payload, false, &batch);
}

// The reverse of putPayload. An object of another media type is returned as it is; a malformed
// envelope gives an error wrapping ErrDamagedStore.
Result<std::string> expandStoredPayload(const Context& ctx, const sessioncontent::Store& store,
                                        const sessioncontent::Ref& ref, std::string stored) {
  if (ref.media_type != kExternalizedPayloadMediaType) return stored;
  auto damaged = [&](std::string_view why) {
    return Errorf("%w: stored payload %s: %s", ErrDamagedStore, ref.digest, std::string(why));
  };
  const std::string_view text = stored;
  if (text.substr(0, kPayloadEnvelopeHead.size()) != kPayloadEnvelopeHead || text.empty() || text.back() != '}') {
    return damaged("not an externalized payload");
  }
  // The list of fields, then the payload up to the envelope's last brace.
  size_t pos = kPayloadEnvelopeHead.size();
  std::string pointer;
  const std::function<void(const payloadSpan&)> ignore = [](const payloadSpan&) {};
  // Used only to find where the field list ends. Value fits here because, unlike Document, it
  // accepts that more text follows.
  if (!payloadSpanScanner(text, ignore).Value(pos, pointer, 0)) return damaged("unreadable field list");
  const std::string_view list = text.substr(kPayloadEnvelopeHead.size(), pos - kPayloadEnvelopeHead.size());
  if (text.substr(pos, kPayloadEnvelopeKey.size()) != kPayloadEnvelopeKey) return damaged("no payload");
  const size_t skeleton_begin = pos + kPayloadEnvelopeKey.size();
  // Leaves out the envelope's own closing brace. The matched key ends in a colon and the text in a
  // brace, so skeleton_begin lies at or before that brace and the length cannot go negative.
  const std::string_view skeleton = text.substr(skeleton_begin, text.size() - 1 - skeleton_begin);
  std::vector<externalizedPayloadField> fields;
  if (Error err = json::UnmarshalInto(list, fields))
    return Errorf("%w: stored payload fields: %w", ErrDamagedStore, err);

  std::vector<payloadSpan> spans(fields.size());
  std::vector<bool> seen(fields.size(), false);
  const std::function<void(const payloadSpan&)> visit = [&](const payloadSpan& v) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The first value with a matching pointer is taken; a repeated key later in the text does
      // not replace it.
      if (!seen[i] && fields[i].json_pointer == v.pointer) {
        spans[i] = v;
        seen[i] = true;
      }
    }
  };
  if (!payloadSpanScanner(skeleton, visit).Document()) return damaged("unreadable payload");
  std::vector<size_t> order;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only a null placeholder may be replaced; any other value there would be lost without notice.
    if (!seen[i] || skeleton.substr(spans[i].begin, spans[i].end - spans[i].begin) != "null") {
      return damaged("field " + fields[i].json_pointer + " is not in the payload");
    }
    // Size and digest stand in the entry twice, and a difference means it was altered or damaged.
    if (fields[i].content_ref.digest != fields[i].sha256 || fields[i].content_ref.bytes != fields[i].total_bytes) {
      return damaged("field " + fields[i].json_pointer + " names two objects");
    }
    order.push_back(i);
  }
  // Splicing moves forward through the skeleton, so the fields are taken by position, whatever
  // order the list has.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].begin < spans[b].begin; });
  std::string out;
  size_t at = 0;
  for (size_t i : order) {
    auto bytes = readPayloadObject(ctx, store, fields[i].content_ref);
    if (!bytes.ok())
      return Errorf("%w: stored payload field %s: %w", ErrDamagedStore, fields[i].json_pointer, bytes.error());
    // The stored object carries its own quotes, so it replaces the null as it is; without an
    // opening quote it would not be a string there.
    if (bytes->empty() || (*bytes)[0] != '"') return damaged("field " + fields[i].json_pointer + " is not a string");
    if (out.empty()) out.reserve(skeleton.size() + bytes->size());
    // Copies the skeleton from the end of the last placeholder to this one; at then skips the four
    // bytes of null.
    out.append(skeleton.substr(at, spans[i].begin - at));
    out += *bytes;
    at = spans[i].end;
  }
  // The rest after the last placeholder, or the whole skeleton when the list is empty.
  out.append(skeleton.substr(at));
  return out;
}

// Gives a reference to the complete payload for a holder of an envelope reference, storing the
// expanded text as an object of its own when needed. Other references come back unchanged.
Result<sessioncontent::Ref> plainPayloadRef(const Context& ctx, const sessioncontent::Store& store,
                                            const sessioncontent::Ref& ref) {
  if (ref.media_type != kExternalizedPayloadMediaType) return ref;
  if (auto found = plainPayloadRefCache().Find(store.Root(), ref.digest)) {
    // If the remembered object no longer passes the probe, it is made again below and the new
    // reference replaces the old one under the same key.
    if (store.Probe(ctx, *found).ok()) return *found;
  }
  TW_ASSIGN_OR_RETURN(std::string stored, readPayloadObject(ctx, store, ref));
  TW_ASSIGN_OR_RETURN(std::string payload, expandStoredPayload(ctx, store, ref, std::move(stored)));
  TW_ASSIGN_OR_RETURN(sessioncontent::Ref plain,
                      store.PutBytes(ctx, payload, sessioncontent::Metadata{"application/json", ""}));
  plainPayloadRefCache().Add(store.Root(), ref.digest, plain);
  return plain;
}

}  // namespace tw::session
