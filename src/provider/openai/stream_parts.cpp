/*
 * Separates leading think-block reasoning from answer text, explains streams that end early, and
 * brings usage counts into one form. The splitter gathers content in pending_ until the opening
 * tag is confirmed or ruled out; inside the block it releases reasoning as it arrives, and flush
 * must be called at the end to get what is still held. The probe collects evidence line by line,
 * which incompleteErr later turns into an error. Usage goes from the wire record through
 * normaliseUsage, and mergeUsage adds up the results.
 */
#include "provider/openai/stream_parts.h"

#include <algorithm>

#include "base/strings.h"
#include "netclient/http.h"
#include "provider/api_errors.h"

namespace tw::provider::openai {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

std::string_view TrimLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

}  // namespace

thinkSplitter::Parts thinkSplitter::push(std::string_view piece) {
  if (state_ == 2) {
    if (trim_after_close_) {
      // The blanks that follow the close tag are dropped wherever the server
      // cut the content, so the answer is the same however it was split.
      piece = TrimLeadingBlanks(piece);
      // A piece of nothing but blanks leaves the flag set, so trimming goes on until real text
      // arrives.
      if (piece.empty()) return Parts{};
      trim_after_close_ = false;
    }
    return Parts{"", std::string(piece)};
  }
  if (state_ == 1) return scanClose(piece);
  pending_.append(piece);
  // Blanks are trimmed only for the comparison. pending_ keeps them, so content without the tag
  // comes out with its leading white space intact.
  const std::string_view view = TrimLeadingBlanks(pending_);
  // Still undecided: " <th" could become the tag and is held, and so are blanks alone, whereas "
  // <tx" falls through and is released whole.
  if (view.size() < kOpenTag.size() && HasPrefix(kOpenTag, view)) return Parts{};
  if (HasPrefix(view, kOpenTag)) {
    state_ = 1;
    // Must be a copy, because view points into pending_, which is cleared before scanClose appends
    // the rest to it.
    std::string rest(view.substr(kOpenTag.size()));
    pending_.clear();
    return scanClose(rest);
  }
  state_ = 2;
  Parts out{"", std::move(pending_)};
  pending_.clear();
  return out;
}

// Appends to the tail held from earlier pieces before searching, which is how a close tag cut in
// two is still found.
thinkSplitter::Parts thinkSplitter::scanClose(std::string_view piece) {
  pending_.append(piece);
  if (size_t at = pending_.find(kCloseTag); at != std::string::npos) {
    Parts out{pending_.substr(0, at),
              std::string(TrimLeadingBlanks(std::string_view(pending_).substr(at + kCloseTag.size())))};
    pending_.clear();
    state_ = 2;
    // With no text after the tag yet, push has to continue the trimming: "</think>\n" followed by
    // "\nHi" gives "Hi".
    trim_after_close_ = out.text.empty();
    return out;
  }
  // Holds back only what could be the start of the close tag. For "plan</th" the reasoning "plan"
  // goes out and the four bytes "</th" wait for the next piece.
  const size_t keep = markerSuffixLen(pending_);
  Parts out{pending_.substr(0, pending_.size() - keep), ""};
  pending_.erase(0, pending_.size() - keep);
  return out;
}

// An unfinished tag turns into ordinary content here: a held "<thi" becomes text, and a held
// "</th" inside the block becomes reasoning.
thinkSplitter::Parts thinkSplitter::flush() {
  Parts out;
  if (state_ == 1) {
    out.reasoning = std::move(pending_);
  } else {
    out.text = std::move(pending_);
  }
  pending_.clear();
  return out;
}

size_t markerSuffixLen(std::string_view s) {
  // Tries the longest candidate first, so the first match is the answer. The complete tag is left
  // out because scanClose has already searched for it. "x</t" gives 3.
  for (size_t n = std::min(s.size(), kCloseTag.size() - 1); n > 0; --n) {
    if (HasPrefix(kCloseTag, s.substr(s.size() - n))) return n;
  }
  return 0;
}

std::string clipDiagnosticLine(std::string_view line) {
  if (line.size() <= 120) return std::string(line);
  return std::string(line.substr(0, 120)) + "\u2026";
}

bool isEventStreamContentType(std::string_view content_type) {
  const std::string ct = ToLower(TrimSpace(content_type));
  // A missing content type counts as a stream, so the endpoint is not blamed without evidence.
  return ct.empty() || Contains(ct, "event-stream") || Contains(ct, "ndjson");
}

