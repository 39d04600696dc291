#include "cli/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "cli/render/math.h"
#include "cli/render/theme.h"
#include "termtext/termtext.h"

namespace tw::cli::render {

namespace {

// ---- node memory ---------------------------------------------------------------

// One rendering's parse allocates a node, and often a string, per element;
// freeing them one by one costs as much as parsing. The parser takes its
// memory from this arena instead: bump allocation out of chunks, nothing
// freed singly, everything given back at once when the rendering ends. The
// arena belongs to the thread (cmark_mem carries no context); the first
// chunk is kept for the next rendering.
class nodeArena {
 public:
  static constexpr size_t kChunk = 1024 * 1024;

  void* alloc(size_t size) {
    const size_t need = (size + kHeader + 15) & ~size_t{15};
    if (need > left_) grow(need);
    char* block = cur_;
    cur_ += need;
    left_ -= need;
    last_ = block;
    *reinterpret_cast<size_t*>(block) = size;
    return block + kHeader;
  }

  void* realloc(void* p, size_t size) {
    if (p == nullptr) return alloc(size);
    char* block = static_cast<char*>(p) - kHeader;
    const size_t old = *reinterpret_cast<size_t*>(block);
    if (size <= old) return p;
    // The newest block grows in place when its chunk has room.
    if (block == last_) {
      const size_t had = static_cast<size_t>(cur_ - block);
      const size_t need = (size + kHeader + 15) & ~size_t{15};
      if (need <= had + left_) {
        cur_ = block + need;
        left_ -= need - had;
        *reinterpret_cast<size_t*>(block) = size;
        return p;
      }
    }
    void* q = alloc(size);
    std::memcpy(q, p, old);
    return q;
  }

  // Makes every block free again; the chunks are kept for the next
  // rendering up to kKeep bytes, the rest given back.
  void reset() {
    size_t kept = 0, n = 0;
    while (n < chunks_.size() && kept + chunks_[n].size <= kKeep) kept += chunks_[n++].size;
    chunks_.resize(n);
    next_ = 0;
    cur_ = nullptr;
    left_ = 0;
    last_ = nullptr;
  }

 private:
  static constexpr size_t kHeader = 16;  // the block's size, keeping 16-byte alignment
  static constexpr size_t kKeep = 16 * 1024 * 1024;

  struct chunk {
    std::unique_ptr<char[]> data;
    size_t size;
  };

  void grow(size_t need) {
    while (next_ < chunks_.size() && chunks_[next_].size < need) ++next_;
    if (next_ == chunks_.size()) {
      const size_t size = std::max(kChunk, need);
      chunks_.push_back(chunk{std::unique_ptr<char[]>(new char[size]), size});
    }
    cur_ = chunks_[next_].data.get();
    left_ = chunks_[next_].size;
    ++next_;
  }

