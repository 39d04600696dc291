// Pinned context revisions, read back from stored conversations: a document
// is applied or marks the chain broken, never aborts; a state that a
// document established is written again as a checkpoint that replays to the
// same set; and any file body survives the writer and the reader byte for
// byte once sanitised.

#include "agent/pinned_revision.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

bool sameSet(const agent::pinnedContextState& a, const agent::pinnedContextState& b) {
  return a.files == b.files && a.issues == b.issues && a.revision == b.revision;
}

TW_FUZZ_TARGET(pinned_revision) {
  const std::string_view text = in.Text();
  provider::Message m = agent::pinnedRevisionMessage(std::string(text));
  const agent::pinnedContextState empty = agent::emptyPinnedContextState();
  agent::pinnedContextState s = agent::applyPinnedContextRevision(empty, m);
  Result<agent::pinnedRevisionDocument> doc = agent::decodePinnedContextRevision(text);
  if (!doc.ok()) {
    TW_FUZZ_CHECK(!agent::IsPinnedContextRevision(m) || s.broken, "an undecodable revision was applied");
  }
  if (s.seen && !s.broken) {
    Result<std::string> again = agent::encodePinnedContextRevision(s, "checkpoint", empty);
    TW_FUZZ_CHECK(again.ok(), "an applied state does not encode");
    if (again.ok()) {
      agent::pinnedContextState back = agent::applyPinnedContextRevision(empty, agent::pinnedRevisionMessage(*again));
      TW_FUZZ_CHECK(!back.broken && sameSet(back, s), "a checkpoint does not replay to its set");
    }
  }

  // Any body, as a pinned file, goes through the document unchanged.
  agent::PinnedContextSnapshot snap;
  snap.files.push_back({"f.txt", std::string(text.substr(0, agent::kPinnedContextMaxFileBytes / 4)), "", 0});
  Result<agent::pinnedContextState> state = agent::normalizePinnedContextSnapshot(snap);
  TW_FUZZ_CHECK(state.ok(), "a small body is refused");
  if (!state.ok()) return;
  Result<std::string> enc = agent::encodePinnedContextRevision(*state, "checkpoint", empty);
  TW_FUZZ_CHECK(enc.ok(), "a small set does not encode");
  if (!enc.ok()) return;
  agent::pinnedContextState replayed = agent::applyPinnedContextRevision(empty, agent::pinnedRevisionMessage(*enc));
  TW_FUZZ_CHECK(!replayed.broken && sameSet(replayed, *state), "a body changes on its way through the document");
}

}  // namespace
}  // namespace tw::fuzz
