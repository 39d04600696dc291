// Custom slash commands: a command body with any text and the model's
// slash_command arguments. Rendering leaves a body without "$" unchanged,
// puts argument words in as plain text, and reads "$" and digits as the
// number they are, zeros in front or not; the tool either expands, lists or
// fails with an error, never both and never aborts.

#include "base/context.h"
#include "base/strings.h"
#include "command/command.h"
#include "fuzz.h"
#include "tool/tool.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(slash_command) {
  const std::string body(in.Field());
  const std::string arguments(in.TakeRest());
  const std::vector<std::string> words = tw::Fields(arguments);
  command::Command c;
  c.Name = "review";
  c.Body = body;
  const std::string rendered = c.Render(words);
  if (body.find('$') == std::string::npos) TW_FUZZ_CHECK_EQ(rendered, body, "a body without \"$\" changed");
  // Words without "$" in a body of only "$ARGUMENTS" come back joined.
  c.Body = "$ARGUMENTS";
  if (arguments.find('$') == std::string::npos)
    TW_FUZZ_CHECK_EQ(c.Render(words), tw::Join(words, " "), "the words were not put in as written");

  if (!words.empty()) {
    c.Body = "$" + std::string(body.size() % 24, '0') + "1";
    TW_FUZZ_CHECK_EQ(c.Render(words), words[0], "the first word under " + Show(c.Body));
  }

  c.Body = body;
  std::shared_ptr<const tool::Tool> t = command::NewSlashCommandTool({command::EntryFor(c)});
  Result<std::string> out = t->Execute(Context(), arguments);
  if (out.ok()) {
    TW_FUZZ_CHECK(HasPrefix(*out, "Expanded /review — ") || HasPrefix(*out, "Available slash commands:"),
                  "an unexpected result: " + Show(*out));
  } else {
    TW_FUZZ_CHECK(
        HasPrefix(out.error().Message(), "invalid args: ") || HasPrefix(out.error().Message(), "no slash command "),
        "an unexpected error: " + Show(out.error().Message()));
  }
}

}  // namespace
}  // namespace tw::fuzz
