/*
 * Routes the words after `task` to the machine listing or to handlers that read, control or open
 * recorded tasks. A handler declares its flags in a taskFlags, parses them, checks the output flag
 * and the task id, and only then uses the store. Flag parsing stops at the first plain word, so
 * commands that take an id first have it moved behind the flags. Following events is the one
 * long-running path: it polls the store under a context that Ctrl-C cancels. Exit codes travel
 * back unchanged through the dispatchers, which keep -1 for a word they do not know.
 */
#include "cli/task.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/task_machine.h"
#include "taskmonitor/control.h"
#include "taskmonitor/store.h"
#include "taskmonitor/tmux.h"

namespace tw::cli {

namespace {

constexpr std::string_view kTaskUsage =
    "usage: tarnwick task <list|show|monitor|status|events|stop|cancel|requeue|open-session|tmux> [flags]";
constexpr std::string_view kTaskMonitorUsage =
    "usage: tarnwick task monitor <list|status|events|stop|cancel|requeue|open-session> [flags]";
constexpr std::string_view kTaskTmuxUsage = "usage: tarnwick task tmux <attach|status|open|detach>";

// Builds a new store object on each call, so handlers share no store in memory; the project
// directory is passed to the store's methods separately.
std::shared_ptr<taskmonitor::FileStore> taskStore() {
  return std::make_shared<taskmonitor::FileStore>(std::string(taskmonitor::kDefaultBaseDir));
}

// Returns the wrong-usage code so that a caller can print and leave in one statement. The view is
// copied first because "%s" needs a terminated string.
int taskUsageError(std::string_view usage) {
  std::fprintf(stderr, "%s\n", std::string(usage).c_str());
  return 2;
}

int taskUnknownWord(const char* what, const std::string& word, std::string_view usage) {
  std::fprintf(stderr, "unknown %s subcommand: %s\n", what, word.c_str());
  return taskUsageError(usage);
}

int taskFailure(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

// The name of a flag word without its dashes and value, and whether it
// carries "=".
std::pair<std::string, bool> taskFlagName(const std::string& arg) {
  // Drops one dash and then a second if present: "--dir=x" gives {"dir", true} and "-dir" gives
  // {"dir", false}. The word must not be empty, since substr(1) throws on an empty string;
  // reorderTaskID passes only words of two or more characters.
  std::string name = arg.substr(1);
  if (!name.empty() && name[0] == '-') name.erase(0, 1);
  const size_t eq = name.find('=');
  if (eq == std::string::npos) return {name, false};
  return {name.substr(0, eq), true};
}

// A flag set of one task command and which of its flags are boolean.
struct taskFlags {
  FlagSet fs;
  // Has to name the same flags as fs, which is why flags are added through the methods below. If a
  // value flag were missing here, reorderTaskID would leave its value among the plain words, where
  // it could be taken for the task id.
  std::map<std::string, bool> kinds;
  explicit taskFlags(std::string name) : fs(std::move(name)) { fs.StopAtFirstNonFlag(); }
  void Bool(const char* name, const char* usage) {
    fs.Bool(name, "", usage);
    kinds[name] = true;
  }
  void String(const char* name, const char* usage) {
    fs.String(name, "", "", usage);
    kinds[name] = false;
  }
  void Int(const char* name, const char* usage) {
    fs.Int(name, "", 0, usage);
    kinds[name] = false;
  }
  void Uint(const char* name, const char* usage) {
    fs.Uint(name, 0, usage);
    kinds[name] = false;
  }
  // Parses (after moving the task id behind the flags when asked); a flag
  // error or a help request prints its message and the flag list on
  // standard error.
  bool Parse(const std::vector<std::string>& args, bool reorder) {
    // Reordering is off only for the listing, which takes no task id. A help request also ends in
    // false, so the handlers exit with 2 after printing the flag list.
    Error err = fs.Parse(reorder ? reorderTaskID(args, kinds) : args);
    if (!err) return true;
    if (!IsHelpRequest(err)) std::fprintf(stderr, "error: %s\n", err.Message().c_str());
    std::fputs(fs.Help().c_str(), stderr);
    return false;
  }
  // The first word left after the flags; "" when missing or empty.
  std::string TaskID() const { return fs.Args().empty() ? std::string() : fs.Args()[0]; }
};

// A document indented by two spaces and a line end on standard output.
bool taskPrintDocument(const std::string& compact) {
  // Text that cannot be indented counts as a failed write, so callers have a single failure to
  // report.
  Result<std::string> indented = json::Indent(compact, "", "  ");
  if (!indented.ok()) return false;
  *indented += '\n';
  // The flush belongs to the check: output is buffered, and an error such as a full disk may show
  // up only when the buffer is written out.
  return std::fwrite(indented->data(), 1, indented->size(), stdout) == indented->size() && std::fflush(stdout) == 0;
}

// Flushing after each line also lets a program reading through a pipe see followed events at once
// instead of when the buffer fills.
bool taskPrintLine(std::string line) {
  line += '\n';
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

// Works on its own copy, so clearing the error summary keeps that text out of the output without
// touching the caller's snapshot.
std::string snapshotJSON(taskmonitor::TaskSnapshot s) {
  s.ErrorSummary.clear();
  return taskmonitor::EncodeSnapshot(s);
}
std::string eventJSON(taskmonitor::TaskEvent e) {
  e.ErrorSummary.clear();
  return taskmonitor::EncodeEvent(e);
}

// Reached only as `task monitor list`; a plain `task list` goes to runTaskCommand and a different
// document.
int taskListCmd(const std::vector<std::string>& args) {
  taskFlags f("task list");
  f.Bool("json", "output as JSON");
  f.String("dir", "project directory scope");
  if (!f.Parse(args, false)) return 2;
  if (!f.fs.GetBool("json")) return taskUsageError("task list requires --json");
  Result<std::vector<taskmonitor::TaskSnapshot>> tasks = taskStore()->ListTasks(Background(), f.fs.GetString("dir"));
  if (!tasks.ok()) return taskFailure(tasks.error());
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(1);
  w.Key("tasks").BeginArray();
  // Each snapshot is already encoded JSON, so it is inserted raw; writing it as a string would
  // quote it.
  for (const taskmonitor::TaskSnapshot& s : *tasks) w.Raw(snapshotJSON(s));
  w.EndArray();
  w.EndObject();
  if (!taskPrintDocument(w.Take())) return taskFailure(Error::New("write task list failed"));
  return 0;
}

// An unknown id is not a failure here: the document then carries "task": null and the exit code is
// 0, so callers have to look at the field.
int taskStatusCmd(const std::vector<std::string>& args) {
  taskFlags f("task status");
  f.Bool("json", "output as JSON");
  f.String("dir", "project directory scope");
  if (!f.Parse(args, true)) return 2;
  if (!f.fs.GetBool("json")) return taskUsageError("task status requires --json");
  const std::string id = f.TaskID();
  if (id.empty()) return taskUsageError("usage: tarnwick task status <id> --json [--dir DIR]");
  Result<std::optional<taskmonitor::TaskSnapshot>> task = taskStore()->GetTask(Background(), f.fs.GetString("dir"), id);
  if (!task.ok()) return taskFailure(task.error());
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(1);
  w.Key("task");
  if (*task) {
    w.Raw(snapshotJSON(**task));
  } else {
    w.Null();
  }
  w.EndObject();
  if (!taskPrintDocument(w.Take())) return taskFailure(Error::New("write task status failed"));
  return 0;
}

// Cancels a context on SIGINT while it lives: the signal is blocked in the
// calling thread and taken by a sigwait thread; SIGUSR2 ends that thread.
class taskInterruptWatcher {
 public:
  explicit taskInterruptWatcher(std::function<void()> cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGUSR2);
    // Blocking must come before the thread starts. The new thread inherits the mask, and sigwait
    // needs its signals blocked, or SIGINT would take its usual action and end the process.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // The thread uses this object's signal set through `this`, which holds because the destructor
    // joins it before the members go away.
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR2) return;
        // The loop goes on after a cancel, so a second Ctrl-C just calls it again; only SIGUSR2
        // ends the thread.
        cancel();
      }
    });
  }
  ~taskInterruptWatcher() {
    // The signal is aimed at this one thread and is blocked there, so it stays pending if the
    // thread has not reached sigwait yet and the join cannot miss it. The old mask is restored
    // only once the thread is gone.
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  std::thread thread_;
};

