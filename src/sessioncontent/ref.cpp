/*
 * Defines, in one place, the JSON support that ref.h declares for Ref.
 */
#include "sessioncontent/ref.h"

namespace tw::sessioncontent {

TW_JSON_DEFINE(Ref);

}  // namespace tw::sessioncontent
