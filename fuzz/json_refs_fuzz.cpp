// Content references inside any JSON document: never a failure, only
// references with a digest and a positive size, each once; the same set from
// the compacted text and from the document nested in an array; nothing from
// text that is not JSON.

#include <set>
#include <string>

#include "attachment/collect_refs.h"
#include "base/json.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::set<std::string> Keys(const std::vector<sessioncontent::Ref>& refs) {
  std::set<std::string> out;
  for (const auto& r : refs) out.insert(r.digest + "::" + std::to_string(r.bytes) + "::" + r.index_digest);
  return out;
}

TW_FUZZ_TARGET(json_refs) {
  const std::string_view text = in.Text();
  const auto refs = attachment::CollectJSONRefs(text);
  for (const auto& r : refs) {
    TW_FUZZ_CHECK(!r.digest.empty(), "a reference without a digest");
    TW_FUZZ_CHECK(r.bytes > 0, "a reference of no bytes");
  }
  const std::set<std::string> keys = Keys(refs);
  TW_FUZZ_CHECK_EQ(keys.size(), refs.size(), "references listed more than once");
  if (!json::Valid(text)) {
    TW_FUZZ_CHECK(refs.empty(), "references from text that is not JSON: " + Show(text));
    return;
  }
  auto compact = json::Compact(text);
  if (compact.ok()) {
    TW_FUZZ_CHECK(Keys(attachment::CollectJSONRefs(*compact)) == keys, "compacting changed the references");
  }
  const std::string nested = "[" + std::string(text) + "]";
  if (json::Valid(nested)) {
    TW_FUZZ_CHECK(Keys(attachment::CollectJSONRefs(nested)) == keys, "nesting changed the references");
  }
}

}  // namespace
}  // namespace tw::fuzz
