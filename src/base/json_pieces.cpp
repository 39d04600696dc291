#include "base/json_pieces.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/shared_text.h"

namespace tw::json {

namespace {

constexpr size_t kWindow = PiecedText::kQuoteWindow;
// The stage's room, made once per reader: a window of plain text and its
// quotes, with room for an escape in every eighth byte.
constexpr size_t kStageRoom = kWindow + kWindow / 8 + 2;

bool Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the window of s from `from` may end so that quoting the two sides
// apart gives the bytes of quoting them together: not inside a UTF-8
// sequence. A byte that is no continuation byte starts whatever follows it;
// four continuation bytes in a row belong to no valid sequence (one is at
// most four bytes long), so a cut before the last of them splits none.
size_t WindowEnd(std::string_view s, size_t from) {
  if (s.size() - from <= kWindow) return s.size();
  const size_t want = from + kWindow;
  for (size_t back = 0; back < 4; ++back) {
    if (!Continuation(s[want - back])) return want - back;
  }
  return want;
}

}  // namespace

PiecedText::PiecedText(std::string skeleton, std::vector<StringPiece> pieces, bool escape_html)
    : skeleton_(std::move(skeleton)), pieces_(std::move(pieces)), escape_html_(escape_html) {
  // The skeleton grew by doubling as it was written: what it holds past its
  // size (up to as much again) would stay for as long as the text is read.
  if (skeleton_.capacity() - skeleton_.size() > skeleton_.size() / 8) skeleton_.shrink_to_fit();
  size_ = skeleton_.size();
  quoted_.reserve(pieces_.size());
  quoted_forms_.reserve(pieces_.size());
  for (const StringPiece& p : pieces_) {
    SharedText& form = quoted_forms_.emplace_back(SpilledQuotedForm(p.text, escape_html_));
    if (!form.empty()) {
      quoted_.push_back(form.size());
    } else {
      quoted_.push_back(QuotedLength(p.text, escape_html_));
      DropSpilledPagesOf(p.text);
    }
    size_ += quoted_.back();
  }
}

std::string PiecedText::Join() const {
  std::string out;
  out.reserve(size_);
  size_t at = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const StringPiece& p = pieces_[i];
    out.append(skeleton_, at, p.at - at);
    if (const SharedText& form = quoted_forms_[i]; !form.empty()) {
      const size_t from = out.size();
      out.resize(from + form.size());
      if (!ReadSpilledBytes(form.view(), out.data() + from)) {
        out.resize(from);
        out.append(form.view());
        form.DropPages();
      }
    } else {
      AppendQuoted(out, p.text, escape_html_);
    }
    at = p.at;
  }
  out.append(skeleton_, at, std::string::npos);
  return out;
}

PiecedText::Reader::Reader(const PiecedText& text) : text_(&text) {}

void PiecedText::Reader::Enter() {
  in_piece_ = true;
  piece_done_ = false;
  source_at_ = 0;
  mapped_ = false;
  stage_.clear();
  stage_at_ = 0;
}

void PiecedText::Reader::FillStage() {
  const std::string_view s = text_->pieces_[piece_].text;
  stage_.clear();
  if (stage_.capacity() < kStageRoom) stage_.reserve(kStageRoom);
  stage_at_ = 0;
  if (source_at_ == 0) stage_ += '"';
  const size_t end = WindowEnd(s, source_at_);
  AppendEscaped(stage_, s.substr(source_at_, end - source_at_), text_->escape_html_);
  source_at_ = end;
  if (source_at_ == s.size()) {
    stage_ += '"';
    piece_done_ = true;
    DropSpilledPagesOf(s);
  }
}

size_t PiecedText::Reader::Read(char* buf, size_t n) {
  const std::string& skeleton = text_->skeleton_;
  const std::vector<StringPiece>& pieces = text_->pieces_;
  size_t done = 0;
  while (done < n) {
    if (stage_at_ < stage_.size()) {
      const size_t k = std::min(n - done, stage_.size() - stage_at_);
      std::memcpy(buf + done, stage_.data() + stage_at_, k);
      stage_at_ += k;
      done += k;
      continue;
    }
    if (in_piece_) {
      if (const SharedText& form = text_->quoted_forms_[piece_]; !form.empty()) {
        // Read straight from the quoted form, through the spill file unless
        // that fails.
        const std::string_view q = form.view();
        if (source_at_ < q.size()) {
          const size_t k = std::min(n - done, q.size() - source_at_);
          if (!ReadSpilledBytes(q.substr(source_at_, k), buf + done)) {
            std::memcpy(buf + done, q.data() + source_at_, k);
            mapped_ = true;
          }
          source_at_ += k;
          done += k;
          continue;
        }
        if (mapped_) form.DropPages();
        mapped_ = false;
        in_piece_ = false;
        ++piece_;
        continue;
      }
      if (!piece_done_) {
        FillStage();
        continue;
      }
      in_piece_ = false;
      ++piece_;
      continue;
    }
    const size_t stop = piece_ < pieces.size() ? pieces[piece_].at : skeleton.size();
    if (skeleton_at_ < stop) {
      const size_t k = std::min(n - done, stop - skeleton_at_);
      std::memcpy(buf + done, skeleton.data() + skeleton_at_, k);
      skeleton_at_ += k;
      done += k;
      continue;
    }
    if (piece_ == pieces.size()) break;
    Enter();
  }
  offset_ += done;
  return done;
}

void PiecedText::Reader::Seek(size_t offset) {
  const std::string& skeleton = text_->skeleton_;
  const std::vector<StringPiece>& pieces = text_->pieces_;
  offset = std::min(offset, text_->size_);
  offset_ = 0;
  skeleton_at_ = 0;
  piece_ = 0;
  in_piece_ = false;
  stage_.clear();
  stage_at_ = 0;
  // Whole stretches of the skeleton and whole pieces are passed over by
  // their lengths; only the piece the offset falls in is quoted again.
  while (offset_ < offset) {
    const size_t stop = piece_ < pieces.size() ? pieces[piece_].at : skeleton.size();
    const size_t k = std::min(offset - offset_, stop - skeleton_at_);
    skeleton_at_ += k;
    offset_ += k;
    if (offset_ == offset || piece_ == pieces.size()) break;
    const size_t quoted = text_->quoted_[piece_];
    if (offset - offset_ >= quoted) {
      offset_ += quoted;
      ++piece_;
      continue;
    }
    Enter();
    size_t skip = offset - offset_;
    if (!text_->quoted_forms_[piece_].empty()) {
      source_at_ = skip;
      offset_ = offset;
      break;
    }
    for (;;) {
      FillStage();
      if (skip < stage_.size()) break;
      skip -= stage_.size();
    }
    stage_at_ = skip;
    offset_ = offset;
  }
}

}  // namespace tw::json
