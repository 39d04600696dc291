/*
 * Pairs one TW_JSON_DEFINE with each of the six records the header describes with TW_JSON_RECORD.
 */
#include "checkpoint/transaction.h"

namespace tw::checkpoint {

TW_JSON_DEFINE(RewindConflict);
TW_JSON_DEFINE(RewindPlan);
TW_JSON_DEFINE(TransactionTarget);
TW_JSON_DEFINE(TransactionManifest);
TW_JSON_DEFINE(FileStage);
TW_JSON_DEFINE(RewindResult);

}  // namespace tw::checkpoint
