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

class mdWalker {
 public:
  explicit mdWalker(mdRenderer* r) : r_(r) {}

  void renderBlocks(cmark_node* parent, std::string* out, int indent) {
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) renderBlock(c, out, indent);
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

  void wrapLines(const std::string& content, int wrap_width, int indent, std::string* out) {
    if (indent <= 0) {
      // Wrap keeps what fits as it stands: one pass, no copy per line.
      out->append(termtext::Wrap(content, wrap_width));
      out->push_back('\n');
      return;
    }
    if (fitsOneLine(content, wrap_width)) {
      out->append(static_cast<size_t>(std::max(0, indent)), ' ');
      *out += content;
      *out += "\n";
      return;
    }
    const std::string wrapped = termtext::Wrap(content, wrap_width);
    for (std::string_view line : termtext::Lines(wrapped)) {
      out->append(static_cast<size_t>(std::max(0, indent)), ' ');
      out->append(line);
      out->push_back('\n');
    }
  }

  void renderBlock(cmark_node* n, std::string* out, int indent) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        wrapLines(collectInline(n), std::max(4, width() - indent), indent, out);
        if (!inTightList(n)) *out += "\n";
        return;
      }
      case CMARK_NODE_HEADING: {
        const std::string content = collectInline(n);
        *out += spaces(indent) + bold(accent(content)) + "\n";
        if (cmark_node_get_heading_level(n) == 1) {
          *out += spaces(indent) + accent(repeatText("─", termtext::Width(content))) + "\n";
        }
        *out += "\n";
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        *out += spaces(indent) + dim(repeatText("─", std::max(8, width() - indent))) + "\n\n";
        return;
      case CMARK_NODE_CODE_BLOCK:
        renderFenced(n, out, indent);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        renderBlockquote(n, out, indent);
        return;
      case CMARK_NODE_LIST:
        renderList(n, out, indent);
        return;
      case CMARK_NODE_HTML_BLOCK:
        return;
      default:
        if (isType(n, "table")) {
          renderTable(n, out, indent);
          return;
        }
        renderBlocks(n, out, indent);
    }
  }

  std::string gutter(const std::string& g) { return r_->copy_mode_ ? copyOmitSpan(g) : g; }

  void renderFenced(cmark_node* n, std::string* out, int indent) {
    std::string code = trimNewlines(literal(n));
    const std::string g = gutter(spaces(indent) + dim("│ "));
    for (std::string_view line : termtext::Lines(code)) {
      *out += g + accent(line) + "\n";
    }
    *out += "\n";
  }

  void renderBlockquote(cmark_node* n, std::string* out, int indent) {
    const std::string prefix = spaces(indent) + dim("▎ ");
    const int saved = r_->width_;
    r_->width_ = std::max(8, saved - termtext::Width(prefix));
    std::string inner;
    renderBlocks(n, &inner, 0);
    r_->width_ = saved;
    inner = trimNewlines(inner);
    const std::string g = gutter(prefix);
    for (std::string_view line : termtext::Lines(inner)) *out += g + dim(line) + "\n";
    *out += "\n";
  }

  void renderList(cmark_node* n, std::string* out, int indent) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    int counter = 1;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker = ordered ? std::to_string(counter++) + "." : "•";
      const int mw = termtext::Width(marker);
      *out += spaces(indent) + accent(marker) + " ";
      cmark_node* first = cmark_node_first_child(item);
      if (first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
        const int wrap_width = std::max(4, width() - indent - mw - 1);
        std::string wrapped = collectInline(first);
        if (!fitsOneLine(wrapped, wrap_width)) wrapped = termtext::Wrap(wrapped, wrap_width);
        bool head = true;
        for (std::string_view line : termtext::Lines(wrapped)) {
          if (!head) *out += spaces(indent + mw + 1);
          head = false;
          out->append(line);
          *out += "\n";
        }
        for (cmark_node* c = cmark_node_next(first); c; c = cmark_node_next(c)) renderBlock(c, out, indent + mw + 1);
      } else {
        *out += "\n";
        renderBlocks(item, out, indent + 2);
      }
    }
    *out += "\n";
  }

  std::vector<std::string> collectCells(cmark_node* row) {
    std::vector<std::string> cells;
    for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
      cells.emplace_back(TrimSpace(collectInline(c)));
    }
    return cells;
  }

  void renderTableRow(const std::vector<std::string>& cells, const std::vector<int>& widths, bool header,
                      std::string* out, int indent) {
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
    for (size_t h = 0; h < height; ++h) {
      *out += spaces(indent);
      for (size_t c = 0; c < widths.size(); ++c) {
        if (c > 0) *out += sep;
        std::string cell = termtext::padRight(h < wrapped[c].size() ? wrapped[c][h] : std::string(), widths[c]);
        *out += header ? bold(cell) : cell;
      }
      *out += "\n";
    }
  }

  void renderTable(cmark_node* n, std::string* out, int indent) {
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
    renderTableRow(head, widths, true, out, indent);
    *out += spaces(indent) + dim(repeatText("─", widths[0]));
    for (size_t c = 1; c < cols; ++c) *out += dim("─┼─") + dim(repeatText("─", widths[c]));
    *out += "\n";
    for (const auto& r : rows) renderTableRow(r, widths, false, out, indent);
    *out += "\n";
  }

  bool isAutolink(cmark_node* link) {
    cmark_node* child = cmark_node_first_child(link);
    if (!child || cmark_node_next(child) || cmark_node_get_type(child) != CMARK_NODE_TEXT) return false;
    const char* url = cmark_node_get_url(link);
    const std::string text = literal(child);
    return url && (text == url || "mailto:" + text == url);
  }

  // Inline content is written straight into one output buffer; a style's
  // escapes go around what its children write.
  void appendInline(cmark_node* parent, std::string* out) {
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
          appendLiteral(n, out);
          break;
        case CMARK_NODE_SOFTBREAK:
          out->push_back(' ');
          break;
        case CMARK_NODE_LINEBREAK:
          out->push_back('\n');
          break;
        case CMARK_NODE_CODE:
          *out += accent_open_;
          appendLiteral(n, out);
          *out += reset_;
          break;
        case CMARK_NODE_EMPH:
          if (colour_) *out += "\x1b[3m";
          appendInline(n, out);
          *out += reset_;
          break;
        case CMARK_NODE_STRONG:
          if (colour_) *out += "\x1b[1m";
          appendInline(n, out);
          *out += reset_;
          break;
        case CMARK_NODE_LINK: {
          if (isAutolink(n)) {
            appendLiteral(cmark_node_first_child(n), out);
            break;
          }
          appendInline(n, out);
          const char* url = cmark_node_get_url(n);
          *out += faint_open_;
          *out += " (";
          if (url) *out += url;
          *out += ")";
          *out += reset_;
          break;
        }
        case CMARK_NODE_HTML_INLINE:
          break;
        default:
          if (cmark_node_get_type(n) == mathNodeType()) {
            appendMath(n, out);
          } else {
            appendInline(n, out);
          }
      }
    }
  }

  static void appendLiteral(cmark_node* n, std::string* out) {
    if (const char* s = cmark_node_get_literal(n)) *out += s;
  }

  void appendMath(cmark_node* n, std::string* out) {
    const char* src = cmark_node_get_string_content(n);
    const std::string source = src ? src : "";
    const bool display = cmark_node_get_user_data(n) == &kDisplayMark;
    const std::string shown = italic(latexToUnicode(source));
    if (!r_->copy_mode_) {
      *out += shown;
      return;
    }
    const std::string id = r_->copy_span_prefix_ + "-" + std::to_string(r_->next_copy_span_id_++);
    const std::string raw = display ? "$$" + source + "$$" : "$" + source + "$";
    *out += copySpanStartMarker(id, raw) + shown + copySpanEndMarker(id);
  }

  // The escapes of the inline styles, "" without colour.
  const bool colour_ = colorAllowed();
  const std::string reset_ = colour_ ? "\x1b[0m" : "";
  const std::string accent_open_ = colour_ ? fgSGR(activePalette().accent) : "";
  const std::string faint_open_ = colour_ ? fgSGR(activePalette().faint) : "";

  mdRenderer* r_;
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
  mdWalker(this).renderBlocks(doc, &out, 0);
  // The nodes and the parser live in the arena: given back whole.
  t_arena.reset();
  out = trimNewlines(std::move(out));
  if (out.empty()) return {};
  out += "\n";
  return out;
}

}  // namespace tw::cli::render
