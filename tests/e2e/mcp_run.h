#pragma once

// What the end-to-end tests of configured MCP servers in `tarnwick run`
// share: the tools a request offered, the last message it sent, and a run
// that calls a server's tool round after round until the tool answers.

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tw::e2e {

class MCPRunE2E : public RunE2E {
 protected:
  std::vector<std::string> ToolNames(size_t request) const {
    std::vector<std::string> out;
    json::Value body = Body(request);
    auto tools = body.Find("tools");
    if (!tools) return out;
    for (size_t i = 0; i < tools->size(); ++i) {
      auto fn = tools->At(i).Find("function");
      out.push_back(fn ? Str(*fn, "name") : Str(tools->At(i), "name"));
    }
    return out;
  }
  static bool Offers(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::string LastContent(size_t request) const {
    json::Value body = Body(request);
    auto msgs = body.Find("messages");
    if (!msgs || msgs->size() == 0) return "";
    return Str(msgs->At(msgs->size() - 1), "content");
  }

  struct CalledThrough {
    Outcome outcome;
    std::string answer;                // the last tool's last answer
    size_t answered = 0;               // the request that carried it
    int attempts = 0;                  // calls of the last tool
    std::vector<std::string> answers;  // each tool's last answer, in order
    std::vector<std::string> retried;  // the answers that asked for a retry
  };

  // Runs tarnwick with args after the responses already queued, then has
  // the model call `tool` with `tool_args` once a round until its answer no
  // longer asks to retry, and finish. A call waits at most 5 s for its
  // server to start and then asks to be retried; how long a start takes
  // depends on the machine, so the run is scripted as it goes. Each call is
  // followed by a bash round that waits for a gate file, which the test
  // makes only after it has queued the answer to the next request.
  CalledThrough CallUntilAnswered(const std::vector<std::string>& args, const std::string& tool,
                                  const std::string& tool_args) {
    return CallEachUntilAnswered(args, {{tool, tool_args}});
  }
  // The same for several tools (name and arguments) in turn: each is called
  // until it answers, then the next one.
  CalledThrough CallEachUntilAnswered(const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& calls) {
    CalledThrough r;
    size_t next = server_.request_count() + server_.pending_responses();
    size_t current = 0;
    auto queue_attempt = [&](int attempt) {
      const std::string n = std::to_string(attempt);
      const std::string gate = "while [ ! -e .mcp-gate-" + n + " ]; do sleep 0.02; done";
      server_.Enqueue(StreamResponse(Sse({ToolCall("t" + n, calls[current].first, calls[current].second), "[DONE]"})));
      server_.Enqueue(
          StreamResponse(Sse({ToolCall("g" + n, "bash", R"({"command":)" + json::Quote(gate) + "}"), "[DONE]"})));
    };
    queue_attempt(1);
    Process p(args, ws_);
    std::thread waiter([&] { r.outcome = p.Wait(); });
    int tries = 0;
    for (int attempt = 1;; ++attempt) {
      // The gate's request carries the call's answer.
      const size_t gate = next + 1;
      next += 2;
      ++tries;
      bool finish = false;
      if (!server_.WaitForRequests(gate + 1)) {
        ADD_FAILURE() << "the run stopped before attempt " << attempt << " answered";
        finish = true;
      } else {
        r.attempts = tries;
        r.answered = gate;
        r.answer = LastContent(gate);
        bool answered = r.answer.find("retry") == std::string::npos;
        if (!answered) r.retried.push_back(r.answer);
        if (!answered && tries == 200) {
          ADD_FAILURE() << "the tool still asks to retry after 200 calls: " << r.answer;
          answered = true;
          finish = true;
        }
        if (answered) {
          r.answers.push_back(r.answer);
          tries = 0;
          if (++current == calls.size()) finish = true;
        }
      }
      if (finish) {
        server_.Enqueue(StreamResponse(Sse({Answer("Done."), "[DONE]"})));
      } else {
        queue_attempt(attempt + 1);
      }
      std::ofstream(JoinPath(ws_, ".mcp-gate-" + std::to_string(attempt)));
      if (finish) break;
    }
    waiter.join();
    ::testing::Test::RecordProperty("mcp_tool_attempts", r.attempts);
    return r;
  }
};

}  // namespace tw::e2e
