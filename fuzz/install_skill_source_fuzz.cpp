// Skill files named as install sources: parseSkillContent either fails with
// a manifest error or gives a candidate whose name keeps the skill-name
// rule, whose description is one collapsed line, and whose content has its
// CR LF pairs turned into LF and no byte-order mark. Strict parsing never accepts what
// lax parsing refuses.

#include "base/strings.h"
#include "config/tables.h"
#include "fuzz.h"
#include "installsource/internal.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(install_skill_source) {
  const std::string_view text = in.Text();
  auto lax = installsource::parseSkillContent(text, "fallback", "/src/x.md", false);
  auto strict = installsource::parseSkillContent(text, "fallback", "/src/x.md", true);
  TW_FUZZ_CHECK(!(strict.ok() && !lax.ok()), "strict accepts what lax refuses");
  for (const auto* r : {&lax, &strict}) {
    if (!r->ok()) {
      TW_FUZZ_CHECK(Is(r->error(), installsource::errManifestInvalid), "not a manifest error: " + r->error().Message());
      continue;
    }
    const installsource::SkillCandidate& c = **r;
    TW_FUZZ_CHECK(config::IsValidSkillName(c.Name), "an invalid name: " + Show(c.Name));
    TW_FUZZ_CHECK(installsource::collapseSpaces(c.Description) == c.Description,
                  "an uncollapsed description: " + Show(c.Description));
    // Every CR LF pair becomes LF once: a CR that stood before one stays.
    TW_FUZZ_CHECK(c.Content.find("\r\n") == std::string::npos || text.find("\r\r\n") != std::string_view::npos,
                  "CR LF left in the content");
    TW_FUZZ_CHECK(!HasPrefix(c.Content, "\xEF\xBB\xBF"), "a byte-order mark left in the content");
  }
}

}  // namespace
}  // namespace tw::fuzz
