/*
 * Turns LaTeX math into plain Unicode text and finds the formulas that Markdown text holds.
 * normalizeMath first rewrites bracket delimiters to dollar signs and pulls display formulas onto
 * one line, because matchMath looks for a formula only at the start of the text it gets and only
 * up to the first line break. latexToUnicode converts a formula's source: convertMath walks it
 * left to right and hands each backslash command to convertCommand, which calls convertMath again
 * for arguments. Unknown input degrades to readable text instead of an error. The tables are built
 * on first use and only read after that.
 */
#include "cli/render/math.h"

#include <utf8proc.h>

#include <unordered_map>

#include "base/strings.h"

namespace tw::cli::render {

namespace {

using u32 = std::u32string;

// Works in code points so that one index step is one character and size() counts characters, which
// readAtom, paren and mapScript rely on.
u32 toU32(std::string_view s) {
  u32 out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A bad byte becomes one U+FFFD and the scan moves on by a single byte, so decoding picks up
    // again at the next valid sequence and the loop cannot stall.
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

// A code point takes at most four bytes in UTF-8, which sets the size of buf.
void putU8(std::string* out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string toU8(const u32& s) {
  std::string out;
  for (char32_t c : s) putU8(&out, c);
  return out;
}

// ASCII letters only. This ends a command name at a digit, so "\pi2" reads as \pi followed by 2,
// and lets convertCommand narrow the name to char without loss.
bool isLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keys are command names without the backslash and are case-sensitive: "delta" and "Delta" differ.
// Values are UTF-8 and may hold several characters, as the function names and wide spaces do.
const std::unordered_map<std::string, std::string>& commandTable() {
  static const std::unordered_map<std::string, std::string> t = {
      // Greek lower case
      {"alpha", "α"},
      {"beta", "β"},
      {"gamma", "γ"},
      {"delta", "δ"},
      {"epsilon", "ε"},
      {"varepsilon", "ε"},
      {"zeta", "ζ"},
      {"eta", "η"},
      {"theta", "θ"},
      {"vartheta", "ϑ"},
      {"iota", "ι"},
      {"kappa", "κ"},
      {"lambda", "λ"},
      {"mu", "μ"},
      {"nu", "ν"},
      {"xi", "ξ"},
      {"omicron", "ο"},
      {"pi", "π"},
      {"varpi", "ϖ"},
      {"rho", "ρ"},
      {"varrho", "ϱ"},
      {"sigma", "σ"},
      {"varsigma", "ς"},
      {"tau", "τ"},
      {"upsilon", "υ"},
      {"phi", "φ"},
      {"varphi", "ϕ"},
      {"chi", "χ"},
      {"psi", "ψ"},
      {"omega", "ω"},
      // Greek capitals
      {"Gamma", "Γ"},
      {"Delta", "Δ"},
      {"Theta", "Θ"},
      {"Lambda", "Λ"},
      {"Xi", "Ξ"},
      {"Pi", "Π"},
      {"Sigma", "Σ"},
      {"Upsilon", "Υ"},
      {"Phi", "Φ"},
      {"Psi", "Ψ"},
      {"Omega", "Ω"},
      // binary operators
      {"times", "×"},
      {"div", "÷"},
      {"cdot", "·"},
      {"ast", "∗"},
      {"star", "⋆"},
      {"pm", "±"},
      {"mp", "∓"},
      {"oplus", "⊕"},
      {"ominus", "⊖"},
      {"otimes", "⊗"},
      {"oslash", "⊘"},
      {"odot", "⊙"},
      {"circ", "∘"},
      {"bullet", "•"},
      {"setminus", "∖"},
      // relations
      {"leq", "≤"},
      {"le", "≤"},
      {"geq", "≥"},
      {"ge", "≥"},
      {"neq", "≠"},
      {"ne", "≠"},
      {"equiv", "≡"},
      {"approx", "≈"},
      {"cong", "≅"},
      {"sim", "∼"},
      {"simeq", "≃"},
      {"propto", "∝"},
      {"ll", "≪"},
      {"gg", "≫"},
      {"doteq", "≐"},
      {"asymp", "≍"},
      // arrows
      {"leftarrow", "←"},
      {"rightarrow", "→"},
      {"to", "→"},
      {"gets", "←"},
      {"leftrightarrow", "↔"},
      {"Leftarrow", "⇐"},
      {"Rightarrow", "⇒"},
      {"Leftrightarrow", "⇔"},
      {"implies", "⇒"},
      {"iff", "⇔"},
      {"mapsto", "↦"},
      {"uparrow", "↑"},
      {"downarrow", "↓"},
      {"longrightarrow", "⟶"},
      {"longleftarrow", "⟵"},
      // large operators and calculus
      {"sum", "∑"},
      {"prod", "∏"},
      {"coprod", "∐"},
      {"int", "∫"},
      {"iint", "∬"},
      {"iiint", "∭"},
      {"oint", "∮"},
      {"nabla", "∇"},
      {"partial", "∂"},
      {"infty", "∞"},
      {"sqrt", "√"},
      {"surd", "√"},
      // sets and logic
      {"in", "∈"},
      {"notin", "∉"},
      {"ni", "∋"},
      {"subset", "⊂"},
      {"supset", "⊃"},
      {"subseteq", "⊆"},
      {"supseteq", "⊇"},
      {"cup", "∪"},
      {"cap", "∩"},
      {"emptyset", "∅"},
      {"varnothing", "∅"},
      {"forall", "∀"},
      {"exists", "∃"},
      {"nexists", "∄"},
      {"neg", "¬"},
      {"lnot", "¬"},
      {"land", "∧"},
      {"wedge", "∧"},
      {"lor", "∨"},
      {"vee", "∨"},
      // geometry and bars
      {"angle", "∠"},
      {"perp", "⊥"},
      {"parallel", "∥"},
      {"mid", "∣"},
      {"nmid", "∤"},
      {"vert", "∣"},
      {"lvert", "∣"},
      {"rvert", "∣"},
      {"Vert", "‖"},
      {"lVert", "‖"},
      {"rVert", "‖"},
      // shapes and proof
      {"triangle", "△"},
      {"square", "□"},
      {"diamond", "◇"},
      {"top", "⊤"},
      {"bot", "⊥"},
      {"vdash", "⊢"},
      {"models", "⊨"},
      {"therefore", "∴"},
      {"because", "∵"},
      // dots
      {"ldots", "…"},
      {"dots", "…"},
      {"cdots", "⋯"},
      {"vdots", "⋮"},
      {"ddots", "⋱"},
      // letter-like and others
      {"prime", "′"},
      {"degree", "°"},
      {"deg", "°"},
      {"hbar", "ℏ"},
      {"ell", "ℓ"},
      {"Re", "ℜ"},
      {"Im", "ℑ"},
      {"aleph", "ℵ"},
      {"wp", "℘"},
      // delimiters
      {"langle", "⟨"},
      {"rangle", "⟩"},
      {"lceil", "⌈"},
      {"rceil", "⌉"},
      {"lfloor", "⌊"},
      {"rfloor", "⌋"},
      {"backslash", "\\"},
      // spaces
      {"quad", "  "},
      {"qquad", "    "},
      {"space", " "},
      {"thinspace", " "},
      // function names
      {"lim", "lim"},
      {"sin", "sin"},
      {"cos", "cos"},
      {"tan", "tan"},
      {"log", "log"},
      {"ln", "ln"},
      {"exp", "exp"},
      {"min", "min"},
      {"max", "max"},
      {"det", "det"},
      {"gcd", "gcd"},
      {"dim", "dim"},
      {"ker", "ker"},
  };
  return t;
}

// Values are combining marks, which attach to the character before them, so a mark has to be
// written after its base letter.
const std::unordered_map<std::string, char32_t>& accentTable() {
  static const std::unordered_map<std::string, char32_t> t = {
      {"hat", 0x302},       {"widehat", 0x302}, {"bar", 0x304},   {"overline", 0x304},
      {"vec", 0x20D7},      {"dot", 0x307},     {"ddot", 0x308},  {"tilde", 0x303},
      {"widetilde", 0x303}, {"acute", 0x301},   {"grave", 0x300}, {"check", 0x30C},
  };
  return t;
}

// Characters with a superscript form. There is no entry for q or for capitals; mapScript then
// falls back for the whole script.
const std::unordered_map<char32_t, char32_t>& superTable() {
  static const std::unordered_map<char32_t, char32_t> t = [] {
    std::unordered_map<char32_t, char32_t> m = {
        {U'0', 0x2070}, {U'1', 0xB9},   {U'2', 0xB2},   {U'3', 0xB3},   {U'+', 0x207A}, {U'-', 0x207B}, {U'=', 0x207C},
        {U'(', 0x207D}, {U')', 0x207E}, {U'a', 0x1D43}, {U'b', 0x1D47}, {U'c', 0x1D9C}, {U'd', 0x1D48}, {U'e', 0x1D49},
        {U'f', 0x1DA0}, {U'g', 0x1D4D}, {U'h', 0x2B0},  {U'i', 0x2071}, {U'j', 0x2B2},  {U'k', 0x1D4F}, {U'l', 0x2E1},
        {U'm', 0x1D50}, {U'n', 0x207F}, {U'o', 0x1D52}, {U'p', 0x1D56}, {U'r', 0x2B3},  {U's', 0x2E2},  {U't', 0x1D57},
        {U'u', 0x1D58}, {U'v', 0x1D5B}, {U'w', 0x2B7},  {U'x', 0x2E3},  {U'y', 0x2B8},  {U'z', 0x1DBB},
    };
    // Superscripts 4 to 9 are contiguous from U+2074, so 7 gives 0x2074 + 3 = U+2077. The digits 1
    // to 3 lie outside that run and are listed by hand.
    for (char32_t d = U'4'; d <= U'9'; ++d) m[d] = 0x2074 + (d - U'4');
    return m;
  }();
  return t;
}

// Covers fewer letters than superTable: b, c, d and others are absent, so a subscript containing
// them is written in the fallback form.
const std::unordered_map<char32_t, char32_t>& subTable() {
  static const std::unordered_map<char32_t, char32_t> t = [] {
    std::unordered_map<char32_t, char32_t> m = {
        {U'+', 0x208A}, {U'-', 0x208B}, {U'=', 0x208C}, {U'(', 0x208D}, {U')', 0x208E}, {U'a', 0x2090},
        {U'e', 0x2091}, {U'h', 0x2095}, {U'i', 0x1D62}, {U'j', 0x2C7C}, {U'k', 0x2096}, {U'l', 0x2097},
        {U'm', 0x2098}, {U'n', 0x2099}, {U'o', 0x2092}, {U'p', 0x209A}, {U'r', 0x1D63}, {U's', 0x209B},
        {U't', 0x209C}, {U'u', 0x1D64}, {U'v', 0x1D65}, {U'x', 0x2093},
    };
    for (char32_t d = U'0'; d <= U'9'; ++d) m[d] = 0x2080 + (d - U'0');
    return m;
  }();
  return t;
}

// Needs a capital A to Z, which the caller checks. The listed letters have their code points
// outside the run that starts at U+1D538; the others follow by offset, so B gives U+1D539.
char32_t doubleStruck(char32_t c) {
  switch (c) {
    case U'C':
      return 0x2102;
    case U'H':
      return 0x210D;
    case U'N':
      return 0x2115;
    case U'P':
      return 0x2119;
    case U'Q':
      return 0x211A;
    case U'R':
      return 0x211D;
    case U'Z':
      return 0x2124;
    default:
      return 0x1D538 + (c - U'A');
  }
}

// One argument at pos: its text and the position after it.
u32 readAtom(const u32& s, size_t* pos, bool skip_spaces) {
  size_t i = *pos;
  if (skip_spaces) {
    while (i < s.size() && s[i] == U' ') ++i;
  }
  // A missing argument is an empty result, not an error; callers have to cope with empty text.
  if (i >= s.size()) {
    *pos = i;
    return {};
  }
  // A command counts as one atom and keeps its backslash, so "x^\alpha" takes all of \alpha and a
  // later convertMath can still recognise it.
  if (s[i] == U'\\') {
    if (i + 1 >= s.size()) {
      *pos = i + 1;
      return U"\\";
    }
    if (!isLetter(s[i + 1])) {
      *pos = i + 2;
      return s.substr(i, 2);
    }
    size_t j = i + 1;
    while (j < s.size() && isLetter(s[j])) ++j;
    *pos = j;
    return s.substr(i, j - i);
  }
  // Counts nested braces so that the group ends at its own closing brace: "{a{b}c}" yields
  // "a{b}c". The outer pair is removed and the inner text stays unconverted.
  if (s[i] == U'{') {
    int depth = 1;
    size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == U'{') ++depth;
      if (s[j] == U'}' && --depth == 0) break;
      ++j;
    }
    // An unclosed group takes everything to the end of the source.
    if (j >= s.size()) {
      *pos = s.size();
      return s.substr(i + 1);
    }
    *pos = j + 1;
    return s.substr(i + 1, j - i - 1);
  }
  *pos = i + 1;
  return s.substr(i, 1);
}

// Declared ahead because convertCommand and convertMath call each other.
u32 convertMath(const u32& s);

// All or nothing: a script is mapped only if every character has an entry, so that raised and
// plain characters never mix. With superTable "n+1" becomes ⁿ⁺¹. With subTable "ab" fails at b and
// becomes "_(ab)", while a lone "b" becomes "_b" without parentheses.
u32 mapScript(const u32& text, const std::unordered_map<char32_t, char32_t>& table, char32_t mark) {
  if (text.empty()) return {};
  u32 mapped;
  bool all = true;
  for (char32_t c : text) {
    auto it = table.find(c);
    if (it == table.end()) {
      all = false;
      break;
    }
    mapped.push_back(it->second);
  }
  if (all) return mapped;
  if (text.size() == 1) return u32(1, mark) + text;
  return u32(1, mark) + U"(" + text + U")";
}

u32 superscript(const u32& t) {
  return mapScript(t, superTable(), U'^');
}
u32 subscript(const u32& t) {
  return mapScript(t, subTable(), U'_');
}

// Keeps the extent of an operand clear once its braces are gone: "a+b" over 2 reads (a+b)/2, while
// a single character stays bare.
u32 paren(const u32& t) {
  return t.size() > 1 ? U"(" + t + U")" : t;
}

// One backslash command at pos (pointing at the backslash); returns the
// position after it.
size_t convertCommand(const u32& s, size_t pos, u32* out) {
  size_t i = pos + 1;
  // A backslash at the very end writes nothing.
  if (i >= s.size()) return i;
  const char32_t c = s[i];
  if (c == U' ' || c == U'!' || c == U',' || c == U':' || c == U';') {
    out->push_back(U' ');
    return i + 1;
  }
  // A row break becomes two spaces, since the result stays on one line.
  if (c == U'\\') {
    out->append(U"  ");
    return i + 1;
  }
  // Escaped punctuation is written without its backslash. This lets "\{" show a brace although
  // convertMath drops bare ones.
  if (!isLetter(c)) {
    out->push_back(c);
    return i + 1;
  }
  // Takes the longest run of letters before any comparison, so "\leftarrow" is never mistaken for
  // \left.
  size_t j = i;
  while (j < s.size() && isLetter(s[j])) ++j;
  std::string name;
  for (size_t k = i; k < j; ++k) name.push_back(static_cast<char>(s[k]));
  i = j;
  // Sizing and layout words vanish, but the delimiter after them stays in the source for the
  // caller: "\bigl(" gives "(".
  static const char* kDropped[] = {"big",  "Big",  "bigl",   "bigr",     "Bigl",         "Bigr",
                                   "bigg", "Bigg", "limits", "nolimits", "displaystyle", "textstyle"};
  for (const char* d : kDropped) {
    if (name == d) return i;
  }
  // A dot after \left or \right stands for an invisible delimiter, so it is dropped too; any other
  // delimiter is left for the caller.
  if (name == "left" || name == "right") {
    if (i < s.size() && s[i] == U'.') ++i;
    return i;
  }
  // The environment name is read only to skip it; the body is converted as ordinary text.
  if (name == "begin" || name == "end") {
    readAtom(s, &i, true);
    return i;
  }
  if (name == "sqrt") {
    u32 index;
    bool has_index = false;
    if (i < s.size() && s[i] == U'[') {
      size_t close = s.find(U']', i + 1);
      if (close == u32::npos) {
        out->append(U"√");
        return s.size();
      }
      index = s.substr(i + 1, close - i - 1);
      has_index = true;
      i = close + 1;
    }
    // readAtom moves i past the radicand, so the index in brackets must be consumed before this.
    // "\sqrt[3]{x+1}" gives ∛(x+1).
    u32 rad = paren(convertMath(readAtom(s, &i, true)));
    if (!has_index || index == U"2") {
      out->append(U"√" + rad);
    } else if (index == U"3") {
      out->append(U"∛" + rad);
    } else if (index == U"4") {
      out->append(U"∜" + rad);
    } else {
      // Other indices are raised in front of the root: "\sqrt[n]{x}" gives ⁿ√x.
      out->append(superscript(index) + U"√" + rad);
    }
    return i;
  }
  if (name == "frac" || name == "dfrac" || name == "tfrac") {
    // The two reads must stay separate statements in this order, since each advances i. Arguments
    // without braces work as well: "\frac12" reads 1, then 2, and gives 1/2.
    u32 num = convertMath(readAtom(s, &i, true));
    u32 den = convertMath(readAtom(s, &i, true));
    out->append(paren(num) + U"/" + paren(den));
    return i;
  }
  if (name == "boxed") {
    out->append(convertMath(readAtom(s, &i, true)));
    return i;
  }
  // The argument of these is copied without conversion, so an underscore or caret inside
  // "\text{a_b}" stays as written.
  static const char* kRaw[] = {"text",   "textrm", "textbf", "textit",  "mathrm",      "mathsf",
                               "mathtt", "mathbf", "mathit", "mathcal", "operatorname"};
  for (const char* r : kRaw) {
    if (name == r) {
      out->append(readAtom(s, &i, true));
      return i;
    }
  }
  if (name == "mathbb") {
    for (char32_t ch : readAtom(s, &i, true)) out->push_back(ch >= U'A' && ch <= U'Z' ? doubleStruck(ch) : ch);
    return i;
  }
  if (auto a = accentTable().find(name); a != accentTable().end()) {
    u32 arg = convertMath(readAtom(s, &i, true));
    // The mark goes after the first character only: "\hat{ab}" gives a, U+0302, b. With no
    // argument the mark is written alone.
    if (arg.empty()) {
      out->push_back(a->second);
    } else {
      out->push_back(arg[0]);
      out->push_back(a->second);
      out->append(arg.substr(1));
    }
    return i;
  }
  if (auto t = commandTable().find(name); t != commandTable().end()) {
    out->append(toU32(t->second));
    return i;
  }
  // An unknown command shows its name without the backslash, and its arguments are then converted
  // as ordinary text.
  out->append(s.substr(pos + 1, j - pos - 1));
  return i;
}

// Every branch moves i forward, and convertCommand returns at least one position past the
// backslash, so the loop ends.
u32 convertMath(const u32& s) {
  // Arguments nest through braces; past a sane depth the rest stays as
  // written rather than growing the stack.
  static thread_local int depth = 0;
  if (depth > 64) return s;
  // Lowers the count on every way out, including an exception. The count lives on between calls,
  // so a missed decrement would shrink the limit for later formulas on the same thread.
  struct guard {
    guard() { ++depth; }
    ~guard() { --depth; }
  } g;
  u32 out;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    switch (c) {
      case U'&':
      case U'~':
        out.push_back(U' ');
        ++i;
        break;
      // Grouping braces and stray dollar signs have no visible form here.
      case U'$':
      case U'{':
      case U'}':
        ++i;
        break;
      case U'\\':
        i = convertCommand(s, i, &out);
        break;
      case U'^':
      case U'_': {
        ++i;
        // The argument is converted before it is mapped, so "x^{\alpha}" looks up α, finds no
        // superscript and gives "x^α". Spaces are not skipped: the script is the very next atom. A
        // trailing caret or underscore yields nothing.
        u32 arg = convertMath(readAtom(s, &i, false));
        out.append(c == U'^' ? superscript(arg) : subscript(arg));
        break;
      }
      default:
        out.push_back(c);
        ++i;
    }
  }
  return out;
}

}  // namespace

