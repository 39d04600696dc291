// The messages and tools of a model request as the turn loop builds them,
// shared by the ordinary requests, the summary requests and every estimate
// of what a request would cost.

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "agent/context_budget.h"
#include "agent/pinned_revision.h"
#include "agent/turn_context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "provider/projection.h"
#include "provider/repair.h"
#include "provider/temperature.h"
#include "provider/tool_run_state.h"
#include "tool/bindings.h"
#include "tool/registry.h"

namespace tw::agent {

namespace {

// A trailing execution-policy block of a user message, with the newlines
// before it and the white space after it.
const RE2& executionPolicyBlock() {
  static const RE2* re = new RE2(R"((?s)\n*<execution-policy(?:\s+[^>]*)?>.*?</execution-policy>\s*$)");
  return *re;
}

// Files larger than this are not read back to check an interrupted write.
constexpr off_t kMaxCheckedWrite = 256 << 20;

// The content digest of the regular file at path (as the file tools take
// it), or "" when it cannot be read.
std::string fileDigest(const std::string& path) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCheckedWrite) return "";
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return Sha256Hex(data);
}

// The note for an interrupted call with these durable write intents: every
// one wrote a file of this machine that now holds the intended content.
// "" when any did not (or cannot be checked).
std::string finishedWritesNote(const std::vector<json::RawMessage>& intents) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  std::vector<std::string> paths;
  for (const json::RawMessage& raw : intents) {
    tool::FileWriteIntent intent;
    if (json::UnmarshalInto(raw.str(), intent)) return "";
    if (intent.route != "disk" || intent.host != host || intent.resolved_path.empty() || intent.after.empty()) {
      return "";
    }
    if (fileDigest(intent.resolved_path) != intent.after) return "";
    paths.push_back(intent.path.empty() ? intent.resolved_path : intent.path);
  }
  if (paths.empty()) return "";
  return "\n[the write finished before the interruption: " + Join(paths, ", ") +
         " now holds exactly the content this call was to write]";
}

}  // namespace

std::vector<provider::Message> Agent::normalizeModelRequestMessages(std::vector<provider::Message> messages) const {
  // The messages are moved in and changed in place: none is copied.
  provider::MessageListBuilder list;
  list.AddAll(std::move(messages));
  normalizeModelRequestMessagesIn(list);
  return list.TakeVector();
}

void Agent::normalizeModelRequestMessagesIn(provider::MessageListBuilder& messages) const {
  // Interrupted calls with durable write intents, to tell the model below
  // whether their files were written.
  std::map<std::string, std::vector<json::RawMessage>, std::less<>> intents;
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const provider::ToolCall& c : messages[i].tool_calls) {
      if (!c.write_intents.empty() && !c.id.empty()) intents[c.id] = c.write_intents;
    }
  }
  // Calls that never ran replay with arguments a provider accepts (a call
  // cut off at the output limit holds half a JSON object), archived batches
  // replay as text; only then are the host's own fields dropped. A message
  // is copied the first time a step changes it, and only then.
  provider::RepairHistoryForReplayIn(messages);
  provider::projectMessagesIn(messages, false, false);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].created_at != 0) messages.Mutable(i).created_at = 0;
    // The block cannot match without its opening tag.
    const provider::Message& m = messages[i];
    if (m.role == "user" && m.content.find("<execution-policy") != std::string::npos) {
      std::string content(m.content.view());
      if (RE2::Replace(&content, executionPolicyBlock(), "")) messages.Mutable(i).content = std::move(content);
    }
  }
  if (intents.empty()) return;
  // A call without a result gets the interrupted placeholder when the
  // request is made; one whose writes finished gets it here, with the note.
  auto noteFor = [&](const std::string& id, const std::vector<json::RawMessage>& of) {
    std::lock_guard lock(impl_->finished_writes_mu);
    auto known = impl_->finished_writes.find(id);
    if (known == impl_->finished_writes.end()) known = impl_->finished_writes.emplace(id, finishedWritesNote(of)).first;
    return known->second;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "assistant" || messages[i].tool_calls.empty()) continue;
    size_t j = i + 1;
    std::set<std::string> answered;
    while (j < messages.size() && messages[j].role == "tool") {
      if (messages[j].content == provider::kInterruptedToolResult) {
        auto it = intents.find(messages[j].tool_call_id);
        if (it != intents.end()) {
          std::string note = noteFor(it->first, it->second);
          if (!note.empty()) messages.Mutable(j).content += note;
        }
      }
      answered.insert(messages[j].tool_call_id);
      ++j;
    }
    std::vector<provider::Message> added;
    for (const provider::ToolCall& c : messages[i].tool_calls) {
      if (c.id.empty() || answered.count(c.id) != 0) continue;
      auto it = intents.find(c.id);
      if (it == intents.end()) continue;
      std::string note = noteFor(it->first, it->second);
      if (note.empty()) continue;
      provider::Message r;
      r.role = "tool";
      r.tool_call_id = c.id;
      r.name = c.name;
      r.content = std::string(provider::kInterruptedToolResult) + note;
      added.push_back(std::move(r));
    }
    for (provider::Message& r : added) messages.Insert(j++, std::move(r));
    i = j - 1;
  }
}

