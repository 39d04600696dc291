/*
 * Turns the raw JSON of a tool result into text, image data URLs and an error.
 * parseToolResultProjection walks the content blocks in order and feeds one accumulator: text and
 * image markers go in inline, other kinds are rendered as labelled text and go in as budgeted
 * blocks. Structured content comes last because it is compared with the text gathered so far. A
 * decode failure discards the partial output, while a result flagged as an error keeps its text.
 * The clip and omission helpers enforce the byte limits for both the accumulator and the parser.
 */
#include "plugin/projection.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace tw::plugin {

namespace {

constexpr int64_t kItemLimit = 32768;
constexpr int64_t kAggregateBudget = 65536;
constexpr int64_t kBase64Limit = 4194304;
constexpr size_t kImageLimit = 5;

// Gathers the output. Text passed to writeInline goes in whole and does not draw on remaining;
// blocks and separating newlines do. wrote, ends_newline and last_block record how the text ends,
// so that a separator is added just where one is needed.
struct projection {
  int64_t remaining = kAggregateBudget;
  bool wrote = false;
  bool ends_newline = false;
  bool last_block = false;
  std::string text;
  std::vector<std::string> images;

  void writeInline(std::string_view t) {
    if (t.empty()) return;
    // Two inline pieces join directly, as "Hello" and "World" give "HelloWorld"; after a block, a
    // newline sets the next piece apart.
    if (last_block && wrote && !ends_newline) {
      text += '\n';
      if (remaining > 0) --remaining;
    }
    text += t;
    wrote = true;
    ends_newline = t.back() == '\n';
    last_block = false;
  }

  // Applies the per-item limit first, then the shared budget. With clip set, an oversized block
  // keeps its start and gains a truncation note; otherwise a note stating its size replaces it, so
  // a JSON record is not cut in the middle. Once remaining reaches 0, later blocks are dropped
  // without a note.
  void writeBlock(std::string_view label, std::string t, bool clip) {
    if (t.empty() || remaining <= 0) return;
    const int64_t len = static_cast<int64_t>(t.size());
    if (len > kItemLimit) {
      t = clip ? clipToolResultProjection(t, kItemLimit)
               : toolResultProjectionOmission(label, len, kItemLimit, "per-item");
    }
    const bool sep = wrote && !ends_newline;
    // The separator is paid for from the same budget: with 10 bytes left and a newline needed, the
    // block may take 9. The return below comes before anything is appended, so no lone newline is
    // left behind.
    const int64_t room = remaining - (sep ? 1 : 0);
    if (room < 1) return;
    if (static_cast<int64_t>(t.size()) > room) {
      if (clip) {
        t = clipToolResultProjection(t, room);
      } else {
        t = toolResultProjectionOmission(label, static_cast<int64_t>(t.size()), room, "aggregate");
        // The omission note can itself be longer than the room left, so it is clipped too; this
        // keeps remaining from going negative.
        if (static_cast<int64_t>(t.size()) > room) t = clipToolResultProjection(t, room);
      }
    }
    if (sep) {
      text += '\n';
      --remaining;
    }
    text += t;
    remaining -= static_cast<int64_t>(t.size());
    wrote = true;
    ends_newline = !t.empty() && t.back() == '\n';
    last_block = true;
  }
};

std::string normalizeBase64(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') out += c;
  }
  return out;
}

// True when every byte is of the base64 alphabet (padding excluded). Works
// in blocks without early exits, which the compiler vectorises: an image is
// up to 4 MB.
bool allBase64Alphabet(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto bad = [](unsigned char c) -> unsigned char {
    // The cast wraps values below the start of a range to large ones, so one comparison tests both
    // ends: '@' - 'A' is -1, which becomes 255 and fails < 26.
    const bool ok = static_cast<unsigned char>(c - 'A') < 26 || static_cast<unsigned char>(c - 'a') < 26 ||
                    static_cast<unsigned char>(c - '0') < 10 || c == '+' || c == '/';
    return ok ? 0u : 1u;
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    unsigned char any = 0;  // bytewide, so that the loop stays in byte lanes
    for (size_t k = 0; k < 64; ++k) any |= bad(p[i + k]);
    if (any) return false;
  }
  for (; i < n; ++i) {
    if (bad(p[i])) return false;
  }
  return true;
}

