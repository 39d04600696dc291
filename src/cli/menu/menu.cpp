/*
 * Runs keyboard menus for picking one or several items on a terminal, and reads secrets from it
 * without echo. A menu run puts the terminal in raw mode, then loops: bytes go through one decoder
 * into messages, the key handler changes the menu state and returns an outcome, and the outcome
 * leads to a redraw, a cancel or a result. Drawing builds a string that is written in one go, and
 * the state remembers the height of the last frame so that the next one replaces it. Both the
 * menus and the secret prompt change terminal settings through one scoped hold, which gives them
 * back on return, on error and on the end signals.
 */
#include "cli/menu/menu.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <istream>
#include <optional>
#include <ostream>

#include "cli/menu/menu_frame.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "secrets/mask.h"
#include "termtext/termtext.h"
#include "tui/decoder.h"
#include "tui/restore.h"

namespace tw::cli::menu {

// runMenu returns this for kCancel alone, so a caller can tell a user who backed out from a failed
// read or write.
const Error errSelectionCancelled = Error::Sentinel("selection cancelled");

namespace {

// Folds ASCII letters only and independently of the locale. UTF-8 bytes pass through unchanged, so
// accented letters match only in the same case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The query must already be lowered; filterIndices does that once instead of once per item.
bool passes(const menuItem& item, const std::string& lowered_query) {
  return lower(item.name).find(lowered_query) != std::string::npos ||
         lower(item.desc).find(lowered_query) != std::string::npos;
}

// Replaces only the first %d; a format without one comes back unchanged.
std::string withCount(const std::string& format, int n) {
  std::string out = format;
  size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

// A terminal or pipe may accept part of the data: if 60 of 100 bytes are taken, the loop goes on
// with the remaining 40. An interrupted write is repeated from the same place.
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", "", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// The signals that end a process without running atexit. While a hold is
// armed their handler gives the terminal back first and then lets the signal
// act as it would have.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Runs parallel to kEndSignals, index for index. There is one set for the whole process, so a
// second hold armed while one is active would save endSignal itself as the previous action.
struct sigaction g_previous[sizeof kEndSignals / sizeof kEndSignals[0]];

// The signal is blocked while its own handler runs, so the raised copy stays pending until this
// returns. By then the earlier action is back in place and decides what happens, by default ending
// the process.
void endSignal(int sig) {
  tui::RestoreNow();
  for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
    if (kEndSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

// The terminal at fd held with changed settings for one scope: the saved
// settings are armed in the toolkit's restore registry (atexit and fatal
// signals), the end signals restore too, and leaving the scope restores.
class terminalHold {
 public:
  // Applies change to the current settings. Fails (holding nothing) when fd
  // is not a terminal.
  template <class Change>
  Error Take(int fd, Change change) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return ErrnoError("get terminal mode", "", errno);
    // The saved settings and the handlers are in place before the mode changes, so a signal
    // arriving right after the change already finds something to restore.
    tui::RestoreRegistry::Get().Arm(fd, saved);
    struct sigaction act{};
    act.sa_handler = &endSignal;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
      ::sigaction(kEndSignals[i], &act, &g_previous[i]);
    }
    held_ = true;
    termios t = saved;
    change(t);
    // TCSAFLUSH also drops input that was typed but not yet read. The error code is copied before
    // Release, whose own calls may overwrite errno.
    while (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
      if (errno == EINTR) continue;
      int code = errno;
      Release();
      return ErrnoError("set terminal mode", "", code);
    }
    return {};
  }
  // Can be called repeatedly; held_ makes later calls do nothing. The terminal is restored while
  // endSignal is still installed, so a signal in between cannot end the process with the changed
  // mode left on.
  void Release() {
    if (!held_) return;
    held_ = false;
    tui::RestoreNow();
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
      ::sigaction(kEndSignals[i], &g_previous[i], nullptr);
    }
  }
  ~terminalHold() { Release(); }

 private:
  bool held_ = false;
};

void makeRaw(termios& t) {
  ::cfmakeraw(&t);
  // A read blocks until at least one byte is there and has no timer, so a read of zero bytes can
  // be taken as end of input.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// One menu run on in_fd/out_fd; the positions chosen.
Result<std::vector<int>> runMenu(int in_fd, int out_fd, std::string_view title, const std::vector<menuItem>& items,
                                 bool many, const std::vector<int>& ticked) {
  terminalHold hold;
  // The hold lives until runMenu returns, so the closing frame is still written in raw mode and
  // the terminal is restored on each return path after this.
  TW_TRY(hold.Take(in_fd, makeRaw));
  int cols = 80, rows = 24;
  termSize(out_fd, &cols, &rows);
  menuState st(items, many);
  // Initial ticks are positions in the full item list. Out-of-range ones are dropped, and a
  // single-choice menu ignores them all.
  for (int i : ticked) {
    if (many && i >= 0 && static_cast<size_t>(i) < st.ticked.size()) st.ticked[static_cast<size_t>(i)] = true;
  }
  std::string frame;
  drawMenu(st, title, cols, rows, frame);
  TW_TRY(writeAll(out_fd, frame));
  // One decoder for the whole run: a read may hold several keys (typed
  // ahead, or pasted) and may cut a sequence, which waits for the next read;
  // a lone Esc becomes a key once no byte follows it in time.
  tui::Decoder decoder;
  std::vector<tui::Msg> msgs;
  char buf[256];
  for (;;) {
    msgs.clear();
    // A deadline exists while the decoder holds an unfinished sequence. Only then is the wait
    // bounded; otherwise the read below blocks for as long as the user does nothing.
    if (std::optional<MonoTime> deadline = decoder.Deadline()) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd pfd{in_fd, POLLIN, 0};
      // The cast to milliseconds rounds down, so one is added to avoid waking before the deadline:
      // 24.6 ms left becomes 24, and poll waits 25. A deadline already past gives a wait of 1 ms.
      int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, wait.count()) + 1));
      // Starting the loop again computes the remaining time afresh, so interruptions do not
      // lengthen the wait.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return ErrnoError("read standard input", "", errno);
      if (ready == 0) decoder.Expire(std::chrono::steady_clock::now(), msgs);
    }
    // Messages produced by the expiry are handled first; reading here would block and hold back
    // the Esc until another key is pressed.
    if (msgs.empty()) {
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError("read standard input", "", errno);
      if (n == 0) return Errorf("read standard input: end of input");
      decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), std::chrono::steady_clock::now(), msgs);
    }
    switch (handleMenuMsgs(st, msgs)) {
      case menuOutcome::kNone:
        break;
      case menuOutcome::kRedraw:
        frame.clear();
        drawMenu(st, title, cols, rows, frame);
        TW_TRY(writeAll(out_fd, frame));
        break;
      case menuOutcome::kCancel:
        frame.clear();
        closeMenu(st, title, {}, cols, frame);
        TW_TRY(writeAll(out_fd, frame));
        return errSelectionCancelled;
      case menuOutcome::kFinish: {
        std::vector<int> chosen;
        if (many) {
          for (size_t i = 0; i < st.ticked.size(); ++i) {
            if (st.ticked[i]) chosen.push_back(static_cast<int>(i));
          }
        } else {
          // The cursor counts within the filtered list, and positions turns it into an index of
          // the full list. The index is valid because a single-choice menu finishes only when the
          // filtered list is not empty.
          chosen.push_back(st.positions[static_cast<size_t>(st.cursor)]);
        }
        frame.clear();
        closeMenu(st, title, chosen, cols, frame);
        TW_TRY(writeAll(out_fd, frame));
        return chosen;
      }
    }
  }
}

}  // namespace

