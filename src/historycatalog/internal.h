#pragma once

// What the catalog's files share and nobody else uses.

#include <string>
#include <vector>

#include "historycatalog/catalog.h"
#include "projectiondb/projectiondb.h"

namespace tw::historycatalog::internal {

// The one schema migration (version 1).
std::vector<projectiondb::Migration> migrations();
// Deletes every row of history_fts, history_documents, history_sources and
// history_roots, in that order, inside tx.
Error wipeProjectionRows(projectiondb::Conn& tx);
// The options with their defaults filled in.
Options resolveOptions(Options o);
// The projection database settings of a catalog's file.
projectiondb::Options databaseOptions(const Options& o, std::string name);
// The root normalised: path cleaned, scope "project" or "global".
Root normalizeRoot(Root root);
// The validation error of a root, or success.
Error validateRoot(const Root& root);

}  // namespace tw::historycatalog::internal
