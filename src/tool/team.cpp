#include "tool/team.h"

namespace tw::tool {

TW_JSON_DEFINE(TeamSharedMemoryRequest);

}  // namespace tw::tool
