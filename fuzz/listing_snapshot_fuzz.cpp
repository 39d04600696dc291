// The session store's listing snapshot reader: any text either decodes or
// fails with an error, every decoded record names a session directory of
// the root, and the decoded records encode to a snapshot that decodes to
// the same records.

#include <string>

#include "base/path.h"
#include "fuzz.h"
#include "session/persistence.h"

namespace tw::fuzz {
namespace {

constexpr std::string_view kRoot = "/store";

TW_FUZZ_TARGET(listing_snapshot) {
  const std::string_view text = in.Text();
  auto records = session::decodeListingSnapshot(text, kRoot);
  if (!records.ok()) {
    TW_FUZZ_CHECK(!records.error().Message().empty(), "a snapshot is refused without a reason");
    return;
  }
  for (const session::listingSnapshotRecord& r : *records) {
    TW_FUZZ_CHECK(r.info.path == JoinPath(kRoot, r.info.session_id),
                  "a record names a directory outside the root: " + Show(r.info.path));
    TW_FUZZ_CHECK(!r.stamps.empty(), "a record without the stamps of its directory");
  }
  auto encoded = session::encodeListingSnapshot(*records, kRoot);
  TW_FUZZ_CHECK(encoded.ok(), "decoded records do not encode");
  auto back = session::decodeListingSnapshot(*encoded, kRoot);
  TW_FUZZ_CHECK(back.ok(), "an encoded snapshot does not decode: " + Show(*encoded));
  TW_FUZZ_CHECK(back->size() == records->size(), "records lost on the way through the snapshot text");
  for (size_t i = 0; i < back->size(); ++i) {
    TW_FUZZ_CHECK((*back)[i].fingerprint == (*records)[i].fingerprint && (*back)[i].stamps == (*records)[i].stamps &&
                      (*back)[i].info.session_id == (*records)[i].info.session_id &&
                      (*back)[i].info.title == (*records)[i].info.title,
                  "a record changed on its way through the snapshot text");
  }
  TW_FUZZ_CHECK(!session::decodeListingSnapshot(*encoded, "/elsewhere").ok(), "a snapshot of another root is accepted");
}

}  // namespace
}  // namespace tw::fuzz
