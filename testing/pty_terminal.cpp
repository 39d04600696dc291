/*
 * Runs a program on a pseudo-terminal and lets a test watch and drive it as a terminal would. A
 * reader thread owns the traffic on the master side: what it reads passes through a scanner (Feed)
 * that follows escape sequences and marks where frames end, and on into libvterm, which keeps the
 * screen. Senders append to in_queue_ and wake the thread through an eventfd; answers to the
 * program's queries join the same queue. Waiting calls sleep on cv_ until a frame, a written count
 * or the exit status satisfies them. Once the thread runs, libvterm is used under mu_.
 */
#include "testing/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/read_file.h"
#include "termtext/termtext.h"

extern char** environ;

namespace tw::testing {
namespace {

// Silence of this many milliseconds after output ends a frame when the program does not bracket
// its updates with mode 2026. The same silence after the program's exit marks its output as
// drained.
constexpr int kQuietMs = 2;
// How long a write may wait for a program that reads no input.
constexpr int kWriteTimeoutMs = 10000;
// OSC bodies beyond this are cut (the sequence is still consumed).
constexpr size_t kMaxOscBody = 1 << 20;

// Leaves -1 behind, so closing the same member twice does nothing the second time.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Encodes one code point by its size. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02
// and 0x80 | 0x2C give E2 82 AC. The value is not checked for being a valid code point.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

TermColor ConvertColor(const VTermColor& c, bool is_bg) {
  // Default is a flag that libvterm keeps beside the indexed or rgb form, so it has to be tested
  // first. Otherwise a default colour would come out as the concrete colour stored with it.
  if (is_bg ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return TermColor{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return TermColor::Indexed(c.indexed.idx);
  return TermColor::Rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

TermCell ConvertCell(const VTermScreenCell& c) {
  TermCell cell;
  if (c.chars[0] == static_cast<uint32_t>(-1)) {
    cell.width = 0;  // right half of a wide character
  } else {
    // A cell holds a base character and its combining marks, ended by 0 unless the array is full.
    // A cell nobody wrote to gets empty text, which RowText shows as a blank.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) AppendUtf8(cell.text, c.chars[i]);
    cell.width = c.width;
  }
  cell.fg = ConvertColor(c.fg, false);
  cell.bg = ConvertColor(c.bg, true);
  cell.bold = c.attrs.bold;
  cell.italic = c.attrs.italic;
  cell.underline = c.attrs.underline != 0;
  cell.reverse = c.attrs.reverse;
  cell.strike = c.attrs.strike;
  cell.blink = c.attrs.blink;
  return cell;
}

// Text of a row of cells, trailing blanks removed.
template <class CellAt>
std::string RowText(int cols, const CellAt& at) {
  std::string out;
  for (int col = 0; col < cols; ++col) {
    const TermCell& c = at(col);
    // The right half of a wide character adds nothing, so positions in the text are not columns:
    // with a wide character in columns 0 and 1, column 2 is the second character of the string.
    if (c.width == 0) continue;
    out += c.text.empty() ? std::string(" ") : c.text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char
  // for bytes above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Visible form of bytes for messages.
std::string Escaped(std::string_view s) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable in a message, while a bell
  // shows as \x07. A backslash is not doubled, so the result is for reading and not for turning
  // back.
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One termios bit and the name under which a change of it is reported.
struct FlagName {
  tcflag_t bit;
  const char* name;
};

void DescribeFlags(std::ostringstream& out, const char* field, tcflag_t before, tcflag_t after,
                   std::initializer_list<FlagName> names) {
  if (before == after) return;
  // rest starts with the changed bits and loses the ones that have a name; what remains is printed
  // in hex. With 0x5 before, 0x6 after and a name for 0x1 alone, that flag is reported off and the
  // rest as 0x0 -> 0x2.
  tcflag_t rest = before ^ after;
  out << "\n  " << field << ":";
  for (const FlagName& f : names) {
    if ((before ^ after) & f.bit) {
      out << " " << f.name << ((after & f.bit) ? " on" : " off");
      rest &= ~f.bit;
    }
  }
  if (rest != 0) out << " other bits 0x" << std::hex << (before & rest) << " -> 0x" << (after & rest) << std::dec;
}

// The differences between two termios settings, "" when equal.
std::string TermiosDiff(const termios& a, const termios& b) {
  std::ostringstream out;
  DescribeFlags(out, "iflag", a.c_iflag, b.c_iflag,
                {{IGNBRK, "IGNBRK"},
                 {BRKINT, "BRKINT"},
                 {IGNPAR, "IGNPAR"},
                 {PARMRK, "PARMRK"},
                 {INPCK, "INPCK"},
                 {ISTRIP, "ISTRIP"},
                 {INLCR, "INLCR"},
                 {IGNCR, "IGNCR"},
                 {ICRNL, "ICRNL"},
                 {IXON, "IXON"},
                 {IXANY, "IXANY"},
                 {IXOFF, "IXOFF"},
                 {IMAXBEL, "IMAXBEL"},
                 {IUTF8, "IUTF8"}});
  DescribeFlags(out, "oflag", a.c_oflag, b.c_oflag,
                {{OPOST, "OPOST"}, {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"}, {ONOCR, "ONOCR"}, {ONLRET, "ONLRET"}});
  DescribeFlags(out, "cflag", a.c_cflag, b.c_cflag,
                {{CSTOPB, "CSTOPB"}, {CREAD, "CREAD"}, {PARENB, "PARENB"}, {HUPCL, "HUPCL"}, {CLOCAL, "CLOCAL"}});
  DescribeFlags(out, "lflag", a.c_lflag, b.c_lflag,
                {{ISIG, "ISIG"},
                 {ICANON, "ICANON"},
                 {ECHO, "ECHO"},
                 {ECHOE, "ECHOE"},
                 {ECHOK, "ECHOK"},
                 {ECHONL, "ECHONL"},
                 {NOFLSH, "NOFLSH"},
                 {TOSTOP, "TOSTOP"},
                 {ECHOCTL, "ECHOCTL"},
                 {ECHOKE, "ECHOKE"},
                 {IEXTEN, "IEXTEN"}});
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) {
      // VMIN and VTIME are spelled out because they rule how a raw read returns; other control
      // characters are shown by their index.
      out << "\n  c_cc[" << i << "]"
          << (i == VMIN    ? " (VMIN)"
              : i == VTIME ? " (VTIME)"
                           : "")
          << ": " << int{a.c_cc[i]} << " -> " << int{b.c_cc[i]};
    }
  }
  if (cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b)) out << "\n  speed changed";
  return out.str();
}

// argv[0] as a path to execute: itself when it has a "/", else its first
// executable match in the PATH of env (or of this process).
std::string ResolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  bool found = false;
  // There is no break here, so with several PATH entries the last one counts. The test's own PATH
  // is consulted when env has none at all, not when it has an empty one.
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) {
      path = e.substr(5);
      found = true;
    }
  }
  if (!found) {
    const char* p = getenv("PATH");
    path = p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  // The comparison includes path.size() so that a trailing colon yields one more, empty entry,
  // meaning the current directory. For "/bin:" the rounds see "/bin" at 0 and "" at 5, then start
  // is 6 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;  // execve reports it missing
}

}  // namespace

// libvterm's callbacks, with access to the terminal's members.
struct PtyCallbacks {
  // libvterm calls this from within calls made on it, both for answers to queries and for encoded
  // keys. The bytes gather in vterm_out_, and whoever made the call takes them out before
  // releasing mu_.
  static void Output(const char* s, size_t len, void* user) {
    static_cast<PtyTerminal*>(user)->vterm_out_.append(s, len);
  }
  // Keeps the modes that libvterm reports as properties. The others come from dec_modes_, which
  // the scanner fills, and BuildScreen joins the two.
  static int Settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* t = static_cast<PtyTerminal*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN:
        t->vt_modes_.alt_screen = val->boolean != 0;
        break;
      case VTERM_PROP_CURSORVISIBLE:
        t->vt_modes_.cursor_visible = val->boolean != 0;
        break;
      case VTERM_PROP_MOUSE:
        t->vt_modes_.mouse = val->number == VTERM_PROP_MOUSE_CLICK  ? TermModes::Mouse::kClick
                             : val->number == VTERM_PROP_MOUSE_DRAG ? TermModes::Mouse::kDrag
                             : val->number == VTERM_PROP_MOUSE_MOVE ? TermModes::Mouse::kMove
                                                                    : TermModes::Mouse::kOff;
        break;
      default:
        break;
    }
    // Returning 0 would tell libvterm that the change was refused, and it would not store it, so
    // properties ignored here are accepted as well.
    return 1;
  }
  // Called with a line that scrolls off the top. It is kept as plain text, so colours and
  // attributes of the scrollback are lost. The cells are converted into a row first because
  // RowText works on references to TermCell.
  static int Pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* t = static_cast<PtyTerminal*>(user);
    std::vector<TermCell> row;
    row.reserve(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) row.push_back(ConvertCell(cells[i]));
    t->scrollback_.push_back(RowText(cols, [&](int col) -> const TermCell& { return row[static_cast<size_t>(col)]; }));
    return 1;
  }
};

namespace {
// The entries are matched by position with the fields of libvterm's struct, so their order
// matters. A null entry means that the event is ignored.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                     // damage
    nullptr,                     // moverect
    nullptr,                     // movecursor
    &PtyCallbacks::Settermprop,  // settermprop
    nullptr,                     // bell
    nullptr,                     // resize
    &PtyCallbacks::Pushline,     // sb_pushline
    nullptr,                     // sb_popline
};
}  // namespace

