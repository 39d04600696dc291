#include "persistentshell/protocol.h"

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/error.h"

namespace tw::persistentshell {

namespace {

constexpr size_t kStageLimit = 512;  // quoted characters sent in one line
constexpr size_t kPieceSize = 128;   // command bytes per staged piece
constexpr size_t kPreStartLimit = 65'536;
constexpr size_t kPendingLimit = 8'192;  // unfinished control sequence

// The length of the longest ending of text that is a proper beginning of
// marker: the bytes that may still turn out to be the marker.
size_t markerPrefixAtEnd(std::string_view text, std::string_view marker) {
  if (marker.empty()) return 0;
  for (size_t n = std::min(text.size(), marker.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

void AppendOctal(std::string& out, unsigned char b) {
  out += '\\';
  out += static_cast<char>('0' + ((b >> 6) & 7));
  out += static_cast<char>('0' + ((b >> 3) & 7));
  out += static_cast<char>('0' + (b & 7));
}

// The word that expands to `piece` in the given style, with the statement
// that has to run before it (kPrintf) or nothing (kAnsiC).
std::string PrintfAssign(std::string_view piece) {
  return "__qv_piece=$(printf '" + PrintfFormat(piece) + "_'); ";
}

}  // namespace

std::string NewMarkerID() {
  return RandomHex(8);
}

std::string PosixQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string AnsiCQuote(std::string_view text) {
  std::string out = "$'";
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out += ch;
        } else {
          AppendOctal(out, b);
        }
    }
  }
  out += '\'';
  return out;
}

std::string PrintfFormat(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '%') {
      out += "%%";
    } else if (b >= 0x20 && b <= 0x7E && b != '\'') {
      out += ch;
    } else {
      AppendOctal(out, b);
    }
  }
  return out;
}

std::string PosixSetupScript(QuoteStyle style) {
  std::string history = style == QuoteStyle::kPrintf ? "case $- in *H*) set +H;; esac" : "set +H 2>/dev/null || true";
  return "stty -echo -onlcr 2>/dev/null || stty -echo 2>/dev/null || true; unset PROMPT_COMMAND; PS1=; PS2=; PS4=; " +
         history + "; printf '%s\\n' " + PosixQuote("TARNWICK_SHELL_READY") + "\n";
}

bool ReadyLine(std::string_view text) {
  return text.find("TARNWICK_SHELL_READY\n") != std::string_view::npos;
}

std::string CommandWordScript(std::string_view word, std::string_view start, std::string_view end,
                              std::string_view extra, QuoteStyle style) {
  std::string out = "printf '%s\\n' " + PosixQuote(start);
  out += style == QuoteStyle::kPrintf ? "; eval " : "; eval -- ";
  out += word;
  out += " </dev/null; __qv_status=$?";
  out += extra;
  out += "; printf '%s%s\\n' " + PosixQuote(end) + " \"$__qv_status\"\n";
  return out;
}

std::string PosixCommandScript(std::string_view command, std::string_view start, std::string_view end) {
  return CommandWordScript(AnsiCQuote(command), start, end, "");
}

std::vector<CommandStage> CommandStages(std::string_view command, std::string_view start, std::string_view end,
                                        QuoteStyle style) {
  if (style == QuoteStyle::kAnsiC) {
    if (AnsiCQuote(command).size() <= kStageLimit) return {{PosixCommandScript(command, start, end), ""}};
  } else if (PrintfFormat(command).size() <= kStageLimit) {
    return {{PrintfAssign(command) + CommandWordScript("\"${__qv_piece%_}\"", start, end, "; unset __qv_piece", style),
             ""}};
  }
  std::string var = "__qv_command_" + NewMarkerID();
  std::vector<CommandStage> stages;
  for (size_t i = 0; i < command.size(); i += kPieceSize) {
    std::string_view piece = command.substr(i, kPieceSize);
    CommandStage stage;
    stage.ack = Sprintf("%s_INPUT_%d", start, static_cast<unsigned long long>(i));
    if (style == QuoteStyle::kAnsiC) {
      stage.script = i == 0 ? var + "=" : var + "=\"$" + var + "\"";
      stage.script += AnsiCQuote(piece);
    } else {
      stage.script = PrintfAssign(piece);
      stage.script += i == 0 ? var + "=\"${__qv_piece%_}\"" : var + "=\"$" + var + "${__qv_piece%_}\"";
    }
    stage.script += "; printf '%s\\n' " + PosixQuote(stage.ack) + "\n";
    stages.push_back(std::move(stage));
  }
  std::string extra = "; unset " + var;
  if (style == QuoteStyle::kPrintf) extra += " __qv_piece";
  stages.push_back({CommandWordScript("\"$" + var + "\"", start, end, extra, style), ""});
  return stages;
}

