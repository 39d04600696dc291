// Memory fact files: the reader either rejects a file or returns a fact
// whose own rendering reads back to the same fact, so every value the
// writer puts into the front matter (quoted or plain) survives the YAML
// reader unchanged, the body keeps every byte, and nothing throws. The
// fact's line in the index reads back as that fact, whatever its title.

#include "base/strings.h"
#include "fuzz.h"
#include "memory/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(memory_file) {
  const std::string_view text = in.Text();
  std::optional<memory::Memory> m = memory::internal::parseMemory(text, "fuzz.md");
  if (!m) return;
  // The store decodes files to UTF-8 before reading them; the writer spells
  // a stray invalid byte as U+FFFD, so only UTF-8 input must come back the same.
  if (!ValidUTF8(text)) return;
  TW_FUZZ_CHECK(!m->id.empty() && m->revision >= 1, "a fact without id or revision");
  TW_FUZZ_CHECK(m->scope == "project" || m->scope == "global", "a fact with scope " + Show(m->scope));
  const std::string slug = memory::Slug(m->name).empty() ? "fact" : memory::Slug(m->name);
  const std::string rendered = memory::internal::render(slug, *m);
  std::optional<memory::Memory> back = memory::internal::parseMemory(rendered, slug + ".md");
  TW_FUZZ_CHECK(back.has_value(), "the rendering of a fact is no fact: " + Show(rendered));
  TW_FUZZ_CHECK_EQ(back->id, m->id, "id");
  TW_FUZZ_CHECK_EQ(back->revision, m->revision, "revision");
  TW_FUZZ_CHECK_EQ(back->name, slug, "name");
  TW_FUZZ_CHECK_EQ(back->title, memory::OneLine(m->title), "title");
  TW_FUZZ_CHECK_EQ(back->description, memory::OneLine(m->description), "description");
  TW_FUZZ_CHECK_EQ(back->keywords, memory::OneLine(m->keywords), "keywords");
  TW_FUZZ_CHECK_EQ(back->activation, m->activation, "activation");
  TW_FUZZ_CHECK_EQ(back->volatility, m->volatility, "volatility");
  TW_FUZZ_CHECK_EQ(back->subject_key, m->subject_key, "subject key");
  TW_FUZZ_CHECK_EQ(back->type, m->type, "type");
  TW_FUZZ_CHECK_EQ(back->scope, m->scope, "scope");
  TW_FUZZ_CHECK_EQ(back->body, m->body, "body");
  TW_FUZZ_CHECK_EQ(memory::internal::indexLineName(memory::internal::renderIndexLine(slug, *m)).value_or("<foreign>"),
                   slug, "the index line of the fact");
  TW_FUZZ_CHECK(back->created_at == m->created_at && back->updated_at == m->updated_at &&
                    back->expires_at == m->expires_at && back->last_verified_at == m->last_verified_at,
                "a time changed on the way through the file");
}

}  // namespace
}  // namespace tw::fuzz
