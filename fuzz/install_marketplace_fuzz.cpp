// Claude marketplace catalogs: a catalog decodes or fails, and every entry
// source string that the relative-path rule accepts names a folder strictly
// inside the marketplace repository.

#include "base/strings.h"
#include "fuzz.h"
#include "installsource/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(install_marketplace) {
  auto got = installsource::decodeMarketplaceCatalog(in.Text());
  if (!got.ok()) return;
  for (const installsource::MarketplaceEntry& e : got->plugins) {
    std::string source;
    if (e.source.empty() || json::UnmarshalInto(e.source.str(), source)) continue;
    if (installsource::marketplaceSourceIsExternal(source)) continue;
    auto rel = installsource::claudeMarketplaceRelativePath(got->metadata.plugin_root, source);
    if (!rel.ok()) continue;
    TW_FUZZ_CHECK(!rel->empty() && *rel != "." && *rel != ".." && !HasPrefix(*rel, "../") && !HasPrefix(*rel, "/"),
                  "a path that leaves the repository: " + Show(*rel));
  }
}

}  // namespace
}  // namespace tw::fuzz
