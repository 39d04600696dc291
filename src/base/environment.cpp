/*
 * Reads and changes the process environment under one mutex. Names are checked before the lock is
 * taken, and Lookup copies the value while still holding it, because a later setenv or unsetenv
 * may invalidate the string that getenv points to.
 */
#include "base/environment.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tw::env {
namespace {

// Created on first use, so code running before main can already take the lock.
std::mutex& EnvMutex() {
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) {
  return Lookup(name).value_or("");
}

Error Set(std::string_view name, std::string_view value) {
  // A NUL would silently cut the value short at c_str().
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) {
    return ErrnoError("setenv", name, EINVAL);
  }
  const std::string key(name);
  const std::string val(value);
  std::lock_guard lock(EnvMutex());
  // Returning early leaves the stored string where it is, so pointers from getenv stay valid.
  if (const char* cur = std::getenv(key.c_str()); cur != nullptr && val == cur) return {};
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) return ErrnoError("setenv", name, errno);
  return {};
}

Error Unset(std::string_view name) {
  if (!ValidName(name)) return ErrnoError("unsetenv", name, EINVAL);
  const std::string key(name);
  std::lock_guard lock(EnvMutex());
  if (std::getenv(key.c_str()) == nullptr) return {};
  if (::unsetenv(key.c_str()) != 0) return ErrnoError("unsetenv", name, errno);
  return {};
}

}  // namespace tw::env