  std::vector<chunk> chunks_;
  size_t next_ = 0;  // the chunk that grow takes next
  char* cur_ = nullptr;
  size_t left_ = 0;
  char* last_ = nullptr;
};

thread_local nodeArena t_arena;

void* arenaCalloc(size_t n, size_t size) {
  void* p = t_arena.alloc(n * size);
  std::memset(p, 0, n * size);
  return p;
}
void* arenaRealloc(void* p, size_t size) {
  return t_arena.realloc(p, size);
}
void arenaFree(void*) {}

cmark_mem kArenaMem = {arenaCalloc, arenaRealloc, arenaFree};

// ---- the math inline extension ---------------------------------------------

// Display formulas carry this address as their user data.
char kDisplayMark;

cmark_node_type mathNodeType();

cmark_node* matchMathInline(cmark_syntax_extension* ext, cmark_parser* parser, cmark_node* parent,
                            unsigned char character, cmark_inline_parser* inline_parser) {
  (void)parser;
  (void)parent;
  if (character != '$') return nullptr;
  const int offset = cmark_inline_parser_get_offset(inline_parser);
  std::string line;
  for (int i = offset;; ++i) {
    unsigned char c = cmark_inline_parser_peek_at(inline_parser, i);
    if (c == 0 || c == '\n' || c == '\r') break;
    line.push_back(static_cast<char>(c));
  }
  mathMatch m;
  if (!matchMath(line, &m)) return nullptr;
  cmark_node* node = cmark_node_new_with_mem_and_ext(mathNodeType(), &kArenaMem, ext);
  cmark_node_set_string_content(node, m.source.c_str());
  if (m.display) cmark_node_set_user_data(node, &kDisplayMark);
  cmark_inline_parser_set_offset(inline_parser, offset + static_cast<int>(m.length));
  return node;
}

const char* mathTypeString(cmark_syntax_extension*, cmark_node*) {
  return "math";
}

struct mathExtension {
  cmark_node_type type;
  cmark_syntax_extension* ext;
};

const mathExtension& mathExt() {
  static const mathExtension e = [] {
    mathExtension m{};
    m.type = cmark_syntax_extension_add_node(1);
    m.ext = cmark_syntax_extension_new("tarnwick-math");
    cmark_syntax_extension_set_match_inline_func(m.ext, matchMathInline);
    cmark_syntax_extension_set_get_type_string_func(m.ext, mathTypeString);
    cmark_llist* chars = nullptr;
    chars = cmark_llist_append(cmark_get_default_mem_allocator(), chars, reinterpret_cast<void*>('$'));
    cmark_syntax_extension_set_special_inline_chars(m.ext, chars);
    return m;
  }();
  return e;
}

cmark_node_type mathNodeType() {
  return mathExt().type;
}

cmark_syntax_extension* tableExtension() {
  static cmark_syntax_extension* t = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return t;
}

// ---- helpers ----------------------------------------------------------------

std::string repeatText(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string spaces(int n) {
  return std::string(static_cast<size_t>(std::max(0, n)), ' ');
}

std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string(s) : std::string();
}

bool isType(cmark_node* n, const char* name) {
  const char* t = cmark_node_get_type_string(n);
  return t && std::strcmp(t, name) == 0;
}

}  // namespace

// ---- copy-span markers --------------------------------------------------------

std::string copySpanStartMarker(std::string_view id, std::string_view raw) {
  return "\x1b]1337;tarnwick-copy-span=" + std::string(id) + ";" + Base64Encode(raw, Base64::kRawURL) + "\x07";
}

std::string copySpanEndMarker(std::string_view id) {
  return "\x1b]1337;tarnwick-copy-span-end=" + std::string(id) + "\x07";
}

const std::string& copySpanGutterBegin() {
  static const std::string m = copySpanStartMarker("gutter", "");
  return m;
}

std::string copyOmitSpan(std::string_view text) {
  return copySpanGutterBegin() + std::string(text) + copySpanEndMarker("gutter");
}

// ---- CJK emphasis repair --------------------------------------------------------

bool isCJKPunct(char32_t r) {
  if (r <= 0x7F) return false;
  if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF01 && r <= 0xFF0F) || (r >= 0xFF1A && r <= 0xFF20) ||
      (r >= 0xFF3B && r <= 0xFF3F) || (r >= 0xFF5B && r <= 0xFF65)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

std::string fixCJKEmphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  bool fenced = false, code = false, open = false;
  char32_t prev = 0;
  bool has_prev = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Plain ASCII other than the markers is copied as it stands.
    if (b < 0x80 && b != '`' && b != '*' && b != '\n') {
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '`' && s[j] != '*' && s[j] != '\n') ++j;
      out.append(s, i, j - i);
      prev = static_cast<unsigned char>(s[j - 1]);
      has_prev = true;
      i = j;
      continue;
    }
    if (b == '`' && s.compare(i, 3, "```") == 0) {
      out += "```";
      fenced = !fenced;
      i += 3;
      prev = '`';
      has_prev = true;
      continue;
    }
    if (s[i] == '`') {
      out.push_back('`');
      if (!fenced) code = !code;
      ++i;
      prev = '`';
      has_prev = true;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    const size_t len = n <= 0 ? 1 : static_cast<size_t>(n);
    const char32_t r = n <= 0 ? 0xFFFD : static_cast<char32_t>(cp);
    if (fenced || code) {
      out.append(s, i, len);
    } else if (r == '\n') {
      out.push_back('\n');
      open = false;
    } else if (r == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      out += "**";
      if (open && has_prev && isCJKPunct(prev)) out.push_back(' ');
      open = !open;
      i += 2;
      prev = '*';
      has_prev = true;
      continue;
    } else {
      out.append(s, i, len);
    }
    prev = r;
    has_prev = true;
    i += len;
  }
  return out;
}

