#pragma once

// How an MCP server talks back during a session: list-changed
// notifications go to the listeners of their method, progress reports
// become one line of progress text for the tool call that registered the
// report's token, and the roots offered to servers are the workspace root as
// one file URI. Each router has its own mutex, held only to change or copy
// its maps; callbacks run outside it, so a callback may register or
// unregister.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::json {
class Value;
}  // namespace tw::json

namespace tw::plugin {

// A progress callback: one line of progress text (tool::ProgressFunc).
using progressFunc = std::function<void(std::string_view)>;

class notificationRouter {
 public:
  using callback = std::function<void(std::string_view params)>;
  // Files the callback under the trimmed method; an empty method or no
  // callback registers nothing. The returned function removes that one
  // listener (again: nothing).
  std::function<void()> registerNotification(std::string_view method, callback cb);
  // Calls every listener of exactly that method with its own copy of params.
  void dispatchNotification(std::string_view method, std::string_view params);
  // The methods that have listeners (for tests).
  size_t methods() const;

 private:
  // Shared with the unregister functions, which may outlive the router.
  struct state {
    std::mutex mu;
    uint64_t next_id = 0;                                           // guarded by mu
    std::map<std::string, std::map<uint64_t, callback>> listeners;  // guarded by mu
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

class progressRouter {
 public:
  // Files the callback under the key, replacing an earlier one; the
  // returned function deletes the key's entry whichever callback it holds.
  // An empty key or no callback registers nothing.
  std::function<void()> registerProgress(std::string key, progressFunc cb);
  // Decodes notifications/progress parameters and hands the line to the
  // callback of their token; whether one received it.
  bool dispatchProgress(std::string_view params);
  // Drops every registration.
  void clear();

 private:
  struct state {
    std::mutex mu;
    std::map<std::string, progressFunc> sinks;  // guarded by mu
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

// The key of a progress token: a number in its shortest decimal form
// without exponent ("7", "2.5"), a text as it is; "" for anything else.
std::string progressTokenKey(const json::Value& token);
// "%s (%s/%s)\n", "%s (%s)\n" or "%s\n" with the trimmed message ("MCP
// progress" when blank), the progress and the total.
std::string formatMCPProgress(std::string_view message, std::optional<double> progress, std::optional<double> total);
// A number's shortest decimal text without exponent.
std::string formatMCPNumber(double v);

struct mcpRoot {
  std::string URI;   // "file://" + the percent-encoded absolute path
  std::string Name;  // its last element ("/" for the root directory)
};
// No root for an empty workspace root or one that cannot be made absolute.
std::vector<mcpRoot> mcpRoots(std::string_view workspace_root);

}  // namespace tw::plugin
