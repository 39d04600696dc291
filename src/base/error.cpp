/*
 * Builds error values as shared nodes that form a tree, each with a message, its causes and
 * perhaps a typed payload. Is and FindPayload search that tree depth first, one for a given error
 * and the other for a payload type. Errorf makes such nodes from a format, in which %w both prints
 * an error and records it as a cause. The last part turns errno codes into errors with an OsError
 * payload and, for some codes, a sentinel as cause, so callers can test with Is or get the number
 * back through ErrnoOf.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace tw {
namespace internal {

struct ErrorNode {
  std::string message;
  std::vector<Error> causes;
  // The shared_ptr still destroys the object as its original type, although the pointer is to
  // void. What that type is can be told from payload_type alone.
  std::shared_ptr<const void> payload;
  std::type_index payload_type = std::type_index(typeid(void));
};

namespace {
// Never destroyed, so the reference handed out by Message stays valid even during static
// destruction at exit.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

// Cause trees are shallow in practice; the depth limit only guards against
// pathological inputs.
constexpr int kMaxDepth = 256;

bool IsIn(const Error& err, const Error& target, int depth) {
  // The root has depth 0, so nodes down to depth 256 are looked at, and a match below that counts
  // as not found.
  if (!err || depth > kMaxDepth) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (IsIn(c, target, depth + 1)) return true;
  }
  return false;
}

const void* FindIn(const Error& err, std::type_index type, int depth) {
  if (!err || depth > kMaxDepth) return nullptr;
  if (const void* p = err.PayloadOf(type)) return p;
  for (const Error& c : err.Causes()) {
    // The vector from Causes is a temporary copy, but p outlives it: the payload belongs to the
    // shared node, which err keeps alive. The pointer must not be used after the last Error
    // holding that node is gone.
    if (const void* p = FindIn(c, type, depth + 1)) return p;
  }
  return nullptr;
}
}  // namespace

const void* FindPayload(const Error& err, std::type_index type) {
  return FindIn(err, type, 0);
}

}  // namespace internal

Error Error::New(std::string message) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Sentinel(std::string message) {
  return New(std::move(message));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  for (Error& c : causes) {
    // Empty errors are dropped, so a node has none among its causes.
    if (c) node->causes.push_back(std::move(c));
  }
  return Error(std::move(node));
}

Error Error::MakeTyped(std::shared_ptr<const void> payload, std::type_index type, std::string message,
                       std::vector<Error> causes) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  for (Error& c : causes) {
    if (c) node->causes.push_back(std::move(c));
  }
  node->payload = std::move(payload);
  node->payload_type = type;
  return Error(std::move(node));
}

const std::string& Error::Message() const {
  return node_ ? node_->message : internal::EmptyString();
}

Error Error::Wrap(std::string_view prefix) const {
  // An empty error stays empty, so a result can be wrapped without first checking for failure.
  if (!node_) return Error();
  std::string msg;
  msg.reserve(prefix.size() + 2 + node_->message.size());
  msg.append(prefix).append(": ").append(node_->message);
  // The message already holds the full text. The cause is kept so that Is and FindPayload still
  // reach what lies beneath.
  return WithCauses(std::move(msg), {*this});
}

std::vector<Error> Error::Causes() const {
  return node_ ? node_->causes : std::vector<Error>{};
}

const void* Error::PayloadOf(std::type_index type) const {
  // The type must match exactly: a payload of a derived class is not found by its base.
  if (!node_ || !node_->payload || node_->payload_type != type) return nullptr;
  return node_->payload.get();
}

bool Is(const Error& err, const Error& target) {
  // Needed because IsIn answers false for an empty err, even when the target is empty too.
  if (!target) return !err;
  return internal::IsIn(err, target, 0);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string msg;
  for (Error& e : errs) {
    if (!e) continue;
    // Tests kept and not msg, so an earlier error with an empty message still gets its separator.
    if (!kept.empty()) msg.push_back('\n');
    msg += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error::WithCauses(std::move(msg), std::move(kept));
}

// ---------------------------------------------------------------------------
// Formatting.

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int, size_t> DecodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  int need;
  int cp;
  // The smallest code point that needs a sequence of this length. Anything below it is an overlong
  // form: C0 AF decodes to 0x2F, which is under 0x80 and so refused.
  int min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + need >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29
    // = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Surrogates are refused as well, as they are not valid in UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, static_cast<size_t>(need + 1)};
}

void AppendHex(std::string& out, unsigned v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Just one byte is skipped, so the text after a broken sequence is decoded afresh and not
      // lost.
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(static_cast<char32_t>(cp))) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

struct FmtArgAccess {
  static std::string Text(const FmtArg& a) {
    switch (a.kind_) {
      case FmtArg::kText:
        return std::string(a.text_);
      case FmtArg::kBool:
        return a.int_ ? "true" : "false";
      case FmtArg::kInt:
        return std::to_string(a.int_);
      case FmtArg::kUint:
        return std::to_string(a.uint_);
      case FmtArg::kDouble: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", a.double_);
        return buf;
      }
      case FmtArg::kError:
        // An empty error has no text of its own, so it is shown by a marker.
        return *a.err_ ? a.err_->Message() : std::string("<nil>");
    }
    return {};
  }
  static bool IsError(const FmtArg& a) { return a.kind_ == FmtArg::kError; }
  static const Error& Err(const FmtArg& a) { return *a.err_; }
  static bool IsInt(const FmtArg& a) {
    return a.kind_ == FmtArg::kInt || a.kind_ == FmtArg::kUint || a.kind_ == FmtArg::kBool;
  }
};

namespace {
std::string Format(std::string_view format, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  const FmtArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments do not fail but show in the text: "%s-%d" with just "a" gives
    // "a-%!d(MISSING)". Arguments left over at the end are ignored.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(FmtArgAccess::Text(a));
        break;
      case 'w':
        if (FmtArgAccess::IsError(a)) {
          // An empty error is printed but not recorded. Sprintf passes no list, so there %w merely
          // prints.
          if (wrapped && FmtArgAccess::Err(a)) wrapped->push_back(FmtArgAccess::Err(a));
          out += FmtArgAccess::Text(a);
        } else {
          out += "%!w(" + FmtArgAccess::Text(a) + ")";
        }
        break;
      case 'd':
        if (FmtArgAccess::IsInt(a)) {
          out += FmtArgAccess::Text(a);
        } else {
          out += "%!d(" + FmtArgAccess::Text(a) + ")";
        }
        break;
      default:
        // The other verbs print the argument in its natural form. An error given to one of them
        // becomes text and not a cause.
        out += FmtArgAccess::Text(a);
        break;
    }
  }
  return out;
}
}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error Errorf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = Format(format, args, &wrapped);
  // The result is a failure even when no cause was recorded.
  return Error::WithCauses(std::move(msg), std::move(wrapped));
}

// ---------------------------------------------------------------------------
// Operating-system errors.

const Error kErrNotExist = Error::Sentinel("file does not exist");
const Error kErrExist = Error::Sentinel("file already exists");
const Error kErrPermission = Error::Sentinel("permission denied");
const Error kErrClosed = Error::Sentinel("use of closed resource");

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Lowers the first letter so that the text reads well after a prefix: "Permission denied"
  // becomes "permission denied". Two capitals in a row are left alone, as in an abbreviation.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

namespace {
Error ErrnoSentinel(int code) {
  switch (code) {
    case ENOENT:
      return kErrNotExist;
    case EEXIST:
    // A directory that is not empty is reported as something that already exists.
    case ENOTEMPTY:
      return kErrExist;
    case EACCES:
    case EPERM:
      return kErrPermission;
    default:
      return Error();
  }
}
}  // namespace

Error ErrnoError2(std::string_view op, std::string_view path, std::string_view path2, int code) {
  // Gives texts such as "open /x: no such file or directory". Empty paths are left out together
  // with their space.
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  if (!path2.empty()) msg.append(" ").append(path2);
  msg.append(": ").append(ErrnoText(code));
  std::vector<Error> causes;
  // Codes without a sentinel get no cause, and the payload alone identifies them.
  if (Error s = ErrnoSentinel(code)) causes.push_back(s);
  return Error::Typed(OsError{std::string(op), std::string(path), std::string(path2), code}, std::move(msg),
                      std::move(causes));
}

Error ErrnoError(std::string_view op, std::string_view path, int code) {
  return ErrnoError2(op, path, {}, code);
}

int ErrnoOf(const Error& err) {
  // Also finds the code beneath wrapping. In a joined error the first OsError in tree order wins,
  // and 0 means there is none.
  const OsError* os = As<OsError>(err);
  return os ? os->code : 0;
}

}  // namespace tw
