/*
 * Runs desktop helper programs and turns their output into text, an image file or an error. The
 * public calls all go through run(), which starts one program under the shared time limit and
 * reports an Outcome; from it the caller decides whether to try the next program or stop. A
 * timeout ends the chain, since the next helper would probably face the same unresponsive desktop.
 * Reading an image takes two runs of one helper, first for the offered types and then for the
 * bytes, before writeTemp stores them. The time limit is the one piece of changeable state shared
 * between calls.
 */
#include "clipboard/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "proc/command.h"
#include "secrets/redact.h"

namespace tw::clipboard {

const Error kErrNoImage = Error::Sentinel("clipboard does not contain an image");

namespace {

// Kept as a plain count so that an atomic integer can hold it. toolLimit() hands the count
// straight to Duration, so both must use the same unit.
std::atomic<int64_t> g_limit_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(kToolLimit).count()};

Duration toolLimit() {
  return Duration(g_limit_ns.load());
}

// Whole seconds print as seconds, the rest as milliseconds: 5000 ms gives "5s", 300 ms "300ms" and
// 1500 ms "1500ms".
std::string limitText() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(toolLimit()).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// err is set on every kind of failure, and out is then left empty; the flags only tell the kinds
// apart.
struct Outcome {
  std::string out;
  Error err;
  bool timed_out = false;
  bool missing = false;  // the program is not installed
};

// Runs one helper under the time limit with `input` on its standard input
// (none when null), its output captured unless `discard_output`.
Outcome run(const std::string& program, std::vector<std::string> args, const std::string* input = nullptr,
            bool discard_output = false) {
  Outcome o;
  auto [ctx, cancel] = WithTimeout(Background(), toolLimit());
  proc::Cmd cmd = proc::CommandContext(ctx, program, std::move(args));
  if (cmd.err) {
    cancel();
    o.err = cmd.err;
    o.missing = true;
    return o;
  }
  cmd.env = secrets::ProcessEnv();
  // A helper that forks a server for the selection (xclip, wl-copy) leaves
  // it running: it must not hold our pipes or be killed with the helper.
  cmd.wait_delay = std::chrono::milliseconds(500);
  if (input != nullptr) cmd.stdin_from = proc::InputSpec::Data(*input);
  cmd.stdout_to = discard_output ? proc::OutputSpec::Null() : proc::OutputSpec::Capture();
  cmd.stderr_to = proc::OutputSpec::Capture();
  o.err = cmd.Run();
  // Taken from the context rather than from the program's own error, so a run past its deadline
  // counts as timed out whatever Run returned.
  o.timed_out = Is(ctx.Err(), kErrDeadlineExceeded);
  cancel();
  if (o.timed_out) {
    o.err = Errorf("%s timed out after %s", program, limitText());
    return o;
  }
  // The helper's own words replace the general process error when it wrote some to standard error.
  if (o.err) {
    std::string msg(TrimSpace(cmd.Stderr()));
    if (!msg.empty()) o.err = Errorf("%s: %s", program, msg);
    return o;
  }
  o.out = cmd.Stdout();
  return o;
}

struct Tool {
  std::string program;
  std::vector<std::string> args;
};

// A timeout returns at once, so a hung helper is not followed by another wait. Other failures move
// on to the next tool, and their messages are dropped for `none` when the list runs out. Empty
// output from a successful helper is a valid answer.
Result<std::string> firstSuccess(const std::vector<Tool>& tools, std::string_view none) {
  for (const Tool& t : tools) {
    Outcome o = run(t.program, t.args);
    if (o.timed_out) return o.err;
    if (!o.err) return std::move(o.out);
  }
  return Error::New(std::string(none));
}

}  // namespace

void SetToolLimitForTest(Duration limit) {
  g_limit_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

Result<std::string> ReadText() {
  return firstSuccess({{"wl-paste", {"--no-newline"}},
                       {"xclip", {"-selection", "clipboard", "-o"}},
                       {"xsel", {"--clipboard", "--output"}}},
                      "no clipboard tool found (need wl-paste, xclip, or xsel)");
}

Error WriteText(std::string_view text) {
  std::string data(text);
  const std::vector<Tool> tools = {
      {"wl-copy", {}}, {"xclip", {"-selection", "clipboard"}}, {"xsel", {"--clipboard", "--input"}}};
  for (const Tool& t : tools) {
    // Each helper tried gets the full text again, so one that failed partway through its input
    // costs nothing.
    Outcome o = run(t.program, t.args, &data, true);
    if (o.timed_out) return o.err;
    if (!o.err) return Error();
  }
  return Error::New("no clipboard tool found (need wl-copy, xclip, or xsel)");
}

Result<std::string> ReadPrimary() {
  return firstSuccess({{"wl-paste", {"--primary", "--type", "text", "--no-newline"}},
                       {"xclip", {"-selection", "primary", "-o"}},
                       {"xsel", {"--output", "--primary"}}},
                      "no primary selection tool found (need wl-paste, xclip, or xsel)");
}

Result<std::string> ReadTmuxBuffer() {
  Outcome o = run("tmux", {"save-buffer", "-"});
  if (o.err) return o.err.Wrap("read tmux paste buffer");
  return std::move(o.out);
}

namespace {

// The image type to ask for among the offered ones; "" when none.
std::string pickImageType(std::string_view offered) {
  // The wanted types form the outer loop, so preference beats the order of the offer: "image/jpeg"
  // listed before "image/png" still picks PNG.
  for (std::string_view want : {"image/png", "image/jpeg"}) {
    for (std::string_view line : Split(offered, "\n")) {
      if (TrimSpace(line) == want) return std::string(want);
    }
  }
  return "";
}

Result<std::string> writeTemp(std::string_view dir, const std::string& bytes, std::string_view type) {
  std::string base(dir);
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  std::string path = base + "/tarnwick-clipboard-XXXXXX" + (type == "image/png" ? ".png" : ".jpg");
  // mkstemps fills in the X's inside path itself, which then holds the real name. The 4 is the
  // length of ".png" or ".jpg" and must change with the suffix.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return ErrnoError("create", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as an I/O error, or the loop could spin forever. errno is
    // saved before close and unlink can overwrite it.
    if (w <= 0) {
      int code = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError("write", path, code);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return ErrnoError("close", path, code);
  }
  return path;
}

}  // namespace

Result<std::string> ReadImageToFile(std::string_view dir) {
  struct Source {
    Tool list;
    std::function<Tool(const std::string&)> read;
  };
  const std::vector<Source> sources = {
      {{"wl-paste", {"--list-types"}}, [](const std::string& t) { return Tool{"wl-paste", {"--type", t}}; }},
      {{"xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"}},
       [](const std::string& t) { return Tool{"xclip", {"-selection", "clipboard", "-t", t, "-o"}}; }},
  };
  for (const Source& s : sources) {
    Outcome listed = run(s.list.program, s.list.args);
    if (listed.timed_out) return listed.err.Wrap("read clipboard image");
    // A helper that is missing or cannot list types only passes the turn to the next source.
    if (listed.err) continue;
    std::string type = pickImageType(listed.out);
    if (type.empty()) continue;
    Tool reader = s.read(type);
    Outcome data = run(reader.program, reader.args);
    // Once a helper has offered an image, a failure to deliver it is reported instead of trying
    // the next source.
    if (data.err) return data.err.Wrap("read clipboard image");
    if (data.out.empty()) continue;
    auto path = writeTemp(dir, data.out, type);
    if (!path.ok()) return path.error().Wrap("read clipboard image");
    return path;
  }
  return kErrNoImage;
}

}  // namespace tw::clipboard
