#pragma once
// SharedText: an immutable text whose copies share one buffer. A copy costs
// a reference count, never the bytes, so a long text (a tool's output, a
// file's new content in a call's arguments) is held once however many
// records carry it. It reads like a const std::string and converts to one
// (and to std::string_view); changing it (assignment, +=, append, clear,
// mutate()) never touches the other copies: a shared buffer is copied first.
// Copies may be read and dropped on any threads at once, as shared_ptr may.
//
// A long text that is kept for a long time but read seldom (a tool's
// output, held by the conversation for the rest of the session) can be
// spilled: its bytes then live in the process's spill file mapped
// read-only, so they take no heap and stay resident only while they are read.
// The spill file is an unnamed file in memory for the first 64 MiB of
// pieces in use at once, and an unnamed file in the cache directory beyond
// that, so that a process's exit frees no file on disk unless it spilled
// that much. view(), data() and the iterators read
// the mapping; str() and the conversion to const std::string& make a heap
// copy once, kept with the buffer, for callers that need a std::string.

#include <atomic>
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace tw {

namespace internal {
struct SpillChunk;

// The buffer of a SharedText.
struct SharedTextBuffer {
  explicit SharedTextBuffer(std::string t) : text(std::move(t)) {}
  SharedTextBuffer(std::shared_ptr<SpillChunk> c, const char* at, size_t n);
  ~SharedTextBuffer();
  std::string_view view() const { return spilled ? std::string_view(spilled, spilled_size) : std::string_view(text); }
  const char* data() const { return spilled ? spilled : text.data(); }
  // The text; for a spilled one, empty until str() first asks for a copy.
  std::string text;
  // A spilled text: spilled_size bytes (and a NUL) at `spilled`, inside the
  // mapped piece of the spill file that `chunk` keeps.
  const char* spilled = nullptr;
  size_t spilled_size = 0;
  std::shared_ptr<SpillChunk> chunk;
  std::atomic<bool> copied{false};  // text holds the spilled bytes
  // Set once the buffer may be reached other than through copies of a
  // SharedText (handed out by shared(), known to the intern table): it is
  // then never changed in place.
  std::atomic<bool> exposed{false};
  // Set once the intern table refers to it.
  std::atomic<bool> interned{false};
};
}  // namespace internal

class SharedText {
 public:
  using value_type = char;
  using size_type = size_t;
  using traits_type = std::string::traits_type;
  using const_iterator = std::string::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::string::const_reverse_iterator;
  static constexpr size_t npos = std::string::npos;

  // The empty text holds no buffer.
  SharedText() noexcept = default;
  SharedText(std::string text);  // NOLINT: takes the bytes over
  SharedText(std::string_view text);
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText&) = default;
  SharedText(SharedText&& other) noexcept = default;
  SharedText& operator=(const SharedText&) = default;
  SharedText& operator=(SharedText&& other) noexcept = default;
  SharedText& operator=(std::string text) { return *this = SharedText(std::move(text)); }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(std::string_view(text)); }

  // The text; a reference valid while this copy is neither changed nor gone.
  // A spilled text is copied onto the heap for it (once per buffer): read
  // one through view() instead.
  const std::string& str() const {
    if (!text_) return emptyString();
    return text_->spilled ? spilledCopy() : text_->text;
  }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return view(); }   // NOLINT
  std::string_view view() const { return text_ ? text_->view() : std::string_view(); }

  // The shared buffer itself (null for the empty text). A buffer once handed
  // out is never changed in place again.
  std::shared_ptr<const std::string> shared() const;
  // True when both hold the same buffer (two empty texts do too).
  bool SharesWith(const SharedText& other) const { return text_ == other.text_; }

  // True when the bytes live in the spill file.
  bool spilled() const { return text_ && text_->spilled; }
  // Lets the pages of a spilled text go from this process's resident set
  // (they stay in the file and come back when next read); nothing for a
  // text on the heap.
  void DropPages() const;

  size_t size() const { return view().size(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  // Both NUL-terminated.
  const char* data() const { return text_ ? text_->data() : emptyString().data(); }
  const char* c_str() const { return data(); }
  const_iterator begin() const { return const_iterator(data()); }
  const_iterator end() const { return const_iterator(data() + size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  char operator[](size_t i) const { return data()[i]; }
  char at(size_t i) const { return view().at(i); }
  char front() const { return view().front(); }
  char back() const { return view().back(); }

  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t find(const char* s, size_t pos = 0) const { return view().find(s, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const { return view().rfind(c, pos); }
  size_t rfind(const char* s, size_t pos = npos) const { return view().rfind(s, pos); }
  size_t find_first_of(std::string_view s, size_t pos = 0) const { return view().find_first_of(s, pos); }
  size_t find_first_of(char c, size_t pos = 0) const { return view().find_first_of(c, pos); }
  size_t find_last_of(std::string_view s, size_t pos = npos) const { return view().find_last_of(s, pos); }
  size_t find_last_of(char c, size_t pos = npos) const { return view().find_last_of(c, pos); }
  size_t find_first_not_of(std::string_view s, size_t pos = 0) const { return view().find_first_not_of(s, pos); }
  size_t find_first_not_of(char c, size_t pos = 0) const { return view().find_first_not_of(c, pos); }
  size_t find_last_not_of(std::string_view s, size_t pos = npos) const { return view().find_last_not_of(s, pos); }
  size_t find_last_not_of(char c, size_t pos = npos) const { return view().find_last_not_of(c, pos); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  int compare(std::string_view s) const { return view().compare(s); }
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(view().substr(pos, n)); }

  // Changes that leave every other copy as it was.
  SharedText& operator+=(std::string_view s);
  SharedText& operator+=(char c);
  SharedText& operator+=(const char* s) { return *this += std::string_view(s); }
  SharedText& operator+=(const std::string& s) { return *this += std::string_view(s); }
  SharedText& append(std::string_view s) { return *this += s; }
  SharedText& append(size_t n, char c);
  void push_back(char c) { *this += c; }
  void clear() noexcept { text_.reset(); }
  // A std::string of this copy's own to change in place: the shared buffer
  // is copied first unless this copy alone holds it. Valid until this copy
  // is next copied, assigned or changed.
  std::string& mutate();
  // Takes the text out as a std::string (copied when it is shared) and
  // leaves this copy empty.
  std::string release();

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SharedText> && std::is_convertible_v<const T&, std::string_view>)
  friend bool operator==(const SharedText& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) { return a.view() <=> b.view(); }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SharedText> && std::is_convertible_v<const T&, std::string_view>)
  friend std::strong_ordering operator<=>(const SharedText& a, const T& b) {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const SharedText& a, const SharedText& b) { return join(a.view(), b.view()); }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SharedText> && std::is_convertible_v<const T&, std::string_view>)
  friend std::string operator+(const SharedText& a, const T& b) {
    return join(a.view(), std::string_view(b));
  }
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SharedText> && std::is_convertible_v<const T&, std::string_view>)
  friend std::string operator+(const T& a, const SharedText& b) {
    return join(std::string_view(a), b.view());
  }
  friend std::string operator+(const SharedText& a, char b) { return join(a.view(), std::string_view(&b, 1)); }
  friend std::string operator+(char a, const SharedText& b) { return join(std::string_view(&a, 1), b.view()); }

 private:
  static const std::string& emptyString();
  static std::string join(std::string_view a, std::string_view b);
  const std::string& spilledCopy() const;
  friend SharedText InternText(std::string_view text);
  friend void InternBuffer(const SharedText& text);
  friend SharedText SpillText(std::string_view text);

  std::shared_ptr<internal::SharedTextBuffer> text_;
};

std::ostream& operator<<(std::ostream& os, const SharedText& text);

// Texts at least this long are interned when read from JSON.
inline constexpr size_t kInternedTextMin = 4 * 1024;

// The text as a SharedText that shares the buffer of every other live text
// of the same bytes interned before (a process-wide table of weak
// references, found by fingerprint and then compared byte for byte), so a
// long text decoded in several places is held once. Shorter texts than
// kInternedTextMin are copied as they are.
SharedText InternText(std::string_view text);

// InternBuffer makes later InternText calls for the same bytes share this text's buffer
// (texts shorter than kInternedTextMin are left alone). JSON writes of a
// long text do this, so the decode of a record that was written from a
// text held here shares the holder's buffer.
void InternBuffer(const SharedText& text);

// How many texts the intern table refers to (live or not yet swept); for
// tests.
size_t InternedTextEntries();

// Texts at least this long are spilled by SpillText.
inline constexpr size_t kSpilledTextMin = 8 * 1024;

// Lets the process spill texts, and makes its spill file on disk in dir
// (created 0700 when missing) when the file in memory is full; until it is
// called, or when neither file can be made, SpillText keeps texts on the
// heap.
void SetTextSpillDirectory(std::string dir);

// The text as a spilled SharedText (see above) when it is at least
// kSpilledTextMin long and the spill file takes it; otherwise as a text on
// the heap. Either way it reads the same.
SharedText SpillText(std::string_view text);

// Lets the pages of every spilled text go from the resident set (see
// SharedText::DropPages).
void DropSpilledTextPages();
// The same for the spilled pages that bytes (a view of some text) lie in;
// nothing when they are not in the spill file.
void DropSpilledPagesOf(std::string_view bytes);

}  // namespace tw

namespace tw::json {
class Writer;
class Value;
}  // namespace tw::json

namespace tw {
class Error;
// JSON: written as the JSON string of its bytes, exactly as std::string is;
// read as std::string is (null leaves it unchanged), long texts interned.
void WriteJson(json::Writer& w, const SharedText& text);
Error ReadJson(const json::Value& v, SharedText& text);
inline bool IsEmptyJson(const SharedText& text) {
  return text.empty();
}
}  // namespace tw
