#pragma once

// The /memory command: the reports on the session's long-term memory
// (summary, last recall, revisions, archives, instruction documents, subject
// keys) and the changes it makes (pin, unpin, verify, restore, recover)
// through the session's memory operations, so that every change is
// serialised with the session's other memory writes and reloads its set.
// Plain functions without state; any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tw::memory {
struct Memory;
struct RecallResult;
struct Set;
}  // namespace tw::memory

namespace tw::control {

// The memory operations of a session (the controller's), as the /memory
// command and the front ends use them.
class MemoryControl {
 public:
  virtual ~MemoryControl() = default;
  virtual Error ForgetMemory(std::string_view ref) = 0;
  virtual memory::RecallResult LastMemoryRecall() const = 0;
  virtual std::shared_ptr<const memory::Set> Memory() const = 0;
  virtual std::vector<memory::Memory> MemoryRevisions(std::string_view ref) const = 0;
  virtual void QueueMemory(std::string_view note) = 0;
  virtual Result<std::string> QuickAdd(std::string_view scope, std::string_view note) = 0;
  virtual Result<memory::Memory> RestoreArchivedMemory(std::string_view archive_path) = 0;
  virtual Result<memory::Memory> RestoreMemory(std::string_view ref, int revision) = 0;
  virtual Result<std::string> SaveDoc(std::string_view path, std::string_view content) = 0;
  virtual Result<std::string> SaveMemory(const memory::Memory& m) = 0;
};

// The reply to a /memory command text (with or without its leading
// "/memory"); never fails: problems are told in the reply. Without memory
// operations the reply is the "none" text.
std::string MemoryCommandText(MemoryControl* control, std::string_view text);
// The summary of a set at `now` (the zero time: the current time).
std::string RenderMemorySummary(const memory::Set* set, Time now);

// The usage line of /memory.
inline constexpr std::string_view kMemoryUsage =
    "usage: /memory [recall|subjects|pin <id-or-name>|unpin <id-or-name>|verify <id-or-name>|revisions "
    "<id-or-name>|restore <id-or-name> <revision>|archived|recover <archive-path>|instructions]";

}  // namespace tw::control
