#pragma once

// JSON text kept as the text around its long strings and references to
// those strings, each quoted only when it is read. A model request carries
// the conversation's long texts (tool results, file contents, arguments):
// sent this way its body is never held whole next to the messages it was
// written from.
//
//   json::Writer w(json::WriteOptions{.refer_strings_from = 4096});
//   w.BeginObject().Key("content").StringRef(long_text).EndObject();
//   json::PiecedText body = w.TakePieces();   // long_text must outlive body
//   json::PiecedText::Reader r(body);
//   while (size_t n = r.Read(buf, sizeof buf)) send(buf, n);
//
// The bytes read are exactly those Writer::Take would have returned. A
// piece that is a spilled text is read from its quoted form, made once for
// the text (SpilledQuotedForm), so a conversation's long texts sent in
// request after request are not quoted again for each.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/shared_text.h"

namespace tw {
// The JSON string of bytes (json::AppendQuoted, quotes included) when they
// are a spilled text or a part of one (base/shared_text.h), at least
// kSpilledTextMin long: quoted the first time it is asked for, spilled too,
// and kept for as long as the text's piece of the spill file lives, so that
// a long text sent in request after request is quoted once. The empty text
// when bytes are not spilled or the quoted form cannot be spilled.
// Thread-safe. (Defined with the spill file, in shared_text.cpp.)
SharedText SpilledQuotedForm(std::string_view bytes, bool escape_html);
// The form SpilledQuotedForm made for bytes already, or the empty text: for a
// writer that quotes the bytes itself when no form was made (it spills
// nothing). Thread-safe.
SharedText MadeSpilledQuotedForm(std::string_view bytes, bool escape_html);
// Copies bytes, a view of a spilled text, into buf with reads of the spill
// file rather than through its mapping, so none of its pages is mapped in
// (nor needs dropping after); false, with buf in any state, when bytes are
// not spilled or the file cannot be read: the caller copies them itself.
bool ReadSpilledBytes(std::string_view bytes, char* buf);
}  // namespace tw

namespace tw::json {

class PiecedText {
 public:
  // A piece is quoted this many of its bytes at a time as it is read, so a
  // reader holds at most six times this of it (every byte a \u00xx escape);
  // plain text comes to little more than the window.
  static constexpr size_t kQuoteWindow = 8 << 10;

  PiecedText() = default;
  // `skeleton` with each piece's text quoted at its offset (offsets in
  // ascending order, none past the end of the skeleton).
  PiecedText(std::string skeleton, std::vector<StringPiece> pieces, bool escape_html);

  // The length of the whole text.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& skeleton() const { return skeleton_; }
  const std::vector<StringPiece>& pieces() const { return pieces_; }
  // The whole text in one string.
  std::string Join() const;

  // Reads the text from the start; one reader per pass, any number at once.
  class Reader {
   public:
    explicit Reader(const PiecedText& text);
    // Copies the next bytes, at most n, into buf; 0 only at the end.
    size_t Read(char* buf, size_t n);
    // Reading goes on from byte `offset` (the end when past it).
    void Seek(size_t offset);
    // The bytes read so far.
    size_t offset() const { return offset_; }

   private:
    void Enter();
    void FillStage();

    const PiecedText* text_;
    size_t offset_ = 0;
    size_t skeleton_at_ = 0;  // the next skeleton byte
    size_t piece_ = 0;        // the next (or current) piece
    bool in_piece_ = false;
    bool piece_done_ = false;  // the current piece's closing quote is staged
    size_t source_at_ = 0;     // the next byte of the current piece's text
    bool mapped_ = false;      // the current quoted form was read through its mapping
    std::string stage_;        // quoted bytes of the current piece not yet read
    size_t stage_at_ = 0;
  };

 private:
  std::string skeleton_;
  std::vector<StringPiece> pieces_;
  std::vector<size_t> quoted_;  // the quoted length of each piece
  // The quoted form of each piece that is a spilled text (empty for others).
  std::vector<SharedText> quoted_forms_;
  bool escape_html_ = true;
  size_t size_ = 0;
};

}  // namespace tw::json
