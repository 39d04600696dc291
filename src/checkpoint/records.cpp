/*
 * Invokes the JSON definition macro for the records that have field tables.
 */
#include "checkpoint/records.h"

namespace tw::checkpoint {

TW_JSON_DEFINE(CoverageGap);
TW_JSON_DEFINE(ActiveWriter);
TW_JSON_DEFINE(FileSnap);
TW_JSON_DEFINE(Checkpoint);
TW_JSON_DEFINE(FileRevision);

}  // namespace tw::checkpoint
