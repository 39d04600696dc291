// A second process of the team directory, as a user's second program would
// be: `tw_team_writer <dir> <group> <first> <count> [lease]` appends the
// numbered posts first..first+count-1 to the group's log. With "lease" it
// takes the team's lease first, prints "leased" and, after its appends,
// waits for a line on stdin before it exits. `tw_team_writer <dir> lease`
// only tries the lease and prints "open" or the error.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/context.h"
#include "teamroster/grouplog.h"

using namespace tw;

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "lease") {
    auto r = teamroster::Store{argv[1]}.AcquireLease();
    std::cout << (r.ok() ? std::string("open") : r.error().Message()) << std::endl;
    return r.ok() ? 0 : 2;
  }
  if (argc < 5) return 64;
  teamroster::Store store{argv[1]};
  bool lease = argc > 5 && std::string(argv[5]) == "lease";
  teamroster::ReleaseFunc release;
  if (lease) {
    auto r = store.AcquireLease();
    if (!r.ok()) {
      std::cerr << r.error().Message() << std::endl;
      return 2;
    }
    release = *r;
    std::cout << "leased" << std::endl;
  }
  int first = std::stoi(argv[3]);
  int count = std::stoi(argv[4]);
  for (int i = first; i < first + count; ++i) {
    teamroster::GroupLine line;
    line.From = "user";
    line.Kind = "post";
    line.Text = "post " + std::to_string(i);
    // The log's lock is waited for by polling, and two writers appending
    // as fast as they can under a loaded sanitizer run can keep each other
    // waiting past the 5 s default: what is tested here is that every line
    // arrives whole and numbered, so each append may wait longer.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    auto r = teamroster::AppendLine(ctx, store, argv[2], line);
    cancel();
    if (!r.ok()) {
      std::cerr << r.error().Message() << std::endl;
      return 1;
    }
  }
  std::cout << "appended" << std::endl;
  if (lease) {
    std::string wait;
    std::getline(std::cin, wait);
    release();
  }
  return 0;
}
