#pragma once

// The agent's private records: the per-turn runtime, one streamed reply, a
// frozen request and the service bundle behind Agent::Impl.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/compaction_progress.h"
#include "agent/context_budget.h"
#include "agent/context_runtime.h"
#include "agent/extension_points.h"
#include "agent/missing_reasoning.h"
#include "agent/protocol_recovery.h"
#include "agent/read_tasks.h"
#include "agent/run_budget.h"
#include "agent/task_state.h"
#include "agent/turn_loop_state.h"
#include "agent/write_access.h"
#include "plancontract/plan.h"
#include "provider/provider.h"
#include "runtimepolicy/guard.h"

namespace tw::agent {

// The MCP tools registered but not offered to the model, as schemas in
// registration order.
std::vector<provider::ToolSchema> deferredMCPSchemas(const tool::Registry* registry);

// True when the provider's model lists the input modality "image".
bool supportsNativeImages(const provider::Provider* p);
// Registers a stream's cancel with the published extension runtime
// generation of the call context; the release unregisters it. Without a
// runtime or a published generation the release does nothing.
std::function<void()> trackPublishedHostStream(const Context& ctx, std::function<void()> cancel);

// Random text of n characters of the RFC 4648 base-32 alphabet.
std::string randomBase32(size_t n);

struct turnRuntime {
  int run_max_steps = 0;
  std::string run_max_steps_key;
  int empty_final_blocks = 0;
  bool used_any_tool = false;
  std::string input;
  std::function<int64_t()> work_duration_ms;
  std::string turn_input;
  std::string recovery_task_summary;
  runtimepolicy::Constraints constraints;
  // The turn's guard engine, built at the turn start over the constraints.
  std::shared_ptr<const runtimepolicy::Engine> engine;
  int64_t last_reasoning = 0;
  // Stream events of the turn's responses that did not decode and were
  // skipped; told once when the turn ends.
  int64_t skipped_stream_events = 0;
  struct {
    std::string last;
    std::optional<MonoTime> at;
  } phase;
  // Shared with the parallel calls of a round through a shared handle.
  std::shared_ptr<turnLoopState> loop = std::make_shared<turnLoopState>();
  // The turn's costs, and the finalization round once armed (with why).
  runBudget budget;
  bool grace_round = false;
  struct {
    std::string kind;  // "task_budget" or "max_steps"
    std::string axis;
    std::string detail;
  } land_cause;
  // The repeat reminders' state: the last call's name (trimmed, lower
  // case) and canonical arguments, and how many calls in a row had both.
  // Touched only on the turn's task.
  std::string repeat_name;
  std::shared_ptr<const std::string> repeat_arguments;
  int repeat_count = 0;
};

struct streamedTurn {
  std::string id;
  std::string display_reasoning;
  std::string attempt_id;
  int64_t attempt = 0;
  std::string text;
  std::string reasoning;
  std::string signature;
  std::string reasoning_id;
  std::string reasoning_status;
  bool reasoning_replayable = true;
  std::string reasoning_state;
  std::vector<provider::ThinkingBlock> thinking_blocks;
  std::vector<provider::ToolCall> tool_calls;
  std::vector<json::RawMessage> responses_items;
  std::vector<provider::ServerSearchCall> server_search;
  std::optional<provider::Usage> usage;
  bool interrupted = false;
  bool tool_call_started = false;
  std::vector<provider::ToolCall> partial_tool_calls;
  int64_t max_arg_chars = 0;
  Error err;
  // The prompt-prefix shape of the request and its comparison with the
  // last successful request's.
  PrefixShape request_shape;
  std::shared_ptr<const event::CacheDiagnostics> cache_diagnostics;

  // The committed assistant record once the turn's message is stored: it
  // holds the text, which moved into it from `text` (a long answer is not
  // held twice).
  std::shared_ptr<const provider::Message> committed;

