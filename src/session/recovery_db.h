#pragma once

// The database behind the recovery cache: one file with three named buckets
// ("meta", "checkpoints", "operations"), atomic multi-key writes and an
// exclusive lock per file. Callers see only the operations the cache needs;
// the storage engine stays behind this interface.
//
// Threads: one handle belongs to one session writer; methods may be called
// from any thread, and the engine serialises write transactions.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::session {

class recoveryDB {
 public:
  virtual ~recoveryDB() = default;

  // The values of "current" and "previous" in "checkpoints", in that order
  // (nullopt where missing). The not-exist error when the bucket is missing
  // or holds neither.
  virtual Result<std::vector<std::optional<std::string>>> checkpointValues() = 0;
  // The value under id in "operations", or nullopt.
  virtual Result<std::optional<std::string>> operation(std::string_view id) = 0;
  // The highest durable sequence a publication covered or raiseCoverage
  // stored ("coverage_sequence" in "meta"); 0 when neither happened for
  // this generation.
  virtual Result<uint64_t> coverageSequence() = 0;
  // Hands every id in "operations" to fn.
  virtual Error forEachOperationID(const std::function<void(std::string_view)>& fn) = 0;
  // One write transaction: "current" moves to "previous", every operation
  // is put (in the given order), the checkpoint becomes "current" and the
  // coverage sequence is stored in "meta". Nothing is kept on failure
  // ("session: recovery buckets unavailable" when a bucket is missing).
  Error publish(const std::vector<std::pair<std::string, std::string>>& operations, std::string_view checkpoint,
                uint64_t coverage_sequence);
  // As publish, with the operations made while they are written:
  // `operations` hands each to `put` in turn (its id and value need to live
  // only for that call) and fails with the first error put returns, so that
  // no more than one operation's value exists at a time.
  using operationPut = std::function<Error(std::string_view id, std::string_view value)>;
  virtual Error publishEach(const std::function<Error(const operationPut& put)>& operations,
                            std::string_view checkpoint, uint64_t coverage_sequence) = 0;
  // Puts operations (as publishEach hands them over) in a write transaction
  // of their own that changes nothing else: the operations of a long
  // publication go ahead in parts, so that the engine holds the pages of a
  // part at a time. Nothing is kept on failure.
  virtual Error putOperations(const std::function<Error(const operationPut& put)>& operations) = 0;
  // Stores coverage_sequence in "meta" when it is above the one stored, in
  // a write transaction of its own that changes nothing else: the log is
  // known to hold every commit through it, though no checkpoint may cover
  // them all yet.
  virtual Error raiseCoverage(uint64_t coverage_sequence) = 0;
  // Releases the file; later calls fail with the closed-file error.
  virtual Error close() = 0;
};

// Opens (creating with mode 0600) the database file at path, waiting at most
// lock_wait for its exclusive lock, creates the three buckets and, when
// "meta" records another storage generation, empties "checkpoints" and
// "operations" before recording generation.
Result<std::unique_ptr<recoveryDB>> openRecoveryDB(std::string_view path, std::string_view generation,
                                                   std::chrono::milliseconds lock_wait);

}  // namespace tw::session