// ---------------------------------------------------------------------------
// Values.

bool TermColor::operator==(const TermColor& o) const {
  // Compares just the fields that the kind uses, so an index left over in an rgb colour makes no
  // difference.
  if (kind != o.kind) return false;
  if (kind == kIndexed) return index == o.index;
  if (kind == kRgb) return r == o.r && g == o.g && b == o.b;
  return true;
}

std::string TermColor::Describe() const {
  switch (kind) {
    case kDefault:
      return "default";
    case kIndexed:
      return "index " + std::to_string(index);
    case kRgb:
      return "rgb " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
  }
  return "?";
}

// GoogleTest finds this by argument-dependent lookup and prints the colour in words where an
// assertion fails.
void PrintTo(const TermColor& c, std::ostream* os) {
  *os << c.Describe();
}

// A mode that the program has neither set nor reset is missing from the map, and the caller says
// what that should count as.
bool TermModes::Dec(int mode, bool otherwise) const {
  auto it = dec.find(mode);
  return it == dec.end() ? otherwise : it->second;
}

std::string TermScreen::Row(int row) const {
  if (row < 0 || row >= rows_) return "";
  return RowText(cols_, [&](int col) -> const TermCell& { return Cell(row, col); });
}

const TermCell& TermScreen::Cell(int row, int col) const {
  // Positions outside the screen give a shared blank cell, which is static so that the returned
  // reference stays valid. Inside, cells lie row by row: on 80 columns, row 2 and column 5 are
  // element 165.
  static const TermCell kBlank;
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return kBlank;
  return cells_[static_cast<size_t>(row) * static_cast<size_t>(cols_) + static_cast<size_t>(col)];
}

std::string TermScreen::Text() const {
  std::string out;
  for (int r = 0; r < rows_; ++r) {
    if (r > 0) out += '\n';
    out += Row(r);
  }
  return out;
}

bool TermScreen::Contains(std::string_view text) const {
  return FindRow(text) >= 0;
}

// Rows are searched one at a time, so text that wraps onto the next row is not found. An empty
// text matches the first row.
int TermScreen::FindRow(std::string_view text) const {
  for (int r = 0; r < rows_; ++r) {
    if (Row(r).find(text) != std::string::npos) return r;
  }
  return -1;
}

