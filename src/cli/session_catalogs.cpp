/*
 * Gathers the user's session stores, drops repeats, and walks each store page by page to fill one
 * report, printed as text or JSON. Control runs from the command words to
 * currentSessionCatalogRoots, which picks the roots, and then to one inspectCurrentSessionCatalog
 * call per root, each adding to the same report. A problem met in a store becomes an error string
 * in the report and does not end the command, so the roots after it are still visited. The
 * report's state is settled after the last root and decides the exit code.
 */
#include "cli/session_catalogs.h"

#include <unistd.h>

#include <cstdio>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/session_machine.h"
#include "config/paths.h"
#include "pathidentity/pathidentity.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "session/writer_lock.h"

namespace tw::cli {

TW_JSON_DEFINE(sessionCatalogReport);

namespace {

constexpr std::string_view kSessionsUsage = "usage: tarnwick sessions <reindex|diagnose> [--dir PATH] [--json]";

std::string catalogWorkingDirectory() {
  // A failed getcwd, for instance on a path too long for the buffer, gives an empty string, which
  // uniqueSessionCatalogTargets takes to mean that relative paths have no base.
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::vector<sessionCatalogTarget> defaultSessionCatalogTargets() {
  std::vector<sessionCatalogTarget> targets;
  targets.push_back(sessionCatalogTarget{"global", config::SessionDir(), ""});
  const std::string home = config::TarnwickHomeDir();
  // An empty home leaves nothing to join the workspace name to, so that target is left out.
  if (!home.empty()) {
    targets.push_back(
        sessionCatalogTarget{"global", config::ProjectSessionDir(JoinPath(home, "global-workspace")), ""});
  }
  // Projects go in last because the first of two equal places is kept: a project that shares a
  // store with a global target is listed as global.
  for (sessionCatalogTarget& t : projectSessionCatalogTargets()) targets.push_back(std::move(t));
  return uniqueSessionCatalogTargets(targets);
}

std::vector<sessionCatalogTarget> uniqueSessionCatalogTargets(const std::vector<sessionCatalogTarget>& targets) {
  std::vector<sessionCatalogTarget> out;
  std::set<std::string> seen;
  const std::string cwd = catalogWorkingDirectory();
  for (const sessionCatalogTarget& t : targets) {
    const std::string path(TrimSpace(t.path));
    if (path.empty()) continue;
    // Without a working directory a relative path cannot be compared with the others, so it is
    // dropped.
    if (!IsAbs(path) && cwd.empty()) continue;
    const std::string abs = IsAbs(path) ? CleanPath(path) : CleanPath(JoinPath(cwd, path));
    Result<pathidentity::Identity> id = pathidentity::Resolve(abs, "/", true);
    // The key is the resolved identity, or the cleaned absolute path when resolving fails. With
    // the working directory /w, the targets "s" and "/w/s" both become /w/s, so the second is
    // skipped.
    const std::string key = id.ok() ? id->key : abs;
    if (!seen.insert(key).second) continue;
    sessionCatalogTarget kept = t;
    // The absolute form serves the comparison alone; a path given as relative stays relative here.
    kept.path = CleanPath(path);
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> currentSessionCatalogRoots(const std::vector<std::string>& directories) {
  std::vector<sessionCatalogTarget> roots;
  if (!directories.empty()) {
    for (const std::string& d : directories)
      roots.push_back(sessionCatalogTarget{"", session::RootForSessionDir(d), ""});
  } else {
    for (const sessionCatalogTarget& t : defaultSessionCatalogTargets()) {
      roots.push_back(sessionCatalogTarget{t.scope, session::RootForSessionDir(t.path), t.workspace_root});
    }
    // This store is added as it is, without the root mapping the other targets get.
    roots.push_back(sessionCatalogTarget{"global", config::DesktopSessionStoreDir(), ""});
  }
  std::vector<std::string> out;
  // Repeats are removed again after the mapping, since two different session directories can share
  // one root.
  for (const sessionCatalogTarget& t : uniqueSessionCatalogTargets(roots)) out.push_back(t.path);
  return out;
}

void inspectCurrentSessionCatalog(const Context& ctx, std::string_view root_in, bool reindex,
                                  sessionCatalogReport& report) {
  const std::string root = CleanPath(root_in);
  auto persistence = std::make_shared<session::FilesystemPersistence>(root);
  persistence->WithoutListingWatch();
  std::shared_ptr<session::Service> service;
  // Only a reindex needs the service; a diagnosis reads through the persistence alone. If the
  // service cannot be made, the root adds an error and no session counts.
  if (reindex) {
    Result<std::shared_ptr<session::Service>> made = session::Service::NewService("local", persistence);
    if (!made.ok()) {
      report.errors.push_back(made.error().Message());
      return;
    }
    service = *made;
  }
  // Shuts the service down on each way out of the function below, early returns included, and
  // still gets a failure into the report because the caller reads it later. It uses a background
  // context, so a cancelled ctx does not cut the shutdown short.
  struct shutdownOnExit {
    std::shared_ptr<session::Service>& service;
    sessionCatalogReport& report;
    ~shutdownOnExit() {
      if (!service) return;
      if (Error err = service->Shutdown(Background())) report.errors.push_back(err.Message());
    }
  } shutdown{service, report};
  std::string cursor;
  for (;;) {
    Result<session::SessionPage> page = persistence->List(ctx, cursor, 100);
    if (!page.ok()) {
      report.errors.push_back(page.error().Message());
      return;
    }
    for (session::SessionInfo& info : page->sessions) {
      // Counted before the session is known to be readable, so sourceSessions equals indexed plus
      // unindexed plus failed. The active count is separate and overlaps these.
      ++report.sourceSessions;
      if (!info.error.empty()) {
        ++report.failedSessions;
        report.errors.push_back(Sprintf("%s: %s", info.path, info.error));
        continue;
      }
      if (session::ProbeWriterHeld(info.path)) ++report.activeSessions;
      if (reindex) {
        Result<session::SessionInfo> fresh = service->Query()->RefreshMetadata(ctx, "local", info.session_id);
        if (!fresh.ok()) {
          ++report.failedSessions;
          report.errors.push_back(fresh.error().Message());
          continue;
        }
        ++report.refreshedSessions;
        // The fresh record replaces the listed one, so the status check below judges the result of
        // the rebuild.
        info = std::move(*fresh);
      }
      if (info.metadata_status == "ready") {
        ++report.indexedSessions;
      } else {
        ++report.unindexedSessions;
      }
    }
    if (page->next_cursor.empty()) return;
    // A repeated cursor, or an empty page that still names a next one, could keep the loop going
    // without end. The counts gathered so far stay in the report.
    if (page->next_cursor == cursor || page->sessions.empty()) {
      report.errors.push_back("session catalog cursor did not advance");
      return;
    }
    cursor = page->next_cursor;
  }
}

int sessionCatalogCommand(const std::string& name, const std::vector<std::string>& words, bool reindex) {
  FlagSet fs(name);
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print current session catalog diagnostics as JSON");
  fs.PathList("dir", "host session directory; repeat for multiple directories");
  auto [code, ok] = parseCommandFlags(fs, words, stdout, stderr);
  if (!ok) return code;
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "usage: tarnwick %s [--dir PATH] [--json]\n", name.c_str());
    return 2;
  }
  sessionCatalogReport report;
  for (const std::string& root : currentSessionCatalogRoots(fs.GetStrings("dir"))) {
    ++report.directories;
    inspectCurrentSessionCatalog(Background(), root, reindex, report);
  }
  // Three sessions with two indexed and one unindexed give "degraded" and exit code 1 even with no
  // error string.
  if (!report.errors.empty() || report.unindexedSessions > 0) report.state = "degraded";
  if (fs.GetBool("json")) {
    Result<std::string> text = json::MarshalIndent(report, "", "  ");
    if (!text.ok()) {
      std::fprintf(stderr, "error: %s\n", text.error().Message().c_str());
      return 1;
    }
    *text += '\n';
    // The flush is checked as well because fwrite may only fill the buffer, and a full disk can
    // first show when it is emptied.
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "error: write session catalog report failed\n");
      return 1;
    }
  } else {
    std::printf("current sessions: %lld; indexed: %lld; unindexed: %lld; active: %lld; refreshed: %lld; failed: %lld\n",
                static_cast<long long>(report.sourceSessions), static_cast<long long>(report.indexedSessions),
                static_cast<long long>(report.unindexedSessions), static_cast<long long>(report.activeSessions),
                static_cast<long long>(report.refreshedSessions), static_cast<long long>(report.failedSessions));
    // Flushed before the errors so that the summary comes first when both streams go to one place.
    std::fflush(stdout);
    for (const std::string& e : report.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  }
  return report.state == "ready" ? 0 : 1;
}

int sessionsCommand(const std::vector<std::string>& words) {
  if (!words.empty() && (words[0] == "reindex" || words[0] == "diagnose")) {
    // The joined name goes into the usage line, and the operation word is cut off so that it is
    // not taken for a stray argument.
    return sessionCatalogCommand("sessions " + words[0], std::vector<std::string>(words.begin() + 1, words.end()),
                                 words[0] == "reindex");
  }
  std::fprintf(stderr, "%s\n", std::string(kSessionsUsage).c_str());
  return 2;
}

int sessionOrSessionsCommand(const std::string& first, const std::vector<std::string>& words) {
  if (first == "sessions") return sessionsCommand(words);
  return runSessionCommand(words, stdout);
}

}  // namespace tw::cli
