// "/plugins" (also "/plugin") and "/hooks": read-only views of the
// installed plug-in packages and of the lifecycle hooks in force. Installing
// and removing packages is the `plugin` subcommand's.

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/paths.h"
#include "control/controller.h"
#include "hook/runner.h"
#include "i18n/messages.h"
#include "pluginpkg/describe/describe.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

// Both commands split the typed line into words, lower-case the second one and choose a view from
// it, so subcommands match in any letter case. Views go to the transcript as blocks, while
// refusals and errors go out as notices. Package text and error messages pass through
// termtext::Visible before they are shown.
void chatTUI::runPluginSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  const std::string word = words.size() > 1 ? words[1] : std::string();
  const std::string sub = ToLowerASCII(word);
  const std::string home = config::TarnwickHomeDir();
  if (sub.empty() || sub == "ls" || sub == "list") {
    Result<std::string> text = pluginpkg::InstalledListText(home);
    if (!text.ok()) {
      notice("plugins: " + termtext::Visible(text.error().Message()));
      return;
    }
    appendTranscriptBlock(termtext::Visible(*text));
    return;
  }
  if (sub == "show" || sub == "cat") {
    if (words.size() < 3) {
      notice("usage: /plugins show <name>");
      return;
    }
    // The name is passed on in the letter case it was typed in. A quoted name is one word, so
    // "/plugin show "two words"" asks for the package two words.
    Result<std::string> text = pluginpkg::InstalledShowText(home, words[2]);
    if (!text.ok()) {
      notice("plugins: " + termtext::Visible(text.error().Message()));
      return;
    }
    appendTranscriptBlock(termtext::Visible(*text));
    return;
  }
  notice(Sprintf("unknown /plugins subcommand %s - try: /plugins or /plugins show <name>", word));
}

void chatTUI::runHooksSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  const std::string word = words.size() > 1 ? words[1] : std::string();
  const std::string sub = ToLowerASCII(word);
  // Only the second word is checked, so "/hooks list extra" still lists.
  if (!sub.empty() && sub != "list" && sub != "ls") {
    notice("unknown /hooks subcommand " + word + " \xe2\x80\x94 try: /hooks or /hooks list");
    return;
  }
  // Without a controller or a runner this stays empty, and renderHooks is still called to draw the
  // empty view.
  std::vector<hook::ResolvedHook> hooks;
  if (sessionController) {
    if (std::shared_ptr<hook::Runner> runner = sessionController->HookRunner()) hooks = runner->Hooks();
  }
  appendTranscriptBlock(renderHooks(width, hooks));
}

}  // namespace tw::cli::chat