std::string TermScreen::Dump() const {
  std::ostringstream out;
  out << "screen " << rows_ << "x" << cols_ << ", cursor " << cursor_.row << "," << cursor_.col
      << (cursor_.visible ? "" : " (hidden)") << (modes_.alt_screen ? ", alternate screen" : "")
      << (modes_.sync_output ? ", inside a synchronized update" : "") << ", " << scrollback_.size()
      << " lines of scrollback\n";
  for (int r = 0; r < rows_; ++r) {
    char num[16];
    snprintf(num, sizeof num, "%3d", r);
    out << num << " |" << Escaped(Row(r)) << "|\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// Start and end.

std::vector<std::string> PtyTerminal::DefaultEnv() {
  // The environment is built from nothing rather than copied, so that settings of whoever runs the
  // tests do not change what a program draws. The names below are the exceptions, and an unset one
  // is left out instead of being passed empty.
  std::vector<std::string> env = {"TERM=xterm-256color", "LANG=C.UTF-8"};
  const char* path = getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
  for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TARNWICK_TELEMETRY"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void PtyTerminal::SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env) {
    // The size check makes e[name.size()] a valid index, and the "=" test keeps PATH from matching
    // PATHX=1. The first match is overwritten in place; without a match the entry is appended.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

Result<std::unique_ptr<PtyTerminal>> PtyTerminal::Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                                        int rows, int cols) {
  PtyOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.rows = rows;
  options.cols = cols;
  return Spawn(std::move(options));
}

Result<std::unique_ptr<PtyTerminal>> PtyTerminal::Spawn(PtyOptions options) {
  // If Start fails halfway, leaving this function destroys the object, and the destructor then
  // releases whatever had been opened by that point.
  std::unique_ptr<PtyTerminal> term(new PtyTerminal());
  Error err = term->Start(std::move(options), true);
  if (err) return err.Wrap("pty terminal");
  return term;
}

// Makes the same terminal with no child on it, for code that uses the slave side in some other
// way. The reader thread runs as it does after Spawn.
Result<std::unique_ptr<PtyTerminal>> PtyTerminal::Open(PtyOptions options) {
  std::unique_ptr<PtyTerminal> term(new PtyTerminal());
  Error err = term->Start(std::move(options), false);
  if (err) return err.Wrap("pty terminal");
  return term;
}

Error PtyTerminal::Start(PtyOptions options, bool spawn) {
  if (spawn && options.argv.empty()) return Error::New("no program to run");
  if (!spawn && !options.argv.empty()) return Error::New("an open terminal runs no program");
  if (options.rows < 1 || options.cols < 1) return Errorf("bad size %dx%d", options.rows, options.cols);
  rows_ = options.rows;
  cols_ = options.cols;
  osc11_reply_ = options.osc11_reply;
  sync_query_ = options.sync_query;
  ambiguous_wide_ = options.ambiguous_wide;

  // O_NOCTTY keeps the test process from gaining this terminal as its controlling one; the child
  // takes it on purpose further down.
  master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) return ErrnoError("posix_openpt", "", errno);
  if (grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) return ErrnoError("unlockpt", "", errno);
  char name[128];
  if (ptsname_r(master_fd_, name, sizeof name) != 0) return ErrnoError("ptsname", "", errno);
  // The slave side stays open here until the destructor. Without it the master would report EIO
  // once the program closed its end, and CheckRestored could not read the settings after an exit.
  // It also means that the end of the output has to be told by exit plus silence and not by EIO.
  slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) return ErrnoError("open", name, errno);
  // The reader reads until EAGAIN and writes from the same thread, so a blocking master would
  // leave it stuck with input still queued.
  int flags = fcntl(master_fd_, F_GETFL);
  if (flags < 0 || fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return ErrnoError("fcntl", name, errno);

  // A UTF-8 terminal, otherwise the kernel's defaults.
  termios tio{};
  if (tcgetattr(slave_fd_, &tio) != 0) return ErrnoError("tcgetattr", name, errno);
  tio.c_iflag |= IUTF8;
  if (tcsetattr(slave_fd_, TCSANOW, &tio) != 0) return ErrnoError("tcsetattr", name, errno);
  // Read back after the change, so that CheckRestored compares with what the kernel really holds.
  if (tcgetattr(slave_fd_, &initial_termios_) != 0) return ErrnoError("tcgetattr", name, errno);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows_);
  ws.ws_col = static_cast<unsigned short>(cols_);
  // The size is set before the fork, so the program finds it on its first query and needs no
  // SIGWINCH.
  if (ioctl(master_fd_, TIOCSWINSZ, &ws) != 0) return ErrnoError("TIOCSWINSZ", name, errno);

  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  // The callbacks are in place before the reset below, so the state that the reset establishes,
  // such as a visible cursor, already reaches Settermprop. this is handed over as a plain pointer,
  // so the object must not move afterwards.
  vterm_output_set_callback(vt_, &PtyCallbacks::Output, this);
  vts_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(vts_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(vts_, 1);
  vterm_screen_reset(vts_, 1);

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return ErrnoError("eventfd", "", errno);
  if (!spawn) {
    reader_ = std::thread([this] { ReadLoop(); });
    return Error();
  }

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::string path = ResolveProgram(options.argv[0], options.env);
  // These pointers lead into the strings of options, which must stay unchanged until the child has
  // called execve.
  std::vector<char*> argv;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  // The pipe tells whether execve worked. Success closes the write end through close-on-exec and
  // the parent reads end of file; a failure in the child sends its errno as one int.
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", "", errno);

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return ErrnoError("fork", "", e);
  }
  if (pid == 0) {
    int code = 0;
    // setsid comes first because a process has to lead a session before it can take a controlling
    // terminal. It also makes the child's pid its process group id, which kill(-pid_, ...) in
    // Close and Reap depends on.
    if (setsid() < 0 || ioctl(slave_fd_, TIOCSCTTY, 0) != 0) code = errno;
    for (int fd = 0; fd < 3 && code == 0; ++fd) {
      if (dup2(slave_fd_, fd) < 0) code = errno;
    }
    if (code == 0 && cwd != nullptr && chdir(cwd) != 0) code = errno;
    if (code == 0) {
      // Ignored signals and the signal mask survive execve, so whatever the test process had set
      // would otherwise reach the program. Handlers would be reset anyway.
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGALRM,
                      SIGUSR1, SIGUSR2}) {
        sigaction(sig, &dfl, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Descriptors some other code opened without close-on-exec stay out
      // of the program too.
      syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      execve(path.c_str(), argv.data(), envp.data());
      code = errno;
    }
    ssize_t ignored = write(err_pipe[1], &code, sizeof code);
    (void)ignored;
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  pid_ = pid;
  // The parent has to close its own copy of the write end before reading, or the read below would
  // not see end of file after a successful execve.
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  // A whole int means that the child failed before or in execve. It is already on its way out, and
  // Reap collects it so that no zombie stays.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    Reap();
    return ErrnoError("exec", path, child_errno);
  }

  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));  // -1 on old kernels: polled instead
  if (pidfd_ >= 0) fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  // The thread starts last because it reads pid_, pidfd_ and the descriptors without taking mu_.
  reader_ = std::thread([this] { ReadLoop(); });
  return Error();
}

void PtyTerminal::Reap() {
  // A second call, as from the destructor after Close, does nothing. After the reaping the pid may
  // belong to another process and must not be signalled.
  if (pid_ <= 0 || reaped_) return;
  // The program has not been reaped yet (the reader only peeks at its
  // status), so its process group id cannot have been reused: whatever is
  // left of the group goes too.
  kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // The lock is taken after waitpid, so the reader is not held up while the kernel finishes the
  // process.
  std::lock_guard lock(mu_);
  reaped_ = true;
  cv_.notify_all();
  // A status already recorded by the reader is kept. An exit is stored as {code, 0} and a death by
  // signal as {-1, signal}.
  if (!status_ && r == pid_) {
    status_ = WIFSIGNALED(st) ? ExitStatus{-1, WTERMSIG(st)} : ExitStatus{WEXITSTATUS(st), 0};
  }
}

PtyTerminal::~PtyTerminal() {
  // The thread is stopped before anything else because it uses both the descriptors and libvterm,
  // which are released below. Its poll may have no timeout, so setting stop_ is not enough and the
  // eventfd has to wake it.
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    reader_.join();
  }
  Reap();
  CloseFd(pidfd_);
  CloseFd(wake_fd_);
  CloseFd(master_fd_);
  CloseFd(slave_fd_);
  if (vt_ != nullptr) vterm_free(vt_);
}

namespace {

// The last `max` bytes of a program's output as plain lines: escape
// sequences dropped, carriage returns made line ends.
std::string plainTail(std::string_view raw, size_t max) {
  // The cut is made by bytes, so the result can begin in the middle of a line.
  if (raw.size() > max) raw = raw.substr(raw.size() - max);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (ch == '\x1b' && i + 1 < raw.size()) {
      const char kind = raw[++i];
      // i ends on the last byte of the sequence, and the for loop steps past it. In "\x1b[31mhi"
      // the inner loop stops at index 3 before the final m, ++i moves onto the m, and the next
      // round reads h.
      if (kind == '[') {
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_') {
        while (i + 1 < raw.size() && raw[i + 1] != '\a' && !(raw[i + 1] == '\x1b' && i + 2 < raw.size())) ++i;
        ++i;
        if (i < raw.size() && raw[i] == '\x1b') ++i;
      }
      continue;
    }
    if (ch == '\r') {
      // Runs of line ends collapse into one, so "a\r\n\r\nb" becomes "a\nb" and blank lines
      // vanish.
      if (out.empty() || out.back() != '\n') out += '\n';
      continue;
    }
    if (ch == '\n') {
      if (out.empty() || out.back() != '\n') out += '\n';
      continue;
    }
    // Of the remaining control characters the tab alone is kept. The cast matters for UTF-8, whose
    // bytes would be negative as signed char and would be dropped.
    if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') continue;
    out += ch;
  }
  return out;
}

// How many bytes from the end of the raw output go into an ExitStatus, counted before plainTail
// strips the sequences.
constexpr size_t kKeptOutput = 4096;

}  // namespace

