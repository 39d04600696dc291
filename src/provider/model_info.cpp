/*
 * Provides the JSON definitions for ModelInfo that its header's record declares.
 */
#include "provider/model_info.h"

namespace tw::provider {

TW_JSON_DEFINE(ModelInfo);

}  // namespace tw::provider
