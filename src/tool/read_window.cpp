/*
 * Recovers what a file read really delivered from its numbered text, and ties later reads to it.
 * Parsing the output gives the window of lines that arrived; ClipTo compares this with the ranges
 * the envelope claims and, when text was cut, narrows them, recomputes the digest and issues a
 * cursor for the rest. Cursors travel as versioned tokens, and Matches decides whether one
 * continues a given envelope. Unusable input gives an empty value or none, not an error.
 */
#include "tool/read_window.h"

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/strings.h"

namespace tw::tool {
namespace {

constexpr std::string_view kArrow = "\xE2\x86\x92";  // U+2192

// The whole text must be a number: "12a", an empty text and an overflowing value give none. A
// minus sign is accepted, so callers check the range themselves.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<ReadRange> NormalizeReadRanges(std::vector<ReadRange> ranges) {
  std::erase_if(ranges, [](const ReadRange& r) { return r.Empty(); });
  if (ranges.empty()) return {};
  std::sort(ranges.begin(), ranges.end(), [](const ReadRange& a, const ReadRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<ReadRange> out;
  for (const ReadRange& r : ranges) {
    // Sorting by start means only the last range can overlap the next one. Touching ranges join
    // too: 1 to 5 and 5 to 9 become 1 to 9. The larger end is kept because 2 to 3 after 1 to 9
    // must not shrink it.
    if (!out.empty() && r.start <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::optional<ReadWindow> ParseReadWindow(std::string_view output) {
  ReadWindow w;
  size_t pos = 0;
  // The last piece may lack a newline, and pos then moves past the size to end the loop. Hence the
  // test is <= and not <.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view piece = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    // Only the first arrow separates number and text; further arrows belong to the line. Pieces
    // without a positive number before it, such as notices, are skipped.
    size_t arrow = piece.find(kArrow);
    if (arrow == std::string_view::npos || arrow == 0) continue;
    std::optional<int64_t> n = parseInt(TrimSpace(piece.substr(0, arrow)));
    if (!n || *n <= 0) continue;
    if (w.lines.empty()) {
      w.first_line = *n;
    } else if (*n != w.first_line + static_cast<int64_t>(w.lines.size())) {
      // A gap or repeat rejects the whole output, since one first line and a count could not
      // describe it: 7 then 8 is a window, 7 then 9 is none.
      return std::nullopt;
    }
    w.lines.emplace_back(piece.substr(arrow + kArrow.size()));
  }
  if (w.lines.empty()) return std::nullopt;
  return w;
}

ReadTrailer ParseReadTrailer(std::string_view output) {
  ReadTrailer none;
  constexpr std::string_view kSafety = "\n[read_file local safety page; next_offset=";
  constexpr std::string_view kMore = "\n[more lines below; pass offset=";
  constexpr std::string_view kPartial = "\n[PARTIAL view:";
  constexpr std::string_view kPass = "pass offset=";
  const bool closed = HasSuffix(output, "]\n");
  // The last occurrence is taken because the file's own text may contain the same words. A safety
  // notice that does not parse falls through to the other two forms.
  if (size_t at = LastIndex(output, kSafety); at != std::string_view::npos && closed) {
    std::string_view rest = output.substr(at + kSafety.size());
    rest = rest.substr(0, rest.size() - 2);
    std::vector<std::string> fields = Fields(rest);
    if (fields.size() == 2) {
      std::optional<int64_t> n = parseInt(fields[0]);
      std::optional<int64_t> e = parseInt(TrimPrefix(fields[1], "requested_end="));
      if (n && e && *n >= 0 && *e >= *n) return ReadTrailer{*n, *e, true, true};
    }
  }
  std::string_view number;
  const size_t more = LastIndex(output, kMore);
  const size_t partial = LastIndex(output, kPartial);
  // The search starts at the partial notice, so the same words earlier in the text are not picked
  // up. Without an offset after it, the "more lines" notice is tried.
  size_t pass = partial == std::string_view::npos ? std::string_view::npos : output.find(kPass, partial);
  if (pass != std::string_view::npos) {
    number = output.substr(pass + kPass.size());
  } else if (more != std::string_view::npos) {
    number = output.substr(more + kMore.size());
  } else {
    return none;
  }
  if (!closed) return none;
  // The number stops at the first space, bracket or line break, so "120]" gives 120.
  size_t end = number.find_first_of(" ]\r\n");
  std::optional<int64_t> n = parseInt(number.substr(0, end));
  if (!n || *n < 0) return none;
  return ReadTrailer{*n, 0, true, false};
}

std::string WindowDigest(std::string_view canonical_path, int64_t first_line, const std::vector<std::string>& lines) {
  std::string data = "tarnwick/read-window/v2";
  data += '\0';
  data += canonical_path;
  data += '\0';
  data += std::to_string(first_line);
  for (const std::string& l : lines) {
    // The separator keeps the lines "ab", "c" apart from "a", "bc". Path and first line are hashed
    // as well, so equal text read elsewhere has another digest.
    data += '\0';
    data += l;
  }
  return "wd2:" + Sha256Hex(data);
}

std::string SourceSnapshot(std::string_view kind, std::string_view canonical_path, std::string_view identity) {
  // Without an identity there is no snapshot, and Matches then skips the snapshot comparison.
  if (identity.empty()) return "";
  std::string data = "tarnwick/read-source/v2";
  data += '\0';
  data += kind;
  data += '\0';
  data += canonical_path;
  data += '\0';
  data += identity;
  return "ss2:" + Sha256Hex(data);
}

ReadResultEnvelope ReadResultEnvelope::ClipTo(std::string_view delivered_output) const {
  ReadResultEnvelope out = *this;
  std::optional<ReadWindow> w = ParseReadWindow(delivered_output);
  auto markCut = [&out] {
    out.has_more = true;
    out.eof = false;
    out.source_end.reset();
    out.transport_cut = std::string(kCutToolOutput);
  };
  // No numbered line arrived, so no range can be claimed and a digest would describe nothing.
  if (!w) {
    out.delivered_ranges.clear();
    out.window_digest.clear();
    markCut();
    return out;
  }
  const ReadRange got = w->Range();
  // When every claimed range lies inside the delivered window nothing was lost, and the copy goes
  // back unchanged. The emptiness test is needed because all_of holds for an empty list.
  if (!delivered_ranges.empty() &&
      std::all_of(delivered_ranges.begin(), delivered_ranges.end(),
                  [&](const ReadRange& r) { return r.start >= got.start && r.end <= got.end; })) {
    return out;
  }
  out.delivered_ranges.clear();
  for (const ReadRange& r : delivered_ranges) {
    // Keeps the overlap only: a claim of 10 to 100 with 10 to 40 delivered becomes 10 to 40, and a
    // range wholly past the cut disappears.
    ReadRange c{std::max(r.start, got.start), std::min(r.end, got.end)};
    if (!c.Empty()) out.delivered_ranges.push_back(c);
  }
  out.window_digest = WindowDigest(source.canonical_path, w->first_line, w->lines);
  markCut();
  ReadCursor cursor;
  cursor.read_id = read_id;
  cursor.path = source.canonical_path;
  cursor.snapshot = source.snapshot;
  // Reading resumes where the delivered text stopped, not where the uncut result would have ended.
  cursor.next_start = got.end;
  out.next_cursor = EncodeReadCursor(cursor);
  return out;
}

bool ReadCursor::Matches(const ReadResultEnvelope& envelope) const {
  if (read_id != envelope.read_id || path != envelope.source.canonical_path) return false;
  // Snapshots can refuse a cursor only when both sides have one.
  if (!snapshot.empty() && !envelope.source.snapshot.empty() && snapshot != envelope.source.snapshot) return false;
  if (envelope.delivered_ranges.empty()) return false;
  const ReadRange& last = envelope.delivered_ranges.back();
  // Both ends count: after a last range of 10 to 20, a cursor at 20 continues it and one at 10
  // repeats it, but 21 would leave a gap.
  return next_start >= last.start && next_start <= last.end;
}

std::string EncodeReadCursor(ReadCursor cursor) {
  if (cursor.path.empty() || cursor.next_start < 0) return "";
  // The caller's version is overwritten, so each token carries the one the decoder accepts.
  cursor.version = 2;
  Result<std::string> text = json::Marshal(cursor);
  if (!text.ok()) return "";
  return "rc2:" + Base64Encode(*text, Base64::kRawURL);
}

std::optional<ReadCursor> DecodeReadCursor(std::string_view token) {
  if (!HasPrefix(token, "rc2:")) return std::nullopt;
  std::string_view body = token.substr(4);
  // Unpadded only, and no line breaks (the decoder would skip them).
  if (body.find_first_of("=\r\n") != std::string_view::npos) return std::nullopt;
  Result<std::string> raw = Base64Decode(body, Base64::kRawURL);
  if (!raw.ok()) return std::nullopt;
  Result<json::Value> v = json::Value::Parse(*raw);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  ReadCursor c;
  // Cleared first so that version 2 has to come from the token and not from a default.
  c.version = 0;
  if (json::UnmarshalValue(*v, c)) return std::nullopt;
  if (c.version != 2 || c.path.empty() || c.next_start < 0) return std::nullopt;
  return c;
}

TW_JSON_DEFINE(ReadRange);
TW_JSON_DEFINE(ReadResultSource);
TW_JSON_DEFINE(ReadResultEnvelope);
TW_JSON_DEFINE(ReadCursor);

}  // namespace tw::tool