ExitStatus PtyTerminal::Close(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !reaped_) {
    // SIGHUP is what a closing terminal sends. SIGCONT follows because a stopped program would not
    // get to act on the hangup before the grace runs out.
    kill(-pid_, SIGHUP);
    kill(-pid_, SIGCONT);
    std::unique_lock lock(mu_);
    // The reader thread notices the exit and sets status_ while this waits. When the grace passes
    // without that, Reap kills the whole group.
    cv_.wait_for(lock, grace, [&] { return status_.has_value(); });
  }
  Reap();
  std::lock_guard lock(mu_);
  // 127 stands in where no status is known, as for a terminal on which no program was run.
  ExitStatus st = status_.value_or(ExitStatus{127, 0});
  st.last_output = plainTail(raw_output_, kKeptOutput);
  return st;
}

std::optional<ExitStatus> PtyTerminal::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // After a normal exit the wait goes on until drained_ is set as well, so that last_output holds
  // what the program printed at the very end. reaped_ and reader_done_ end it early, because no
  // news would come after them.
  if (!cv_.wait_for(lock, timeout, [&] { return (status_ && drained_) || reaped_ || reader_done_; })) {
    return std::nullopt;
  }
  if (!status_) return std::nullopt;
  ExitStatus st = *status_;
  st.last_output = plainTail(raw_output_, kKeptOutput);
  return st;
}

void PtyTerminal::CheckExited() {
  siginfo_t info{};
  // WNOWAIT leaves the process unreaped, which keeps its pid and group id reserved until Reap has
  // signalled them. With WNOHANG and nothing to report waitid still returns 0, so the zeroed
  // si_pid is what shows that the program is running.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
    return;
  }
  ExitStatus st = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0} : ExitStatus{-1, info.si_status};
  std::lock_guard lock(mu_);
  if (!status_) status_ = st;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Output.

void PtyTerminal::ReadLoop() {
  std::vector<char> buf(1 << 16);
  bool master_open = true;
  bool exit_seen = false;
  for (;;) {
    int timeout;
    bool want_write;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      bool sync_open = dec_modes_.count(2026) != 0 && dec_modes_[2026];
      // Silence has a meaning in two cases: output outside a synchronized update waits to become a
      // frame, or the program has exited and its last output may still arrive. Inside an open
      // update a pause does not end the frame.
      bool quiet_matters = (dirty_ && !sync_open) || (status_ && !drained_);
      // Without a pidfd the exit is looked for every 10 ms. Otherwise -1 lets poll sleep until a
      // descriptor has something.
      timeout = quiet_matters ? kQuietMs : (!exit_seen && pidfd_ < 0 && pid_ > 0 ? 10 : -1);
      exit_seen = status_.has_value();
      // POLLOUT is asked for just while input is queued. A terminal with room is writable all the
      // time, and poll would return at once in a busy loop.
      want_write = !in_queue_.empty();
    }
    short master_events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    // poll skips negative descriptors, which is how a closed master and a pidfd already dealt with
    // are left out. A pidfd stays readable after the exit and would otherwise keep the loop
    // spinning.
    pollfd fds[3] = {
        {wake_fd_, POLLIN, 0}, {master_open ? master_fd_ : -1, master_events, 0}, {exit_seen ? -1 : pidfd_, POLLIN, 0}};
    int n = poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      // The read sets the eventfd's counter back to 0; left as it is, it would end each later poll
      // immediately.
      uint64_t count;
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
    if (pid_ > 0 && (fds[2].revents != 0 || (pidfd_ < 0 && !exit_seen))) CheckExited();
    bool got = false;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      for (;;) {
        ssize_t r = read(master_fd_, buf.data(), buf.size());
        if (r > 0) {
          got = true;
          // The time is taken before waiting for mu_, so that a test holding the lock does not
          // lengthen what TimeFrame measures.
          auto read_at = std::chrono::steady_clock::now();
          std::lock_guard lock(mu_);
          read_at_ = read_at;
          Feed(buf.data(), static_cast<size_t>(r));
          // The answers to the program's queries go out at once, after
          // whatever input is already on its way.
          in_queue_ += vterm_out_;
          // Answers are counted too, because targets and cuts are positions in the whole stream of
          // input, whoever queued the bytes.
          in_queued_ += vterm_out_.size();
          vterm_out_.clear();
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        master_open = false;  // EIO: nothing can write to it any more
        break;
      }
    }
    if (master_open && (fds[1].revents & POLLOUT)) {
      std::lock_guard lock(mu_);
      while (!in_queue_.empty()) {
        while (!in_cuts_.empty() && in_cuts_.front() <= in_written_) in_cuts_.pop_front();
        // A write stops at the next cut, so that each piece given to RawPieces goes to the
        // terminal by a write of its own. With 100 bytes written, cuts at 103 and 108 and 8 bytes
        // queued, the sizes are 3 and then 5.
        size_t size = in_queue_.size();
        if (!in_cuts_.empty()) size = std::min<size_t>(size, in_cuts_.front() - in_written_);
        ssize_t w = write(master_fd_, in_queue_.data(), size);
        if (w > 0) {
          uint64_t before = in_written_;
          in_queue_.erase(0, static_cast<size_t>(w));
          in_written_ += static_cast<uint64_t>(w);
          // Taken once, in the write that carries the count across the target of TimeFrame; later
          // writes leave it alone.
          if (before < time_target_ && in_written_ >= time_target_) written_at_ = std::chrono::steady_clock::now();
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) {
          // The queue is dropped so that the loop does not try the same bytes again. The error
          // itself stays, and later sends return it without queuing.
          write_error_ = ErrnoError("write", "terminal", errno);
          in_queue_.clear();
          in_cuts_.clear();
        }
        break;
      }
      cv_.notify_all();
    }
    // poll ran into its timeout, so the terminal has been quiet for that long.
    if (n == 0 && !got) {
      std::lock_guard lock(mu_);
      bool sync_open = dec_modes_.count(2026) != 0 && dec_modes_[2026];
      // A program that has exited cannot close its synchronized update any more, so its last
      // output becomes a frame regardless. This comes before drained_ is set, so a waiter gets to
      // look at that frame before it gives up.
      if (dirty_ && (!sync_open || status_)) EndFrame();
      if (status_ && !drained_) {
        drained_ = true;
        cv_.notify_all();
      }
    }
  }
  // Wakes the waiters on the way out, whatever ended the loop, so that they do not sleep on until
  // their deadlines.
  std::lock_guard lock(mu_);
  reader_done_ = true;
  cv_.notify_all();
}

