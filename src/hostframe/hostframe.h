#pragma once

// Host frames: the XML-like tags around material the host puts into a
// model's input that the model must not take for the user's own words (a
// message from another agent, a reply, a group's turn, the roster, shared
// memory). Untrusted text is defused before it goes in: every opening or
// closing tag with a reserved name, in any letter case and with any white
// space, gets a backslash after its "<" so that it no longer reads as a tag.
//
// Tag and attribute names are written as given and attribute values are
// quoted but NOT defused: callers pass fixed names, and as values only ids,
// numbers and names made by Token. All functions are thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace tw::hostframe {

struct Attr {
  std::string Name;
  std::string Value;
};

// A piece of frame content. Made only by Text, Block or Frame, so whatever
// goes into a frame has been defused or is itself a frame.
class Fragment {
 public:
  const std::string& String() const { return text_; }

 private:
  friend Fragment Text(std::string_view untrusted);
  friend Fragment Block(std::string_view tag, const std::vector<Attr>& attrs, std::string_view untrusted_body);
  friend Fragment Frame(std::string_view tag, const std::vector<Attr>& attrs, const std::vector<Fragment>& parts);
  explicit Fragment(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text with the reserved tags defused.
Fragment Text(std::string_view untrusted);
// The frame of tag around the body, the body defused for the reserved tags
// and for tag itself.
Fragment Block(std::string_view tag, const std::vector<Attr>& attrs, std::string_view untrusted_body);
// The frame of tag around the fragments, written as they are.
Fragment Frame(std::string_view tag, const std::vector<Attr>& attrs, const std::vector<Fragment>& parts = {});
// A short safe name: letters, digits of any script, blanks, ".", "_" and
// "-", at most max_chars of them, trimmed.
std::string Token(std::string_view text, int max_chars);
// The attribute value as written in a frame: double-quoted with Go-style
// backslash escapes.
std::string QuoteAttr(std::string_view value);

namespace internal {
// text defused for the reserved names plus extra (when not empty).
std::string defuse(std::string_view text, std::string_view extra);
}  // namespace internal

}  // namespace tw::hostframe
