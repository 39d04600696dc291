/*
 * Supplies the JSON definitions for the record declared in the header.
 */
#include "evidence/delivery_checkpoint.h"

namespace tw::evidence {

TW_JSON_DEFINE(DeliveryCheckpoint);

}  // namespace tw::evidence
