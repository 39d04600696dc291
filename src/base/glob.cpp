#include "base/glob.h"

#include <utility>
#include <vector>

#include "base/strings.h"

namespace tw::glob {

const Error kErrBadPattern = Error::Sentinel("syntax error in pattern");

namespace {

enum class Op {
  kRune,    // one rune equal to `rune`
  kAny,     // one rune other than '/'
  kClass,   // one rune other than '/' in classes[cls]
  kStar,    // any number of runes other than '/', then pc + 1
  kAnyAll,  // any number of runes, then pc + 1
  kSplit,   // continue at x and at y
  kJmp,     // continue at x
  kMatch,
};

struct Inst {
  Op op;
  char32_t rune = 0;
  int cls = -1;
  int x = -1;
  int y = -1;
};

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool Matches(char32_t r) const {
    if (r == '/') return false;
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
      if (lo <= r && r <= hi) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

}  // namespace

struct Pattern::Program {
  std::string text;
  std::vector<Inst> code;
  std::vector<CharClass> classes;
};

namespace {

class Compiler {
 public:
  explicit Compiler(std::string_view pattern) : s_(pattern) {}

  Result<std::shared_ptr<Pattern::Program>> Run() {
    auto prog = std::make_shared<Pattern::Program>();
    prog->text = std::string(s_);
    prog_ = prog.get();
    if (!ValidUTF8(s_)) return kErrBadPattern;
    TW_TRY(Sequence(/*depth=*/0, /*at_element_start=*/true));
    Emit({Op::kMatch});
    return prog;
  }

