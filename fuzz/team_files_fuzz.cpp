// The readers of the team directory's files: a journal's bytes split into
// whole lines only (a torn tail never reaches the decoder), and a roster
// file either fails with the corrupt or newer-version error or reads back
// into a roster that validates and writes again to the same roster.

#include <string>

#include "fuzz.h"
#include "teamroster/roster.h"

namespace tw::fuzz {
namespace {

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
