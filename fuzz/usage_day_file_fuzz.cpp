// Day files of the usage statistics: a file is read line by line, skipping
// blank and undecodable lines; every record kept is the record its own line
// decodes to, and writing it and reading it back gives the same line.

#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "stats/record.h"
#include "stats/writer.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(usage_day_file) {
  const std::string_view text = in.Text();
  stats::DecodedRecords got = stats::decodeRecords(text);
  TW_FUZZ_CHECK(!got.err || text.size() > stats::kMaxLineBytes, "an error for a text without an over-long line");

  // The same lines decoded one by one give the same records, in order.
  size_t kept = 0, pos = 0;
  while (pos < text.size() && !got.err) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    pos = end;
    if (line.empty()) continue;
    Result<stats::record> one = stats::DecodeRecord(line);
    if (!one.ok()) continue;
    TW_FUZZ_CHECK(kept < got.records.size(), "a decodable line was skipped");
    if (kept >= got.records.size()) return;
    const std::string encoded = stats::EncodeRecord(*one);
    TW_FUZZ_CHECK_EQ(stats::EncodeRecord(got.records[kept]), encoded, "the file read and the line read differ");
    ++kept;
    // What the writer writes reads back to the same line.
    Result<stats::record> again = stats::DecodeRecord(encoded);
    TW_FUZZ_CHECK(again.ok(), "a written record does not read back");
    if (again.ok()) TW_FUZZ_CHECK_EQ(stats::EncodeRecord(*again), encoded, "a written record reads back changed");
  }
  if (!got.err) TW_FUZZ_CHECK_EQ(kept, got.records.size(), "records kept that no line decodes to");
}

}  // namespace
}  // namespace tw::fuzz