 private:
  int Pc() const { return static_cast<int>(prog_->code.size()); }
  int Emit(Inst inst) {
    prog_->code.push_back(inst);
    return Pc() - 1;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char32_t Next() {
    DecodedRune r = DecodeRune(s_.substr(pos_));
    pos_ += r.size;
    return r.rune;
  }
  char Peek() const { return s_[pos_]; }

  // Compiles up to the end of the pattern or, inside braces (depth > 0), up
  // to the "," or "}" that ends the current alternative (left unconsumed).
  Error Sequence(int depth, bool at_element_start) {
    while (!AtEnd()) {
      const char c = Peek();
      if (depth > 0 && (c == ',' || c == '}')) return {};
      bool element_start = false;
      switch (c) {
        case '*':
          element_start = Stars(at_element_start);
          break;
        case '?':
          ++pos_;
          Emit({Op::kAny});
          break;
        case '[':
          TW_TRY(Class());
          break;
        case '{':
          TW_TRY(Braces(depth, at_element_start));
          break;
        case '\\': {
          ++pos_;
          if (AtEnd()) return kErrBadPattern;
          const char32_t r = Next();
          Emit({Op::kRune, r});
          element_start = r == '/';
          break;
        }
        default: {
          const char32_t r = Next();
          Emit({Op::kRune, r});
          element_start = r == '/';
        }
      }
      at_element_start = element_start;
    }
    if (depth > 0) return kErrBadPattern;  // unclosed "{"
    return {};
  }

  // Compiles a run of stars; returns true when it consumed the slash after
  // a "**" element, so that the next element starts fresh.
  bool Stars(bool at_element_start) {
    size_t n = 0;
    while (!AtEnd() && Peek() == '*') {
      ++pos_;
      ++n;
    }
    const bool ends_element = AtEnd() || Peek() == '/';
    if (n != 2 || !at_element_start || !ends_element) {
      Emit({Op::kStar});
      return false;
    }
    if (!AtEnd()) {
      // "**/": zero or more elements, each with its slash.
      ++pos_;
      const int loop = Emit({Op::kSplit});
      prog_->code[loop].x = Pc();
      Emit({Op::kStar});
      Emit({Op::kRune, U'/'});
      Emit({Op::kJmp, 0, -1, loop});
      prog_->code[loop].y = Pc();
      return true;
    }
    if (!prog_->code.empty() && prog_->code.back().op == Op::kRune && prog_->code.back().rune == U'/') {
      // A trailing "/**": the slash before it becomes part of each optional
      // element, so that "a/**" also matches "a" itself.
      prog_->code.pop_back();
      const int loop = Emit({Op::kSplit});
      prog_->code[loop].x = Pc();
      Emit({Op::kRune, U'/'});
      Emit({Op::kStar});
      Emit({Op::kJmp, 0, -1, loop});
      prog_->code[loop].y = Pc();
      return false;
    }
    // The whole pattern is "**": anything at all.
    Emit({Op::kAnyAll});
    return false;
  }

  Error Class() {
    ++pos_;  // '['
    CharClass cls;
    if (!AtEnd() && (Peek() == '^' || Peek() == '!')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (AtEnd()) return kErrBadPattern;
      if (Peek() == ']' && !first) {
        ++pos_;
        break;
      }
      char32_t lo = 0;
      TW_TRY(ClassChar(&lo));
      char32_t hi = lo;
      if (!AtEnd() && Peek() == '-') {
        ++pos_;
        TW_TRY(ClassChar(&hi));
      }
      cls.ranges.emplace_back(lo, hi);
      first = false;
    }
    prog_->classes.push_back(std::move(cls));
    Emit({Op::kClass, 0, static_cast<int>(prog_->classes.size()) - 1});
    return {};
  }

  // One character of a class: "-" and "]" must be escaped.
  Error ClassChar(char32_t* out) {
    if (AtEnd() || Peek() == '-' || Peek() == ']') return kErrBadPattern;
    if (Peek() == '\\') {
      ++pos_;
      if (AtEnd()) return kErrBadPattern;
    }
    *out = Next();
    return {};
  }

  Error Braces(int depth, bool at_element_start) {
    ++pos_;  // '{'
    std::vector<int> to_end;
    while (true) {
      const int split = Emit({Op::kSplit});
      prog_->code[split].x = Pc();
      TW_TRY(Sequence(depth + 1, at_element_start));
      if (AtEnd()) return kErrBadPattern;
      to_end.push_back(Emit({Op::kJmp}));
      if (Peek() == '}') {
        ++pos_;
        // The last alternative's split has nothing more to try.
        prog_->code[split].y = prog_->code[split].x;
        break;
      }
      ++pos_;  // ','
      prog_->code[split].y = Pc();
    }
    for (int j : to_end) prog_->code[j].x = Pc();
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  Pattern::Program* prog_ = nullptr;
};

// The set of live instructions of the automaton, each at most once.
class StateSet {
 public:
  explicit StateSet(size_t n) : mark_(n, 0) {}

  void Clear() {
    pcs_.clear();
    ++generation_;
  }
  const std::vector<int>& pcs() const { return pcs_; }

  // Adds pc and everything reachable from it without consuming input.
  void Add(const std::vector<Inst>& code, int pc) {
    stack_.push_back(pc);
    while (!stack_.empty()) {
      int p = stack_.back();
      stack_.pop_back();
      if (mark_[p] == generation_) continue;
      mark_[p] = generation_;
      const Inst& in = code[p];
      switch (in.op) {
        case Op::kJmp:
          stack_.push_back(in.x);
          break;
        case Op::kSplit:
          stack_.push_back(in.y);
          stack_.push_back(in.x);
          break;
        case Op::kStar:
        case Op::kAnyAll:
          pcs_.push_back(p);
          stack_.push_back(p + 1);
          break;
        default:
          pcs_.push_back(p);
      }
    }
  }

 private:
  std::vector<uint64_t> mark_;
  uint64_t generation_ = 1;
  std::vector<int> pcs_;
  std::vector<int> stack_;
};

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view pattern) {
  Compiler compiler(pattern);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Program> prog, compiler.Run());
  return Pattern(std::move(prog));
}

const std::string& Pattern::text() const {
  return program_->text;
}

bool Pattern::Match(std::string_view name) const {
  const std::vector<Inst>& code = program_->code;
  StateSet current(code.size());
  StateSet next(code.size());
  current.Clear();
  current.Add(code, 0);
  while (!name.empty()) {
    if (current.pcs().empty()) return false;
    const DecodedRune dr = DecodeRune(name);
    name.remove_prefix(dr.size);
    const char32_t r = dr.rune;
    next.Clear();
    for (int pc : current.pcs()) {
      const Inst& in = code[pc];
      switch (in.op) {
        case Op::kRune:
          if (r == in.rune) next.Add(code, pc + 1);
          break;
        case Op::kAny:
          if (r != U'/') next.Add(code, pc + 1);
          break;
        case Op::kClass:
          if (program_->classes[in.cls].Matches(r)) next.Add(code, pc + 1);
          break;
        case Op::kStar:
          if (r != U'/') next.Add(code, pc);
          break;
        case Op::kAnyAll:
          next.Add(code, pc);
          break;
        default:
          break;
      }
    }
    std::swap(current, next);
  }
  for (int pc : current.pcs()) {
    if (code[pc].op == Op::kMatch) return true;
  }
  return false;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  TW_ASSIGN_OR_RETURN(Pattern p, Pattern::Compile(pattern));
  return p.Match(name);
}

}  // namespace tw::glob
