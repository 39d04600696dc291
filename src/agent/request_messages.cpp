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
  provider::MessageListBuilder list;
  list.Reserve(visible.size() + 1);
  if (!prompt.empty()) {
    provider::Message sys;
    sys.role = "system";
    sys.content = prompt;
    list.Add(std::move(sys));
  }
  for (size_t i = 0; i < visible.size(); ++i) {
    if (!prompt.empty() && visible[i].role == "system") continue;
    list.Keep(visible.ref(i));
  }
  normalizeModelRequestMessagesIn(list);
  return list.Build();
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
int64_t visibleRequestTokensInRuns(const Agent& agent, const List& messages) {
  constexpr size_t kRun = 16;
  provider::Request tools;
  tools.tools = agent.providerToolSchemas();
  requestCalibrationShape total = agent.requestCalibrationShapeOf(tools);
  for (size_t i = 0; i < messages.size();) {
    size_t end = std::min(messages.size(), i + kRun);
    while (end < messages.size() && messages[end].role == "tool") ++end;
    provider::Request part;
    if constexpr (requires { messages.refs(); }) {
      // A shared list: only the messages that normalising changes are copied.
      provider::MessageListBuilder run;
      run.Reserve(end - i);
      for (size_t k = i; k < end; ++k) run.Keep(messages.refs()[k]);
      agent.normalizeModelRequestMessagesIn(run);
      part.messages = run.Build();
    } else {
      part.messages = provider::MessageList(agent.normalizeModelRequestMessages(std::vector<provider::Message>(
          messages.begin() + static_cast<std::ptrdiff_t>(i), messages.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    total += agent.requestCalibrationShapeOf(part);
    i = end;
  }
  return agent.estimatedShapeTokens(total);
}

}  // namespace

int64_t Agent::estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const {
  return visibleRequestTokensInRuns(*this, messages);
}

int64_t Agent::estimatedVisibleRequestTokens(const provider::MessageList& messages) const {
  return visibleRequestTokensInRuns(*this, messages);
}

int64_t Agent::estimatedVisibleRequestTokensInParts(const Transcript& messages) const {
  return visibleRequestTokensInRuns(*this, messages);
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
