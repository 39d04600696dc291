#pragma once

// Read windows: the line ranges a read delivered, the numbered window and
// trailer a read output carries, the digests of a delivered window and of a
// source's identity, the envelope that describes one read, and the read
// cursor, the continuation token ("rc2:...") a model passes back.
//
// Nothing here fails: parsers report false or zeros, the cursor decoder
// reports none and the encoder returns empty text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::tool {

// Zero-based, half-open: lines start+1 .. end (numbered from 1).
struct ReadRange {
  int64_t start = 0;
  int64_t end = 0;

  bool Empty() const { return start >= end; }
  int64_t Lines() const { return Empty() ? 0 : end - start; }
  friend bool operator==(const ReadRange&, const ReadRange&) = default;
};
TW_JSON_RECORD(ReadRange, TW_JSON_FIELD(start, "start"), TW_JSON_FIELD(end, "end"));

// Drops empty ranges, sorts, and merges overlapping and touching ranges.
// Empty when no range is left.
std::vector<ReadRange> NormalizeReadRanges(std::vector<ReadRange> ranges);

// The numbered lines of an output ("  12→text").
struct ReadWindow {
  int64_t first_line = 0;  // from 1
  std::vector<std::string> lines;

  ReadRange Range() const { return {first_line - 1, first_line - 1 + static_cast<int64_t>(lines.size())}; }
};

// The consecutive numbered lines of output; none when there are none or
// the numbers skip.
std::optional<ReadWindow> ParseReadWindow(std::string_view output);

struct ReadTrailer {
  int64_t next_offset = 0;
  int64_t requested_end = 0;
  bool has_more = false;
  bool safety_page = false;
};
// The trailer at the very end of a read output; all zero and false when
// there is none.
ReadTrailer ParseReadTrailer(std::string_view output);

// "wd2:" + hex SHA-256 of the delivered window.
std::string WindowDigest(std::string_view canonical_path, int64_t first_line, const std::vector<std::string>& lines);
// "ss2:" + hex SHA-256 of the source's identity; empty for an empty identity.
std::string SourceSnapshot(std::string_view kind, std::string_view canonical_path, std::string_view identity);

// Why a read stopped short.
inline constexpr std::string_view kCutSafetyPage = "safety_page";
inline constexpr std::string_view kCutPageLimit = "page_limit";
inline constexpr std::string_view kCutToolOutput = "tool_output";

struct ReadResultSource {
  std::string workspace_id;
  std::string canonical_path;
  std::string kind;
  std::string identity;
  std::string snapshot;

  friend bool operator==(const ReadResultSource&, const ReadResultSource&) = default;
};
TW_JSON_RECORD(ReadResultSource, TW_JSON_FIELD(workspace_id, "workspace_id", json::OmitEmpty),
               TW_JSON_FIELD(canonical_path, "canonical_path"), TW_JSON_FIELD(kind, "kind", json::OmitEmpty),
               TW_JSON_FIELD(identity, "identity", json::OmitEmpty),
               TW_JSON_FIELD(snapshot, "snapshot", json::OmitEmpty));

struct ReadResultEnvelope {
  int protocol_version = 2;
  std::string read_id;
  std::string result_ref;
  ReadResultSource source;
  std::optional<ReadRange> requested_range;
  std::vector<ReadRange> delivered_ranges;
  std::string window_digest;
  bool has_more = false;
  bool eof = false;
  std::optional<int64_t> source_end;
  std::string next_cursor;
  std::string source_cut;
  std::string transport_cut;

  // The envelope of what actually arrived when the delivered output may
  // have been cut after the reader produced it.
  ReadResultEnvelope ClipTo(std::string_view delivered_output) const;

  friend bool operator==(const ReadResultEnvelope&, const ReadResultEnvelope&) = default;
};
TW_JSON_RECORD(ReadResultEnvelope, TW_JSON_FIELD(protocol_version, "protocol_version"),
               TW_JSON_FIELD(read_id, "read_id", json::OmitEmpty),
               TW_JSON_FIELD(result_ref, "result_ref", json::OmitEmpty), TW_JSON_FIELD(source, "source"),
               TW_JSON_FIELD(requested_range, "requested_range", json::OmitEmpty),
               TW_JSON_FIELD(delivered_ranges, "delivered_ranges", json::OmitEmpty),
               TW_JSON_FIELD(window_digest, "window_digest", json::OmitEmpty), TW_JSON_FIELD(has_more, "has_more"),
               TW_JSON_FIELD(eof, "eof"), TW_JSON_FIELD(source_end, "source_end", json::OmitEmpty),
               TW_JSON_FIELD(next_cursor, "next_cursor", json::OmitEmpty),
               TW_JSON_FIELD(source_cut, "source_cut_reason", json::OmitEmpty),
               TW_JSON_FIELD(transport_cut, "transport_cut_reason", json::OmitEmpty));

struct ReadCursor {
  int version = 2;
  std::string binding;
  std::string session_id;
  uint64_t run_gen = 0;
  std::string read_id;
  std::string path;
  std::string snapshot;
  int64_t request_end = 0;
  int64_t next_start = 0;

  // Whether this cursor continues the read the envelope describes.
  bool Matches(const ReadResultEnvelope& envelope) const;

  friend bool operator==(const ReadCursor&, const ReadCursor&) = default;
};
TW_JSON_RECORD(ReadCursor, TW_JSON_FIELD(version, "v"), TW_JSON_FIELD(binding, "b", json::OmitEmpty),
               TW_JSON_FIELD(session_id, "s", json::OmitEmpty), TW_JSON_FIELD(run_gen, "g", json::OmitEmpty),
               TW_JSON_FIELD(read_id, "r"), TW_JSON_FIELD(path, "p"), TW_JSON_FIELD(snapshot, "n", json::OmitEmpty),
               TW_JSON_FIELD(request_end, "e", json::OmitEmpty), TW_JSON_FIELD(next_start, "i"));

// "rc2:" + unpadded URL-safe Base64 of the cursor's JSON (version set to 2);
// empty when the path is empty or next_start is negative.
std::string EncodeReadCursor(ReadCursor cursor);
// The cursor of a token; none unless it has the prefix, decodes exactly,
// has version 2, a path, and a non-negative next_start.
std::optional<ReadCursor> DecodeReadCursor(std::string_view token);

}  // namespace tw::tool
