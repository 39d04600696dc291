// The words of the session and task machine commands (NUL-separated): any
// words give options or one refusal with a text, the same every time, and
// accepted options keep the documented rules (an identifier without a path
// separator, never both --dir and --project-root).

#include "cli/session_machine.h"
#include "cli/task_machine.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(machine_options) {
  const bool task = in.Bool();
  static const char* const kOps[] = {"list", "show", "status"};
  const std::string op = kOps[in.Byte() % 3];
  std::vector<std::string> words;
  std::string cur;
  for (char c : in.Rest()) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  words.push_back(cur);
  auto noSeparator = [](const std::string& id) {
    return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
  };
  if (task) {
    cli::taskMachineOptions a, b;
    Error ea = cli::parseTaskMachineOptions(op, words, a);
    Error eb = cli::parseTaskMachineOptions(op, words, b);
    TW_FUZZ_CHECK_EQ(ea.Message(), eb.Message(), "refusal not stable");
    if (ea) {
      TW_FUZZ_CHECK(!ea.Message().empty(), "a refusal without a text");
      return;
    }
    TW_FUZZ_CHECK(a.dir.empty() || a.project_root.empty(), "both --dir and --project-root");
    TW_FUZZ_CHECK(noSeparator(a.task_id), "task id with a separator: " + a.task_id);
    TW_FUZZ_CHECK(op != "show" || !a.task_id.empty(), "show without a task id");
  } else {
    cli::sessionMachineOptions a, b;
    Error ea = cli::parseSessionMachineOptions(op, words, a);
    Error eb = cli::parseSessionMachineOptions(op, words, b);
    TW_FUZZ_CHECK_EQ(ea.Message(), eb.Message(), "refusal not stable");
    if (ea) {
      TW_FUZZ_CHECK(!ea.Message().empty(), "a refusal without a text");
      return;
    }
    TW_FUZZ_CHECK(a.dir.empty() || a.project_root.empty(), "both --dir and --project-root");
    TW_FUZZ_CHECK(noSeparator(a.session_id), "session id with a separator: " + a.session_id);
    TW_FUZZ_CHECK(op == "list" || !a.session_id.empty(), "show without a session id");
  }
}

}  // namespace tw::fuzz