// Whether the text is printable ASCII (tabs and line feeds allowed)
// without a math marker: then showing control characters, normalising math
// and repairing CJK emphasis all leave it as it is.
bool plainMarkdownSource(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Without branches, so that the loop runs on vectors.
  unsigned char special = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = p[i];
    special |=
        static_cast<unsigned char>(((c < 0x20) & (c != '\t') & (c != '\n')) | (c >= 0x7F) | (c == '$') | (c == '\\'));
  }
  return special == 0;
}

// ---- the layout ---------------------------------------------------------------

namespace {

// Quotes and lists nested deeper than this show their text flat, at the
// indent and inside the gutters of the last level drawn: no frame is wider
// than 32 levels of gutters and markers, and a few kilobytes of "> - "
// cannot make the answer's lines grow with the square of its depth.
constexpr int kMaxNesting = 32;

// Whether a text the parser produced holds a character that drives a
// terminal: a C0 control other than TAB and LF, DEL, or a C1 control.
// Character references ("&#27;", "&#x9b;") decode to exactly these after
// the source's own controls were made visible.
bool drivesTerminal(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Appends a text of the parse tree as it may be shown.
void appendShown(std::string* out, std::string_view s) {
  if (drivesTerminal(s)) {
    out->append(termtext::Visible(s));
  } else {
    out->append(s);
  }
}

std::string shown(std::string_view s) {
  return drivesTerminal(s) ? termtext::Visible(s) : std::string(s);
}

// Where the layout's lines go. A line inside quotes is written once, whole:
// the gutter of each quote around it, each followed by the faint colour the
// quote's text takes, then the content, then one reset per quote. A quote's
// empty lines wait until a line with content follows, so that the empty
// lines at the end of a quote are left out.
class lineSink {
 public:
  lineSink(std::string* out, std::string_view open, std::string_view close) : out_(out), open_(open), close_(close) {}

  // Appends to the current line; a line feed ends it.
  void put(std::string_view s) {
    if (quotes_.empty()) {
      out_->append(s);
      return;
    }
    while (!s.empty()) {
      const size_t nl = s.find('\n');
      const std::string_view part = s.substr(0, nl);
      if (!part.empty()) {
        if (!in_line_) beginLine();
        out_->append(part);
      }
      if (nl == std::string_view::npos) return;
      endLine();
      s.remove_prefix(nl + 1);
    }
  }
  void endLine() {
    if (quotes_.empty()) {
      out_->push_back('\n');
      return;
    }
    if (!in_line_) {
      pending_.push_back(quotes_.size());
      return;
    }
    out_->append(suffix_);
    out_->push_back('\n');
    in_line_ = false;
    ++lines_;
  }

  // A quote begins at the start of a line; `gutter` is drawn before each of
  // its lines.
  void openQuote(std::string_view gutter) {
    quotes_.push_back(quote{prefix_.size(), lines_});
    prefix_.append(gutter);
    prefix_.append(open_);
    ends_.push_back(prefix_.size());
    suffix_.append(close_);
  }
  // Ends the quote: its trailing empty lines are dropped; a quote that
  // showed nothing shows one empty line.
  void closeQuote() {
    const size_t depth = quotes_.size();
    while (!pending_.empty() && pending_.back() >= depth) pending_.pop_back();
    if (lines_ == quotes_.back().lines_at_open) {
      beginLine();
      endLine();
    }
    prefix_.resize(quotes_.back().prefix_at_open);
    suffix_.resize(suffix_.size() - close_.size());
    quotes_.pop_back();
    ends_.pop_back();
  }

 private:
  struct quote {
    size_t prefix_at_open;
    size_t lines_at_open;
  };

  // Writes the waiting empty lines, then the prefix of the current depth.
  void beginLine() {
    for (size_t depth : pending_) {
      out_->append(prefix_, 0, ends_[depth - 1]);
      out_->append(suffix_, 0, depth * close_.size());
      out_->push_back('\n');
      ++lines_;
    }
    pending_.clear();
    out_->append(prefix_);
    in_line_ = true;
  }

  std::string* out_;
  const std::string_view open_, close_;
  std::vector<quote> quotes_;
  std::string prefix_;           // the gutters and colours of all open quotes
  std::vector<size_t> ends_;     // the prefix's length at each depth
  std::string suffix_;           // one reset per open quote
  std::vector<size_t> pending_;  // the depths of empty lines not written yet
  bool in_line_ = false;
  size_t lines_ = 0;  // lines written inside quotes
};

}  // namespace

class mdWalker {
 public:
  mdWalker(mdRenderer* r, std::string* out) : r_(r), out_(out, faint_open_, reset_) {}