void PtyTerminal::Feed(const char* data, size_t len) {
  // Added to an index in this chunk, it gives a position in raw_output_; EndFrame notes frame ends
  // that way.
  output_base_ = raw_output_.size();
  raw_output_.append(data, len);
  // The snapshot cached by WaitFrame no longer matches the screen. drained_ is taken back as well,
  // since processes left behind by the program can still print after its exit.
  settled_.reset();
  drained_ = false;
  chunk_ = data;
  // The scanner runs ahead of libvterm. Bytes are handed over up to the end of a sequence before
  // EndCsi or EndOsc looks at it, and the remainder after the loop; fed_upto_ marks how far that
  // has gone.
  fed_upto_ = 0;
  for (size_t i = 0; i < len; ++i) {
    scan_at_ = i;
    unsigned char c = static_cast<unsigned char>(data[i]);
    // scan_ and seq_ outlive the call, so a sequence cut in two by a read is completed by the next
    // chunk.
    switch (scan_) {
      case Scan::kGround:
        if (c == 0x1b) scan_ = Scan::kEsc;
        break;
      case Scan::kEsc:
        seq_.clear();
        if (c == '[') {
          scan_ = Scan::kCsi;
        } else if (c == ']') {
          scan_ = Scan::kOsc;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          // DCS, SOS, PM and APC strings: their contents are skipped, so that bytes inside them
          // are not taken for sequences of their own.
          scan_ = Scan::kString;
        } else if (c == 0x1b) {
          scan_ = Scan::kEsc;
        } else {
          if (c == 'c') dec_modes_.clear();  // RIS: libvterm resets its own state
          scan_ = Scan::kGround;
        }
        break;
      case Scan::kCsi:
        if (c >= 0x40 && c <= 0x7e) {
          seq_ += static_cast<char>(c);
          // libvterm has to process the sequence first: EndCsi corrects the answer it has just
          // given, and a frame ending here must show everything up to this byte.
          FlushToVterm(i + 1);
          EndCsi();
          scan_ = Scan::kGround;
        } else if (c >= 0x20 && c <= 0x3f) {
          seq_ += static_cast<char>(c);
        } else if (c == 0x1b) {
          scan_ = Scan::kEsc;
        } else if (c == 0x18 || c == 0x1a) {
          // CAN and SUB abort a sequence, and what was gathered is not acted on.
          scan_ = Scan::kGround;
        }
        break;
      case Scan::kOsc:
        if (c == 0x07) {
          FlushToVterm(i + 1);
          EndOsc(true);
          scan_ = Scan::kGround;
        } else if (c == 0x1b) {
          scan_ = Scan::kOscEsc;
        } else if (c == 0x18 || c == 0x1a) {
          scan_ = Scan::kGround;
        } else if (seq_.size() < kMaxOscBody) {
          seq_ += static_cast<char>(c);
        }
        break;
      case Scan::kOscEsc:
        if (c == '\\') {
          FlushToVterm(i + 1);
          EndOsc(false);
          scan_ = Scan::kGround;
        } else {
          // ESC inside an OSC cancels it and starts a new sequence.
          scan_ = Scan::kEsc;
          // Looks at this byte again as the one that follows the ESC. At index 0 the unsigned
          // value wraps and the loop's ++i brings it back to 0.
          --i;
        }
        break;
      case Scan::kString:
        if (c == 0x1b) scan_ = Scan::kStringEsc;
        break;
      case Scan::kStringEsc:
        scan_ = c == '\\' ? Scan::kGround : Scan::kString;
        break;
    }
  }
  FlushToVterm(len);
  chunk_ = nullptr;
}

void PtyTerminal::FlushToVterm(size_t upto) {
  if (upto > fed_upto_) {
    vterm_input_write(vt_, chunk_ + fed_upto_, upto - fed_upto_);
    fed_upto_ = upto;
    dirty_ = true;  // also for bytes after a frame that ended inside this chunk
  }
}

void PtyTerminal::EndCsi() {
  // Just private sequences matter here. For "\x1b[?2026h" seq_ is "?2026h", so final is h and the
  // body is "2026"; the size check keeps the subtraction below from wrapping.
  if (seq_.size() < 2 || seq_[0] != '?') return;
  char final = seq_.back();
  std::string_view body(seq_);
  body = body.substr(1, body.size() - 2);
  if (final == 'p' && body == "2026$") {
    // DECRQM for synchronized output, which libvterm does not know: it has
    // just answered "not recognised".
    static const std::string kVtermReply = "\x1b[?2026;0$y";
    // Searched from the back, as the answer to this query is the latest one. If libvterm answered
    // differently, nothing is changed.
    size_t at = vterm_out_.rfind(kVtermReply);
    if (at == std::string::npos) return;
    // Stays empty for the remaining setting, which removes the answer, so that the program meets a
    // terminal that says nothing at all.
    std::string reply;
    if (sync_query_ == SyncQueryReply::kSupported) {
      bool set = dec_modes_.count(2026) != 0 && dec_modes_[2026];
      // In this report 1 means that the mode is set and 2 that it is reset; both tell the program
      // that the mode is known.
      reply = set ? "\x1b[?2026;1$y" : "\x1b[?2026;2$y";
    } else if (sync_query_ == SyncQueryReply::kUnrecognised) {
      reply = kVtermReply;
    }
    vterm_out_.replace(at, kVtermReply.size(), reply);
    return;
  }
  if (final == 'n' && body == "6" && ambiguous_wide_) {
    // DECXCPR, which libvterm has just answered: the column a terminal
    // that draws the East Asian ambiguous characters two cells wide gives,
    // each of them left of the cursor on its row counted twice.
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    const std::string vterm_reply = "\x1b[?" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "R";
    const size_t at = vterm_out_.rfind(vterm_reply);
    if (at == std::string::npos) return;
    // With the cursor at column 5 counted from 0 and two ambiguous characters to its left, col
    // becomes 7 and the answer says 8 where libvterm said 6.
    int col = pos.col;
    for (int c = 0; c < pos.col && c < cols_; ++c) {
      VTermScreenCell cell;
      if (vterm_screen_get_cell(vts_, VTermPos{pos.row, c}, &cell) && cell.chars[0] != 0 &&
          termtext::AmbiguousWidth(static_cast<char32_t>(cell.chars[0]))) {
        ++col;
      }
    }
    vterm_out_.replace(at, vterm_reply.size(),
                       "\x1b[?" + std::to_string(pos.row + 1) + ";" + std::to_string(col + 1) + "R");
    return;
  }
  if (final != 'h' && final != 'l') return;
  bool set = final == 'h';
  bool frame_end = false;
  size_t start = 0;
  // One sequence can carry several modes: "?1049;2004h" sets both. Parameters that are empty or
  // not numeric are passed over.
  while (start <= body.size()) {
    size_t end = body.find(';', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view param = body.substr(start, end - start);
    int mode = 0;
    bool digits = !param.empty();
    for (char ch : param) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      mode = mode * 10 + (ch - '0');
      if (mode > 100000) digits = false;
    }
    if (digits) {
      bool was_set = dec_modes_.count(mode) != 0 && dec_modes_[mode];
      dec_modes_[mode] = set;
      // Resetting 2026 ends a frame just when it was set before, so a stray reset at start-up does
      // not count as one.
      if (mode == 2026 && !set && was_set) frame_end = true;
    }
    start = end + 1;
  }
  // Done after the loop, so that the frame's snapshot includes the other modes changed by the same
  // sequence.
  if (frame_end) EndFrame();
}

void PtyTerminal::EndOsc(bool bel) {
  OscEvent ev;
  // At most nine digits are taken, which keeps std::stoi within the range of int. "11;?" gives
  // number 11 and payload "?"; a body without a leading number is kept whole as the payload.
  size_t digits = 0;
  while (digits < seq_.size() && std::isdigit(static_cast<unsigned char>(seq_[digits])) && digits < 9) ++digits;
  if (digits > 0 && (digits == seq_.size() || seq_[digits] == ';')) {
    ev.number = std::stoi(seq_.substr(0, digits));
    ev.payload = digits < seq_.size() ? seq_.substr(digits + 1) : "";
  } else {
    ev.payload = seq_;
  }
  if (ev.number == 11 && ev.payload == "?" && osc11_reply_) {
    // The answer ends the way the query did, with BEL or with ESC and a backslash. Without a
    // configured reply the query goes unanswered, yet it is still recorded below.
    vterm_out_ += "\x1b]11;" + *osc11_reply_ + (bel ? "\x07" : "\x1b\\");
  }
  osc_.push_back(std::move(ev));
}