  provider::Message assistantMessage() const;
  // The same with these tool calls in place of the streamed ones.
  provider::Message assistantMessage(const std::vector<provider::ToolCall>& calls) const;
  // The streamed answer: the committed record's once stored.
  std::string_view answerText() const { return committed ? std::string_view(committed->content) : text; }
};

struct samplingRequest {
  provider::Request req;
};

// The best-effort usage of a cut stream: none without usage and bytes.
std::optional<provider::Usage> bestEffortStreamUsage(const provider::Usage* last, int64_t answer_bytes,
                                                     int64_t reasoning_bytes, std::string_view finish_reason);
// The notice code and text of a stream interruption; both empty otherwise.
std::pair<std::string, std::string> streamInterruptNotice(const Error& err);
// True when the text and reasoning are blank and the lists empty.
bool isEmptyStreamResult(std::string_view text, std::string_view reasoning, size_t calls, size_t items,
                         size_t searches);
// The request as a stream reads it, apart from later changes of its source
// (a request moved in is taken over rather than copied).
provider::Request freezeProviderRequest(provider::Request r);
// Gives every call without an id "call_" + random text; fails on duplicates.
Error assignRecoveryCallIDs(std::vector<provider::ToolCall>& calls);
// True when the newest non-skipped message is a tool message.
bool silentSinceLastToolRound(const std::vector<provider::Message>& messages);
std::string emptyFinalNoticeDetail(std::string_view provider_name, const provider::Usage* usage, size_t reasoning_len);
std::string boundedRecoveryTaskSummary(std::string_view text);

struct Agent::Impl {
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<tool::Registry> tools;
  event::SinkPtr sink;
  mutable std::shared_mutex gate_mu;
  std::shared_ptr<Gate> gate;  // guarded by gate_mu
  AgentOptions cfg;
  Clock* clock = nullptr;
  // Guards cfg.mutation_observer, which the controller replaces whenever it
  // binds another session's checkpoint store.
  mutable std::mutex observer_mu;

  mutable std::mutex sess_mu;
  SessionPtr conversation;                    // guarded by sess_mu
  std::optional<provider::Usage> last_usage;  // guarded by sess_mu
  std::atomic<int64_t> session_hit{0};
  std::atomic<int64_t> session_miss{0};

  mutable std::mutex ledger_mu;
  std::shared_ptr<evidence::Ledger> ledger;  // guarded by ledger_mu

  // Interrupted calls whose durable write intents were checked against the
  // files, by call identifier: the note that follows the placeholder result
  // ("" when a write did not finish). Checked once: the answer is about what
  // the call did, not about later changes of the files.
  mutable std::mutex finished_writes_mu;
  mutable std::map<std::string, std::string, std::less<>> finished_writes;  // guarded by finished_writes_mu

  std::shared_ptr<SessionCheckpointer> checkpointer;
  // Parallel calls still running on their own threads (raised when a task
  // starts its call, lowered on every way out).
  std::atomic<int64_t> stragglers{0};
  // Serialises every store of tool-call metadata with the persistence of
  // its message.
  std::mutex tool_metadata_mu;
  // The write services set by the controller.
  writeServices write;
  mutable std::mutex capability_mu;
  std::shared_ptr<capability::Ledger> capability_ledger;  // guarded by capability_mu
  std::optional<plancontract::Plan> plan_contract;

  turnRuntime turn;
  contextRuntime ctx;
  taskState task;

  // The missing-reasoning watch of the conversation (reset with it), a
  // healthy observation not yet written to the shared state, and that state.
  missingReasoningWatch watch;
  WallTime unwritten_resolve{};
  std::shared_ptr<missingReasoningWarnState> warn_state;
  // The context window's budget state, gate and compaction markers.
  contextBudgetRuntime budget;
  // The progress of automatic folding.
  compactionProgress compaction;

  // The language preferences, normalised.
  mutable std::mutex lang_mu;
  std::string response_language = "auto";   // guarded by lang_mu
  std::string reasoning_language = "auto";  // guarded by lang_mu

  // The steer queue and its flags.
  struct steerEntry {
    std::string item_id;
    std::function<Result<std::string>()> load;
    std::string text;
  };
  mutable std::mutex steer_mu;
  std::vector<steerEntry> steer_queue;  // guarded by steer_mu
  bool steer_consumed = false;          // guarded by steer_mu
  bool steer_unapplied = false;         // guarded by steer_mu
  bool steer_run_active = false;        // guarded by steer_mu

  // The reads of the current run and the run counter (read cursors).
  readState reads;

  // The task's budget (written by the turn's task only).
  runBudget task_budget;

  // Image input: the service, whether the model takes images itself, and
  // the controller's resolver.
  std::shared_ptr<imageinput::Service> image_service;
  bool native_images = false;
  mutable std::mutex image_mu;
  std::shared_ptr<ImageRequestResolver> image_resolver;  // guarded by image_mu
};

}  // namespace tw::agent