std::string latexToUnicode(std::string_view source) {
  return toU8(convertMath(toU32(source)));
}

// One pass with three flags: fenced and code mark text to copy untouched, display marks the inside
// of a display formula.
std::string normalizeMath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool fenced = false, code = false, display = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '`' && c != '\\' && c != '$' && c != '\n') {
      // A plain loop: find_first_of calls memchr on the set for every byte.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '`' && s[j] != '\\' && s[j] != '$' && s[j] != '\n') ++j;
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    // Must be tested before the single backtick, or a fence would toggle the code flag three
    // times.
    if (c == '`' && s.compare(i, 3, "```") == 0) {
      out += "```";
      fenced = !fenced;
      i += 3;
      continue;
    }
    if (c == '`') {
      out.push_back(c);
      // Inside a fence single backticks are content and must not open a code span.
      if (!fenced) code = !code;
      ++i;
      continue;
    }
    if (fenced || code) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == '(' || n == ')') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (n == '[' || n == ']') {
        out += "$$";
        // Set from the bracket rather than toggled, so a repeated "\[" still leaves display on.
        display = n == '[';
        i += 2;
        continue;
      }
      // The pair is copied as a unit. Otherwise the second backslash of a row break such as
      // "\\[2pt]" would be taken for the start of "\[".
      if (n == '\\') {
        out += "\\\\";
        i += 2;
        continue;
      }
      // Only the backslash is copied; the next character goes through the loop in its own turn.
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
      out += "$$";
      display = !display;
      i += 2;
      continue;
    }
    // Joins the lines of a display formula, because matchMath does not look past a line break.
    if (c == '\n' && display) {
      out.push_back(' ');
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// On false, out is left untouched.
bool matchMath(std::string_view line, mathMatch* out) {
  size_t nl = line.find_first_of("\r\n");
  if (nl != std::string_view::npos) line = line.substr(0, nl);
  // The caller has to pass text that begins at the dollar sign; nothing is searched for further
  // on.
  if (line.empty() || line[0] != '$') return false;
  const bool display = line.size() >= 2 && line[1] == '$';
  const std::string_view delim = display ? "$$" : "$";
  const size_t open = delim.size();
  const size_t close = line.find(delim, open);
  if (close == std::string_view::npos) return false;
  std::string_view content = line.substr(open, close - open);
  // Rejects blank formulas, and also guarantees that front() and back() below have a character to
  // read.
  if (TrimSpace(content).empty()) return false;
  if (!display) {
    const auto isSpace = [](char ch) { return ch == ' ' || ch == '\t'; };
    // These checks keep prices from turning into formulas. "$5 and $10" fails because the content
    // "5 and " ends in a space; "$5-$10" fails because a digit follows the second dollar sign.
    // Display formulas skip them, so "$$ x $$" matches with the source "x".
    if (isSpace(content.front()) || isSpace(content.back())) return false;
    const size_t after = close + 1;
    if (after < line.size() && line[after] >= '0' && line[after] <= '9') return false;
  }
  out->source = std::string(TrimSpace(content));
  out->display = display;
  // Counts both delimiters and any spaces trimmed from source, so the caller can step over the
  // whole formula: "$x$" has close at 2 and length 3.
  out->length = close + delim.size();
  return true;
}

}  // namespace tw::cli::render