// Runs with mu_ held, from the scanner when an update closes or from the reader after a quiet
// spell.
void PtyTerminal::EndFrame() {
  dirty_ = false;
  ++frames_;
  if (timers_ > 0) {
    // Inside Feed the frame ends at the byte being scanned; after a quiet
    // spell, with everything read so far.
    uint64_t end = chunk_ != nullptr ? output_base_ + scan_at_ + 1 : raw_output_.size();
    // The end is exclusive: a chunk that starts at 1000 with the scanner at index 41 gives 1042.
    frame_ends_.emplace_back(end, read_at_);
  }
  // Copying the screen with its scrollback costs time, so it is done just while a WaitFrame is in
  // progress. Each frame replaces the one before, and a slow waiter sees the newest.
  if (waiters_ > 0) latest_ = std::make_shared<const TermScreen>(BuildScreen());
  cv_.notify_all();
}

TermScreen PtyTerminal::BuildScreen() const {
  // Reads libvterm and the modes without locking, so the caller must hold mu_.
  TermScreen s;
  s.rows_ = rows_;
  s.cols_ = cols_;
  s.cells_.reserve(static_cast<size_t>(rows_) * static_cast<size_t>(cols_));
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(vts_, VTermPos{r, c}, &cell);
      s.cells_.push_back(ConvertCell(cell));
    }
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  s.cursor_ = TermCursor{pos.row, pos.col, vt_modes_.cursor_visible};
  TermModes m = vt_modes_;
  // This has to come before the lines below, since m.Dec looks the modes up in m.dec.
  m.dec = dec_modes_;
  m.bracketed_paste = m.Dec(2004);
  m.focus_reporting = m.Dec(1004);
  m.sync_output = m.Dec(2026);
  m.mouse_sgr = m.Dec(1006);
  m.app_cursor_keys = m.Dec(1);
  s.modes_ = std::move(m);
  s.scrollback_ = scrollback_;
  return s;
}

TermScreen PtyTerminal::Snapshot() const {
  std::lock_guard lock(mu_);
  return BuildScreen();
}

std::string PtyTerminal::StateSummary() const {
  // Takes no lock itself, because WaitFrame and TimeFrame call it while holding mu_.
  std::string out = status_ ? "the program ended (" + status_->Describe() + ")" : "the program is still running";
  out += "; " + std::to_string(frames_) + " frames so far";
  if (dirty_) out += "; output since the last frame end";
  return out;
}

::testing::AssertionResult PtyTerminal::WaitFrame(const std::function<bool(const TermScreen&)>& pred,
                                                  std::chrono::milliseconds timeout, std::string_view what) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // While this is above 0, EndFrame builds a snapshot for each frame. Both ways out of the loop
  // lower it again.
  ++waiters_;
  uint64_t seen = frames_;
  std::shared_ptr<const TermScreen> candidate;
  // With no unfinished output the present screen is looked at first, so a condition that already
  // holds succeeds without a new frame. settled_ keeps that snapshot for further calls until
  // output or a resize makes it stale.
  if (!dirty_) {
    if (!settled_) settled_ = std::make_shared<const TermScreen>(BuildScreen());
    candidate = settled_;
  }
  int looked = 0;
  for (;;) {
    if (candidate) {
      // The predicate runs without the lock, so a slow one does not hold up the reader, and it may
      // call methods that lock mu_. The shared pointer keeps the screen alive meanwhile.
      lock.unlock();
      ++looked;
      bool ok = pred(*candidate);
      lock.lock();
      if (ok) {
        --waiters_;
        frame_ = std::move(candidate);
        return ::testing::AssertionSuccess();
      }
      candidate.reset();
    }
    // Frames that came while the predicate ran are caught here before any sleep. If there were
    // several, just the newest is examined.
    if (frames_ != seen) {
      seen = frames_;
      candidate = latest_ ? latest_ : std::make_shared<const TermScreen>(BuildScreen());
      continue;
    }
    // Tested after the candidates, so the program's last frame has been looked at before the wait
    // is given up.
    bool ended = (drained_ && !dirty_) || reader_done_;
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      --waiters_;
      // frame_ is set on failure too, to the screen as it stands, so that the test and the message
      // below show the same state.
      frame_ = std::make_shared<const TermScreen>(BuildScreen());
      std::string why =
          ended ? "before the program's output ended" : "within " + std::to_string(timeout.count()) + " ms";
      return ::testing::AssertionFailure() << "WaitFrame: no frame showed " << what << " " << why << " (" << looked
                                           << " frames looked at; " << StateSummary() << ")\n"
                                           << frame_->Dump();
    }
    cv_.wait_until(lock, deadline);
  }
}

Result<std::chrono::nanoseconds> PtyTerminal::TimeFrame(std::string_view bytes,
                                                        const std::function<bool(std::string_view)>& pred,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  if (write_error_) return write_error_;
  if (reader_done_) return Error::New("write to the terminal: it is closed");
  ++timers_;
  // The frame list and time_target_ serve one measurement at a time, so calls of TimeFrame must
  // not overlap.
  frame_ends_.clear();
  uint64_t from = raw_output_.size();
  in_queue_.append(bytes);
  in_queued_ += bytes.size();
  uint64_t target = in_queued_;
  time_target_ = target;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
  std::optional<std::chrono::steady_clock::time_point> written_at;
  size_t checked = 0;
  for (;;) {
    if (write_error_) {
      --timers_;
      return write_error_;
    }
    // Copied at the first look after the last byte went out; from then on the start of the
    // measurement is fixed.
    if (!written_at && in_written_ >= target) written_at = written_at_;
    if (written_at) {
      for (; checked < frame_ends_.size(); ++checked) {
        // Each frame is considered once, as checked moves on between wake-ups. With the bytes
        // written at 5 ms, a frame read at 4 ms is passed over and one read at 9 ms can give a
        // result of 4 ms.
        auto [end, read_at] = frame_ends_[checked];
        // A frame that ended before the bytes were written cannot show them.
        if (read_at < *written_at || end < from) continue;
        // The predicate sees the output from the start of the call to the end of this frame.
        // Unlike in WaitFrame it runs with mu_ held, because the view points into raw_output_,
        // which may move when the reader appends; it must not call back into the terminal.
        if (pred(std::string_view(raw_output_).substr(from, end - from))) {
          --timers_;
          return std::chrono::duration_cast<std::chrono::nanoseconds>(read_at - *written_at);
        }
      }
    }
    bool ended = (drained_ && !dirty_) || reader_done_;
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      --timers_;
      return Errorf("TimeFrame: no frame showed the input %s (%s)",
                    ended ? "before the program's output ended" : "in time", StateSummary());
    }
    cv_.wait_until(lock, deadline);
  }
}

::testing::AssertionResult PtyTerminal::WaitText(std::string_view text, std::chrono::milliseconds timeout) {
  std::string want(text);
  return WaitFrame([&](const TermScreen& s) { return s.Contains(want); }, timeout, "\"" + Escaped(want) + "\"");
}

std::vector<OscEvent> PtyTerminal::Osc() const {
  std::lock_guard lock(mu_);
  return osc_;
}