// The decoded length of standard padded base64, or none.
std::optional<int64_t> decodedBase64Bytes(std::string_view s) {
  // At most two '=' count as padding, so in "A===" the first one falls to the alphabet check and
  // fails. "AA==" gives 4 / 4 * 3 - 2 = 1. Empty input yields 0, not none, so callers test for it
  // separately.
  if (s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (!allBase64Alphabet(s.substr(0, s.size() - pad))) return std::nullopt;
  return static_cast<int64_t>(s.size() / 4 * 3 - pad);
}

// Lenient lookup: a missing member and one of another type both read as empty, where strictStr
// reports the latter as an error.
std::string str(const json::Value& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  return v && v->IsString() ? std::string(v->AsString()) : std::string();
}

// A member that must be a string when present.
Error strictStr(const json::Value& obj, std::string_view key, std::string& out) {
  std::optional<json::Value> v = obj.Find(key);
  // JSON null counts as absent, and out then keeps the value the caller gave it.
  if (!v || v->IsNull()) return Error();
  if (!v->IsString()) return json::TypeMismatch(*v, "string");
  out = std::string(v->AsString());
  return Error();
}

// The same, as a view into the parsed document (an image is up to 4 MB).
Error strictView(const json::Value& obj, std::string_view key, std::string_view& out) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return Error();
  if (!v->IsString()) return json::TypeMismatch(*v, "string");
  out = v->AsString();
  return Error();
}

// marker is set for every outcome; image stays empty when the image was refused, which tells the
// caller not to add it.
struct imageOutcome {
  std::string marker;
  std::string image;
};

imageOutcome toolResultImage(std::string_view mime_in, std::string_view data, size_t images_so_far) {
  if (images_so_far >= kImageLimit) return {"[image omitted: per-result image limit reached]", ""};
  std::string mime = ToLowerASCII(TrimSpace(mime_in));
  if (mime.empty()) mime = "image/png";
  if (mime != "image/jpeg" && mime != "image/png" && mime != "image/gif" && mime != "image/webp")
    return {"[image omitted: unsupported type " + mime + "]", ""};
  // Data already in standard form (the usual case) is taken as it is.
  std::string stripped;
  std::string_view norm = data;
  // The size test precedes the scan, so oversized data is not scanned here. Data that fails goes
  // down the blank-stripping path, where the limit applies to the stripped length: a payload
  // broken into lines may exceed the limit as sent and still pass.
  const bool plain = !data.empty() && static_cast<int64_t>(data.size()) <= kBase64Limit && decodedBase64Bytes(data);
  if (!plain) {
    stripped = normalizeBase64(data);
    norm = stripped;
  }
  if (norm.empty()) return {"[image omitted: no data]", ""};
  if (static_cast<int64_t>(norm.size()) > kBase64Limit)
    return {"[image omitted: " + std::to_string(norm.size()) + " bytes exceeds the " + std::to_string(kBase64Limit) +
                "-byte limit]",
            ""};
  if (!plain && !decodedBase64Bytes(norm)) return {"[image omitted: invalid base64]", ""};
  std::string url;
  url.reserve(5 + mime.size() + 8 + norm.size());
  url.append("data:").append(mime).append(";base64,").append(norm);
  return {"[image: " + mime + "]", std::move(url)};
}

// Renders a payload as a record of its sizes; the data member carries a note in place of the
// bytes. "AAAA" gives encodedBytes 4 and decodedBytes 3; decodedBytes is left out when the payload
// is empty, too long or malformed.
std::string projectBinary(std::string_view label, std::string_view mime_in, std::string_view data,
                          std::string_view default_note) {
  std::string mime = ToLowerASCII(TrimSpace(mime_in));
  std::string norm = normalizeBase64(data);
  std::string rec = "{";
  if (!mime.empty()) rec += "\"mimeType\":" + json::Quote(mime) + ",";
  rec += "\"encodedBytes\":" + std::to_string(norm.size());
  std::string note;
  if (norm.empty()) {
    note = "omitted: no data";
  } else if (static_cast<int64_t>(norm.size()) <= kBase64Limit) {
    if (std::optional<int64_t> n = decodedBase64Bytes(norm)) {
      rec += ",\"decodedBytes\":" + std::to_string(*n);
      note = std::string(default_note);
    } else {
      note = "omitted: invalid base64";
    }
  } else {
    note = "omitted: exceeds " + std::to_string(kBase64Limit) + "-byte inline base64 limit";
  }
  rec += ",\"data\":" + json::Quote(note) + "}";
  return "[MCP " + std::string(label) + "] " + rec;
}

Result<std::string> canonicalJSON(std::string_view raw) {
  // One value, numbers as written, members sorted, two-space indentation.
  TW_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(raw));
  // Anything but blanks after the first value is refused, so text such as "{} done" does not count
  // as JSON.
  if (std::string_view rest = TrimSpace(raw.substr(first.end)); !rest.empty()) {
    if (json::Valid(rest)) return Error::New("multiple JSON values");
    return Error::New("invalid character after top-level value");
  }
  TW_ASSIGN_OR_RETURN(std::string canon, json::Canonical(first.value.Raw()));
  return json::Indent(canon, "", "  ");
}

