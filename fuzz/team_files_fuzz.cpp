// The readers of the team directory's files: a journal's bytes split into
// whole lines only (a torn tail never reaches the decoder), an exchange
// journal folds into valid records or is corrupt, and a roster, schedule book
// or secret book either fails with the corrupt or newer-version error or
// reads back into a file that writes again to the same bytes.

#include <string>

#include "fuzz.h"
#include "teamroster/exchanges.h"
#include "teamroster/roster.h"
#include "teamroster/schedules.h"
#include "teamroster/secretbook.h"

namespace tw::fuzz {
namespace {

template <class T, class Decode>
void roundTrip(std::string_view text, Decode decode) {
  auto read = decode(text);
  if (!read.ok()) {
    TW_FUZZ_CHECK(Is(read.error(), teamroster::kErrCorrupt) || Is(read.error(), teamroster::kErrNewerVersion),
                  "a refused book is neither corrupt nor newer");
    return;
  }
  auto written = json::Marshal(*read);
  TW_FUZZ_CHECK(written.ok(), "a read book does not write");
  auto back = decode(*written);
  TW_FUZZ_CHECK(back.ok(), "a written book does not read back");
  auto again = json::Marshal(*back);
  TW_FUZZ_CHECK(again.ok() && *again == *written, "a book does not write the same twice");
}

TW_FUZZ_TARGET(team_files) {
  const std::string_view text = in.Text();
  size_t seen = 0;
  Error err = teamroster::internal::scanJSONL(text, "log.jsonl", [&](std::string_view line) -> Error {
    TW_FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a journal line holds a newline");
    seen += line.size() + 1;
    teamroster::Roster r;
    return json::UnmarshalInto(line, r);
  });
  TW_FUZZ_CHECK(seen <= text.size(), "journal lines run past the file");
  TW_FUZZ_CHECK(!err || Is(err, teamroster::kErrCorrupt), "a refused journal line is not corrupt");

  // The reader of the ledger's own form agrees with the general decoder.
  for (std::string_view line : {text, std::string_view(text).substr(0, text.find('\n'))}) {
    teamroster::Exchange fast;
    if (teamroster::internal::decodeWrittenExchange(line, fast)) {
      teamroster::Exchange general;
      TW_FUZZ_CHECK(!json::UnmarshalInto(line, general), "a line of the written form does not decode");
      TW_FUZZ_CHECK(*json::Marshal(fast) == *json::Marshal(general), "the two exchange readers disagree");
    }
  }
  std::vector<teamroster::Exchange> book;
  size_t records = 0;
  Error folded = teamroster::internal::foldExchangeBytes(text, "exchanges.jsonl", book, records);
  TW_FUZZ_CHECK(!folded || Is(folded, teamroster::kErrCorrupt), "a refused exchange journal is not corrupt");
  if (!folded) {
    TW_FUZZ_CHECK(book.size() <= records, "the book holds more exchanges than records");
    for (const auto& e : book) {
      TW_FUZZ_CHECK(teamroster::IsExchangeID(e.ID) && teamroster::IsExchangeState(e.State),
                    "a folded exchange has a bad id or state");
    }
  }

  roundTrip<teamroster::ScheduleBook>(text, teamroster::internal::decodeScheduleBook);
  roundTrip<teamroster::TeamSecretBook>(text, teamroster::internal::decodeSecretBook);

  auto roster = teamroster::internal::decodeRoster(text);
  if (!roster.ok()) {
    TW_FUZZ_CHECK(Is(roster.error(), teamroster::kErrCorrupt) || Is(roster.error(), teamroster::kErrNewerVersion),
                  "a refused roster is neither corrupt nor newer");
    return;
  }
  auto again = json::MarshalIndent(*roster, "", "  ");
  TW_FUZZ_CHECK(again.ok(), "a read roster does not write");
  auto back = teamroster::internal::decodeRoster(*again);
  TW_FUZZ_CHECK(back.ok(), "a written roster does not read back");
  auto third = json::MarshalIndent(*back, "", "  ");
  TW_FUZZ_CHECK(third.ok() && *third == *again, "a roster does not write the same twice");
}

}  // namespace
}  // namespace tw::fuzz