  void renderBlocks(cmark_node* parent, int indent) {
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) renderBlock(c, indent);
  }

  std::string collectInline(cmark_node* n) {
    std::string s;
    appendInline(n, &s);
    return s;
  }

 private:
  int width() const { return r_->width_; }

  bool inTightList(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list && cmark_node_get_list_tight(list);
  }

  // Content without a line feed that fits the width is its own one line.
  static bool fitsOneLine(std::string_view content, int wrap_width) {
    if (content.find('\n') != std::string_view::npos) return false;
    // No cell takes less than one byte.
    return content.size() <= static_cast<size_t>(wrap_width) || termtext::FitsWidth(content, wrap_width);
  }

  void indentBy(int n) {
    for (; n > 0; n -= static_cast<int>(spaces_.size())) {
      out_.put(std::string_view(spaces_).substr(0, std::min(spaces_.size(), static_cast<size_t>(n))));
    }
  }

  void wrapLines(const std::string& content, int wrap_width, int indent) {
    if (r_->copy_mode_ && !fitsOneLine(content, wrap_width)) {
      const std::string wrapped = termtext::Wrap(markLongWords(content, wrap_width), wrap_width);
      for (const std::string& row : spanRows(wrapped)) {
        indentBy(indent);
        out_.put(row);
        out_.endLine();
      }
      return;
    }
    if (indent <= 0) {
      // Wrap keeps what fits as it stands: one pass, no copy per line.
      out_.put(termtext::Wrap(content, wrap_width));
      out_.endLine();
      return;
    }
    if (fitsOneLine(content, wrap_width)) {
      indentBy(indent);
      out_.put(content);
      out_.endLine();
      return;
    }
    const std::string wrapped = termtext::Wrap(content, wrap_width);
    for (std::string_view line : termtext::Lines(wrapped)) {
      indentBy(indent);
      out_.put(line);
      out_.endLine();
    }
  }

  // The copy form of a paragraph: a word wider than the rows it is wrapped
  // to (a long link or path, broken over several rows) becomes a span whose
  // copy is the word as written, whole.
  std::string markLongWords(std::string_view content, int wrap_width) {
    std::string out;
    out.reserve(content.size());
    size_t at = 0;
    while (at < content.size()) {
      const size_t end = std::min(content.find_first_of(" \n", at), content.size());
      const std::string_view word = content.substr(at, end - at);
      if (termtext::Width(word) > wrap_width && word.find("\x1b]") == std::string_view::npos) {
        const std::string id = r_->copy_span_prefix_ + "-" + std::to_string(r_->next_copy_span_id_++);
        out += copySpanStartMarker(id, termtext::Strip(word));
        out.append(word);
        out += copySpanEndMarker(id);
      } else {
        out.append(word);
      }
      if (end < content.size()) out.push_back(content[end]);
      at = end + 1;
    }
    return out;
  }

