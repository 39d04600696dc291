// Rewind transaction manifests, read back from "transactions/<id>.json" by
// undo and recovery: a text is decoded or refused, never both; what decodes
// is written again and reads back to the same manifest (bytes fields as
// Base64 included).

#include "base/json.h"
#include "checkpoint/transaction.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(checkpoint_manifest) {
  const std::string_view text = in.Text();
  checkpoint::TransactionManifest m;
  if (Error e = json::UnmarshalInto(text, m)) return;
  Result<std::string> once = json::MarshalIndent(m, "", "  ");
  TW_FUZZ_CHECK(once.ok(), "a decoded manifest does not encode");
  if (!once.ok()) return;
  checkpoint::TransactionManifest again;
  TW_FUZZ_CHECK(!json::UnmarshalInto(*once, again), "an encoded manifest does not decode");
  Result<std::string> twice = json::MarshalIndent(again, "", "  ");
  TW_FUZZ_CHECK(twice.ok() && *twice == *once, "a manifest changes on its way back");
}

}  // namespace
}  // namespace tw::fuzz
