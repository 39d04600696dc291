#pragma once

// One place the history search reads sessions from: a store's query
// handle, the scope its results are labelled with, and which of its
// sessions belong (none: all of them).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tw::session {
class Query;
}  // namespace tw::session

namespace tw::history {

struct Source {
  std::shared_ptr<session::Query> Query;  // none: the source has nothing to read
  std::string Scope;                      // "project", "global", ...
  std::function<bool(std::string_view session_id)> Member;
};

}  // namespace tw::history