bool sseProbe::dataLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return false;
  if (HasPrefix(line, "data:")) {
    sawData = true;
    return true;
  }
  // Only the first such line is kept, for the error message; "event:" lines count as well.
  if (firstLine.empty()) firstLine = clipDiagnosticLine(line);
  return false;
}

Error sseProbe::incompleteErr(std::string_view name, std::string_view content_type) const {
  const std::string_view ct = TrimSpace(content_type);
  // Both signs are required: a single data line, or a streaming content type, makes this a stream
  // that was cut short.
  if (!sawData && !isEventStreamContentType(ct)) {
    return Errorf(
        "%s: stream ended before any SSE event (Content-Type %q, first line %q) \u2014 the endpoint returned a "
        "non-streaming response, e.g. a gateway landing page. Check that request_url/base_url points to a full API "
        "endpoint such as /v1/chat/completions or /v1/responses, not a gateway root: %w",
        name, ct, firstLine, kErrNonStreamingEndpoint);
  }
  return Errorf("%s: stream ended before completion: %w", name, netclient::kErrUnexpectedEOF);
}

Usage normaliseUsage(const wireUsage& w) {
  Usage u;
  // The input form reports cached tokens apart from input_tokens, so they are added up. Input 10,
  // creation 5 and read 85 give a prompt of 100, with 85 hits and 15 misses.
  const bool input_form = w.prompt_tokens == 0 &&
                          (w.input_tokens != 0 || w.cache_creation_input_tokens != 0 || w.cache_read_input_tokens != 0);
  u.prompt_tokens =
      input_form ? w.input_tokens + w.cache_creation_input_tokens + w.cache_read_input_tokens : w.prompt_tokens;
  u.completion_tokens = w.completion_tokens != 0 ? w.completion_tokens : w.output_tokens;
  u.total_tokens = w.total_tokens;
  // A total sent by the server is kept; the sum only fills in for a zero.
  if (u.total_tokens == 0 && (u.prompt_tokens != 0 || u.completion_tokens != 0)) {
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
  }
  if (w.prompt_cache_hit_tokens != 0) {
    u.cache_hit_tokens = w.prompt_cache_hit_tokens;
  } else if (w.prompt_tokens_details && w.prompt_tokens_details->cached_tokens != 0) {
    u.cache_hit_tokens = w.prompt_tokens_details->cached_tokens;
  } else {
    u.cache_hit_tokens = w.cache_read_input_tokens;
  }
  if (w.prompt_cache_miss_tokens != 0) {
    u.cache_miss_tokens = w.prompt_cache_miss_tokens;
  } else if (input_form) {
    u.cache_miss_tokens = w.input_tokens + w.cache_creation_input_tokens;
  } else if (u.cache_hit_tokens > 0 && u.cache_hit_tokens < u.prompt_tokens) {
    u.cache_miss_tokens = u.prompt_tokens - u.cache_hit_tokens;
  }
  if (w.completion_tokens_details) u.reasoning_tokens = w.completion_tokens_details->reasoning_tokens;
  return u;
}

std::optional<Usage> mergeUsage(const std::optional<Usage>& running, const std::optional<Usage>& added, bool sum) {
  if (!added) return running;
  if (!running) return added;
  // Starts from a copy of the running side, so a field not handled below keeps its running value.
  Usage out = *running;
  out.prompt_tokens += added->prompt_tokens;
  out.completion_tokens += added->completion_tokens;
  out.total_tokens += added->total_tokens;
  out.cache_hit_tokens += added->cache_hit_tokens;
  out.cache_miss_tokens += added->cache_miss_tokens;
  out.cache_write_tokens += added->cache_write_tokens;
  out.cache_write_billed_tokens += added->cache_write_billed_tokens;
  out.reasoning_tokens += added->reasoning_tokens;
  // A count of 0 stands for one request. With 0 and 3 the result is 4 when summing and 3
  // otherwise. When one side is absent, the other was returned above without this adjustment.
  const int64_t a = std::max<int64_t>(running->request_count, 1);
  const int64_t b = std::max<int64_t>(added->request_count, 1);
  out.request_count = sum ? a + b : std::max(a, b);
  out.finish_reason = added->finish_reason;
  return out;
}

TW_JSON_DEFINE(wireUsageDetails);
TW_JSON_DEFINE(wireUsage);

}  // namespace tw::provider::openai
