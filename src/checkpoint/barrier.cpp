/*
 * Counts the writers and marks the one exclusive holder under a single mutex. Whoever waits checks
 * the state again after each wake-up, so a closed barrier is noticed there too. The last writer to
 * leave, a leaving holder and Close wake all waiters.
 */
#include "checkpoint/barrier.h"

namespace tw::checkpoint {

Error MutationBarrier::EnterWrite() {
  std::unique_lock l(mu_);
  while (exclusive_ || closed_) {
    if (closed_) return Error::New("mutation barrier closed");
    cond_.wait(l);
  }
  writers_++;
  return Error();
}

bool MutationBarrier::TryEnterWrite() {
  std::lock_guard l(mu_);
  if (exclusive_ || closed_) return false;
  writers_++;
  return true;
}

void MutationBarrier::ExitWrite() {
  std::lock_guard l(mu_);
  if (writers_ > 0) {
    writers_--;
    generation_.fetch_add(1);
  }
  // Writers never wait for each other, and an exclusive entry needs them all gone: with two
  // inside, the first exit wakes nobody.
  if (writers_ == 0) cond_.notify_all();
}

Error MutationBarrier::EnterExclusive() {
  std::unique_lock l(mu_);
  while (exclusive_ || writers_ > 0 || closed_) {
    if (closed_) return Error::New("mutation barrier closed");
    cond_.wait(l);
  }
  exclusive_ = true;
  return Error();
}

bool MutationBarrier::TryEnterExclusive() {
  std::lock_guard l(mu_);
  if (exclusive_ || writers_ > 0 || closed_) return false;
  exclusive_ = true;
  return true;
}

void MutationBarrier::ExitExclusive() {
  std::lock_guard l(mu_);
  exclusive_ = false;
  generation_.fetch_add(1);
  cond_.notify_all();
}

bool MutationBarrier::Busy() {
  std::lock_guard l(mu_);
  return exclusive_ || writers_ > 0;
}

void MutationBarrier::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cond_.notify_all();
}

}  // namespace tw::checkpoint
