#pragma once

// The process-wide registry of secret values and the Mask that hides them.
//
// Values reach the registry in two ways: watched sources, polled on every
// Masker() call, and remembered values, handed over once. Every value that
// was ever seen stays masked (the remembered set only grows, except through
// ForgetValues). A Mask is an immutable snapshot: it replaces each occurrence
// of a secret, in any of its spellings (as is, as a JSON string body, query
// escaped, path escaped), by "[secret:<labels>]".
//
// Senders of outbound data call Masker() (which polls the sources) and then
// BoundaryError(), and refuse to send while it reports an error.
//
// All functions are thread-safe. Source functions are called with no lock of
// this package held; they must answer quickly and must not call back into
// WatchValues/UnwatchValues for their own name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::secrets {

// One secret value under one label. Values compare byte for byte.
struct Labeled {
  std::string label;
  std::string value;

  friend bool operator==(const Labeled&, const Labeled&) = default;
};

// A watched source: returns the values it currently knows.
using Source = std::function<std::vector<Labeled>()>;
// A checked source: fills `out` and returns an error when it could not read
// its values. What it put into `out` is masked even when it failed.
using CheckedSource = std::function<Error(std::vector<Labeled>& out)>;

// The error BoundaryError reports (matched with Is):
// "secret masking source unavailable; new outbound requests are blocked until storage is repaired".
extern const Error kErrMaskingUnavailable;

// The placeholder for a label (or for comma-joined labels): "[secret:" + label + "]".
std::string Mark(std::string_view label);

// True for the bytes that make up words for the boundary test of short
// values: ASCII letters, digits and "_".
inline bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An immutable snapshot of everything masked at one moment. A default-built
// Mask is "no mask": it masks nothing and returns every input unchanged.
// Cheap to copy (one shared pointer); share freely between threads.
class Mask {
 public:
  // One distinct secret value as the mask searches for it.
  struct Spelled {
    std::string mark;                 // "[secret:" + labels joined by "," + "]"
    std::vector<std::string> labels;  // distinct, ascending byte order
    std::vector<std::string> forms;   // spellings searched for, in order, no duplicates
    bool short_value = false;         // fewer than 8 bytes: masked only as a whole word
  };

  Mask() = default;

  explicit operator bool() const { return data_ != nullptr; }

  // The text with every occurrence of every secret replaced by its
  // placeholder, the text taken as standing alone. Without a mask, or for an
  // empty text, the input comes back unchanged. The rvalue overload returns
  // the very string it was given (no copy) when nothing matches.
  std::string String(std::string_view text) const;
  std::string String(std::string&& text) const;
  std::string String(const char* text) const { return String(std::string_view(text)); }

  // Masks `text` in place; returns true when it changed.
  bool Apply(std::string& text) const { return ApplyBoundaries(text, false, false); }

  // As String for a piece of a longer text: left_word says the byte just
  // before the piece is a word byte, right_word that the byte just after it
  // is one (short values touching such an edge are left in place).
  std::string StringBoundaries(std::string_view text, bool left_word, bool right_word) const;
  bool ApplyBoundaries(std::string& text, bool left_word, bool right_word) const;

  // The byte before a piece of a stream as whole-text masking sees it. The
  // spellings are rewritten one after another, and once a spelling's
  // placeholder covers that byte, the later ones see the placeholder's "]"
  // there, not a word byte.
  struct Edge {
    bool word = false;               // the byte as written is a word byte
    size_t covered_from = SIZE_MAX;  // first rewrite step that sees it covered
    const void* mask = nullptr;      // whose steps covered_from counts
  };
  // As ApplyBoundaries for a stream piece after `left`; stores in `end` what
  // the next piece needs to know about this piece's last byte.
  bool ApplyPiece(std::string& text, const Edge& left, bool right_word, Edge* end) const;

  // True when any spelling of any secret occurs in text (short values
  // included regardless of word boundaries). False without a mask.
  bool MayContain(std::string_view text) const;

  // How many leading bytes of a stream buffer can be masked and written now
  // without splitting a possible secret (see Stream). Without a mask: all.
  size_t Cut(std::string_view buffer) const;
  // The same, also telling whether a spelling occurs wholly before the cut
  // (when not, masking those bytes leaves them as they are).
  size_t Cut(std::string_view buffer, bool* occurs_before_cut) const;

  // The values, longest first (equal lengths in ascending byte order).
  const std::vector<Spelled>& Values() const;

 private:
  struct Data;
  friend Mask BuildMaskForTesting(const std::vector<Labeled>& pairs);
  friend class Registry;
  explicit Mask(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  static Mask Build(const std::vector<Labeled>& pairs);

  std::shared_ptr<const Data> data_;
};

// Sets (or replaces) the watched source of that name. The source is polled
// at every Masker() call from now on. A replaced source's failure mark goes
// with it, and the outcome of a poll of it still in flight is ignored.
void WatchValues(std::string name, Source source);
// As WatchValues for a source that can fail: while its last poll failed,
// BoundaryError reports kErrMaskingUnavailable.
void WatchValuesChecked(std::string name, CheckedSource source);
// Removes the source and its failure mark; a poll of it still in flight
// leaves no mark behind. Values it returned stay masked.
void UnwatchValues(std::string_view name);
// Adds pairs with a non-empty label and a value of at least 4 bytes; others
// are ignored without a report.
void RememberValues(const std::vector<Labeled>& values);
// Removes exact (label, value) pairs. A pair that a watched source still
// returns comes back at the next poll.
void ForgetValues(const std::vector<Labeled>& values);
// kErrMaskingUnavailable while the last poll of any checked source failed;
// success otherwise. Polls nothing itself.
Error BoundaryError();
// The current mask: polls every watched source, then returns the snapshot of
// all remembered values; "no mask" when nothing is remembered.
Mask Masker();

// Clears the whole registry (sources, remembered values, failure marks).
// For tests only: the registry is process-wide and tests share one process.
void ResetForTesting();
// A mask built from exactly these pairs, bypassing the registry. For tests
// and benchmarks only.
Mask BuildMaskForTesting(const std::vector<Labeled>& pairs);

}  // namespace tw::secrets