// Prints the events after a cursor once, or again and again with --follow. When both output flags
// are given, --jsonl wins.
int taskEventsCmd(const std::vector<std::string>& args) {
  taskFlags f("task events");
  f.Bool("json", "output as JSON array");
  f.Bool("jsonl", "output as JSONL stream");
  f.String("dir", "project directory scope");
  f.Int("after", "only events with Sequence > N");
  f.Bool("follow", "poll for new events until interrupted");
  if (!f.Parse(args, true)) return 2;
  const bool jsonl = f.fs.GetBool("jsonl");
  if (!jsonl && !f.fs.GetBool("json")) return taskUsageError("task events requires --json or --jsonl");
  const std::string id = f.TaskID();
  if (id.empty())
    return taskUsageError("usage: tarnwick task events <id> --json|--jsonl [--dir DIR] [--after N] [--follow]");
  const std::string dir = f.fs.GetString("dir");
  auto [ctx, cancel] = WithCancel(Background());
  // Set up before the first read, so Ctrl-C cancels the context during a single read as well as
  // while following.
  taskInterruptWatcher watcher(cancel);
  std::shared_ptr<taskmonitor::FileStore> store = taskStore();
  int64_t cursor = f.fs.GetInt("after");
  for (;;) {
    Result<std::vector<taskmonitor::TaskEvent>> events = store->ListEvents(ctx, dir, id, cursor);
    if (!events.ok()) {
      // An error after the context was cancelled is taken as the user's own interruption and ends
      // with 0.
      if (ctx.Done()) return 0;
      return taskFailure(events.error());
    }
    // Taking the maximum makes the order of the events irrelevant: from cursor 4, events 5, 7 and
    // 6 move it to 7, and the next round asks only for later ones. An empty round leaves it alone.
    for (const taskmonitor::TaskEvent& e : *events) cursor = std::max(cursor, e.Sequence);
    if (jsonl) {
      for (const taskmonitor::TaskEvent& e : *events) {
        if (!taskPrintLine(eventJSON(e))) return 1;
      }
    } else {
      // With --follow each round prints a complete document of its own, with an empty events list
      // when nothing is new.
      json::Writer w;
      w.BeginObject();
      w.Key("schema_version").Int(1);
      w.Key("task_id").String(id);
      w.Key("events").BeginArray();
      for (const taskmonitor::TaskEvent& e : *events) w.Raw(eventJSON(e));
      w.EndArray();
      w.EndObject();
      if (!taskPrintDocument(w.Take())) return 1;
    }
    if (!f.fs.GetBool("follow")) return 0;
    Result<std::optional<taskmonitor::TaskSnapshot>> task = store->GetTask(ctx, dir, id);
    // A finished task alone does not end the loop. The events were read before this snapshot, so
    // one recorded in between would be lost; another round runs until a read brings nothing. A
    // failed lookup or an unknown task keeps the polling going.
    if (task.ok() && *task && taskmonitor::Terminal((*task)->State) && events->empty()) return 0;
    if (ctx.WaitFor(std::chrono::milliseconds(500))) return 0;
  }
}