provider::MessageList Agent::modelRequestMessages(const provider::MessageList& visible) const {
  const std::string& prompt = impl_->cfg.system_prompt;
  std::vector<provider::MessageRef> input;
  input.reserve(visible.size());
  bool intents = false;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (!prompt.empty() && visible[i].role == "system") continue;
    input.push_back(visible.ref(i));
    for (const provider::ToolCall& c : visible[i].tool_calls) intents |= !c.write_intents.empty();
  }
  provider::MessageListBuilder list;
  list.Reserve(input.size() + 1);
  // Normalisation treats each message with the tool results and local-only
  // records after it on its own, except for the notes of interrupted calls
  // with write intents, which it looks up across the list: a conversation
  // with those is normalised whole. Otherwise a group of the very records
  // normalised for the last request is taken as it came out, so a request
  // copies and reads only what is new since then. The memo is taken out
  // while the list is made and put back after.
  requestNormalMemo& memo = impl_->budget.normal;
  provider::MessageRef old_system;
  std::vector<provider::MessageRef> old_input;
  std::vector<requestNormalMemo::group> old_groups;
  {
    std::lock_guard l(memo.mu);
    old_system = std::move(memo.system);
    old_input = std::move(memo.input);
    old_groups = std::move(memo.groups);
    memo.input.clear();
    memo.groups.clear();
  }
  const bool with_system = !prompt.empty();
  if (with_system) {
    if (old_system && old_system->content == prompt) {
      list.Keep(old_system);
    } else {
      provider::Message sys;
      sys.role = "system";
      sys.content = prompt;
      list.Add(std::move(sys));
    }
  }
  if (intents) {
    for (const provider::MessageRef& ref : input) list.Keep(ref);
    normalizeModelRequestMessagesIn(list);
    return list.Build();
  }
  std::vector<requestNormalMemo::group> groups;
  size_t old_group = 0;
  for (size_t i = 0; i < input.size();) {
    size_t end = i + 1;
    while (end < input.size() && (input[end]->role == "tool" || input[end]->local_only)) ++end;
    while (old_group < old_groups.size() && old_groups[old_group].end <= i) ++old_group;
    const bool known =
        old_group < old_groups.size() && old_groups[old_group].end == end &&
        (old_group == 0 ? i == 0 : old_groups[old_group - 1].end == i) && end <= old_input.size() &&
        std::equal(input.begin() + static_cast<std::ptrdiff_t>(i), input.begin() + static_cast<std::ptrdiff_t>(end),
                   old_input.begin() + static_cast<std::ptrdiff_t>(i));
    requestNormalMemo::group g;
    g.end = end;
    if (known) {
      g.out = old_groups[old_group].out;
    } else {
      provider::MessageListBuilder part;
      part.Reserve(end - i);
      for (size_t k = i; k < end; ++k) part.Keep(input[k]);
      normalizeModelRequestMessagesIn(part);
      provider::MessageList made = part.Build();
      g.out = made.refs();
    }
    for (const provider::MessageRef& ref : g.out) list.Keep(ref);
    groups.push_back(std::move(g));
    i = end;
  }
  provider::MessageList out = list.Build();
  std::lock_guard l(memo.mu);
  memo.system = with_system ? out.ref(0) : provider::MessageRef();
  memo.input = std::move(input);
  memo.groups = std::move(groups);
  return out;
}

