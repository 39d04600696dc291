/*
 * Builds a seccomp filter and returns its instructions as raw bytes. The program checks the
 * architecture, then the system call number, then the address family of socket calls. Foreign
 * calls, io_uring setup and Unix sockets fail with EACCES, and everything else is allowed.
 * Architectures other than x86-64 and AArch64 get an empty string.
 */
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

#include "sandbox/bwrap.h"

namespace tw::sandbox {

std::string unixSocketFilter() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
  // x32 system calls share the architecture and carry this bit.
  constexpr unsigned kForeignBit = 0x40000000;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
  // Zero means no such bit; the comparison below then uses 0xffffffff, which no ordinary call
  // number reaches.
  constexpr unsigned kForeignBit = 0;
#else
  return "";
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr unsigned kArgLow = offsetof(struct seccomp_data, args[0]);  // little-endian: low half first
  // Jump offsets count instructions to skip: a call other than socket skips three and lands on the
  // final allow, so inserting an instruction means recounting them.
  const struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignBit == 0 ? 0xffffffffu : kForeignBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      // io_uring can open sockets without the socket system call.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return std::string(reinterpret_cast<const char*>(program), sizeof program);
#endif
}

}  // namespace tw::sandbox