// A control result as a document: 0 when accepted or replayed, else 1; an
// operation error is printed alone.
int outputControlResult(const taskmonitor::ControlResult& r, const Error& err) {
  // An operation error replaces the document, whereas a refusal without an error is printed as one
  // and then gives 1.
  if (err) return taskFailure(err);
  if (!taskPrintDocument(taskmonitor::EncodeControlResult(r)))
    return taskFailure(Error::New("write control result failed"));
  return r.Accepted || r.Idempotent ? 0 : 1;
}

int taskControlCmd(const std::string& op, const std::vector<std::string>& args) {
  taskFlags f("task " + op);
  f.Bool("json", "output as JSON");
  f.String("dir", "project directory scope");
  f.Uint("expected-version", "expected task version for CAS");
  // Requeue defines no reason flag, so the service call below for it has no reason to pass.
  if (op != "requeue") f.String("reason", op == "stop" ? "reason for stopping" : "reason for cancelling");
  f.String("idempotency-key", "idempotency key");
  if (!f.Parse(args, true)) return 2;
  if (!f.fs.GetBool("json")) return taskUsageError("task " + op + " requires --json");
  const std::string id = f.TaskID();
  if (id.empty()) return taskUsageError("usage: tarnwick task " + op + " <id> --expected-version N --json");
  taskmonitor::ControlService service(taskStore());
  const std::string dir = f.fs.GetString("dir");
  // An omitted flag arrives as 0 and is handed on like that; the handler itself does not insist on
  // a version.
  const uint64_t expected = f.fs.GetUint("expected-version");
  const std::string key = f.fs.GetString("idempotency-key");
  std::pair<taskmonitor::ControlResult, Error> out;
  if (op == "requeue") {
    out = service.RequeueTask(Background(), dir, id, expected, key);
  } else {
    // The shared pointer is held in a local for the whole call, because the service gets only the
    // raw pointer.
    std::shared_ptr<taskmonitor::JobKiller> killer = taskmonitor::CurrentJobKiller();
    const std::string reason = f.fs.GetString("reason");
    out = op == "stop" ? service.StopTaskWithKiller(Background(), dir, id, expected, reason, key, killer.get())
                       : service.CancelTaskWithKiller(Background(), dir, id, expected, reason, key, killer.get());
  }
  return outputControlResult(out.first, out.second);
}

