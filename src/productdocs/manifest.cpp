/*
 * Gets each manifest from a fully loaded catalog; the source variant takes its file names from the
 * embedded listing but its contents from the caller's folders.
 */
#include "productdocs/catalog.h"

namespace tw::productdocs {

Result<Manifest> EmbeddedManifest() {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Catalog> cat, LoadDefaultCatalog());
  return cat->manifest();
}

Result<Manifest> SourceManifestForEmbedded(const FileSystem& docs, const FileSystem& release_notes) {
  TW_ASSIGN_OR_RETURN(std::vector<DirEntry> listing, EmbeddedDocs().List());
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Catalog> cat, LoadCatalogEntries(docs, &release_notes, std::move(listing)));
  return cat->manifest();
}

}  // namespace tw::productdocs
