#pragma once

// The pure rules of pastes into the composer: line counts and the labels of
// folded pastes, their bodies in sent messages, paste numbers taken from a
// conversation, and the turning of a pasted string into image sources and
// candidate file paths (shell escapes, quotes, "~/", file URLs, and on
// Windows hosts the drive, WSL, MSYS and Cygwin forms).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::provider {
struct Message;
}  // namespace tw::provider

namespace tw::cli::chat {

// A folded paste or an image reference of the composer.
struct pastedBlock {
  std::string label;  // "[Pasted text #%d · %d lines]" or "[image #%d]"
  std::string text;   // the pasted text; "@" + stored path for an image
  bool image = false;
};

inline constexpr int kFoldMinCodePoints = 1000;
inline constexpr int kFoldMinLines = 5;

// 0 for an empty text, else the line breaks (CR LF, CR and LF) plus 1.
int pastedLineCount(std::string_view text);
// Whether a pasted text folds: at least 1000 code points or 5 lines.
bool shouldFoldPastedText(std::string_view text);
std::string foldedPasteLabel(int64_t id, int lines);
// The line count of a whole folded-paste label; none otherwise.
std::optional<int> foldedPasteLineCount(std::string_view label);
// label, a blank line, the begin line, the text and the end line.
std::string expandedPasteForm(std::string_view label, std::string_view text);
// The bodies of a label as a stored message holds them (line counts that
// match the label only).
std::vector<std::string> expandedPasteBodies(std::string_view content, std::string_view label);
// Every folded-paste label of the text, in order.
std::vector<std::string> foldedPasteLabelsIn(std::string_view text);
// The next paste number after the history's labels and the numbers used.
std::pair<int64_t, std::set<int64_t>> pasteIDStateForHistory(const std::vector<provider::Message>& history);

// ---- images and paths

struct pastedImageSource {
  std::string value;
  bool shellDecoded = false;
};

bool isDataImage(std::string_view text);
bool looksLikeImagePath(std::string_view path);
bool looksLikeImageSource(std::string_view value, bool shellDecoded, std::string_view hostOS);
std::vector<std::string> splitPastePathTokens(std::string_view text);
std::vector<std::string> nonEmptyPasteLines(std::string_view text);
std::optional<std::vector<pastedImageSource>> pastedImageSourcesForOS(std::string_view text, std::string_view hostOS);

std::string unescapeShellPath(std::string_view text);
std::string unescapeWindowsShellPath(std::string_view text);
std::string normalizeWindowsPOSIXPath(std::string_view path);
std::optional<std::string> normalizePastedPathCandidate(std::string_view candidate, std::string_view hostOS);
std::vector<std::string> pastedPathCandidates(std::string_view text, std::string_view hostOS, bool shellDecoded);
// A path that can be examined and is not a folder.
bool pastedPathExists(const std::string& path);
template <class Exists>
std::optional<std::string> resolveExistingPastedPath(std::string_view text, std::string_view hostOS, bool shellDecoded,
                                                     Exists exists) {
  for (std::string& c : pastedPathCandidates(text, hostOS, shellDecoded)) {
    if (exists(c)) return std::move(c);
  }
  return std::nullopt;
}
// "@" + the escaped path of an existing file the text names with a folder
// part; none for bare names, folders and missing files.
std::optional<std::string> pastedFileRef(std::string_view text, std::string_view hostOS);

// The operating system the program runs on ("linux", "darwin", "windows").
std::string_view hostOS();

}  // namespace tw::cli::chat