// Text that is not a single JSON value makes this false rather than an error. Layout and member
// order do not matter, but numbers compare as written: 2.50 and 2.5 differ.
bool toolResultJSONEqual(std::string_view text, std::string_view raw) {
  Result<std::string> a = canonicalJSON(text), b = canonicalJSON(raw);
  return a.ok() && b.ok() && *a == *b;
}

}  // namespace

std::string toolResultProjectionOmission(std::string_view label, int64_t length, int64_t limit, std::string_view kind) {
  return "[MCP " + std::string(label) + " omitted: " + std::to_string(length) + " bytes exceed the " +
         std::to_string(limit) + "-byte " + std::string(kind) + " projection limit]";
}

std::string validToolResultUTF8Prefix(std::string_view text, int64_t n) {
  if (n < 1) return "";
  if (n >= static_cast<int64_t>(text.size())) return std::string(text);
  size_t i = 0;
  const size_t limit = static_cast<size_t>(n);
  while (i < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A length of 0 marks a byte that cannot start a character. A character that would cross the
    // limit ends the prefix: "a" followed by a three-byte character gives just "a" for n = 3. The
    // same test keeps the continuation reads below within the text.
    if (len == 0 || i + len > limit) break;
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) ok = false;
    }
    if (!ok) break;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string clipToolResultProjection(std::string_view text, int64_t limit) {
  if (limit <= 0) return "";
  if (static_cast<int64_t>(text.size()) <= limit) return std::string(text);
  // The note states how many bytes are dropped, which in turn depends on the room the note takes,
  // hence the loop. For 1000 ASCII bytes and limit 100, the first prefix is 100 and its 46-byte
  // note leaves 54; the second prefix is 54, its note is again 46 bytes, and the two fit exactly.
  // The loop repeats just when the new budget is below the last prefix length, so the budget keeps
  // shrinking and the loop ends.
  int64_t budget = limit;
  for (;;) {
    std::string prefix = validToolResultUTF8Prefix(text, budget);
    std::string note =
        "\n[MCP projection truncated: " + std::to_string(text.size() - prefix.size()) + " bytes omitted]";
    if (static_cast<int64_t>(note.size()) >= limit) return validToolResultUTF8Prefix(note, limit);
    budget = limit - static_cast<int64_t>(note.size());
    if (budget < static_cast<int64_t>(prefix.size())) continue;
    return prefix + note;
  }
}

