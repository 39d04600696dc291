/*
 * Shortens tool output that exceeds kToolOutputLimit and inserts a marker telling the model how to
 * fetch the rest. Most tools keep a head and a tail around the marker, while read_file keeps one
 * contiguous prefix so that reading can resume at an offset. The marker carries a reference hashed
 * from the call id and the full output. Nothing here stores that output, so the caller has to keep
 * it for the reference to be of use. Results are pairs of the text and a short note, which is
 * empty when nothing was cut.
 */
#include "agent/tool_output_truncation.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::agent {

namespace {

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The first character boundary at or after i.
size_t boundaryForward(std::string_view s, size_t i) {
  while (i < s.size() && continuation(static_cast<unsigned char>(s[i]))) ++i;
  // The clamp matters when i starts beyond the end, where the loop does not run.
  return std::min(i, s.size());
}

// The last character boundary at or before i.
size_t boundaryBack(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// A name or identifier cut after 128 bytes (to the end of the character in
// progress) followed by "…".
std::string clipLabel(std::string_view s) {
  if (s.size() <= 128) return std::string(s);
  return std::string(s.substr(0, boundaryForward(s, 128))) + "…";
}

// Builds the JSON the model is to copy into its recovery call. An id over 256 bytes is replaced by
// a placeholder pointing to the id on the result itself, which keeps the marker small.
std::string markerArguments(std::string_view call_id, std::string_view ref, int64_t offset) {
  std::string id = call_id.size() > 256 ? "<full tool_call_id from this tool result>" : std::string(call_id);
  // json::Quote escapes "<", ">" and "&" as a standard encoder does.
  auto quote = [](std::string_view v) { return json::Quote(v); };
  return "{\"tool_call_id\":" + quote(id) + ",\"result_ref\":" + quote(ref) + ",\"offset\":" + std::to_string(offset) +
         "}";
}

// Opens a bracket that both marker functions close after their own text. The tool name and call id
// are clipped, but the reference is written whole because recovery needs it exactly.
std::string markerHead(std::string_view tool, std::string_view call_id, std::string_view ref, int64_t original,
                       int64_t kept) {
  return "\n\n…[truncated tool=" + clipLabel(tool.empty() ? "tool" : tool) +
         " call_id=" + clipLabel(call_id.empty() ? "-" : call_id) + " result_ref=" + std::string(ref) +
         " original_bytes=" + std::to_string(original) + " kept_bytes=" + std::to_string(kept);
}

// Whether the lower-cased text holds "error:", "panic:" or "fatal:". Every
// letter of the three is ASCII and no other character lower-cases to one of
// them, so an ASCII comparison at each colon is enough.
bool hasErrorWord(std::string_view s) {
  // The search starts at 5 because five bytes must precede the colon for at - 5 to be valid. In
  // "Error: x" the colon is at 5 and the word is bytes 0 to 4. There is no test for a word start,
  // so "myerror:" matches too.
  for (size_t at = s.find(':', 5); at != std::string_view::npos; at = s.find(':', at + 1)) {
    const std::string_view word = s.substr(at - 5, 5);
    if (EqualFoldASCII(word, "error") || EqualFoldASCII(word, "panic") || EqualFoldASCII(word, "fatal")) return true;
  }
  return false;
}

std::string elidedNote(int64_t elided, int64_t total) {
  return "tool output truncated: " + std::to_string(elided) + " of " + std::to_string(total) + " bytes elided";
}

}  // namespace

toolResultHasher::toolResultHasher(std::string_view call_id) : call_id_(call_id) {
  start();
}

void toolResultHasher::start() {
  h_.Update(call_id_);
  // The zero byte separates id from result, so id "ab" with "c" and id "a" with "bc" hash
  // differently. The length is given because a plain "\0" literal would be read as empty.
  h_.Update(std::string_view("\0", 1));
}

// Twelve digest bytes give 24 hex digits, 27 characters with the prefix. The hasher is then seeded
// again with the call id, ready for another result of the same call.
std::string toolResultHasher::Ref() {
  std::string ref = "tr-" + HexEncode(h_.Finish().substr(0, 12));
  start();
  return ref;
}

std::string toolResultRef(std::string_view call_id, std::string_view result) {
  toolResultHasher h(call_id);
  h.Update(result);
  return h.Ref();
}

std::string toolOutputRecoveryMarker(std::string_view tool, std::string_view call_id, std::string_view ref,
                                     int64_t original_bytes, int64_t kept_bytes) {
  return markerHead(tool, call_id, ref, original_bytes, kept_bytes) +
         " — full original retained locally; recover with use_capability(action=\"call\", "
         "capability_id=\"session:tool_result\", arguments=" +
         markerArguments(call_id, ref, 0) +
         "). If use_capability is unavailable, re-run the original tool with narrower arguments]…\n\n";
}

std::string toolOutputRecoveryMarkerAt(std::string_view tool, std::string_view call_id, std::string_view ref,
                                       int64_t original_bytes, int64_t kept_bytes, int64_t next_offset) {
  return markerHead(tool, call_id, ref, original_bytes, kept_bytes) + " next_offset=" + std::to_string(next_offset) +
         " — full original retained locally; recover with use_capability(action=\"call\", "
         "capability_id=\"session:tool_result\", arguments=" +
         markerArguments(call_id, ref, next_offset) +
         "). INCOMPLETE READ: only a contiguous prefix is visible. Independent work may continue; recover more "
         "content when required and do not claim whole-file coverage from this prefix. If use_capability is "
         "unavailable, re-run the original tool with narrower arguments]…\n\n";
}

std::pair<std::string, std::string> truncateReadFileOutput(std::string_view output, std::string_view tool,
                                                           std::string_view call_id) {
  return truncateReadFileOutput(output, tool, call_id, toolResultRef(call_id, output));
}

// Does not test the size itself: a marker is appended even to a short output. The prefix ends
// after a full line where possible, and its length serves as both kept_bytes and next_offset, so
// the next read starts at the first byte not shown.
std::pair<std::string, std::string> truncateReadFileOutput(std::string_view output, std::string_view tool,
                                                           std::string_view call_id, std::string_view ref) {
  const int64_t n = static_cast<int64_t>(output.size());
  // Leaves 1024 bytes as a first estimate for the marker. Going back to a line end is allowed only
  // if at least 1024 bytes remain, so one huge line does not reduce the prefix to almost nothing.
  size_t cut = boundaryForward(output, static_cast<size_t>(std::min<int64_t>(n, kToolOutputLimit - 1024)));
  if (size_t nl = output.substr(0, cut).rfind('\n'); nl != std::string_view::npos && nl >= 1024) cut = nl + 1;
  std::string marker;
  bool fits = false;
  // The marker contains cut, so its length can change with it and each new cut needs a new marker.
  // With a marker of 1100 bytes the first guess is 76 over, so cut drops to the limit minus 1100
  // and then back to a line end. The minimum with the old cut keeps it from growing.
  for (int i = 0; i < 4; ++i) {
    marker = toolOutputRecoveryMarkerAt(tool, call_id, ref, n, static_cast<int64_t>(cut), static_cast<int64_t>(cut));
    if (static_cast<int64_t>(cut + marker.size()) <= kToolOutputLimit) {
      fits = true;
      break;
    }
    int64_t next = kToolOutputLimit - static_cast<int64_t>(marker.size());
    if (next > 0) {
      size_t c = std::min(boundaryForward(output, static_cast<size_t>(next)), cut);
      if (size_t nl = output.substr(0, c).rfind('\n'); nl != std::string_view::npos) c = nl + 1;
      cut = c;
    } else {
      // The marker alone fills the limit, so no output is kept beside it.
      cut = 0;
    }
  }
  if (!fits) {
    // The last pass lowered cut after its marker was built, so the marker is made again to state
    // the final numbers.
    marker = toolOutputRecoveryMarkerAt(tool, call_id, ref, n, static_cast<int64_t>(cut), static_cast<int64_t>(cut));
    if (static_cast<int64_t>(marker.size()) > kToolOutputLimit) {
      marker.resize(boundaryForward(marker, static_cast<size_t>(kToolOutputLimit)));
    }
  }
  return {std::string(output.substr(0, cut)) + marker, elidedNote(n - static_cast<int64_t>(cut), n)};
}

std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool,
                                                          std::string_view call_id) {
  // The size is tested before hashing, so output that fits costs no hash.
  if (static_cast<int64_t>(output.size()) <= kToolOutputLimit) return {std::string(output), ""};
  return truncateToolOutputFor(output, tool, call_id, toolResultRef(call_id, output));
}

