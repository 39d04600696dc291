/*
 * Tries the clipboard as PNG and then as JPEG by running a generated AppleScript through
 * osascript, and saves the first image obtained under the workspace root. Each attempt gets its
 * own temporary folder: the script writes the data there, the output and run error are classified,
 * and after a success the file goes to SaveImageFileInRoot. The error for "no image of this class"
 * leads on to the next class; a different error ends the search.
 */
#include "attachment/darwin_clipboard.h"

#include <stdlib.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"
#include "secrets/redact.h"

namespace tw::attachment {
namespace {

// An AppleScript string literal.
std::string ScriptString(std::string_view s) {
  // Escaping backslash and quote keeps the text from ending the literal early: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string TempBase() {
  const char* t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> SaveClassInRoot(std::string_view root, std::string_view clipboard_class,
                                    const CompletionChecks& checks) {
  std::string tmpl = JoinPath(TempBase(), "tarnwick-clipboard-XXXXXX");
  // mkdtemp fills in the XXXXXX in place, so tmpl holds the real folder name from here on.
  if (mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdtemp", tmpl, errno);
  // Removes the folder on each return path below; a failed removal is ignored.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{tmpl};
  const std::string out_path = JoinPath(tmpl, "image.bin");
  proc::Cmd cmd =
      proc::CommandContext(Background(), "osascript", {"-e", DarwinClipboardScript(clipboard_class, out_path)});
  cmd.env = secrets::ProcessEnv();
  cmd.new_session = true;
  cmd.kill_group_on_exit = true;
  cmd.stdout_to = proc::OutputSpec::Capture();
  // Merging the streams puts osascript's error text where the classifier reads it.
  cmd.stderr_to = proc::OutputSpec::SameAsStdout();
  Error run_err = cmd.Run();
  TW_TRY(ClassifyDarwinClipboardResult(cmd.Stdout(), run_err));
  return SaveImageFileInRoot(root, out_path, checks);
}

}  // namespace

const Error kErrNoClipboardImage = Error::Sentinel("clipboard does not contain an image");

std::string DarwinClipboardScript(std::string_view clipboard_class, std::string_view out_path,
                                  std::string_view marker) {
  // The bytes are UTF-8 guillemets, as in «class PNGf». The literal is split because the "c" of
  // "class" would otherwise be read as part of the hex escape.
  const std::string cls =
      "\xc2\xab"
      "class " +
      std::string(clipboard_class) + "\xc2\xbb";
  // The class is looked up before the file is opened, so a missing one returns the marker without
  // creating output. A failed write closes the file and raises the error again, which makes the
  // run fail.
  return "set wanted to false\n"
         "repeat with entry in (clipboard info)\n"
         "  if (item 1 of entry) is " +
         cls +
         " then set wanted to true\n"
         "end repeat\n"
         "if not wanted then return " +
         ScriptString(marker) +
         "\n"
         "set imageData to the clipboard as " +
         cls +
         "\n"
         "set outFile to open for access POSIX file " +
         ScriptString(out_path) +
         " with write permission\n"
         "try\n"
         "  set eof of outFile to 0\n"
         "  write imageData to outFile\n"
         "  close access outFile\n"
         "on error errMsg number errNum\n"
         "  try\n"
         "    close access outFile\n"
         "  end try\n"
         "  error errMsg number errNum\n"
         "end try\n";
}

Error ClassifyDarwinClipboardResult(std::string_view output, const Error& run_err, std::string_view marker) {
  const std::string_view out = TrimSpace(output);
  if (!run_err) return out == marker ? kErrNoClipboardImage : Error();
  if (!out.empty()) return Errorf("read clipboard image: %s: %w", out, run_err);
  return Errorf("read clipboard image: %w", run_err);
}

Result<std::string> SaveDarwinClipboardImageInRoot(std::string_view root, const CompletionChecks& checks) {
  for (std::string_view cls : {"PNGf", "JPEG"}) {
    Result<std::string> saved = SaveClassInRoot(root, cls, checks);
    if (saved.ok()) return saved;
    if (!Is(saved.error(), kErrNoClipboardImage)) return saved.error();
  }
  return kErrNoClipboardImage;
}

}  // namespace tw::attachment
