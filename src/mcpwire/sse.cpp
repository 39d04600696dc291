/*
 * Cuts a byte stream into lines and builds events from them. Feed carries an unfinished line in
 * line_ from one read to the next and hands finished lines to Line, which gathers the fields and
 * appends an event at a blank line. The first error is kept in failed_ and ends the reading for
 * good.
 */
#include "mcpwire/sse.h"

#include <algorithm>

#include "base/strings.h"

namespace tw::mcpwire {

namespace {

constexpr std::string_view kSSEByteOrderMark = "\xef\xbb\xbf";

}  // namespace

void SSEReader::StartOver() {
  line_.clear();
  data_.clear();
  type_.clear();
  // Drops the id of an event that was cut off before its blank line. The retry time and a failure
  // are kept.
  id_buffer_ = last_id_;
  started_ = false;
  after_cr_ = false;
  have_data_ = false;
}

Error SSEReader::Feed(std::string_view bytes, std::vector<SSEEvent>& out) {
  if (failed_) return failed_;
  while (!bytes.empty()) {
    if (!started_) {
      // The mark may arrive split over reads: hold back a prefix of it.
      const size_t have = line_.size();
      const size_t take = std::min(bytes.size(), kSSEByteOrderMark.size() - have);
      // While started_ is false, line_ holds the part of the mark seen so far. If the next byte
      // breaks the match, those bytes stay there as the start of the first line.
      if (kSSEByteOrderMark.substr(have, take) == bytes.substr(0, take)) {
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (line_.size() < kSSEByteOrderMark.size()) return Error();
        line_.clear();
      }
      started_ = true;
      if (bytes.empty()) return Error();
    }
    // The CR already ended the line. Counting the LF of a CRLF as well would make a blank line and
    // dispatch the event too early, even when the pair is split over two reads.
    if (after_cr_ && bytes.front() == '\n') bytes.remove_prefix(1);
    after_cr_ = false;
    const size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (line_.size() + bytes.size() > limit_) {
        failed_ = Errorf("MCP event stream: event exceeds %d bytes", static_cast<int64_t>(limit_));
        return failed_;
      }
      line_.append(bytes);
      return Error();
    }
    if (line_.size() + end > limit_) {
      failed_ = Errorf("MCP event stream: event exceeds %d bytes", static_cast<int64_t>(limit_));
      return failed_;
    }
    after_cr_ = bytes[end] == '\r';
    Error err;
    // A line that lies whole in this read is parsed in place, without a copy.
    if (line_.empty()) {
      err = Line(bytes.substr(0, end), out);
    } else {
      line_.append(bytes.substr(0, end));
      std::string line = std::move(line_);
      line_.clear();
      err = Line(line, out);
    }
    if (err) {
      failed_ = err;
      return err;
    }
    bytes.remove_prefix(end + 1);
  }
  return Error();
}

Error SSEReader::Line(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    last_id_ = id_buffer_;
    if (have_data_) {
      SSEEvent e;
      e.type = type_.empty() ? std::string("message") : std::move(type_);
      e.data = std::move(data_);
      // Removes the newline added after the last data line: "a" and "b" are gathered as "a\nb\n"
      // and dispatched as "a\nb".
      if (!e.data.empty() && e.data.back() == '\n') e.data.pop_back();
      e.id = last_id_;
      out.push_back(std::move(e));
    }
    data_.clear();
    type_.clear();
    have_data_ = false;
    return Error();
  }
  if (line.front() == ':') return Error();
  // A line without a colon is a field name with an empty value, so a bare "data" still dispatches
  // an event, with empty data.
  std::string_view field = line;
  std::string_view value;
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > limit_) {
      return Errorf("MCP event stream: event exceeds %d bytes", static_cast<int64_t>(limit_));
    }
    data_.append(value);
    data_ += '\n';
    have_data_ = true;
  } else if (field == "event") {
    type_ = std::string(value);
  } else if (field == "id") {
    // An id containing a NUL is ignored and the previous one stays.
    if (value.find('\0') == std::string_view::npos) id_buffer_ = std::string(value);
  } else if (field == "retry") {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
      int64_t ms = 0;
      for (char c : value) {
        // Capping at each digit keeps the product far inside int64_t, however long the number:
        // 9999999999 becomes 2147483648.
        ms = std::min(ms * 10 + (c - '0'), kMaxRetryMillis);
      }
      retry_ms_ = ms;
    }
  }
  return Error();
}

}  // namespace tw::mcpwire
