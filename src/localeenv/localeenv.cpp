/*
 * Gives a child process a UTF-8 locale when its environment names none. DefaultUTF8 checks the
 * entries with NamesLocale and only then asks SystemUTF8, whose first call runs the locale program
 * through discoverUTF8 and lets selectUTF8 pick a name. That result is kept for the life of the
 * process, an empty one included, so a failed discovery is not tried again.
 */
#include "localeenv/localeenv.h"

#include <cctype>
#include <chrono>
#include <mutex>

#include "base/context.h"
#include "proc/command.h"

namespace tw::localeenv {

namespace {

std::string Normalize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Makes the spellings comparable: "C.UTF-8" and "C.utf8" both become "c.utf8".
    if (c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string discoverUTF8() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  proc::Cmd cmd = proc::CommandContext(ctx, "/usr/bin/locale", {"-a"});
  cmd.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  auto out = cmd.Output();
  cancel();
  if (!out.ok()) return "";
  return selectUTF8(*out);
}

const std::string& SystemUTF8() {
  static const std::string* locale = new std::string(discoverUTF8());
  return *locale;
}

bool NamesLocale(const std::string& entry) {
  for (std::string_view key : {"LANG=", "LC_ALL=", "LC_CTYPE="}) {
    // The strict ">" makes a bare "LANG=" count as not set.
    if (entry.size() > key.size() && entry.starts_with(key)) return true;
  }
  return false;
}

}  // namespace

std::string selectUTF8(std::string_view listing) {
  std::vector<std::string_view> names = Fields(listing);
  // The candidates form the outer loop, so their order decides and not the order of the listing.
  for (std::string_view candidate : {"c.utf8", "en_us.utf8"}) {
    for (std::string_view name : names) {
      if (Normalize(name) == candidate) return std::string(name);
    }
  }
  for (std::string_view name : names) {
    std::string n = Normalize(name);
    // The size test comes first because size() - 5 would wrap around for a shorter name.
    if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".utf8") == 0) return std::string(name);
  }
  return "";
}

std::vector<std::string> DefaultUTF8(std::vector<std::string> env) {
  for (const auto& e : env) {
    if (NamesLocale(e)) return env;
  }
  const std::string& locale = SystemUTF8();
  if (locale.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) {
    if (!e.starts_with("LANG=")) out.push_back(std::move(e));
  }
  out.push_back("LANG=" + locale);
  return out;
}

}  // namespace tw::localeenv
