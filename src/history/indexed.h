#pragma once

// The process's one history catalog (historycatalog::Catalog), owned by a
// package-level manager: the first registration of roots opens it in the
// background; every root any part of the process announces is registered
// with it before readers see it; its revision reports go on to observers;
// it is flushed, closed and rebuilt on request. Readers never wait for the
// open: SharedCatalog gives none until it is ready.
//
// Threads: every function may be called from any thread. Observers run on
// the catalog's publishing thread while it holds the catalog's index lock:
// they must not call catalog operations that write the index or wait for its
// worker (Flush, Close, Rebuild).

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "historycatalog/catalog.h"

namespace tw::history {

using CatalogObserver =
    std::function<void(const historycatalog::Status&, const std::vector<std::string>&, const std::string&)>;

// Announces roots (blank paths are skipped; paths are cleaned). Opens the
// catalog in the background when none is open.
void RegisterCatalogRoots(const std::vector<historycatalog::Root>& roots);
// As RegisterCatalogRoots, then waits (within ctx) until the open started
// for them has ended: for a process that opens the catalog only when it is
// first searched. The catalog may still be indexing afterwards; none is
// open when the open failed.
Error OpenSharedCatalog(const Context& ctx, const std::vector<historycatalog::Root>& roots);
// The open catalog, or none; nothing is opened here.
historycatalog::CatalogPtr SharedCatalog();
// Waits until the open catalog has indexed everything queued; no error at
// once when none is open.
Error FlushSharedCatalog(const Context& ctx);
// Closes the catalog (and any open in flight) and forgets roots and
// observers; a later registration opens a new one.
Error CloseSharedCatalog(const Context& ctx);
// Flushes and closes the catalog, rebuilds its file from every known root
// (and these) and opens it again.
Error RebuildSharedCatalog(const Context& ctx, const std::vector<historycatalog::Root>& roots);
// Appends an observer of revisions (an empty function is ignored).
void RegisterCatalogObserver(CatalogObserver observer);

namespace internal {
using OpenFunc = std::function<Result<historycatalog::CatalogPtr>(const Context&, historycatalog::Options)>;
using RebuildFunc = std::function<std::pair<historycatalog::Status, Error>(
    const Context&, const std::vector<historycatalog::Root>&, historycatalog::Options)>;
// Tests: closes the manager and replaces its open and rebuild operations
// (empty: the catalog's own).
void ResetManager(OpenFunc open = {}, RebuildFunc rebuild = {});
// How many open attempts have started since the last reset.
uint64_t OpenAttempts();
}  // namespace internal

}  // namespace tw::history
