#pragma once

// The built-in tools. RegisterBuiltins adds every built-in tool of this
// package to the process-wide built-in list (tool/registry.h); start-up
// calls it once before any registry is made. It is explicit because a
// static library drops self-registering objects nobody refers to.

namespace tw::tool::builtin {

// Fills the built-in list; later calls do nothing. Not thread-safe against
// readers of the list: call it before anything reads it.
void RegisterBuiltins();

}  // namespace tw::tool::builtin