// For callers that already have the reference, which saves hashing a large output again. The
// reference must belong to this call id and this full output.
std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool,
                                                          std::string_view call_id, std::string_view ref) {
  const int64_t n = static_cast<int64_t>(output.size());
  if (n <= kToolOutputLimit) return {std::string(output), ""};
  if (tool == "read_file") return truncateReadFileOutput(output, tool, call_id, ref);
  const std::string lower_name = ToLowerASCII(TrimSpace(tool));
  int64_t head = 8000;
  int64_t tail = 8000;
  // The first matching branch wins. Only the bash and pwsh comparison ignores case and outer
  // spaces; the other names are matched as given. File reads and listings favour the head, while
  // shells split evenly.
  if (lower_name == "bash" || lower_name == "pwsh" || Contains(tool, "bash")) {
    head = tail = 8000;
  } else if (tool == "web_fetch" || Contains(tool, "read")) {
    head = 12000;
    tail = 2000;
  } else if (tool == "grep" || tool == "glob" || tool == "ls" || tool == "list_dir") {
    head = 10000;
    tail = 1000;
  }
  if (hasErrorWord(output)) {
    // Error text gets a longer tail, and the maximum means it is never shortened. For a
    // 100,000-byte bash output above the limit, 8000 + 8000 bytes are kept without such a word,
    // and 8000 + 10922 = 18922 with one, eliding 81078.
    tail = std::max<int64_t>(tail, 10922);
  }
  size_t head_end = boundaryForward(output, static_cast<size_t>(head));
  // As n exceeds the limit, n - tail cannot go negative while the limit is no smaller than the
  // largest tail, 10922. Keep that in mind when changing either number.
  size_t tail_start = boundaryBack(output, static_cast<size_t>(n - tail));
  // Head and tail can overlap: 12000 + 10922 covers any output up to 22922 bytes. Moving the
  // tail's start to the head's end keeps bytes from being shown and counted twice.
  if (tail_start < head_end) tail_start = head_end;
  const int64_t kept = static_cast<int64_t>(head_end + (output.size() - tail_start));
  std::string marker = toolOutputRecoveryMarker(tool, call_id, ref, n, kept);
  std::string text;
  text.reserve(head_end + marker.size() + (output.size() - tail_start));
  text.append(output.substr(0, head_end));
  text.append(marker);
  text.append(output.substr(tail_start));
  return {std::move(text), elidedNote(n - kept, n)};
}

}  // namespace tw::agent
