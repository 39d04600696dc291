// The code highlighter module: KSyntaxHighlighting's definitions and its
// GitHub themes, written as 256-colour terminal escapes. Built as a shared
// library only when the KF5 package is installed, and loaded by
// cli/render/highlight.cpp on first use; the only code that links Qt.

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QColor>
#include <QString>

#include <map>
#include <memory>
#include <string>

#include "cli/render/highlight_module.h"

namespace {

using KSyntaxHighlighting::AbstractHighlighter;
using KSyntaxHighlighting::Definition;
using KSyntaxHighlighting::Format;
using KSyntaxHighlighting::Repository;
using KSyntaxHighlighting::State;
using KSyntaxHighlighting::Theme;

// The nearest colour of the 256-colour palette outside the sixteen the
// terminal may redefine: the 6x6x6 cube (16-231) or the grey ramp (232-255).
int xtermIndex(const QColor& c) {
  // The cube's steps are uneven, so the nearest one is searched for. A tie keeps the lower level:
  // 115 lies 20 from both 95 and 135 and gives 95.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const auto nearestLevel = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  const int r = c.red(), g = c.green(), b = c.blue();
  const int ri = nearestLevel(r), gi = nearestLevel(g), bi = nearestLevel(b);
  const auto dist = [&](int rr, int gg, int bb) {
    return (rr - r) * (rr - r) + (gg - g) * (gg - g) + (bb - b) * (bb - b);
  };
  // (255, 135, 0) has levels 5, 2 and 0, hence 16 + 180 + 12 = 208.
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cube_d = dist(kLevels[ri], kLevels[gi], kLevels[bi]);
  const int avg = (r + g + b) / 3;
  // Adding 5 rounds to the nearest step of the ramp. (100, 100, 100) gives grey 9, value 98, at
  // squared distance 12; the cube's best, 95 in each channel, is at 75, so the result is 241.
  int grey = (avg - 8 + 5) / 10;
  grey = grey < 0 ? 0 : grey > 23 ? 23 : grey;
  const int gv = 8 + 10 * grey;
  return dist(gv, gv, gv) < cube_d ? 232 + grey : cube;
}

// The base class calls applyFormat back from within highlightLine, so `line_` is valid only during
// run. Each run starts from a fresh State, so a comment or string opened on an earlier line has no
// effect.
class termHighlighter : public AbstractHighlighter {
 public:
  std::string run(const QString& line) {
    line_ = &line;
    out_.clear();
    highlightLine(line, State());
    line_ = nullptr;
    return out_;
  }

 protected:
  void applyFormat(int offset, int length, const Format& format) override {
    if (length <= 0) return;
    // Offsets count QString's UTF-16 units, so the piece is cut before it is converted to UTF-8.
    const QByteArray text = line_->mid(offset, length).toUtf8();
    // Default text gets no escape and takes whatever colours the terminal has in force.
    if (format.isDefaultTextStyle(theme())) {
      out_.append(text.constData(), static_cast<size_t>(text.size()));
      return;
    }
    std::string sgr;
    const auto add = [&](const std::string& p) {
      // Bold text in colour 208 yields "1;38;5;208".
      if (!sgr.empty()) sgr += ';';
      sgr += p;
    };
    if (format.isBold(theme())) add("1");
    if (format.isItalic(theme())) add("3");
    if (format.isUnderline(theme())) add("4");
    if (format.hasTextColor(theme())) add("38;5;" + std::to_string(xtermIndex(format.textColor(theme()))));
    if (sgr.empty()) {
      out_.append(text.constData(), static_cast<size_t>(text.size()));
      return;
    }
    out_ += "\x1b[" + sgr + "m";
    out_.append(text.constData(), static_cast<size_t>(text.size()));
    // The diff view searches for exactly this sequence to restore its band; another form of reset
    // would leave gaps in the background.
    out_ += "\x1b[0m";
  }

 private:
  const QString* line_ = nullptr;
  std::string out_;
};

struct state {
  Repository repo;
  termHighlighter dark, light;
  // Definitions by file name: the lookup walks every definition's patterns.
  std::map<std::string, Definition> by_name;

  state() {
    dark.setTheme(repo.theme(QStringLiteral("GitHub Dark")));
    light.setTheme(repo.theme(QStringLiteral("GitHub Light")));
  }

  // Keyed by the name without directories, so equal names in different directories share an entry.
  // The reference is into the map and holds until a later call clears it.
  const Definition& definitionFor(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      // Cleared whole before the insertion, which bounds the map at 257 entries and keeps the new
      // one valid.
      if (by_name.size() > 256) by_name.clear();
      it = by_name.emplace(name, repo.definitionForFileName(QString::fromStdString(name))).first;
    }
    return it->second;
  }
};

state& global() {
  static state* s = new state();  // never destroyed: Qt's own statics may go first at exit
  return *s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tw_highlight_abi(void) {
  return TW_HIGHLIGHT_ABI_VERSION;
}

extern "C" __attribute__((visibility("default"))) int tw_highlight_line(const char* path, size_t path_len,
                                                                        const char* line, size_t line_len, int light,
                                                                        tw_highlight_sink sink, void* ctx) {
  // No exception may cross the C interface. Building the shared state on the first call happens
  // inside the try as well, so its failure is also reported as 1.
  try {
    state& s = global();
    const Definition& def = s.definitionFor(std::string(path, path_len));
    termHighlighter& h = light ? s.light : s.dark;
    // Without a valid definition the caller is told to keep its plain line.
    if (!def.isValid()) return 1;
    // Consecutive lines of one language, as in a diff of a single file, set the definition once.
    if (h.definition() != def) h.setDefinition(def);
    std::string out = h.run(QString::fromUtf8(line, static_cast<int>(line_len)));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Reached only after highlighting has succeeded, with the whole line in one piece, so a
    // failure before this leaves the caller's buffer untouched.
    sink(ctx, out.data(), out.size());
    return 0;
  } catch (...) {
    return 1;
  }
}