  // The rows of wrapped copy text with every span closed at the end of a
  // row it runs past and opened again, with the same id, at the start of
  // the next: the indent or gutter put before a row stays outside it, and
  // a copy still takes its raw text once.
  static std::vector<std::string> spanRows(std::string_view wrapped) {
    static constexpr std::string_view kStart = "\x1b]1337;tarnwick-copy-span=";
    static constexpr std::string_view kEnd = "\x1b]1337;tarnwick-copy-span-end=";
    std::vector<std::string> rows;
    std::string open;  // the start marker of the span open at the end of the row before
    for (std::string_view line : termtext::Lines(wrapped)) {
      std::string row = open;
      row.append(line);
      for (size_t i = line.find("\x1b]1337;"); i != std::string_view::npos; i = line.find("\x1b]1337;", i + 1)) {
        const size_t bel = line.find('\x07', i);
        if (bel == std::string_view::npos) break;
        const std::string_view marker = line.substr(i, bel + 1 - i);
        if (marker.starts_with(kEnd)) {
          open.clear();
        } else if (marker.starts_with(kStart)) {
          open = std::string(marker);
        }
      }
      if (!open.empty() && line.ends_with(open)) {
        // Nothing of the span on this row: it starts on the next.
        row.resize(row.size() - open.size());
        rows.push_back(std::move(row));
        continue;
      }
      if (!open.empty()) {
        const std::string_view id =
            std::string_view(open).substr(kStart.size(), open.find(';', kStart.size()) - kStart.size());
        row += copySpanEndMarker(id);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void renderBlock(cmark_node* n, int indent) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        wrapLines(collectInline(n), std::max(4, width() - indent), indent);
        if (!inTightList(n)) out_.endLine();
        return;
      }
      case CMARK_NODE_HEADING: {
        const std::string content = collectInline(n);
        indentBy(indent);
        out_.put(bold(accent(content)));
        out_.endLine();
        if (cmark_node_get_heading_level(n) == 1) {
          indentBy(indent);
          out_.put(accent(repeatText("─", termtext::Width(content))));
          out_.endLine();
        }
        out_.endLine();
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        indentBy(indent);
        out_.put(dim(repeatText("─", std::max(8, width() - indent))));
        out_.endLine();
        out_.endLine();
        return;
      case CMARK_NODE_CODE_BLOCK:
        renderFenced(n, indent);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        if (depth_ >= kMaxNesting) {
          renderFlat(n, indent);
        } else {
          renderBlockquote(n, indent);
        }
        return;
      case CMARK_NODE_LIST:
        if (depth_ >= kMaxNesting) {
          renderFlat(n, indent);
        } else {
          renderList(n, indent);
        }
        return;
      case CMARK_NODE_HTML_BLOCK:
        return;
      default:
        if (isType(n, "table")) {
          renderTable(n, indent);
          return;
        }
        renderBlocks(n, indent);
    }
  }

  // The blocks of a subtree nested too deep, in order, at one indent: its
  // quotes, lists and items add neither gutters nor markers. Walked without
  // recursion, however deep the tree.
  void renderFlat(cmark_node* root, int indent) {
    cmark_node* n = cmark_node_first_child(root);
    while (n) {
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
        case CMARK_NODE_THEMATIC_BREAK:
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK:
          renderBlock(n, indent);
          break;
        default:
          if (isType(n, "table")) {
            renderTable(n, indent);
          } else if (cmark_node* child = cmark_node_first_child(n)) {
            n = child;
            continue;
          }
      }
      while (n != root && !cmark_node_next(n)) n = cmark_node_parent(n);
      if (n == root) return;
      n = cmark_node_next(n);
    }
  }

  std::string gutter(const std::string& g) { return r_->copy_mode_ ? copyOmitSpan(g) : g; }

  void renderFenced(cmark_node* n, int indent) {
    std::string code = trimNewlines(shown(literal(n)));
    const std::string g = gutter(spaces(indent) + dim("│ "));
    const int room = width() - indent - 2;
    for (std::string_view line : termtext::Lines(code)) {
      out_.put(g);
      // A code line wider than its room is wrapped on screen; its copy is
      // the line as written, whole.
      if (r_->copy_mode_ && termtext::Width(line) > room) {
        const std::string id = r_->copy_span_prefix_ + "-" + std::to_string(r_->next_copy_span_id_++);
        out_.put(copySpanStartMarker(id, line) + accent(line) + copySpanEndMarker(id));
      } else {
        out_.put(accent(line));
      }
      out_.endLine();
    }
    out_.endLine();
  }

  void renderBlockquote(cmark_node* n, int indent) {
    const std::string prefix = spaces(indent) + dim("▎ ");
    const int saved = r_->width_;
    r_->width_ = std::max(8, saved - termtext::Width(prefix));
    ++depth_;
    out_.openQuote(gutter(prefix));
    renderBlocks(n, 0);
    out_.closeQuote();
    --depth_;
    r_->width_ = saved;
    out_.endLine();
  }

