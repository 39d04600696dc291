/*
 * Decodes the JSON of one stream event by recursive descent. fastDecodeStreamResponse walks the
 * top-level object, and a small reader for each nested record stores its members straight into the
 * caller's streamResponse. The readers share one cursor: Object and Array call back with the
 * cursor in front of a value, and the callback must consume exactly that value, with Skip for
 * members nobody reads. A false from a callback passes up through the enclosing loops and ends the
 * decode, so the output may be half filled by then.
 */
#include "provider/openai/stream_decode.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace tw::provider::openai {

namespace {

// A cursor over one JSON text. Every method returns false to give up.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}

  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }

  // Leaves the cursor on the character it reports, so the method chosen from it still sees the
  // whole value.
  bool Peek(char& c) {
    SkipSpace();
    if (i_ >= s_.size()) return false;
    c = s_[i_];
    return true;
  }

  bool Consume(char c) {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // The compare clips at the end of the text, so a short tail such as "nul" is a mismatch. What
  // follows the word is not checked here: "nullx" passes, and the x then fails the caller's search
  // for a comma or closing bracket.
  bool IsNull() {
    SkipSpace();
    if (s_.compare(i_, 4, "null") != 0) return false;
    i_ += 4;
    return true;
  }

  // Iterates the members of an object: calls member(key) with the cursor on
  // the member's value.
  template <class F>
  bool Object(F&& member) {
    if (!Consume('{')) return false;
    if (Consume('}')) return true;
    for (;;) {
      std::string_view key;
      if (!RawKey(key) || !Consume(':')) return false;
      if (!member(key)) return false;
      // After a comma the loop demands another name, so a trailing comma as in {"a":1,} gives up
      // at RawKey.
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  template <class F>
  bool Array(F&& element) {
    if (!Consume('[')) return false;
    if (Consume(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (Consume(',')) continue;
      return Consume(']');
    }
  }

  // A string into out; null leaves out unchanged.
  bool String(std::string& out) {
    if (IsNull()) return true;
    return StringValue(out);
  }

  // Unlike String, null clears the value here, because the reader tells an absent or null member
  // from an empty string. Decoding into a local keeps out untouched when the string is refused.
  bool OptionalString(std::optional<std::string>& out) {
    if (IsNull()) {
      out.reset();
      return true;
    }
    std::string s;
    if (!StringValue(s)) return false;
    out = std::move(s);
    return true;
  }

  // A plain integer; null leaves out unchanged.
  bool Int(int64_t& out) {
    if (IsNull()) return true;
    SkipSpace();
    // Works on a copy of the position; the cursor moves only once the whole number has been
    // accepted.
    size_t j = i_;
    bool neg = false;
    if (j < s_.size() && s_[j] == '-') {
      neg = true;
      ++j;
    }
    if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return false;
    // JSON allows no leading zeros: 0 and -0 pass, 01 does not.
    if (s_[j] == '0' && j + 1 < s_.size() && s_[j + 1] >= '0' && s_[j + 1] <= '9') return false;
    uint64_t v = 0;
    for (; j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; ++j) {
      // Tested before the multiplication so that v * 10 + 9 still fits in 64 unsigned bits and
      // cannot wrap round to a small number.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s_[j] - '0');
    }
    // 1.5 and 1e2 are valid JSON but not plain integers, so they give up here instead of being
    // read as 1.
    if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return false;
    // Keeps the negation below from overflowing. The smallest int64_t is refused as well, since
    // its magnitude is one above the maximum.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    i_ = j;
    return true;
  }

  // Skips any valid value.
  bool Skip(int depth = 0) {
    // Bounds the recursion, so a deeply nested ignored member cannot exhaust the stack. The
    // skipped value itself is at depth 0, and a value at depth 65 gives up.
    if (depth > 64) return false;
    char c;
    if (!Peek(c)) return false;
    switch (c) {
      case '{':
        return Object([&](std::string_view) { return Skip(depth + 1); });
      case '[':
        return Array([&] { return Skip(depth + 1); });
      case '"':
        return SkipString();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Anything that starts no other kind of value lands here, and Number refuses it unless it
        // begins with a digit or a minus sign.
        return Number();
    }
  }

 private:
  // Skips just the four blanks JSON permits between tokens; another control byte stays in place
  // and fails the next match.
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Literal(std::string_view lit) {
    SkipSpace();
    if (s_.compare(i_, lit.size(), lit) != 0) return false;
    i_ += lit.size();
    return true;
  }

  bool Number() {
    SkipSpace();
    size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return false;
    // A leading zero ends the integer part. For 01 the cursor stops before the 1, which the
    // enclosing object or array then refuses.
    if (s_[j] == '0') {
      ++j;
    } else {
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return false;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j >= s_.size() || s_[j] < '0' || s_[j] > '9') return false;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    }
    i_ = j;
    return true;
  }

  // A member name of plain printable ASCII. A name with escapes, control
  // bytes (which JSON forbids unescaped) or other bytes gives up, so the
  // generic decoder decides.
  bool RawKey(std::string_view& key) {
    if (!Consume('"')) return false;
    const size_t start = i_;
    // Finds the first quote even if it is escaped. That is enough, because a name cut short at an
    // escaped quote ends in a backslash, which the loop below refuses. The key is a view into the
    // payload, not a copy.
    const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
    if (q == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
    key = s_.substr(start, end - start);
    for (const char ch : key) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    i_ = end + 1;
    return true;
  }

  // Steps over a string without decoding it. Strings with escapes or
  // non-ASCII bytes are checked by decoding them.
  bool SkipString() {
    const size_t start = i_;
    // Skip has already peeked the quote, so the cursor stands exactly on it.
    ++i_;  // the opening quote
    for (size_t j = i_; j < s_.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        i_ = j + 1;
        return true;
      }
      if (c == '\\' || c >= 0x80 || c < 0x20) break;
    }
    // Back to the opening quote, which StringValue expects to consume itself. An unterminated
    // string also comes this way and fails there.
    i_ = start;
    std::string ignored;
    return StringValue(ignored);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at a given position without moving the cursor; callers advance it
  // themselves. For "00e9" the result is 14 * 16 + 9 = 233.
  bool Hex4(size_t at, uint32_t& out) {
    if (at + 4 > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = Hex(s_[at + k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // Alternates between copying a run of plain bytes and decoding one escape until the closing
  // quote. Clearing out first makes a repeated member replace the earlier text instead of
  // extending it.
  bool StringValue(std::string& out) {
    if (!Consume('"')) return false;
    out.clear();
    for (;;) {
      // Copy the run of plain bytes up to the next quote or backslash.
      size_t j = i_;
      bool ascii = true;
      while (j < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\') break;
        if (c < 0x20) return false;
        if (c >= 0x80) ascii = false;
        ++j;
      }
      if (j >= s_.size()) return false;
      const std::string_view run = s_.substr(i_, j - i_);
      // Checking run by run is sound because runs end only at a quote or backslash, which are
      // ASCII and so never fall inside a valid multi-byte sequence.
      if (!ascii && !ValidUTF8(run)) return false;  // the generic decoder replaces bad bytes
      out.append(run);
      i_ = j;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      // An escape.
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(i_, cp)) return false;
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only a proper surrogate pair is taken here.
            uint32_t lo = 0;
            // The length test comes first, so the indexing after it stays inside the text. A low
            // half on its own, or a high half without a low one after it, gives up.
            if (cp > 0xDBFF || i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u' || !Hex4(i_ + 2, lo) ||
                lo < 0xDC00 || lo > 0xDFFF) {
              return false;
            }
            i_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
  }

  // Not owned: the payload must outlive the cursor and the keys it hands out.
  std::string_view s_;
  // Never passes s_.size(), which the compare and substr calls rely on, as they throw for a start
  // beyond the end.
  size_t i_ = 0;
};

bool Details(cursor& c, std::optional<wireUsageDetails>& out) {
  if (c.IsNull()) {
    out.reset();
    return true;
  }
  // An object that is already there is kept, so a repeated member adds to the earlier counts'
  // record instead of starting a new one.
  if (!out) out.emplace();
  return c.Object([&](std::string_view key) {
    if (key == "cached_tokens") return c.Int(out->cached_tokens);
    if (key == "reasoning_tokens") return c.Int(out->reasoning_tokens);
    return c.Skip();
  });
}

bool readUsage(cursor& c, std::optional<wireUsage>& out) {
  if (c.IsNull()) {
    out.reset();
    return true;
  }
  // Repeated usage objects merge member by member: {"prompt_tokens":1} followed by
  // {"total_tokens":2} leaves both set. A later null drops the whole record.
  if (!out) out.emplace();
  wireUsage& u = *out;
  return c.Object([&](std::string_view key) {
    if (key == "prompt_tokens") return c.Int(u.prompt_tokens);
    if (key == "completion_tokens") return c.Int(u.completion_tokens);
    if (key == "total_tokens") return c.Int(u.total_tokens);
    if (key == "input_tokens") return c.Int(u.input_tokens);
    if (key == "output_tokens") return c.Int(u.output_tokens);
    if (key == "prompt_cache_hit_tokens") return c.Int(u.prompt_cache_hit_tokens);
    if (key == "prompt_cache_miss_tokens") return c.Int(u.prompt_cache_miss_tokens);
    if (key == "cache_creation_input_tokens") return c.Int(u.cache_creation_input_tokens);
    if (key == "cache_read_input_tokens") return c.Int(u.cache_read_input_tokens);
    if (key == "prompt_tokens_details") return Details(c, u.prompt_tokens_details);
    if (key == "completion_tokens_details") return Details(c, u.completion_tokens_details);
    return c.Skip();
  });
}

// A record member: null leaves it unchanged.
template <class F>
bool Record(cursor& c, F&& members) {
  // Since null is accepted, an array element of null still yields an entry with default values, as
  // in "choices":[null].
  if (c.IsNull()) return true;
  return c.Object(members);
}

bool ToolCallDelta(cursor& c, chatToolCall& out) {
  return Record(c, [&](std::string_view key) {
    if (key == "index") return c.Int(out.index);
    if (key == "id") return c.String(out.id);
    if (key == "type") return c.String(out.type);
    if (key == "function") {
      return Record(c, [&](std::string_view k) {
        if (k == "name") return c.String(out.function.name);
        if (k == "arguments") return c.String(out.function.arguments);
        return c.Skip();
      });
    }
    if (key == "extra_content") {
      if (c.IsNull()) {
        out.extra_content.reset();
        return true;
      }
      // Created even if no known member follows, so an empty object stays distinct from null.
      if (!out.extra_content) out.extra_content.emplace();
      return c.Object([&](std::string_view k) {
        if (k != "google") return c.Skip();
        return Record(c, [&](std::string_view g) {
          if (g == "thought_signature") return c.String(out.extra_content->google.thought_signature);
          return c.Skip();
        });
      });
    }
    return c.Skip();
  });
}

bool Delta(cursor& c, streamDelta& d) {
  return Record(c, [&](std::string_view key) {
    if (key == "content") return c.String(d.content);
    if (key == "reasoning_content") return c.OptionalString(d.reasoning_content);
    if (key == "reasoning") return c.String(d.reasoning);
    if (key == "refusal") return c.String(d.refusal);
    if (key == "tool_calls") {
      // Cleared before the null test: a repeated list replaces the earlier one, and null leaves it
      // empty.
      d.tool_calls.clear();
      if (c.IsNull()) return true;
      return c.Array([&] {
        // The element is added first and filled in place. The reference from back() is used only
        // until this element is read, so later growth of the vector does no harm.
        d.tool_calls.emplace_back();
        return ToolCallDelta(c, d.tool_calls.back());
      });
    }
    return c.Skip();
  });
}

bool Choice(cursor& c, streamChoice& ch) {
  return Record(c, [&](std::string_view key) {
    if (key == "index") return c.Int(ch.index);
    if (key == "delta") return Delta(c, ch.delta);
    if (key == "finish_reason") return c.OptionalString(ch.finish_reason);
    return c.Skip();
  });
}

}  // namespace

bool fastDecodeStreamResponse(std::string_view payload, streamResponse& out) {
  cursor c(payload);
  char first;
  if (!c.Peek(first) || first != '{') return false;
  const bool ok = c.Object([&](std::string_view key) {
    if (key == "choices") {
      // As with tool calls, the last "choices" wins, and a null one empties the list.
      out.choices.clear();
      if (c.IsNull()) return true;
      out.choices.reserve(1);
      return c.Array([&] {
        out.choices.emplace_back();
        return Choice(c, out.choices.back());
      });
    }
    if (key == "usage") return readUsage(c, out.usage);
    if (key == "error") {
      // An error ends the stream; the generic decoder reads it.
      if (!c.IsNull()) return false;
      out.error.reset();
      return true;
    }
    return c.Skip();
  });
  // Trailing text after the object, as in {"a":1} x, makes the payload invalid even though the
  // object itself was read.
  return ok && c.AtEnd();
}

}  // namespace tw::provider::openai
