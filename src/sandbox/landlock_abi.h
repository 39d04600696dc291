#pragma once

// The parts of the kernel's Landlock interface that confined commands use.
// Defined here because the C library's headers of older systems lack them
// (Debian 12's <linux/landlock.h> has neither right below). Shared by the
// sandbox's probe and by tarnwick-sandbox-exec, which applies them; plain
// declarations, no code.

#include <cstdint>

namespace tw::sandbox::landlock {

// The three system calls have these numbers on every architecture.
inline constexpr long kSysCreateRuleset = 444;
inline constexpr long kSysAddRule = 445;
inline constexpr long kSysRestrictSelf = 446;

// The file-system right to connect to (or send to) a Unix socket named by
// a path: refused beneath every directory that no rule grants it for.
inline constexpr uint64_t kAccessFsResolveUnix = 1ULL << 16;
// The scope that refuses every abstract Unix socket made outside the
// restricted process's own domain.
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;

inline constexpr int kRulePathBeneath = 1;

// struct landlock_ruleset_attr, as far as the scopes.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

// struct landlock_path_beneath_attr (packed in the kernel's header).
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access = 0;
  int32_t parent_fd = -1;
};

// The ruleset of a confined command: pathname sockets only beneath the
// granted directories, no abstract socket of anyone else.
inline constexpr RulesetAttr kUnixSocketRuleset{kAccessFsResolveUnix, 0, kScopeAbstractUnixSocket};

}  // namespace tw::sandbox::landlock
