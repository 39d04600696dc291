// Subagent run records, read back from the store's directory: a record is
// decoded or refused with a decode error naming its reference, never both
// and never aborts; a decoded record names the reference it was read for,
// and written again it decodes to a record that writes the same bytes.

#include "agent/subagent_store.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(subagent_meta) {
  const std::string_view text = in.Text();
  const std::string ref = "sa_20261216_171800_000000000_0a1b2c3d4e5f";
  Result<agent::SubagentMeta> meta = agent::DecodeSubagentMeta(ref, text);
  if (!meta.ok()) {
    const auto* decode = As<agent::subagentMetaDecodeError>(meta.error());
    TW_FUZZ_CHECK(decode != nullptr && decode->ref == ref, "a refusal is not a decode error of the reference");
    return;
  }
  TW_FUZZ_CHECK(meta->ref == ref, "a decoded record names another reference");
  Result<std::string> doc = agent::EncodeSubagentMeta(*meta);
  TW_FUZZ_CHECK(doc.ok(), "a decoded record does not encode");
  if (!doc.ok()) return;
  TW_FUZZ_CHECK(!doc->empty() && doc->back() == '\n', "a written record does not end in a line feed");
  Result<agent::SubagentMeta> back = agent::DecodeSubagentMeta(ref, *doc);
  TW_FUZZ_CHECK(back.ok(), "a written record is refused");
  if (!back.ok()) return;
  Result<std::string> doc2 = agent::EncodeSubagentMeta(*back);
  TW_FUZZ_CHECK(doc2.ok() && *doc2 == *doc, "a record changes on a second write");
}

}  // namespace
}  // namespace tw::fuzz
