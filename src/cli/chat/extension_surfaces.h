#pragma once

// What extensions publish into a session, as transcript lines of the chat:
// a status line, a notification, a card with its actions and a form's
// heading. Every text of an extension is outside input: it reaches the
// terminal only through the visible-character forms, never as controls.

#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace tw::cli::chat {

// "[<plugin>] <label>[: <detail>][ (<n>%)]" as a severity line; "" without a
// status.
std::string extensionStatusLine(const event::ExtensionSurfacePayload* p);
// "[<plugin>] <title>[ — <body>]" as a severity line; "" without a
// notification.
std::string extensionNotificationLine(const event::ExtensionSurfacePayload* p);
// "  ! " and the text in the palette's warn colour for "warn", "  ✗ " and
// the text in its danger colour for "error", else "  · " and the text dim.
// The text is taken as it is (already made visible).
std::string extensionSeverityLine(std::string_view severity, std::string_view text);
// The lines of the payload's card, else of its form, else none.
std::vector<std::string> extensionSurfaceLines(const event::ExtensionSurfacePayload* p, int width);
// A card: its heading, body (Markdown rendered for the terminal at the
// width), fields, progress and one "run /<plugin>:<action>" line per action.
std::vector<std::string> extensionCardLines(std::string_view plugin, const event::ExtensionCardView& card, int width);
// A form: its heading, the lines of its message and the hint that its
// fields are asked for through the usual prompts.
std::vector<std::string> extensionFormLines(std::string_view plugin, const event::ExtensionFormView& form);

}  // namespace tw::cli::chat
