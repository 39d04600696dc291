#pragma once

// Effect receipts of runtime generations: the bounded in-memory store of
// what the recent generations did (32 generations, 256 receipts each), the
// assessment whether a generation's effects can be rolled back cleanly,
// the resume decision built on it, and the process-wide lifecycle counters.
// Nothing here is written to disk. Thread-safe.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tw::extension {

enum class EffectClass : uint8_t {
  kReleasable = 0,
  kCancellable = 1,
  kCompensatable = 2,
  kIrreversible = 3,
};

struct EffectReceipt {
  std::string id;
  std::string owner;
  uint64_t generation = 0;
  std::string component;
  EffectClass effect_class = EffectClass::kReleasable;
  Time started_at;    // zero: unset
  Time completed_at;  // zero: unset
  std::string compensation_status;
  std::string error;
};

struct Recoverability {
  bool clean = true;                  // "clean"
  bool has_irreversible = false;      // "hasIrreversible"
  std::vector<std::string> blocking;  // "blocking", omitted when empty
  std::vector<std::string> notes;     // "notes", omitted when empty
};
TW_JSON_RECORD(Recoverability, TW_JSON_FIELD(clean, "clean"), TW_JSON_FIELD(has_irreversible, "hasIrreversible"),
               TW_JSON_FIELD(blocking, "blocking", json::OmitEmpty), TW_JSON_FIELD(notes, "notes", json::OmitEmpty));

struct ResumeDecision {
  bool allow_resume = false;          // "allowResume"
  bool clean_rollback = false;        // "cleanRollback"
  bool has_irreversible = false;      // "hasIrreversible"
  std::vector<std::string> notes;     // "notes", omitted when empty
  std::vector<std::string> blocking;  // "blocking", omitted when empty
  friend bool operator==(const ResumeDecision&, const ResumeDecision&) = default;
};
TW_JSON_RECORD(ResumeDecision, TW_JSON_FIELD(allow_resume, "allowResume"),
               TW_JSON_FIELD(clean_rollback, "cleanRollback"), TW_JSON_FIELD(has_irreversible, "hasIrreversible"),
               TW_JSON_FIELD(notes, "notes", json::OmitEmpty), TW_JSON_FIELD(blocking, "blocking", json::OmitEmpty));

class ReceiptStore {
 public:
  static constexpr size_t kGenerationLimit = 32;
  static constexpr size_t kPerGenerationLimit = 256;

  // Stores (or merges by identifier) one receipt; the oldest generations
  // beyond 32 and the oldest receipts beyond 256 of a generation are dropped
  // and the generation's history counts as truncated from then on.
  void Record(EffectReceipt r);
  // Whether the generation's effects can be rolled back cleanly.
  Recoverability AssessRecoverability(uint64_t generation) const;

 private:
  struct receiptGeneration {
    std::vector<std::string> ids;
    bool truncated = false;
  };
  void trimLocked();

  mutable std::mutex mu_;
  std::map<std::string, EffectReceipt> by_id_;    // guarded by mu_
  std::map<uint64_t, receiptGeneration> by_gen_;  // guarded by mu_
  std::deque<uint64_t> generation_order_;         // guarded by mu_
  uint64_t evicted_through_ = 0;                  // guarded by mu_
  bool evicted_zero_ = false;                     // guarded by mu_
  uint64_t sequence_ = 0;                         // guarded by mu_
};

// Never refuses a resume; says whether a clean rollback is proven and, when
// not, why. A missing store is a clean one.
ResumeDecision DecideResume(const ReceiptStore* store, uint64_t generation);

// The process-wide lifecycle counters.
struct LifecycleMetrics {
  // Work refused because its generation no longer admits it
  // ("admissionRejected").
  std::atomic<uint64_t> admit_rejects{0};
};
LifecycleMetrics& ProcessLifecycleMetrics();

}  // namespace tw::extension
