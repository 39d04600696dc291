#include "crashreport/fatal_hooks.h"

#include <atomic>
#include <mutex>

namespace tw::crashreport {

namespace {

constexpr int kSlots = 16;

// Lock-free atomics only: read in signal handlers.
struct Slot {
  std::atomic<FatalHook> fn{nullptr};
  std::atomic<void*> arg{nullptr};
};
Slot g_slots[kSlots];
std::atomic<bool> g_hooks_ran{false};
std::mutex g_register_mu;

static_assert(std::atomic<FatalHook>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

}  // namespace

int RegisterFatalHook(FatalHook fn, void* arg) {
  if (!fn) return -1;
  // Writers take the lock; the handler only reads the atomics. The
  // argument is stored before the function becomes visible.
  std::lock_guard lock(g_register_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].fn.load(std::memory_order_relaxed) != nullptr) continue;
    g_slots[i].arg.store(arg, std::memory_order_relaxed);
    g_slots[i].fn.store(fn, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterFatalHook(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(g_register_mu);
  g_slots[slot].fn.store(nullptr, std::memory_order_release);
}

void RunFatalHooks() {
  if (g_hooks_ran.exchange(true, std::memory_order_acq_rel)) return;
  for (Slot& s : g_slots) {
    FatalHook fn = s.fn.load(std::memory_order_acquire);
    if (fn) fn(s.arg.load(std::memory_order_relaxed));
  }
}

}  // namespace tw::crashreport
