// The reader of the inbox journal that an earlier build kept (read once when
// such an inbox is opened): any bytes fold into a manifest that stays valid,
// only whole lines count, and what that build's writer wrote for the folded
// change folds back to the same manifest.

#include <string>

#include "fuzz.h"
#include "sessioninbox/journal.h"
#include "sessioninbox/records.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(inbox_journal) {
  const std::string_view text = in.Text();
  const sessioninbox::manifest base = sessioninbox::emptyManifest("", WallTime());
  sessioninbox::manifest m = base;
  const sessioninbox::JournalFold fold = sessioninbox::foldJournal(m, text);
  TW_FUZZ_CHECK(fold.valid <= text.size(), "the journal's whole lines run past its end");
  TW_FUZZ_CHECK(fold.valid == 0 || text[fold.valid - 1] == '\n', "the journal's whole lines end mid-line");
  TW_FUZZ_CHECK(!sessioninbox::validateManifest(&m, false), "a folded journal left an invalid manifest");
  TW_FUZZ_CHECK(m.revision == base.revision + fold.folded, "folded lines do not follow each other");
  (void)sessioninbox::liveJournalBodies(text);
  if (fold.folded > 0) {
    // The whole change as one line.
    sessioninbox::manifest target = m;
    target.revision = base.revision + 1;
    auto line = sessioninbox::encodeJournalLine(base, target, "", "");
    TW_FUZZ_CHECK(line.ok(), "a folded change does not encode");
    sessioninbox::manifest back = base;
    const sessioninbox::JournalFold again = sessioninbox::foldJournal(back, *line);
    TW_FUZZ_CHECK(again.folded == 1 && again.valid == line->size(), "a written line does not fold: " + Show(*line));
    TW_FUZZ_CHECK(back == target, "a change changed on its way through the journal: " + Show(*line));
  }
}

}  // namespace
}  // namespace tw::fuzz