toolResultProjected parseToolResultProjection(std::string_view raw, bool full) {
  toolResultProjected out;
  // out is replaced by an empty result, so a decode failure carries no text or images, just the
  // error.
  auto fail = [&](std::string_view what, const Error& err) {
    out = toolResultProjected{};
    out.err = Errorf("%s: %w", what, err);
    return out;
  };
  // Every value of the document stays inside this call and what leaves it
  // is copied out, so the result (up to five 4 MB images) is parsed in place
  // rather than copied into the document first.
  Result<json::Value> parsed = json::Value::ParseBorrowed(raw);
  if (!parsed.ok()) return fail("decode tool result", parsed.error());
  if (!parsed->IsObject()) return fail("decode tool result", json::TypeMismatch(*parsed, "object"));
  const json::Value& res = *parsed;
  std::optional<json::Value> content = res.Find("content");
  if (content && !content->IsNull() && !content->IsArray())
    return fail("decode tool result", json::TypeMismatch(*content, "array"));
  bool is_error = false;
  if (std::optional<json::Value> e = res.Find("isError"); e && !e->IsNull()) {
    if (!e->IsBool()) return fail("decode tool result", json::TypeMismatch(*e, "bool"));
    is_error = e->AsBool();
  }
  projection p;
  if (content && content->IsArray()) {
    for (const json::Value& block : content->Elements()) {
      if (!block.IsObject()) return fail("decode tool result content", json::TypeMismatch(block, "object"));
      std::string type;
      if (Error e = strictStr(block, "type", type)) return fail("decode tool result content", e);
      if (type == "text") {
        std::string t;
        if (Error e = strictStr(block, "text", t)) return fail("decode tool result text content", e);
        p.writeInline(t);
      } else if (type == "image") {
        std::string_view data;
        std::string mime;
        if (Error e = strictView(block, "data", data)) return fail("decode tool result image content", e);
        if (Error e = strictStr(block, "mimeType", mime)) return fail("decode tool result image content", e);
        // Refused images do not use up the limit, since p.images holds just the accepted ones.
        imageOutcome img = toolResultImage(mime, data, p.images.size());
        p.writeInline(img.marker);
        if (!img.image.empty()) p.images.push_back(std::move(img.image));
      } else if (!full) {
        // App mode skips the block before its other members are decoded, so a malformed audio or
        // link block causes no error there.
        continue;
      } else if (type == "audio") {
        std::string data, mime;
        if (Error e = strictStr(block, "data", data)) return fail("decode tool result audio content", e);
        if (Error e = strictStr(block, "mimeType", mime)) return fail("decode tool result audio content", e);
        p.writeBlock("audio", projectBinary("audio", mime, data, "omitted: no audio provider channel"), false);
      } else if (type == "resource") {
        std::optional<json::Value> r = block.Find("resource");
        if (!r || !r->IsObject())
          return fail("decode tool result embedded resource",
                      r ? json::TypeMismatch(*r, "object") : Error::New("missing resource"));
        std::string uri, mime, text, blob;
        for (auto [key, dst] : {std::pair<const char*, std::string*>{"uri", &uri},
                                {"mimeType", &mime},
                                {"text", &text},
                                {"blob", &blob}}) {
          if (Error e = strictStr(*r, key, *dst)) return fail("decode tool result embedded resource", e);
        }
        std::string header = "[MCP embedded resource] {\"uri\":" + json::Quote(uri);
        if (!mime.empty()) header += ",\"mimeType\":" + json::Quote(mime);
        header += "}";
        std::string marker;
        if (!text.empty()) {
          // The header, the newline and a text of 32767 minus the header length add up to 32768,
          // the per-item limit. Unless the header alone is longer, writeBlock therefore does not
          // clip the block again for that limit.
          marker = header + "\n" + clipToolResultProjection(text, 32767 - static_cast<int64_t>(header.size()));
        } else if (!blob.empty()) {
          std::string lm = ToLowerASCII(TrimSpace(mime));
          if (HasPrefix(lm, "image/")) {
            imageOutcome img = toolResultImage(mime, blob, p.images.size());
            marker = header + "\n" + img.marker;
            if (!img.image.empty()) p.images.push_back(std::move(img.image));
          } else {
            marker = header + "\n" + projectBinary("binary resource", mime, blob, "omitted");
          }
        } else {
          marker = header + "\n[MCP embedded resource content omitted: no text or blob]";
        }
        p.writeBlock("embedded resource", std::move(marker), true);
      } else if (type == "resource_link") {
        std::string rec = "{\"uri\":" + json::Quote(str(block, "uri"));
        for (const char* key : {"name", "title", "description", "mimeType"}) {
          std::string v;
          if (Error e = strictStr(block, key, v)) return fail("decode tool result resource link", e);
          if (!v.empty()) rec += ",\"" + std::string(key) + "\":" + json::Quote(v);
        }
        if (std::optional<json::Value> size = block.Find("size"); size && size->IsNumber())
          rec += ",\"size\":" + std::string(size->NumberText());
        rec += "}";
        p.writeBlock("resource link", "[MCP resource link] " + rec, false);
      } else {
        std::string t(TrimSpace(type));
        p.writeBlock("content block",
                     "[unsupported MCP content block] {\"type\":" + json::Quote(t.empty() ? "missing" : type) + "}",
                     false);
      }
    }
  }
  if (full) {
    std::optional<json::Value> sc = res.Find("structuredContent");
    std::string structured = sc ? std::string(TrimSpace(sc->Raw())) : std::string();
    if (!structured.empty() && structured != "null") {
      std::string t(TrimSpace(p.text));
      // Structured content with nothing but blanks beside it becomes the output itself, compact
      // and inline, without a label and outside the block budget.
      if (t.empty() && static_cast<int64_t>(structured.size()) <= kItemLimit) {
        Result<std::string> canon = json::Canonical(structured);
        if (!canon.ok()) return fail("decode tool result structured content", canon.error());
        Result<std::string> compact = json::Compact(*canon);
        if (!compact.ok()) return fail("compact tool result structured content", compact.error());
        p.writeInline(*compact);
      } else if (!t.empty() && toolResultJSONEqual(t, structured)) {
        // The text already carries it.
      } else if (static_cast<int64_t>(structured.size()) > kItemLimit) {
        p.writeBlock("structured content",
                     toolResultProjectionOmission("structured content", static_cast<int64_t>(structured.size()),
                                                  kItemLimit, "per-item"),
                     false);
      } else {
        // Indentation can make the content longer than its raw form, so writeBlock may still
        // replace it with an omission note.
        Result<std::string> canon = canonicalJSON(structured);
        if (!canon.ok()) return fail("decode tool result structured content", canon.error());
        p.writeBlock("structured content", "[MCP structured content]\n" + *canon, false);
      }
    }
  }
  out.text = std::move(p.text);
  out.images = std::move(p.images);
  if (is_error) {
    std::string msg = "plugin tool reported error: " + out.text;
    out.err = Error::Typed(mcpApplicationError{msg, false}, msg);
  }
  return out;
}

// The schema argument is unnamed and has no effect; the result is projected in full mode.
toolResultProjected parseToolResultWithSchema(std::string_view raw, std::string_view) {
  return parseToolResultProjection(raw, true);
}

}  // namespace tw::plugin
