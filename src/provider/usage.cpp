/*
 * Holds the JSON definitions for the usage and pricing records.
 */
#include "provider/usage.h"

namespace tw::provider {

TW_JSON_DEFINE(Usage);
TW_JSON_DEFINE(Pricing);

}  // namespace tw::provider