ParsedStatus ParseStatus(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {.more = true};
  std::string line(text.substr(0, lf));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string_view digits = line;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {};
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
  }
  errno = 0;
  char* endp = nullptr;
  long long v = std::strtoll(line.c_str(), &endp, 10);
  if (errno == ERANGE || endp != line.c_str() + line.size()) return {};
  return {.more = false, .status = static_cast<int64_t>(v)};
}

std::string NormalizePTY(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == '\r') ++i;
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += '\n';
  }
  return out;
}

Stripped StripTerminalControls(std::string_view b) {
  if (b.find_first_of("\x1b\x07") == std::string_view::npos) return {std::string(b), ""};
  Stripped out;
  out.clean.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    char c = b[i];
    if (c == '\x07') {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out.clean += c;
      ++i;
      continue;
    }
    if (i + 1 >= b.size()) break;
    char kind = b[i + 1];
    if (kind == '[') {
      size_t j = i + 2;
      while (j < b.size() && !(static_cast<unsigned char>(b[j]) >= 0x40 && static_cast<unsigned char>(b[j]) <= 0x7E)) {
        ++j;
      }
      if (j >= b.size()) break;
      i = j + 1;
    } else if (kind == ']') {
      size_t j = i + 2;
      bool ended = false;
      while (j < b.size()) {
        if (b[j] == '\x07') {
          ended = true;
          j += 1;
          break;
        }
        if (b[j] == '\x1b') {
          if (j + 1 >= b.size()) break;  // the ESC may begin the terminator
          if (b[j + 1] == '\\') {
            ended = true;
            j += 2;
            break;
          }
        }
        ++j;
      }
      if (!ended) break;
      i = j;
    } else {
      i += 2;
    }
  }
  if (i < b.size()) out.tail.assign(b.substr(i));
  return out;
}

std::string Sanitizer::Push(std::string_view chunk) {
  if (chunk.empty()) return "";
  pending_.append(chunk);
  Stripped s = StripTerminalControls(pending_);
  pending_ = s.tail.size() <= kPendingLimit ? std::move(s.tail) : std::string();
  std::string text;
  if (carry_cr_) text += '\r';
  carry_cr_ = false;
  text += s.clean;
  size_t keep = text.size();
  while (keep > 0 && text[keep - 1] == '\r') --keep;
  if (keep < text.size()) {
    carry_cr_ = true;
    text.resize(keep);
  }
  return NormalizePTY(text);
}

Capture::Capture(std::string start, std::string end, shellrun::BoundedOutput out, shellrun::ProgressWriter* progress)
    : start_(std::move(start)), end_(std::move(end)), out_(std::move(out)), progress_(progress) {}

void Capture::Push(std::string_view text) {
  if (text.empty() || done_) return;
  if (started_) {
    Consume(text);
    return;
  }
  pre_.append(text);
  std::string line = start_ + "\n";
  size_t pos = pre_.find(line);
  if (pos == std::string::npos) {
    if (pre_.size() > kPreStartLimit) pre_.erase(0, pre_.size() - kPreStartLimit);
    return;
  }
  started_ = true;
  std::string rest = pre_.substr(pos + line.size());
  pre_.clear();
  Consume(rest);
}

void Capture::Consume(std::string_view text) {
  held_.append(text);
  for (;;) {
    size_t pos = held_.find(end_);
    if (pos == std::string::npos) break;
    ParsedStatus st = ParseStatus(std::string_view(held_).substr(pos + end_.size()));
    if (st.more) {
      Emit(std::string_view(held_).substr(0, pos));
      held_.erase(0, pos);
      return;
    }
    if (st.status) {
      Emit(std::string_view(held_).substr(0, pos));
      held_.clear();
      done_ = true;
      status_ = *st.status;
      return;
    }
    Emit(std::string_view(held_).substr(0, pos + end_.size()));
    held_.erase(0, pos + end_.size());
  }
  // Only an ending that may begin the end marker waits for more: every
  // other byte goes out as it arrives, so a line shows while the command
  // still runs.
  const size_t keep = markerPrefixAtEnd(held_, end_);
  if (held_.size() > keep) {
    Emit(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
  }
}

void Capture::Emit(std::string_view text) {
  if (text.empty()) return;
  out_.WriteString(text);
  if (progress_ != nullptr) progress_->Write(text);
}

void Capture::TrimHeldAtEndMarker() {
  size_t pos = held_.find(end_);
  if (pos != std::string::npos) {
    held_.resize(pos);
    return;
  }
  held_.resize(held_.size() - markerPrefixAtEnd(held_, end_));
}

std::string Capture::Partial() {
  Emit(held_);
  held_.clear();
  return out_.String();
}

}  // namespace tw::persistentshell
