/*
 * Defines the JSON coding that the header's ProjectProgram record declares.
 */
#include "config/project_scope.h"

namespace tw::config {

TW_JSON_DEFINE(ProjectProgram);

}  // namespace tw::config