int taskOpenSessionCmd(const std::vector<std::string>& args) {
  taskFlags f("task open-session");
  f.Bool("json", "output as JSON");
  f.String("dir", "project directory scope");
  if (!f.Parse(args, true)) return 2;
  if (!f.fs.GetBool("json")) return taskUsageError("task open-session requires --json");
  const std::string id = f.TaskID();
  if (id.empty()) return taskUsageError("usage: tarnwick task open-session <id> --json");
  taskmonitor::ControlService service(taskStore());
  auto [r, err] = service.OpenTaskSession(Background(), f.fs.GetString("dir"), id);
  // The id comes from the command line, so the document names the task whatever the result held.
  // The runtime is blanked before printing.
  r.TaskID = id;
  r.Runtime.clear();
  return outputControlResult(r, err);
}

// The session flag is accepted for all four operations, but only attach passes it on, so only its
// usage line names it.
int taskTmuxOp(const std::string& op, const std::vector<std::string>& args) {
  taskFlags f("task tmux " + op);
  f.String("dir", "project directory scope");
  f.String("session", "tmux session name");
  f.Bool("json", "output as JSON");
  if (!f.Parse(args, true)) return 2;
  const std::string id = f.TaskID();
  // The id is checked before --json here, so a call lacking both gets the usage line with the id.
  if (id.empty()) {
    if (op == "attach")
      return taskUsageError("usage: tarnwick task tmux attach <id> --json [--dir DIR] [--session NAME]");
    return taskUsageError("usage: tarnwick task tmux " + op + " <id> --json [--dir DIR]");
  }
  if (!f.fs.GetBool("json")) return taskUsageError("tmux task commands require --json");
  taskmonitor::TmuxAdapter adapter(taskStore(), taskmonitor::newDefaultTmuxRunner(),
                                   std::string(taskmonitor::kDefaultBaseDir));
  const std::string dir = f.fs.GetString("dir");
  taskmonitor::TmuxResult r;
  if (op == "attach") {
    r = adapter.Attach(Background(), dir, id, f.fs.GetString("session"));
  } else if (op == "status") {
    r = adapter.Status(Background(), dir, id);
  } else if (op == "open") {
    // The last branch below can stand for detach because taskTmuxCmd lets only the four known
    // words through.
    r = adapter.Open(Background(), dir, id);
  } else {
    r = adapter.Detach(Background(), dir, id);
  }
  // The result is printed even when it carries an error, so exit code 1 can come with a full line
  // of output.
  if (!taskPrintLine(taskmonitor::EncodeTmuxResult(r))) return 1;
  return r.Error ? 1 : 0;
}