namespace {

// The estimate of the messages as a request, measured a run at a time: at
// most kRun messages, or more where a run would end inside a tool call's
// results (a call replays together with them, so it is normalised with
// them). The shapes of the runs and of the tools add up to the shape of the
// whole request. kRun is small because each run is copied to be normalised:
// a conversation of large tool results is not held a second time (40 reads
// of a 22 KB file: 0.9 MB less at the peak of each request).
template <typename List>
int64_t visibleRequestTokensInRuns(const Agent& agent, const List& messages, requestShapeMemo* memo) {
  constexpr size_t kRun = 16;
  provider::Request tools;
  tools.tools = agent.providerToolSchemas();
  requestCalibrationShape total = agent.requestCalibrationShapeOf(tools);
  // A shared list: a run of the same records as a run of the last estimate
  // has that run's shape (a conversation grows at its end, so only its last
  // runs are new). The memo's lists are taken out while the runs are
  // measured and put back after.
  std::vector<provider::MessageRef> old_refs, refs;
  std::vector<requestShapeMemo::run> old_runs, runs;
  constexpr bool shared = requires { messages.refs(); };
  if constexpr (shared) {
    std::lock_guard l(memo->mu);
    old_refs = std::move(memo->run_refs);
    old_runs = std::move(memo->runs);
    memo->run_refs.clear();
    memo->runs.clear();
  }
  size_t old_run = 0;
  for (size_t i = 0; i < messages.size();) {
    size_t end = std::min(messages.size(), i + kRun);
    while (end < messages.size() && messages[end].role == "tool") ++end;
    provider::Request part;
    if constexpr (shared) {
      while (old_run < old_runs.size() && old_runs[old_run].end <= i) ++old_run;
      const bool known = old_run < old_runs.size() && old_runs[old_run].end == end &&
                         (old_run == 0 ? i == 0 : old_runs[old_run - 1].end == i) && end <= old_refs.size() &&
                         std::equal(old_refs.begin() + static_cast<std::ptrdiff_t>(i),
                                    old_refs.begin() + static_cast<std::ptrdiff_t>(end),
                                    messages.refs().begin() + static_cast<std::ptrdiff_t>(i));
      if (known) {
        total += old_runs[old_run].shape;
        runs.push_back(old_runs[old_run]);
        i = end;
        continue;
      }
      // Only the messages that normalising changes are copied.
      provider::MessageListBuilder run;
      run.Reserve(end - i);
      for (size_t k = i; k < end; ++k) run.Keep(messages.refs()[k]);
      agent.normalizeModelRequestMessagesIn(run);
      part.messages = run.Build();
    } else {
      part.messages = provider::MessageList(agent.normalizeModelRequestMessages(std::vector<provider::Message>(
          messages.begin() + static_cast<std::ptrdiff_t>(i), messages.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    const requestCalibrationShape shape = agent.requestCalibrationShapeOf(part);
    total += shape;
    if constexpr (shared) runs.push_back(requestShapeMemo::run{end, shape});
    i = end;
  }
  if constexpr (shared) {
    refs = messages.refs();
    std::lock_guard l(memo->mu);
    memo->run_refs = std::move(refs);
    memo->runs = std::move(runs);
  }
  return agent.estimatedShapeTokens(total);
}

}  // namespace

int64_t Agent::estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const {
  return visibleRequestTokensInRuns(*this, messages, &impl_->budget.shapes);
}

int64_t Agent::estimatedVisibleRequestTokens(const provider::MessageList& messages) const {
  return visibleRequestTokensInRuns(*this, messages, &impl_->budget.shapes);
}

int64_t Agent::estimatedVisibleRequestTokensInParts(const Transcript& messages) const {
  return visibleRequestTokensInRuns(*this, messages, &impl_->budget.shapes);
}

bool isPinnedContextRevisionMessage(const provider::Message& m) {
  return IsPinnedContextRevision(m);
}

bool isSessionContextMessageForFold(const provider::Message& m) {
  return isSessionContextMessage(m);
}

std::vector<provider::Message> requestMessagesWithSystemPrompt(const std::string& prompt,
                                                               const provider::MessageList& visible) {
  provider::MessageList projected = provider::ProjectionMessages(visible);
  std::vector<provider::Message> out;
  out.reserve(projected.size() + 1);
  if (!prompt.empty()) {
    provider::Message sys;
    sys.role = "system";
    sys.content = prompt;
    out.push_back(std::move(sys));
  }
  for (const provider::Message& m : projected) {
    if (!prompt.empty() && m.role == "system") continue;
    out.push_back(m);
  }
  return out;
}

std::vector<provider::Message> requestMessagesWithSystemPrompt(const std::string& prompt,
                                                               std::vector<provider::Message>&& visible) {
  std::vector<provider::Message> out = provider::messagesNeedProjection(visible, true, true)
                                           ? provider::projectMessages(std::move(visible), true, true)
                                           : std::move(visible);
  if (prompt.empty()) return out;
  std::erase_if(out, [](const provider::Message& m) { return m.role == "system"; });
  provider::Message sys;
  sys.role = "system";
  sys.content = prompt;
  out.insert(out.begin(), std::move(sys));
  return out;
}

std::vector<provider::Message> Agent::requestVisibleMessages() const {
  return requestMessagesWithSystemPrompt(impl_->cfg.system_prompt, provider::MessageList(modelVisibleMessages()));
}

}  // namespace tw::agent