  void renderList(cmark_node* n, int indent) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    int counter = 1;
    ++depth_;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker = ordered ? std::to_string(counter++) + "." : "•";
      const int mw = termtext::Width(marker);
      indentBy(indent);
      out_.put(accent(marker));
      out_.put(" ");
      cmark_node* first = cmark_node_first_child(item);
      if (first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
        const int wrap_width = std::max(4, width() - indent - mw - 1);
        std::string wrapped = collectInline(first);
        std::vector<std::string> rows;
        if (fitsOneLine(wrapped, wrap_width)) {
          rows.push_back(std::move(wrapped));
        } else if (r_->copy_mode_) {
          rows = spanRows(termtext::Wrap(markLongWords(wrapped, wrap_width), wrap_width));
        } else {
          const std::string lines = termtext::Wrap(wrapped, wrap_width);
          for (std::string_view line : termtext::Lines(lines)) rows.emplace_back(line);
        }
        bool head = true;
        for (const std::string& line : rows) {
          if (!head) indentBy(indent + mw + 1);
          head = false;
          out_.put(line);
          out_.endLine();
        }
        for (cmark_node* c = cmark_node_next(first); c; c = cmark_node_next(c)) renderBlock(c, indent + mw + 1);
      } else {
        out_.endLine();
        renderBlocks(item, indent + 2);
      }
    }
    --depth_;
    out_.endLine();
  }

  std::vector<std::string> collectCells(cmark_node* row) {
    std::vector<std::string> cells;
    for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
      cells.emplace_back(TrimSpace(collectInline(c)));
    }
    return cells;
  }

  void renderTableRow(const std::vector<std::string>& cells, const std::vector<int>& widths, bool header, int indent) {
    std::vector<std::vector<std::string>> wrapped(widths.size());
    size_t height = 1;
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string text = c < cells.size() ? cells[c] : std::string();
      if (fitsOneLine(text, std::max(4, widths[c]))) {
        wrapped[c].push_back(text);
      } else {
        const std::string cell = termtext::Wrap(text, std::max(4, widths[c]));
        for (std::string_view l : termtext::Lines(cell)) wrapped[c].emplace_back(l);
      }
      height = std::max(height, wrapped[c].size());
    }
    const std::string sep = dim(" │ ");
    std::string line;
    for (size_t h = 0; h < height; ++h) {
      line = spaces(indent);
      for (size_t c = 0; c < widths.size(); ++c) {
        if (c > 0) line += sep;
        std::string cell = termtext::padRight(h < wrapped[c].size() ? wrapped[c][h] : std::string(), widths[c]);
        line += header ? bold(cell) : cell;
      }
      out_.put(line);
      out_.endLine();
    }
  }

  void renderTable(cmark_node* n, int indent) {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
    bool have_head = false;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      if (!have_head && cmark_gfm_extensions_get_table_row_is_header(row)) {
        head = collectCells(row);
        have_head = true;
      } else {
        rows.push_back(collectCells(row));
      }
    }
    if (head.empty() && rows.empty()) return;
    size_t cols = head.size();
    for (const auto& r : rows) cols = std::max(cols, r.size());
    if (cols == 0) return;
    std::vector<int> natural(cols, 0);
    const auto measure = [&](const std::vector<std::string>& cells) {
      for (size_t c = 0; c < cells.size(); ++c) natural[c] = std::max(natural[c], termtext::Width(cells[c]));
    };
    measure(head);
    for (const auto& r : rows) measure(r);
    const int ncols = static_cast<int>(cols);
    const int available = std::max(3 * ncols, width() - indent - 3 * ncols + 3);
    long sum = 0;
    for (int w : natural) sum += w;
    std::vector<int> widths = natural;
    if (sum > available) {
      for (size_t c = 0; c < cols; ++c) {
        widths[c] = std::max(3, static_cast<int>(static_cast<long>(natural[c]) * available / sum));
      }
    }
    renderTableRow(head, widths, true, indent);
    std::string rule = spaces(indent) + dim(repeatText("─", widths[0]));
    for (size_t c = 1; c < cols; ++c) rule += dim("─┼─") + dim(repeatText("─", widths[c]));
    out_.put(rule);
    out_.endLine();
    for (const auto& r : rows) renderTableRow(r, widths, false, indent);
    out_.endLine();
  }

  bool isAutolink(cmark_node* link) {
    cmark_node* child = cmark_node_first_child(link);
    if (!child || cmark_node_next(child) || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
    const char* url = cmark_node_get_url(link);
    const std::string text = literal(child);
    return url && (text == url || "mailto:" + text == url);
  }

  // Inline content is written straight into one output buffer; a style's
  // escapes go around what its children write. The walk keeps no stack of
  // its own, so nesting of any depth costs no recursion.
  void appendInline(cmark_node* parent, std::string* out) {
    cmark_node* n = cmark_node_first_child(parent);
    while (n) {
      if (enterInline(n, out)) {
        if (cmark_node* child = cmark_node_first_child(n)) {
          n = child;
          continue;
        }
        leaveInline(n, out);
      }
      while (!cmark_node_next(n)) {
        n = cmark_node_parent(n);
        if (n == parent) return;
        leaveInline(n, out);
      }
      n = cmark_node_next(n);
    }
  }

  // Writes what stands before a node's children; true when they follow.
  bool enterInline(cmark_node* n, std::string* out) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        appendLiteral(n, out);
        return false;
      case CMARK_NODE_SOFTBREAK:
        out->push_back(' ');
        return false;
      case CMARK_NODE_LINEBREAK:
        out->push_back('\n');
        return false;
      case CMARK_NODE_CODE:
        *out += accent_open_;
        appendLiteral(n, out);
        *out += reset_;
        return false;
      case CMARK_NODE_EMPH:
        if (colour_) *out += "\x1b[3m";
        return true;
      case CMARK_NODE_STRONG:
        if (colour_) *out += "\x1b[1m";
        return true;
      case CMARK_NODE_LINK:
        if (isAutolink(n)) {
          appendLiteral(cmark_node_first_child(n), out);
          return false;
        }
        return true;
      case CMARK_NODE_HTML_INLINE:
        return false;
      default:
        if (cmark_node_get_type(n) == mathNodeType()) {
          appendMath(n, out);
          return false;
        }
        return true;
    }
  }

  // Writes what stands after a node's children.
  void leaveInline(cmark_node* n, std::string* out) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
        *out += reset_;
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        *out += faint_open_;
        *out += " (";
        if (url) appendShown(out, url);
        *out += ")";
        *out += reset_;
        return;
      }
      default:
        return;
    }
  }

  static void appendLiteral(cmark_node* n, std::string* out) {
    if (const char* s = cmark_node_get_literal(n)) appendShown(out, s);
  }

  void appendMath(cmark_node* n, std::string* out) {
    const char* src = cmark_node_get_string_content(n);
    const std::string source = src ? src : "";
    const bool display = cmark_node_get_user_data(n) == &kDisplayMark;
    const std::string formula = italic(shown(latexToUnicode(source)));
    if (!r_->copy_mode_) {
      *out += formula;
      return;
    }
    const std::string id = r_->copy_span_prefix_ + "-" + std::to_string(r_->next_copy_span_id_++);
    const std::string raw = display ? "$$" + source + "$$" : "$" + source + "$";
    *out += copySpanStartMarker(id, raw) + formula + copySpanEndMarker(id);
  }

  // The escapes of the inline styles, "" without colour.
  const bool colour_ = colorAllowed();
  const std::string reset_ = colour_ ? "\x1b[0m" : "";
  const std::string accent_open_ = colour_ ? fgSGR(activePalette().accent) : "";
  const std::string faint_open_ = colour_ ? fgSGR(activePalette().faint) : "";

  mdRenderer* r_;
  lineSink out_;
  int depth_ = 0;                                     // the quotes and lists open around the block being drawn
  const std::string spaces_ = std::string(256, ' ');  // indents are cut from this run
};