std::vector<OscEvent> PtyTerminal::Osc(int number) const {
  std::lock_guard lock(mu_);
  std::vector<OscEvent> out;
  for (const OscEvent& e : osc_) {
    if (e.number == number) out.push_back(e);
  }
  return out;
}

std::optional<std::string> PtyTerminal::Clipboard() const {
  std::lock_guard lock(mu_);
  // The newest setting counts, so the search goes backwards. From a payload "c;aGk=" the part
  // after the semicolon decodes to "hi".
  for (auto it = osc_.rbegin(); it != osc_.rend(); ++it) {
    if (it->number != 52) continue;
    size_t semi = it->payload.find(';');
    if (semi == std::string::npos) continue;
    std::string data = it->payload.substr(semi + 1);
    // "?" asks for the clipboard instead of setting it.
    if (data == "?") continue;
    auto decoded = Base64Decode(data);
    // A setting that does not decode gives nothing, rather than falling back to an older one.
    if (!decoded.ok()) return std::nullopt;
    return *decoded;
  }
  return std::nullopt;
}

void PtyTerminal::SetOsc11Reply(std::optional<std::string> payload) {
  std::lock_guard lock(mu_);
  osc11_reply_ = std::move(payload);
}

std::string PtyTerminal::RawOutput() const {
  std::lock_guard lock(mu_);
  return raw_output_;
}

bool PtyTerminal::ModesRestored(const TermScreen& s) {
  // Tests the same six modes as CheckRestored, which adds the termios settings and words for a
  // message; a mode added to one belongs in the other.
  const TermModes& m = s.Modes();
  return !m.alt_screen && m.cursor_visible && !m.bracketed_paste && m.mouse == TermModes::Mouse::kOff &&
         !m.focus_reporting && !m.sync_output;
}

::testing::AssertionResult PtyTerminal::CheckRestored() const {
  std::ostringstream problems;
  termios now{};
  if (tcgetattr(slave_fd_, &now) != 0) {
    problems << "\n  cannot read the terminal's settings: " << strerror(errno);
  } else {
    std::string diff = TermiosDiff(initial_termios_, now);
    if (!diff.empty()) problems << "\n termios differ from those at start:" << diff;
  }
  TermScreen s = Snapshot();
  const TermModes& m = s.Modes();
  if (m.alt_screen) problems << "\n  still on the alternate screen";
  if (!m.cursor_visible) problems << "\n  cursor still hidden";
  if (m.bracketed_paste) problems << "\n  bracketed paste still on";
  if (m.mouse != TermModes::Mouse::kOff) problems << "\n  mouse reporting still on";
  if (m.focus_reporting) problems << "\n  focus reporting still on";
  if (m.sync_output) problems << "\n  a synchronized update still open";
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the terminal was not restored:" << problems.str() << "\n" << s.Dump();
}

// ---------------------------------------------------------------------------
// Input.

Error PtyTerminal::WriteAll(std::string_view bytes, const std::vector<size_t>& ends) {
  if (bytes.empty()) return Error();
  std::unique_lock lock(mu_);
  if (write_error_) return write_error_;
  if (reader_done_) return Error::New("write to the terminal: it is closed");
  // The ends count from the start of bytes and become positions in the stream here, before
  // in_queued_ grows: with 100 bytes queued so far, {3, 8} become 103 and 108.
  for (size_t end : ends) in_cuts_.push_back(in_queued_ + end);
  in_queue_.append(bytes);
  in_queued_ += bytes.size();
  uint64_t target = in_queued_;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);  // the reader writes it
  (void)ignored;
  // Success means that the kernel took the bytes, not that the program has read them;
  // SendAndWaitRead is there for that.
  bool done = cv_.wait_for(lock, std::chrono::milliseconds(kWriteTimeoutMs),
                           [&] { return in_written_ >= target || write_error_ || reader_done_; });
  if (write_error_) return write_error_;
  // Bytes left over after the timeout stay in the queue and can still reach the program later.
  if (!done || in_written_ < target) {
    return Errorf("write to the terminal: %d bytes not taken in %d ms (the program reads no input)",
                  static_cast<long long>(target - in_written_), kWriteTimeoutMs);
  }
  return Error();
}

Error PtyTerminal::SendFromVterm(const std::function<void()>& produce) {
  std::string out;
  {
    // The lock covers both the call into libvterm and the taking of its output, so the reader
    // cannot mix in an answer. It is released before WriteAll, which locks mu_ itself. If produce
    // yields nothing, nothing is sent and the result is success.
    std::lock_guard lock(mu_);
    produce();
    out.swap(vterm_out_);
  }
  return WriteAll(out);
}

Error PtyTerminal::Raw(std::string_view bytes) {
  return WriteAll(bytes);
}

Error PtyTerminal::RawPieces(const std::vector<std::string>& pieces) {
  std::string all;
  std::vector<size_t> ends;
  for (const std::string& p : pieces) {
    all += p;
    // The ends are running totals: {"ab", "c"} gives 2 and 3.
    ends.push_back(all.size());
  }
  return WriteAll(all, ends);
}

Error PtyTerminal::Type(std::string_view text) {
  return WriteAll(text);
}

Error PtyTerminal::Paste(std::string_view text) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    // libvterm emits the paste brackets just when the program has turned bracketed paste on. The
    // opening one is taken out before the text is added and the closing one after it; the text
    // itself goes unchanged.
    vterm_keyboard_start_paste(vt_);
    out.swap(vterm_out_);
    out.append(text);
    vterm_keyboard_end_paste(vt_);
    out += vterm_out_;
    vterm_out_.clear();
  }
  return WriteAll(out);
}

Error PtyTerminal::Focus(bool in) {
  // libvterm produces the report just when the program has asked for focus events; otherwise
  // nothing is written.
  return SendFromVterm([&] {
    VTermState* state = vterm_obtain_state(vt_);
    if (in) {
      vterm_state_focus_in(state);
    } else {
      vterm_state_focus_out(state);
    }
  });
}

Error PtyTerminal::Mouse(const MouseEvent& event) {
  int mod = 0;
  if (event.mods & kModShift) mod |= VTERM_MOD_SHIFT;
  if (event.mods & kModAlt) mod |= VTERM_MOD_ALT;
  if (event.mods & kModCtrl) mod |= VTERM_MOD_CTRL;
  auto vmod = static_cast<VTermModifier>(mod);
  int button = static_cast<int>(event.button);
  if (event.action != MouseEvent::Action::kMove && button == 0) return Error::New("mouse press without a button");
  return SendFromVterm([&] {
    // libvterm would report the mouse even with reporting off.
    if (vt_modes_.mouse == TermModes::Mouse::kOff) return;
    // libvterm reports a button at the last position it was told, so the move comes first. Whether
    // the move itself is reported depends on the kind of mouse reporting the program chose.
    vterm_mouse_move(vt_, event.row, event.col, vmod);
    if (event.action == MouseEvent::Action::kPress) vterm_mouse_button(vt_, button, true, vmod);
    if (event.action == MouseEvent::Action::kRelease) vterm_mouse_button(vt_, button, false, vmod);
  });
}

namespace {

// The bytes a process has read so far ("rchar" of /proc/<pid>/io); -1 once
// it is gone.
long long bytesRead(pid_t pid) {
  Result<std::string> io = ReadWholeFile("/proc/" + std::to_string(pid) + "/io", 0, 4096);
  if (!io.ok()) return -1;
  const size_t at = io->find("rchar:");
  // Skips the six characters of "rchar:"; atoll passes over the blank that follows. The count
  // covers reads from any descriptor, not just the terminal.
  return at == std::string::npos ? -1 : std::atoll(io->c_str() + at + 6);
}

}  // namespace

