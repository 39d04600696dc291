#pragma once

// The state of one menu run and the drawing of its frames: the pure part of
// the menus (no terminal), for the menus themselves, their tests and the
// benchmark.

#include <string>
#include <string_view>
#include <vector>

#include "cli/menu/menu.h"
#include "tui/msg.h"

namespace tw::cli::menu {

struct menuState {
  std::vector<menuItem> items;  // the full list
  bool many = false;            // selectMany: ticks and the Space key
  bool search = false;
  std::string query;  // printable ASCII typed in search mode
  std::vector<menuItem> filtered;
  std::vector<int> positions;  // of each filtered item in items
  int cursor = 0;              // in filtered
  int top = 0;                 // first filtered position shown
  int last_height = 0;         // lines of the last frame; 0 before the first
  std::vector<bool> ticked;    // per entry of items

  menuState(std::vector<menuItem> all, bool select_many);
  // Filters again with the query; cursor and top 0.
  void refilter();
};

// How a key read changed the run.
enum class menuOutcome { kNone, kRedraw, kFinish, kCancel };

// Handles one key as the toolkit's decoder names it.
menuOutcome handleMenuKey(menuState& st, const tui::KeyMsg& key);
// Handles every key among msgs in order, up to the first that finishes or
// cancels the run (keys after it are left alone); kRedraw when any key
// changed the state.
menuOutcome handleMenuMsgs(menuState& st, const std::vector<tui::Msg>& msgs);
// The same for the bytes of one read decoded as a whole (a lone Esc at the
// end counts as Esc).
menuOutcome handleMenuKey(menuState& st, std::string_view bytes);

// Appends one frame to out for a terminal of cols x rows: cursor up over the
// last frame, every line, erase below; records the frame's height.
void drawMenu(menuState& st, std::string_view title, int cols, int rows, std::string& out);

// Appends what ends a run to out: the last frame erased and, when `chosen`
// names entries, one line in its place with the title and their names, so
// menus asked one after another do not pile up on the screen.
void closeMenu(menuState& st, std::string_view title, const std::vector<int>& chosen, int cols, std::string& out);

}  // namespace tw::cli::menu
