#include "tool/compressor.h"

namespace tw::tool {

TW_JSON_DEFINE(CompressResult);

}  // namespace tw::tool