::testing::AssertionResult PtyTerminal::SendAndWaitRead(const std::function<Error()>& send, std::string_view what,
                                                        pid_t reader) {
  if (reader <= 0) reader = pid_;
  // The program's input is opened before the bytes go: a key that ends the
  // program leaves no process to open it from afterwards.
  const int fd =
      ::open(("/proc/" + std::to_string(reader) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << "open the program's input";
  // Noted before sending, since the program may read the bytes before send returns.
  const long long before = bytesRead(reader);
  if (Error err = send()) {
    ::close(fd);
    return ::testing::AssertionFailure() << err.Message();
  }
  bool taken = false;
  for (int i = 0; i < 60000 && !taken; ++i) {
    int pending = 0;
    const long long now = bytesRead(reader);
    // Both signs are needed. The count alone can grow through some other file, and an empty input
    // queue alone may mean that nothing has arrived yet. A process that is gone counts as having
    // read, as after a key that quits it.
    if (now < 0 || (now > before && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0)) {
      taken = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(fd);
  if (!taken) return ::testing::AssertionFailure() << "the program did not read " << what;
  return ::testing::AssertionSuccess();
}

Error PtyTerminal::Resize(int rows, int cols) {
  if (rows < 1 || cols < 1) return Errorf("bad size %dx%d", rows, cols);
  // libvterm and the kernel change size under one lock, so what the program draws in response to
  // SIGWINCH is fed to a screen that already has the new size.
  std::lock_guard lock(mu_);
  vterm_set_size(vt_, rows, cols);
  settled_.reset();
  rows_ = rows;
  cols_ = cols;
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_fd_, TIOCSWINSZ, &ws) != 0) return ErrnoError("TIOCSWINSZ", "terminal", errno);
  return Error();
}

Error PtyTerminal::Key(std::string_view name) {
  std::string_view rest = name;
  bool ctrl = false, alt = false, shift = false;
  for (;;) {
    // Modifiers are peeled off in any order, and six characters cover the longest prefix,
    // "shift+". The size tests want something left after the plus sign, so "ctrl+" alone is not
    // taken as a modifier and fails further down.
    std::string lower = Lower(rest.substr(0, 6));
    if (rest.size() > 5 && lower.rfind("ctrl+", 0) == 0) {
      ctrl = true;
      rest.remove_prefix(5);
    } else if (rest.size() > 4 && lower.rfind("alt+", 0) == 0) {
      alt = true;
      rest.remove_prefix(4);
    } else if (rest.size() > 5 && lower.rfind("meta+", 0) == 0) {
      alt = true;
      rest.remove_prefix(5);
    } else if (rest.size() > 6 && lower.rfind("shift+", 0) == 0) {
      shift = true;
      rest.remove_prefix(6);
    } else {
      break;
    }
  }
  if (rest.empty()) return Errorf("key %q: no key named", name);
  std::string key = Lower(rest);
  // Alt is sent as a leading ESC for keys written directly. The special keys carry it inside the
  // sequence that libvterm makes and do not use this.
  std::string esc = alt ? "\x1b" : "";

  static const std::map<std::string, VTermKey> kSpecial = {
      {"up", VTERM_KEY_UP},           {"down", VTERM_KEY_DOWN},
      {"left", VTERM_KEY_LEFT},       {"right", VTERM_KEY_RIGHT},
      {"home", VTERM_KEY_HOME},       {"end", VTERM_KEY_END},
      {"pgup", VTERM_KEY_PAGEUP},     {"pageup", VTERM_KEY_PAGEUP},
      {"pgdown", VTERM_KEY_PAGEDOWN}, {"pagedown", VTERM_KEY_PAGEDOWN},
      {"insert", VTERM_KEY_INS},      {"ins", VTERM_KEY_INS},
      {"delete", VTERM_KEY_DEL},      {"del", VTERM_KEY_DEL},
  };
  auto special = kSpecial.find(key);
  int fkey = 0;
  // A lone f has no digit after it and goes on as an ordinary character.
  if (key.size() >= 2 && key[0] == 'f' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    fkey = std::atoi(key.c_str() + 1);
    if (fkey < 1 || fkey > 12 || key.size() > 3) return Errorf("key %q: unknown key", name);
  }
  if (special != kSpecial.end() || fkey > 0) {
    // libvterm encodes these as xterm does, following the cursor-key mode and
    // with "CSI 1;<m>" for modifiers.
    int mod = (shift ? VTERM_MOD_SHIFT : 0) | (alt ? VTERM_MOD_ALT : 0) | (ctrl ? VTERM_MOD_CTRL : 0);
    VTermKey vkey = fkey > 0 ? static_cast<VTermKey>(VTERM_KEY_FUNCTION(fkey)) : special->second;
    return SendFromVterm([&] { vterm_keyboard_key(vt_, vkey, static_cast<VTermModifier>(mod)); });
  }
  if (key == "enter" || key == "return") return WriteAll(esc + "\r");
  // Shift+Tab has a sequence of its own, the back-tab; plain Tab is the control character.
  if (key == "tab") return WriteAll(esc + (shift ? "\x1b[Z" : "\t"));
  if (key == "esc" || key == "escape") return WriteAll(esc + "\x1b");
  if (key == "backspace") return WriteAll(esc + (ctrl ? "\x08" : "\x7f"));
  // The zero byte is built by count, because a literal "\0" would convert to an empty string.
  if (key == "space") return WriteAll(esc + (ctrl ? std::string(1, '\0') : " "));

  // A single character.
  size_t len = 1;
  // The lead byte tells how long the UTF-8 character is, 0xC3 meaning two bytes, and the rest of
  // the name has to be exactly that long. A longer word is thus an unknown key.
  unsigned char lead = static_cast<unsigned char>(rest[0]);
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  if (rest.size() != len) return Errorf("key %q: unknown key", name);
  std::string ch(rest);
  if (ctrl) {
    if (len != 1) return Errorf("key %q: no control code", name);
    char c = ch[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      // The low five bits of the capital letter are the control code: Ctrl+c takes C, 0x43, to
      // 0x03. Shift makes no difference here.
      ch = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c)) & 0x1f));
    } else if (c == '@' || c == '2' || c == ' ') {
      ch = std::string(1, '\0');
    } else if (c >= '[' && c <= '_') {
      ch = std::string(1, static_cast<char>(c & 0x1f));
    } else if (c >= '3' && c <= '7') {
      // The digits 3 to 7 stand for the codes 0x1b to 0x1f, so Ctrl+3 is ESC.
      ch = std::string(1, static_cast<char>(0x1b + (c - '3')));
    } else if (c == '8' || c == '?') {
      ch = "\x7f";
    } else if (c == '/') {
      ch = "\x1f";
    } else {
      return Errorf("key %q: no control code", name);
    }
  } else if (shift && len == 1 && std::islower(static_cast<unsigned char>(ch[0]))) {
    // Shift changes ASCII lower-case letters. Other characters have to be named as they should
    // arrive, "!" and not "shift+1", since the keyboard layout is not known here.
    ch[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(ch[0])));
  }
  return WriteAll(esc + ch);
}

}  // namespace tw::testing