std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<menuItem> out;
  for (int i : filterIndices(items, query)) out.push_back(items[static_cast<size_t>(i)]);
  return out;
}

// Returns indices into items in ascending order, so the filtered list keeps the original order. An
// empty query matches everything.
std::vector<int> filterIndices(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<int> out;
  out.reserve(items.size());
  std::string q = lower(query);
  for (size_t i = 0; i < items.size(); ++i) {
    if (q.empty() || passes(items[i], q)) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The 80 by 24 defaults remain when fd is not a terminal, and also for a dimension reported as
// zero. Both pointers must be valid.
void termSize(int fd, int* cols, int* rows) {
  winsize ws{};
  *cols = 80;
  *rows = 24;
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return;
  if (ws.ws_col >= 1) *cols = ws.ws_col;
  if (ws.ws_row >= 1) *rows = ws.ws_row;
}

// ticked takes its size from items, not from the moved-from argument, which needs items to be
// declared before ticked in the class.
menuState::menuState(std::vector<menuItem> all, bool select_many)
    : items(std::move(all)), many(select_many), ticked(items.size(), false) {
  refilter();
}

// Rebuilds positions and filtered together so that the same index means the same item in both. The
// cursor and scroll position go back to zero because their old values may lie beyond a shorter
// list. Ticks are kept, as they belong to the full list.
void menuState::refilter() {
  positions = filterIndices(items, query);
  filtered.clear();
  filtered.reserve(positions.size());
  for (int i : positions) filtered.push_back(items[static_cast<size_t>(i)]);
  cursor = 0;
  top = 0;
}

// Applies one key to the state and reports what the caller must do; it does no drawing or input
// itself. Cancel and Enter are checked before search mode, so they work the same while a query is
// being typed.
menuOutcome handleMenuKey(menuState& st, const tui::KeyMsg& key) {
  const std::string& name = key.name;
  const bool ctrl = (key.mods & tui::kModCtrl) != 0;
  const bool empty = st.filtered.empty();
  // One printable ASCII character typed without a modifier, else 0.
  const char typed = key.text.size() == 1 && key.mods == 0 && key.text[0] >= 32 && key.text[0] <= 126 ? key.text[0] : 0;

  if (key.key == "ctrl+c") return menuOutcome::kCancel;
  if (name == "enter" || key.key == "ctrl+j") {
    if (st.many) {
      // Looks at all ticks, including those on items the filter hides. With none ticked, Enter
      // does nothing, so a finished multiple choice is never empty.
      for (bool t : st.ticked) {
        if (t) return menuOutcome::kFinish;
      }
      return menuOutcome::kNone;
    }
    return empty ? menuOutcome::kNone : menuOutcome::kFinish;
  }
  auto toggle = [&] {
    if (empty) return menuOutcome::kNone;
    // With items a, b, c and a query matching b and c, positions is {1, 2}; a cursor of 1
    // therefore toggles ticked[2], which is c.
    size_t pos = static_cast<size_t>(st.positions[static_cast<size_t>(st.cursor)]);
    st.ticked[pos] = !st.ticked[pos];
    return menuOutcome::kRedraw;
  };
  if (st.search) {
    if (name == "backspace") {
      if (st.query.empty()) return menuOutcome::kNone;
      // Removing one byte removes one character, since only printable ASCII is ever added to the
      // query.
      st.query.pop_back();
      st.refilter();
      return menuOutcome::kRedraw;
    }
    // Space ticks the item here, so in a multiple-choice menu a query cannot contain a space. A
    // single-choice menu adds it to the query.
    if (typed == ' ' && st.many) return toggle();
    if (typed != 0) {
      st.query.push_back(typed);
      st.refilter();
      return menuOutcome::kRedraw;
    }
    // Esc, and every key a terminal sends as an escape sequence (arrows,
    // Alt with a key), leaves search mode; other control keys do nothing.
    const bool escape = name == "esc" || (key.mods & tui::kModAlt) != 0 ||
                        (key.text.empty() && !ctrl && name != "tab" && name != "space");
    if (escape) {
      // Clearing the query before refiltering brings the full list back with the cursor on its
      // first item.
      st.search = false;
      st.query.clear();
      st.refilter();
      return menuOutcome::kRedraw;
    }
    return menuOutcome::kNone;
  }
  // This is -1 for an empty list, so the down key does nothing there.
  const int last = static_cast<int>(st.filtered.size()) - 1;
  if (key.key == "up" || typed == 'k') {
    if (st.cursor <= 0) return menuOutcome::kNone;
    --st.cursor;
    return menuOutcome::kRedraw;
  }
  if (key.key == "down" || typed == 'j') {
    if (st.cursor >= last) return menuOutcome::kNone;
    ++st.cursor;
    return menuOutcome::kRedraw;
  }
  // q, and Esc on its own (not the start of an arrow key), leave the menu.
  if (typed == 'q' || key.key == "esc") return menuOutcome::kCancel;
  // No refilter is needed: outside search mode the query is already empty and the full list is
  // shown. The cursor keeps its place.
  if (typed == '/') {
    st.search = true;
    st.query.clear();
    return menuOutcome::kRedraw;
  }
  if (typed == ' ' && st.many) return toggle();
  return menuOutcome::kNone;
}

// Handles a batch of keys in order, and several changes lead to a single redraw. Finish or cancel
// ends the batch at once and drops the keys after it. Messages that are not keys are skipped.
menuOutcome handleMenuMsgs(menuState& st, const std::vector<tui::Msg>& msgs) {
  menuOutcome outcome = menuOutcome::kNone;
  for (const tui::Msg& m : msgs) {
    const tui::KeyMsg* key = std::any_cast<tui::KeyMsg>(&m);
    if (key == nullptr) continue;
    switch (handleMenuKey(st, *key)) {
      case menuOutcome::kNone:
        break;
      case menuOutcome::kRedraw:
        outcome = menuOutcome::kRedraw;
        break;
      case menuOutcome::kFinish:
        return menuOutcome::kFinish;
      case menuOutcome::kCancel:
        return menuOutcome::kCancel;
    }
  }
  return outcome;
}

// Treats bytes as complete input. The clock is made up and moved on by the Esc timeout, so a lone
// Esc at the end becomes a key without real waiting.
menuOutcome handleMenuKey(menuState& st, std::string_view bytes) {
  tui::Decoder decoder;
  std::vector<tui::Msg> msgs;
  MonoTime now{};
  decoder.Feed(bytes, now, msgs);
  decoder.Expire(now + tui::Decoder::kEscTimeout, msgs);
  return handleMenuMsgs(st, msgs);
}

void drawMenu(menuState& st, std::string_view title, int cols, int rows, std::string& out) {
  const i18n::Messages& msg = i18n::Current();
  const bool colour = termtext::ColorAllowed(render::colorProfile());
  // Counts the lines around the items: title, blank line, and the two lines for hidden items above
  // and below, plus the query line in search mode. Adding another such line means changing this
  // number.
  const int fixed = st.search ? 5 : 4;
  const int count = static_cast<int>(st.filtered.size());
  const int visible = std::min(count, std::max(1, rows - fixed));

  // Scrolls just far enough to show the cursor. With 20 items and 12 rows, 8 items are visible;
  // moving the cursor to index 10 sets top to 10 - 8 + 1 = 3, leaving 3 items above and 20 - (3 +
  // 8) = 9 below.
  if (st.cursor < st.top) st.top = st.cursor;
  if (visible > 0 && st.cursor >= st.top + visible) st.top = st.cursor - visible + 1;
  if (st.top < 0) st.top = 0;

  // The previous frame ended on the line below its last one, so going up by its height reaches its
  // title. The first frame has no height and starts where the cursor is.
  if (st.last_height > 0) out += "\x1b[" + std::to_string(st.last_height) + "A";
  int height = 0;
  // Cuts text to the terminal width, because a wrapped line would take two rows while height
  // counts one, and the next move upwards would fall short. The explicit carriage return is needed
  // since raw mode turns off output processing.
  auto line = [&](std::string_view text) {
    out += "\r\x1b[K";
    if (cols >= 1 && termtext::Width(text) > cols) {
      out += termtext::Truncate(text, cols, "…");
    } else {
      out += text;
    }
    out += "\r\n";
    ++height;
  };

  std::string head = render::accent("▌");
  head += ' ';
  head += colour ? render::bold(title) : std::string(title);
  head += "  ";
  head += render::dim(st.search ? msg.SelectSearchHint : (st.many ? msg.SelectManyHint : msg.SelectOneHint));
  line(head);
  line("");
  if (st.search) line(render::accent("🔍") + " " + st.query + "_");
  // The line is printed even when empty, so the items do not shift when the hint appears or goes.
  line(count > 0 && st.top > 0 ? render::dim(withCount(msg.SelectMoreAboveFmt, st.top)) : std::string());

  std::string row;
  int shown = 0;
  for (int i = st.top; i < count && shown < visible; ++i, ++shown) {
    const menuItem& item = st.filtered[static_cast<size_t>(i)];
    std::string name_col;
    if (st.many) {
      name_col = st.ticked[static_cast<size_t>(st.positions[static_cast<size_t>(i)])] ? "[x] " : "[ ] ";
      name_col += termtext::padRight(item.name, 14);
    } else {
      name_col = termtext::padRight(item.name, 10);
    }
    if (i == st.cursor) {
      row = " ❯ " + name_col + " " + item.desc + " ";
      line(render::reverse(row));
    } else {
      row = "   " + name_col + " " + render::dim(item.desc);
      line(row);
    }
  }
  for (; shown < visible; ++shown) line("");
  const int below = count - (st.top + visible);
  line(count > 0 && below > 0 ? render::dim(withCount(msg.SelectMoreBelowFmt, below)) : std::string());
  // Erases what a taller previous frame left below, for example after a query has shortened the
  // list.
  out += "\x1b[J";
  st.last_height = height;
}

// Erases the menu and, when something was chosen, leaves a one-line summary in its place. The
// indices refer to the full item list; those out of range are skipped.
void closeMenu(menuState& st, std::string_view title, const std::vector<int>& chosen, int cols, std::string& out) {
  if (st.last_height > 0) out += "\x1b[" + std::to_string(st.last_height) + "A";
  out += "\r\x1b[J";
  st.last_height = 0;
  if (chosen.empty()) return;
  std::string names;
  for (int i : chosen) {
    if (i < 0 || static_cast<size_t>(i) >= st.items.size()) continue;
    if (!names.empty()) names += ", ";
    names += st.items[static_cast<size_t>(i)].name;
  }
  std::string text = render::accent("▌") + " " + std::string(title) + " · " + names;
  if (cols >= 1 && termtext::Width(text) > cols) text = termtext::Truncate(text, cols, "…");
  out += text;
  out += "\r\n";
}

Result<int> selectOneOn(int in_fd, int out_fd, std::string_view title, const std::vector<menuItem>& items) {
  TW_ASSIGN_OR_RETURN(std::vector<int> chosen, runMenu(in_fd, out_fd, title, items, false, {}));
  // A successful single-choice run returns exactly one index, so front is valid.
  return chosen.front();
}

Result<std::vector<int>> selectManyOn(int in_fd, int out_fd, std::string_view title, const std::vector<menuItem>& items,
                                      const std::vector<int>& ticked) {
  return runMenu(in_fd, out_fd, title, items, true, ticked);
}

Result<int> selectOne(std::string_view title, const std::vector<menuItem>& items) {
  return selectOneOn(STDIN_FILENO, STDOUT_FILENO, title, items);
}

Result<std::vector<int>> selectMany(std::string_view title, const std::vector<menuItem>& items,
                                    const std::vector<int>& ticked) {
  return selectManyOn(STDIN_FILENO, STDOUT_FILENO, title, items, ticked);
}

namespace {

// Echo off with line editing left on (the kernel handles Backspace); not even
// the line end is echoed. Input typed before this is discarded.
void noEcho(termios& t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
}

// One line of fd in its current mode, without the line end.
Result<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // Reads byte by byte so that input after the line end stays unread for whoever reads fd next.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read standard input", "", errno);
    // End of input also ends the line: what was read so far is returned, possibly an empty string,
    // and not an error.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> readNoEcho(int fd) {
  terminalHold hold;
  // The hold spans just this one line, and echo comes back on return, also when the read fails.
  TW_TRY(hold.Take(fd, noEcho));
  return readLine(fd);
}

namespace {

// Strips ASCII whitespace from both ends. For two spaces, "ab", a space and a newline, b stops at
// 2 and e at 4, giving "ab". Blank input gives an empty string.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

// The answer is a secret from the moment it is read: it and its trimmed form
// (what callers store) are masked in every log and outbound text.
void rememberSecret(const std::string& value) {
  std::vector<secrets::Labeled> values;
  std::string trimmed = trimSpace(value);
  // The untrimmed value is registered as well only if it differs, and empty strings are left out.
  if (!trimmed.empty()) values.push_back({"secret input", trimmed});
  if (!value.empty() && value != trimmed) values.push_back({"secret input", value});
  if (!values.empty()) secrets::RememberValues(values);
}

}  // namespace

// Prompts on out, then reads from no_echo on a terminal or from in otherwise; no_echo may be null
// when is_tty is false. A failed read gives an empty string, just like an empty answer. Terminal
// input is returned untrimmed, other input trimmed.
std::string askSecretWith(lineReader& in, std::ostream& out, std::string_view label, bool is_tty,
                          const std::function<Result<std::string>()>& no_echo) {
  out << label << ": " << std::flush;
  if (is_tty) {
    Result<std::string> line = no_echo();
    std::string value = line.ok() ? std::move(*line) : std::string();
    rememberSecret(value);
    // The user's Enter was not echoed, so the line break after the prompt is written here.
    out << "\n" << std::flush;
    return value;
  }
  std::string line;
  if (!std::getline(in, line)) line.clear();
  std::string value = trimSpace(line);
  rememberSecret(value);
  return value;
}

std::string askSecret(lineReader& in, std::ostream& out, std::string_view label) {
  if (::isatty(STDIN_FILENO) != 1) return askSecretWith(in, out, label, false, nullptr);
  // Echo goes off before the prompt is shown, so that nothing typed as soon
  // as it appears is echoed.
  terminalHold hold;
  if (hold.Take(STDIN_FILENO, noEcho)) {
    return askSecretWith(in, out, label, true, [] { return readNoEcho(STDIN_FILENO); });
  }
  // Reads in the mode the terminal already has, without a second hold.
  return askSecretWith(in, out, label, true, [] { return readLine(STDIN_FILENO); });
}

}  // namespace tw::cli::menu