mdRenderer::mdRenderer(int width) : width_(width <= 0 ? 80 : width) {}

std::unique_ptr<mdRenderer> newMarkdownRenderer(int width) {
  return std::make_unique<mdRenderer>(width);
}

std::string mdRenderer::Render(std::string_view text) {
  return render(text);
}

std::string mdRenderer::RenderCopy(std::string_view text, std::string_view prefix) {
  copy_mode_ = true;
  copy_span_prefix_ = std::string(prefix);
  next_copy_span_id_ = 0;
  std::string out = render(text);
  copy_mode_ = false;
  return out;
}

std::string mdRenderer::render(std::string_view text) {
  if (TrimSpace(text).empty()) return {};
  // Text that none of the three passes would change (most answers) is
  // parsed as it stands.
  std::string prepared;
  std::string_view source = text;
  if (!plainMarkdownSource(text)) {
    prepared = fixCJKEmphasis(normalizeMath(termtext::Visible(text)));
    source = prepared;
  }
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, &kArenaMem);
  if (cmark_syntax_extension* table = tableExtension()) cmark_parser_attach_syntax_extension(parser, table);
  cmark_parser_attach_syntax_extension(parser, mathExt().ext);
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  out.reserve(source.size() + source.size() / 2);
  mdWalker(this, &out).renderBlocks(doc, 0);
  // The nodes and the parser live in the arena: given back whole.
  t_arena.reset();
  out = trimNewlines(std::move(out));
  if (out.empty()) return {};
  out += "\n";
  return out;
}

}  // namespace tw::cli::render
