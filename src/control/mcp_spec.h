#pragma once

// The launch fields of an MCP server's spec that come straight from its
// configuration entry, shared by the controller's own specs and the run
// assembly's.

#include "config/config.h"
#include "plugin/spec.h"

namespace tw::control {

// Name, transport, command, arguments, environment, URL, headers and the
// entry's own time-outs (a value below one second means none) of `entry`,
// whose variables are already expanded (ExpandedPlugin); every other field
// is left as a default spec has it.
plugin::Spec MCPSpecFromEntry(const config::PluginEntry& entry);

}  // namespace tw::control