int taskTmuxCmd(const std::vector<std::string>& args) {
  if (args.empty()) return taskUsageError(kTaskTmuxUsage);
  const std::string& w = args[0];
  if (w != "attach" && w != "status" && w != "open" && w != "detach")
    return taskUnknownWord("task tmux", w, kTaskTmuxUsage);
  return taskTmuxOp(w, std::vector<std::string>(args.begin() + 1, args.end()));
}

// The store commands shared by `task` and `task monitor`; -1 for another word.
int taskStoreCommand(const std::string& w, const std::vector<std::string>& rest) {
  if (w == "status") return taskStatusCmd(rest);
  if (w == "events") return taskEventsCmd(rest);
  if (w == "stop" || w == "cancel" || w == "requeue") return taskControlCmd(w, rest);
  if (w == "open-session") return taskOpenSessionCmd(rest);
  // Cannot be mistaken for a result, since the handlers above return 0, 1 or 2.
  return -1;
}

int taskMonitorCommand(const std::vector<std::string>& args) {
  if (args.empty()) return taskUsageError(kTaskMonitorUsage);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Handled here and not in the shared function because `list` directly under `task` means the
  // machine listing.
  if (args[0] == "list") return taskListCmd(rest);
  const int code = taskStoreCommand(args[0], rest);
  return code >= 0 ? code : taskUnknownWord("task monitor", args[0], kTaskMonitorUsage);
}

}  // namespace

// Collects flags and plain words in two lists and joins them: {"t1", "--dir", "p", "--json"}
// becomes {"--dir", "p", "--json", "t1"}. Order within each list is kept.
std::vector<std::string> reorderTaskID(const std::vector<std::string>& args, const std::map<std::string, bool>& flags) {
  std::vector<std::string> flag_words, positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Plain words seen earlier end up behind the "--" as well: {"a", "--", "b"} becomes {"--",
    // "a", "b"}.
    if (a == "--") {
      flag_words.push_back(a);
      positionals.insert(positionals.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" is a plain word, and so is a word whose name comes out empty, such as "--=x".
    if (a.size() > 1 && a[0] == '-') {
      auto [name, has_eq] = taskFlagName(a);
      if (!name.empty()) {
        flag_words.push_back(a);
        auto it = flags.find(name);
        // A value flag takes the next word even if it starts with a dash, as in "--after -1". For
        // an unknown flag nothing tells whether a value follows, so the next word is judged on its
        // own; a value flag at the very end is left for the parser to deal with.
        if (it != flags.end() && !has_eq && !it->second && i + 1 < args.size()) flag_words.push_back(args[++i]);
        continue;
      }
    }
    positionals.push_back(a);
  }
  flag_words.insert(flag_words.end(), positionals.begin(), positionals.end());
  return flag_words;
}

int taskCommand(const std::vector<std::string>& args) {
  if (args.empty()) return taskUsageError(kTaskUsage);
  const std::string& w = args[0];
  // These get the whole word list, since runTaskCommand reads the operation from its first word.
  if (w == "list" || w == "show") return runTaskCommand(args, stdout);
  if (w == "machine-list" || w == "machine-show") {
    std::vector<std::string> rewritten = args;
    // The word is rewritten on a copy, so the output names the command "task.list" or "task.show"
    // under either spelling.
    rewritten[0] = w == "machine-list" ? "list" : "show";
    return runTaskCommand(rewritten, stdout);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (w == "monitor") return taskMonitorCommand(rest);
  if (w == "tmux") return taskTmuxCmd(rest);
  const int code = taskStoreCommand(w, rest);
  return code >= 0 ? code : taskUnknownWord("task", w, kTaskUsage);
}

}  // namespace tw::cli
