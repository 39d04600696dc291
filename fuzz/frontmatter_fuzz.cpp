// Front matter: Split never fails and returns the body as the end of the
// text (line ends normalised) with trimmed, lower-cased keys and non-empty
// values; Decode into a record of every kind of member either fails with an
// error or returns the same body, and never lets an exception out. Front
// matter over the size bound is refused by both, and what is read stays
// within a few times the bound however its aliases nest; asked for some
// keys, Split gives the whole map's entries of those keys.

#include <cctype>
#include <map>

#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

std::string Normalised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

TW_FUZZ_TARGET(frontmatter) {
  const std::string_view text = in.Text();
  const frontmatter::SplitResult split = frontmatter::Split(text);
  // The fast path for simple front matter agrees with the YAML reader.
  const frontmatter::SplitResult slow = frontmatter::internal::SplitWithYamlReader(text);
  TW_FUZZ_CHECK(split.fields == slow.fields && split.body == slow.body,
                "the fast path and the YAML reader disagree on " + Show(text));
  const std::string normalised = Normalised(text);
  TW_FUZZ_CHECK(split.body.size() <= normalised.size() &&
                    normalised.compare(normalised.size() - split.body.size(), std::string::npos, split.body) == 0,
                "the body is not the end of the text");
  TW_FUZZ_CHECK(!split.refused || split.fields.empty(), "a refused front matter with keys");
  size_t read = 0;
  for (const auto& [key, value] : split.fields) read += key.size() + value.size();
  TW_FUZZ_CHECK(read <= 4 * frontmatter::kMaxExpandedBytes, "the map outgrew the bound");
  const std::vector<std::string_view> asked = {"name", "tools", "description"};
  std::map<std::string, std::string> restricted;
  for (std::string_view k : asked) {
    if (auto it = split.fields.find(std::string(k)); it != split.fields.end()) restricted.insert(*it);
  }
  TW_FUZZ_CHECK(frontmatter::Split(text, {.keys = asked}).fields == restricted, "the asked keys differ");
  for (const auto& [key, value] : split.fields) {
    TW_FUZZ_CHECK(!key.empty() && TrimSpace(key) == key, "an untrimmed key: " + Show(key));
    bool lower = true;
    for (char c : key) lower = lower && !(c >= 'A' && c <= 'Z');
    TW_FUZZ_CHECK(lower, "a key that is not lower-cased: " + Show(key));
    TW_FUZZ_CHECK(!value.empty(), "an empty value under " + Show(key));
  }

  std::string name, description;
  bool flag = false;
  std::optional<bool> maybe;
  int64_t count = 0;
  double weight = 0;
  std::vector<std::string> tools;
  std::optional<std::vector<std::string>> paths;
  frontmatter::Fields fields;
  fields.Add("name", &name)
      .Add("description", &description)
      .Add("flag", &flag)
      .Add("maybe", &maybe)
      .Add("count", &count)
      .Add("weight", &weight)
      .Add("tools", &tools)
      .Add("paths", &paths);
  for (bool strict : {false, true}) {
    Result<std::string> body = frontmatter::Decode(text, fields, strict);
    if (body.ok()) {
      TW_FUZZ_CHECK_EQ(*body, split.body, "Decode and Split disagree on the body");
      TW_FUZZ_CHECK(!split.refused, "Decode read what Split refused");
    } else {
      TW_FUZZ_CHECK(!body.error().Message().empty(), "a refusal without a message");
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
