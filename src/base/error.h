#pragma once

// Errors are values. An empty Error means success; a non-empty one carries a
// message, an optional sentinel identity, an optional typed payload and any
// number of wrapped causes. Errors are immutable and cheap to copy (one
// shared pointer), and safe to share between threads.
//
//   Error err = ReadThing();
//   if (err) return err.Wrap("read manifest");   // "read manifest: <cause>"
//   if (Is(err, kErrNotExist)) ...               // walks the whole cause tree
//   if (const ApiError* api = As<ApiError>(err)) ...

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tw {

class Error;

namespace internal {
struct ErrorNode;
const void* FindPayload(const Error& err, std::type_index type);
}  // namespace internal

class Error {
 public:
  // Success.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string message);
  // A sentinel: a package-level constant compared by identity with Is().
  // Copies of a sentinel (and wraps of them) keep that identity.
  static Error Sentinel(std::string message);
  // An error whose text is `message` and whose causes are `causes` (empty
  // causes are dropped). Is/As see through to every cause.
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // True when this is an error (not success).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, causes included as formatted. Empty for success.
  const std::string& Message() const;
  // Same as Message(); reads like Go's err.Error().
  const std::string& what() const { return Message(); }

  // "<prefix>: <message>", keeping this error as the cause. Success stays success.
  Error Wrap(std::string_view prefix) const;

  // The direct causes, in order.
  std::vector<Error> Causes() const;

  // The typed payload carried by this very error (not its causes), if of type T.
  template <class T>
  const T* Payload() const;
  // Untyped form of Payload(), for the cause-tree search.
  const void* PayloadOf(std::type_index type) const;

  // Identity comparison: true when both are the same error object (or both success).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Builds an error carrying a typed payload, for As<T>.
  template <class T>
  static Error Typed(T payload, std::string message, std::vector<Error> causes = {});

 private:
  friend struct internal::ErrorNode;
  explicit Error(std::shared_ptr<const internal::ErrorNode> node) : node_(std::move(node)) {}
  static Error MakeTyped(std::shared_ptr<const void> payload, std::type_index type, std::string message,
                         std::vector<Error> causes);

  std::shared_ptr<const internal::ErrorNode> node_;
};

// True when err or any error in its cause tree is the sentinel (or the very
// same error object) `target`.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err's cause tree (depth first, in
// order), or nullptr.
template <class T>
const T* As(const Error& err);

// Joins several errors into one whose causes they all are; the text is their
// texts separated by newlines. Success values are skipped; all success gives success.
Error Join(std::vector<Error> errs);

// A value that Errorf can format.
class FmtArg {
 public:
  FmtArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(kText), text_(s) {}
  FmtArg(const std::string& s) : kind_(kText), text_(s) {}
  FmtArg(bool b) : kind_(kBool), int_(b) {}
  FmtArg(int v) : kind_(kInt), int_(v) {}
  FmtArg(long v) : kind_(kInt), int_(v) {}
  FmtArg(long long v) : kind_(kInt), int_(v) {}
  FmtArg(unsigned v) : kind_(kUint), uint_(v) {}
  FmtArg(unsigned long v) : kind_(kUint), uint_(v) {}
  FmtArg(unsigned long long v) : kind_(kUint), uint_(v) {}
  FmtArg(double v) : kind_(kDouble), double_(v) {}
  FmtArg(const Error& e) : kind_(kError), err_(&e) {}

 private:
  friend Error Errorf(std::string_view format, std::initializer_list<FmtArg> args);
  friend std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);
  friend struct FmtArgAccess;
  enum Kind { kText, kBool, kInt, kUint, kDouble, kError } kind_;
  std::string_view text_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  double double_ = 0;
  const Error* err_ = nullptr;
};

// Formats like Go's fmt: %s text (an error's message), %d integer, %q text in
// double quotes with Go escapes, %v any value, %w an error's message that is
// also kept as a cause, %% a percent sign. A missing argument prints
// "%!v(MISSING)"; extra arguments are ignored.
std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);
Error Errorf(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Sprintf(format, {FmtArg(args)...});
}
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Errorf(format, {FmtArg(args)...});
}

// Go-style quoting of s as used by %q (Go's strconv.Quote): double quotes,
// \a \b \f \n \r \t \v \" \\ escapes, \x.. for invalid bytes and other ASCII
// controls, \u.... or \U........ for every other rune that IsPrintRune
// (base/strings.h) does not call printable; printable runes as they are.
std::string Quote(std::string_view s);

// ---------------------------------------------------------------------------
// Operating-system errors.

// Sentinels matched by OsError values of the corresponding errno.
extern const Error kErrNotExist;    // ENOENT
extern const Error kErrExist;       // EEXIST, ENOTEMPTY
extern const Error kErrPermission;  // EACCES, EPERM
extern const Error kErrClosed;      // use of a closed resource

// The payload of an error from a system call.
struct OsError {
  std::string op;     // "open", "rename", ...
  std::string path;   // may be empty
  std::string path2;  // second path of link/rename, may be empty
  int code = 0;       // errno
};

// The conventional lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int code);
// An error from a system call: "<op> <path>: <errno text>", or
// "<op> <path> <path2>: <errno text>" for two paths, or "<op>: <text>" without
// a path. Is() matches the errno's sentinel; As<OsError>() gives the details.
Error ErrnoError(std::string_view op, std::string_view path, int code);
Error ErrnoError2(std::string_view op, std::string_view path, std::string_view path2, int code);
// The errno carried by an OsError in err's chain, or 0.
int ErrnoOf(const Error& err);

// ---------------------------------------------------------------------------
// Template implementations.

template <class T>
const T* Error::Payload() const {
  return static_cast<const T*>(PayloadOf(std::type_index(typeid(T))));
}

template <class T>
Error Error::Typed(T payload, std::string message, std::vector<Error> causes) {
  return MakeTyped(std::make_shared<const T>(std::move(payload)), std::type_index(typeid(T)), std::move(message),
                   std::move(causes));
}

template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(internal::FindPayload(err, std::type_index(typeid(T))));
}

}  // namespace tw
