#pragma once

// The task state the agent keeps beside its ledger for the controller: the
// completion report of the current turn, the delivery checkpoint of the
// current delivery scope and the todo list the model last wrote.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "completion/completion.h"
#include "evidence/delivery_checkpoint.h"
#include "evidence/evidence.h"

namespace tw::agent {

struct taskState {
  // Written by the turn's task, read or restored by the controller between
  // turns; no lock of their own.
  std::string scope_id;
  evidence::DeliveryCheckpoint checkpoint;
  std::optional<completion::Report> report;  // cleared at turn start
  bool delivery_scope_active = false;        // this turn runs inside a delivery scope
  std::vector<std::string> scratch_roots;    // of the latest turn: its session temporary directory

  mutable std::mutex todo_mu;
  std::vector<evidence::TodoItem> todos;  // guarded by todo_mu
  bool todo_written = false;              // guarded by todo_mu
};

}  // namespace tw::agent
