#pragma once

// The permission gate of a headless run: the configured rules decide, and a
// call that would need a person's approval is refused with a reason the
// model can act on, since nobody is there to answer.

#include <memory>

#include "agent/services.h"

namespace tw::permission {
class Gate;
class Approver;
}  // namespace tw::permission

namespace tw::control {

inline constexpr std::string_view kHeadlessApprovalRefusal =
    "this tool call needs approval, and this run has nobody to ask — do not retry it; choose another approach or "
    "stop and explain.";

// An agent gate over a permission gate whose approver refuses every question.
std::shared_ptr<agent::Gate> SharedHeadlessGate(std::shared_ptr<permission::Gate> gate);
// The approver of a headless run: every question is refused.
std::shared_ptr<permission::Approver> NewHeadlessApprover();

}  // namespace tw::control
