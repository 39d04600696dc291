#pragma once

// One place the history search reads sessions from: a store's query
// handle, the label its results carry, and which of its sessions belong
// (none: all of them).

#include <memory>
#include <string>

#include "tool/sessiontool/scope.h"

namespace tw::session {
class Query;
}  // namespace tw::session

namespace tw::history {

struct Source {
  std::shared_ptr<session::Query> Query;  // none: the store is unavailable
  std::string Scope;                      // "project", "global", "archive"
  sessiontool::Scope Membership;          // none: every session of the store
};

}  // namespace tw::history
