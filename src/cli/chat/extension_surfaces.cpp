// Extension surfaces as transcript lines: the chat has no panels for them,
// so a status, a notification, a card or a form becomes a few lines.

#include "cli/chat/extension_surfaces.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/render/markdown.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Turns what extensions publish into finished transcript lines and commits them to the chat. The
// two intake methods at the end receive an event, pass its payload to a line builder, and hand
// each resulting line to commitLine after finalizeStreamed; an empty string or list means there is
// nothing to show. Extension text goes through clean or termtext::Visible before any colour is
// added, so the escapes in a finished line come from the theme and not from the extension.
constexpr std::string_view kBody = "  \xe2\x94\x82 ";  // "  │ "

// One line of an extension's text: nothing in it can drive the terminal,
// control characters show as placeholders.
std::string clean(std::string_view s) {
  // Line feeds survive Visible (bodyLines splits on them), so they are flattened here; "x\ny"
  // becomes "x y" and a one-line entry cannot spread over several rows.
  std::string v = termtext::Visible(s);
  std::replace(v.begin(), v.end(), '\n', ' ');
  std::replace(v.begin(), v.end(), '\t', ' ');
  return std::string(TrimSpace(v));
}

// The fraction is not clamped: 0.3 gives "30%", 0.004 gives "0%" and 1.5 gives "150%".
std::string percent(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", fraction * 100);
  return buf;
}

std::string heading(std::string_view title, std::string_view plugin) {
  const std::string t = clean(title);
  // The fallback tests the cleaned title, so a title of blanks alone also yields the plugin id.
  return accent("\xe2\x97\x86 " + (t.empty() ? clean(plugin) : t));
}

// The lines of a multi-line text without its trailing line ends.
std::vector<std::string> bodyLines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string> out;
  // An empty text still gives one empty line, because Split returns one empty part for it;
  // "a\r\n\nb\n" gives "a", "" and "b".
  for (std::string& l : Split(std::string(text), "\n")) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::string extensionSeverityLine(std::string_view severity, std::string_view text) {
  const cliPalette& p = activePalette();
  if (severity == "warn") return colored(p.warn, "  ! " + std::string(text));
  if (severity == "error") return colored(p.danger, "  \xe2\x9c\x97 " + std::string(text));
  // An unknown severity is not rejected but lands here with the plain ones.
  return dim("  \xc2\xb7 " + std::string(text));
}

std::string extensionStatusLine(const event::ExtensionSurfacePayload* p) {
  if (p == nullptr || !p->status) return "";
  const event::ExtensionStatusView& s = *p->status;
  std::string text = "[" + clean(p->plugin_id) + "] " + clean(s.label);
  if (!s.detail.empty()) text += ": " + clean(s.detail);
  // Presence is tested, not the value: a progress of 0 shows as "(0%)", an absent one adds
  // nothing.
  if (s.progress) text += " (" + percent(*s.progress) + ")";
  return extensionSeverityLine(s.severity, text);
}

std::string extensionNotificationLine(const event::ExtensionSurfacePayload* p) {
  if (p == nullptr || !p->notification) return "";
  const event::ExtensionNotificationView& n = *p->notification;
  std::string text = "[" + clean(p->plugin_id) + "] " + clean(n.title);
  if (!n.body.empty()) text += " \xe2\x80\x94 " + clean(n.body);
  return extensionSeverityLine(n.severity, text);
}

std::vector<std::string> extensionSurfaceLines(const event::ExtensionSurfacePayload* p, int width) {
  if (p == nullptr) return {};
  if (p->card) return extensionCardLines(p->plugin_id, *p->card, width);
  if (p->form) return extensionFormLines(p->plugin_id, *p->form);
  return {};
}

std::vector<std::string> extensionCardLines(std::string_view plugin, const event::ExtensionCardView& card, int width) {
  const i18n::Messages& t = i18n::Current();
  std::vector<std::string> out;
  out.push_back(heading(card.title, plugin));
  std::string body;
  // Markdown wins over plain text when both are set. It is laid out in the columns the bar leaves
  // free, 76 of 80, and never in fewer than one.
  if (!card.markdown.empty()) {
    // (The renderer shows controls of its input as placeholders.)
    mdRenderer md(std::max(1, width - termtext::Width(kBody)));
    body = md.Render(card.markdown);
    // Source that renders to nothing is shown as written, so the card does not lose its content.
    if (body.empty()) body = termtext::Visible(card.markdown);
  } else {
    body = termtext::Visible(card.text);
  }
  // Blank lines keep their place but go out without the bar.
  for (const std::string& l : bodyLines(body)) out.push_back(l.empty() ? std::string() : std::string(kBody) + l);
  for (const event::ExtensionKeyValue& f : card.fields) {
    out.push_back(dim(std::string(kBody) + clean(f.key) + ": " + clean(f.value)));
  }
  if (card.progress) out.push_back(dim(std::string(kBody) + percent(*card.progress)));
  for (const event::ExtensionActionRef& a : card.actions) {
    // The line only names the command to type in the composer, such as "/ci:deploy".
    const std::string hint = Sprintf(t.ExtRunActionFmt, "/" + clean(plugin) + ":" + clean(a.action_id));
    const std::string label = clean(a.label);
    out.push_back(dim(std::string(kBody) + "\xe2\x86\x92 " + (label.empty() ? hint : label + " \xe2\x80\x94 " + hint)));
  }
  return out;
}

std::vector<std::string> extensionFormLines(std::string_view plugin, const event::ExtensionFormView& form) {
  std::vector<std::string> out;
  out.push_back(heading(form.title, plugin));
  for (const std::string& l : bodyLines(termtext::Visible(form.message))) {
    // Unlike a card, a form drops blank lines, including those of spaces alone.
    if (TrimSpace(l).empty()) continue;
    out.push_back(dim(std::string(kBody) + l));
  }
  out.push_back(dim(std::string(kBody) + i18n::Current().ExtFormFieldsHint));
  return out;
}

// ---- event intake

void chatTUI::ingestExtensionStatus(const event::Event& e) {
  const std::string line = extensionStatusLine(e.extension.get());
  // Returning before finalizeStreamed leaves a reply still being streamed untouched when there is
  // no status.
  if (line.empty()) return;
  finalizeStreamed();
  commitLine(line);
}

void chatTUI::ingestExtensionSurface(const event::Event& e) {
  // Must come before the commits below; here it also runs for a payload that yields no lines.
  finalizeStreamed();
  if (e.extension && e.extension->notification) {
    if (std::string line = extensionNotificationLine(e.extension.get()); !line.empty()) commitLine(line);
    return;
  }
  for (const std::string& l : extensionSurfaceLines(e.extension.get(), width)) commitLine(l);
}

}  // namespace tw::cli::chat
