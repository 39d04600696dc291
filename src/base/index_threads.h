#pragma once

// Independent work over many items (directory listings, status reads, kernel
// registrations) spread over a few threads of the process.

#include <cstddef>
#include <functional>

namespace tw {

// Calls fn(i) once for every i below n and returns when every call has
// returned. With n at least parallel_min, up to threads - 1 threads of the
// process (ProcessThread) take indices beside the caller, as many as start
// (none is no error: the caller then does it all). fn must not throw, and
// its calls for different indices may run at the same time.
void ForEachIndexOnThreads(size_t n, size_t threads, size_t parallel_min, const std::function<void(size_t)>& fn);

}  // namespace tw
