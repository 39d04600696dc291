#pragma once

// How a listed session is named wherever sessions are offered for resuming:
// the start-up picker, the ambiguous-query listing and "/resume".

#include <string>

namespace tw::session {
struct SessionInfo;
}  // namespace tw::session

namespace tw::cli::chat {

// "%d turns · %s" with the trimmed title, else the preview, else "(no user
// message yet)".
std::string sessionSummary(const session::SessionInfo& s);
// The update time in local time as "MM-DD HH:MM"; "" for none.
std::string resumeEntryTime(const session::SessionInfo& s);

}  // namespace tw::cli::chat
