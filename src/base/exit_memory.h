// A program about to exit need not give its memory back object by object.
#pragma once

// Set in a build with a sanitizer, where memory is freed as ever.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_EXIT_MEMORY_FREES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_EXIT_MEMORY_FREES 1
#endif
#endif

namespace tw {

#ifdef TW_EXIT_MEMORY_FREES
inline constexpr bool kExitMemoryFreesAsEver = true;
#else
inline constexpr bool kExitMemoryFreesAsEver = false;
#endif

// From now on the process gives back none of the memory it allocated
// through operator new: a delete leaves its block where it is, and the
// kernel takes the whole address space back when the process ends. The
// destructors themselves still run (threads are joined, children stopped,
// files closed). For a program whose work is done and that ends next: the
// conversation of a long run is hundreds of thousands of blocks, and
// freeing them one by one came to most of the time between its last answer
// and its exit. Cannot be undone. A build with a sanitizer frees as ever,
// so that its leak and use checks still see every block.
void LeaveMemoryToExit();

}  // namespace tw
