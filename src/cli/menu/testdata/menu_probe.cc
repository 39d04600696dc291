// tw_menu_probe: runs one menu or secret question on this process's terminal
// and prints what it returned, for the PTY tests.
//
//   tw_menu_probe one <n>     selectOne over n entries
//   tw_menu_probe many <n>    selectMany over n entries
//   tw_menu_probe secret      askSecret "API key", then the masked answer
//
// Entry i (from 1) is named "opt<i>" with the description "choice <i>";
// entry 5 reads "Model settings" instead.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "cli/menu/menu.h"
#include "crashreport/fatal.h"
#include "secrets/mask.h"

int main(int argc, char** argv) {
  const char* home = std::getenv("TW_PROBE_HOME");
  std::function<void()> release = tw::crashreport::InstallFatalOutput(home != nullptr ? home : "");
  std::string mode = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  std::vector<tw::cli::menu::menuItem> items;
  for (int i = 1; i <= n; ++i) {
    items.push_back({"opt" + std::to_string(i), i == 5 ? "Model settings" : "choice " + std::to_string(i)});
  }
  int rc = 0;
  if (mode == "one") {
    auto r = tw::cli::menu::selectOne("Pick one", items);
    if (r.ok()) {
      std::printf("chosen %d\n", *r);
    } else {
      std::printf("%s %s\n", Is(r.error(), tw::cli::menu::errSelectionCancelled) ? "cancelled" : "failed",
                  r.error().Message().c_str());
      rc = 1;
    }
  } else if (mode == "many") {
    auto r = tw::cli::menu::selectMany("Pick many", items);
    if (r.ok()) {
      std::string list;
      for (int i : *r) list += (list.empty() ? "" : ",") + std::to_string(i);
      std::printf("chosen %s\n", list.c_str());
    } else {
      std::printf("%s %s\n", Is(r.error(), tw::cli::menu::errSelectionCancelled) ? "cancelled" : "failed",
                  r.error().Message().c_str());
      rc = 1;
    }
  } else if (mode == "secret") {
    std::string v = tw::cli::menu::askSecret(std::cin, std::cout, "API key");
    std::cout << "got " << v.size() << " bytes, logged as " << tw::secrets::Masker().String("key=" + v) << std::endl;
  } else {
    std::fprintf(stderr, "usage: tw_menu_probe one|many <n> | secret\n");
    rc = 2;
  }
  std::fflush(stdout);
  release();
  return rc;
}
