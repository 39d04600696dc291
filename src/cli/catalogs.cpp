/*
 * Runs the commands that rebuild the disposable catalogs and report on their state. One table ties
 * a catalog's name to its database path and its rebuild function: `catalogs reindex` picks a row
 * and calls the function, while `doctor catalogs` visits the rows and only inspects the paths. A
 * rebuild function parses its flags, settles which sources to read, calls the catalog's Rebuild
 * and prints the resulting status as JSON on stdout. Errors go to stderr, with exit code 1 for
 * failed work and 2 for wrong usage.
 */
#include "cli/catalogs.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/session_catalogs.h"
#include "cli/theme.h"
#include "config/paths.h"
#include "projectiondb/projectiondb.h"
#include "session/persistence.h"
#include "session/query.h"
#include "session/service.h"
#include "stats/manager.h"
#include "stats/writer.h"
#include "taskcatalog/catalog.h"
#include "usagecatalog/catalog.h"

namespace tw::cli {

using complete::completionValueNone;
using complete::completionValuePath;

namespace {

constexpr std::string_view kCatalogsUsage = "usage: tarnwick catalogs reindex <catalog> [options]";

struct catalogInspection {
  std::string name;
  projectiondb::Inspection info;
};
TW_JSON_FIELDS(catalogInspection, TW_JSON_FIELD(name, "name"), TW_JSON_FIELD(info, "info"));

// Writes text and a line end to stdout; false when that failed.
bool catalogWriteLine(std::string text) {
  text += '\n';
  // fwrite may do no more than fill the buffer, so a full disk or a closed pipe can first show at
  // the flush. Both must succeed for the line to count as written.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// A rebuilt catalog's status (its compact JSON): one compact line, or with
// --json indented by two spaces.
int printCatalogStatus(const Result<std::string>& compact, bool as_json) {
  if (!compact.ok()) {
    std::fprintf(stderr, "error: %s\n", compact.error().Message().c_str());
    return 1;
  }
  if (!as_json) {
    catalogWriteLine(*compact);
    return 0;
  }
  // The finished compact text is indented rather than the status marshalled again, so both forms
  // hold the same fields in the same order.
  Result<std::string> indented = json::Indent(*compact, "", "  ");
  if (!indented.ok() || !catalogWriteLine(*indented)) {
    std::fprintf(stderr, "error: %s\n",
                 indented.ok() ? "write catalog status failed" : indented.error().Message().c_str());
    return 1;
  }
  return 0;
}

// The flag set of one catalog's rebuild, parsed; nullopt with the exit code
// when the parse ended the command.
struct reindexFlags {
  bool json = false;
  std::vector<std::string> paths;
};
// A null path_flag means the catalog has no choice of sources: the option is then neither defined
// nor read, and paths stays empty. Callers return the code unchanged when the first half is
// nullopt, which covers help as well as errors.
std::pair<std::optional<reindexFlags>, int> parseReindexFlags(const std::string& catalog, const char* path_flag,
                                                              const char* path_help,
                                                              const std::vector<std::string>& args) {
  FlagSet fs("catalogs reindex " + catalog);
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print status as JSON");
  if (path_flag) fs.PathList(path_flag, path_help);
  auto [code, ok] = parseCommandFlags(fs, args, stdout, stderr);
  if (!ok) return {std::nullopt, code};
  reindexFlags f;
  f.json = fs.GetBool("json");
  if (path_flag) f.paths = fs.GetStrings(path_flag);
  return {f, 0};
}

int reportRebuildFailure(const Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

int reindexHistoryCatalog(const std::vector<std::string>& args) {
  auto [flags, code] =
      parseReindexFlags("history", "dir", "session directory to index; repeat for multiple directories", args);
  if (!flags) return code;
  auto [status, err] = rebuildCurrentHistoryCatalog(Background(), flags->paths);
  if (err) return reportRebuildFailure(err);
  return printCatalogStatus(json::Marshal(status), flags->json);
}

int reindexTaskCatalog(const std::vector<std::string>& args) {
  auto [flags, code] =
      parseReindexFlags("tasks", "project", "project root to index; repeat for multiple projects", args);
  if (!flags) return code;
  std::vector<std::string> roots = flags->paths;
  // Without --project the roots come from the user's known session stores. A store with a blank
  // workspace root belongs to no project and is left out; if none remains, the catalog is rebuilt
  // empty.
  if (roots.empty()) {
    for (const sessionCatalogTarget& t : defaultSessionCatalogTargets()) {
      if (!TrimSpace(t.workspace_root).empty()) roots.push_back(t.workspace_root);
    }
  }
  std::vector<taskcatalog::Project> projects;
  // The last element of the path serves as the project's label: the root "/src/app" gives "app".
  for (const std::string& r : roots) projects.push_back(taskcatalog::Project{"", r, Base(r)});
  auto [status, err] = taskcatalog::Rebuild(Background(), "", projects);
  if (err) return reportRebuildFailure(err);
  return printCatalogStatus(json::Marshal(status), flags->json);
}

int reindexUsageCatalog(const std::vector<std::string>& args) {
  auto [flags, code] = parseReindexFlags("usage", nullptr, nullptr, args);
  if (!flags) return code;
  // There is no path flag to pass on, because the source is always the configured statistics
  // directory.
  auto [status, err] = usagecatalog::Rebuild(Background(), "", config::StatsDir());
  if (err) return reportRebuildFailure(err);
  return printCatalogStatus(json::Marshal(status), flags->json);
}

}  // namespace

const std::vector<catalogCommand>& catalogCommands() {
  // Built on first use and never freed, so references to it stay valid even while static objects
  // are destroyed at exit. The path is a function, asked at each use, not a value fixed when the
  // table is built. The completion flags are written out by hand and must match what the row's
  // rebuild function lets parseReindexFlags define.
  static const std::vector<catalogCommand>* table = new std::vector<catalogCommand>{
      {"history",
       [] { return historycatalog::DefaultPath(); },
       reindexHistoryCatalog,
       {{{"--json"}, completionValueNone, {}}, {{"--dir"}, completionValuePath, {}}}},
      {"tasks",
       [] { return taskcatalog::DefaultPath(); },
       reindexTaskCatalog,
       {{{"--json"}, completionValueNone, {}}, {{"--project"}, completionValuePath, {}}}},
      {"usage",
       [] { return usagecatalog::DefaultPath(); },
       reindexUsageCatalog,
       {{{"--json"}, completionValueNone, {}}}},
  };
  return *table;
}

std::pair<historycatalog::Status, Error> rebuildCurrentHistoryCatalog(const Context& ctx,
                                                                      const std::vector<std::string>& directories) {
  // Holds every service opened so far, so that all of them are shut down at the end, whichever way
  // the loop is left.
  std::vector<std::shared_ptr<session::Service>> services;
  std::vector<historycatalog::Root> roots;
  Error failure;
  for (const std::string& root : currentSessionCatalogRoots(directories)) {
    auto persistence = std::make_shared<session::FilesystemPersistence>(CleanPath(root));
    persistence->WithoutListingWatch();
    Result<std::shared_ptr<session::Service>> service = session::Service::NewService("local", persistence);
    if (!service.ok()) {
      failure = service.error();
      // Leaves the loop, not the function: services opened for earlier directories still have to
      // reach the shutdown below.
      break;
    }
    // Stored before Subagents is called, so that a failure there still gets this service shut
    // down.
    services.push_back(*service);
    std::shared_ptr<session::Query> query = (*service)->Query();
    Result<std::shared_ptr<session::Query>> children = query->Subagents();
    if (!children.ok()) {
      failure = children.error();
      break;
    }
    // Each store gives two roots, its own sessions and its subagents' sessions: two directories
    // make four roots.
    roots.push_back(historycatalog::Root{query, query->StorageRoot(), "global", "global", ""});
    roots.push_back(historycatalog::Root{*children, (*children)->StorageRoot(), "global", "global", ""});
  }
  std::pair<historycatalog::Status, Error> result;
  // One store that cannot be opened stops the whole rebuild, so the catalog is not rebuilt from
  // only a part of the stores.
  if (failure) {
    result.second = failure;
  } else {
    result = historycatalog::Rebuild(ctx, roots, historycatalog::Options{});
  }
  std::vector<Error> errs = {result.second};
  // Shutdown waits until the rebuild is over, as the roots read through queries of these services.
  // It takes a fresh context so that a cancelled ctx does not cut the cleanup short.
  for (const std::shared_ptr<session::Service>& s : services) errs.push_back(s->Shutdown(Background()));
  result.second = Join(std::move(errs));
  return result;
}

int catalogsCommand(const std::vector<std::string>& words) {
  // The size is tested first, which makes both words[0] here and words[1] and begin() + 2 below
  // valid. For "reindex usage --json" the usage function receives just "--json".
  if (words.size() < 2 || words[0] != "reindex") {
    std::fprintf(stderr, "%s\n", std::string(kCatalogsUsage).c_str());
    return 2;
  }
  for (const catalogCommand& c : catalogCommands()) {
    if (c.name == words[1]) return c.reindex(std::vector<std::string>(words.begin() + 2, words.end()));
  }
  std::fprintf(stderr, "unknown catalog: %s\n", words[1].c_str());
  return 2;
}

int runSessionOrCatalogCommand(const std::string& first, const std::vector<std::string>& words) {
  configureCLIThemeFromConfig();
  // The destructor runs after the return value has been computed, on both return paths, so usage
  // recorded by the command itself is still flushed.
  struct closeOnExit {
    ~closeOnExit() { closeCLIUsageCatalogs(); }
  } close_usage;
  if (first == "catalogs") return catalogsCommand(words);
  return sessionOrSessionsCommand(first, words);
}

int doctorCatalogsCommand(const std::vector<std::string>& words) {
  FlagSet fs("doctor catalogs");
  fs.StopAtFirstNonFlag();
  fs.Bool("json", "", "print catalog diagnostics as JSON");
  auto [code, ok] = parseCommandFlags(fs, words, stdout, stderr);
  if (!ok) return code;
  // Parsing stops at the first word that is not a flag, so in "more --json" both words are left
  // over and the command is refused.
  if (!fs.Args().empty()) {
    std::fputs("usage: tarnwick doctor catalogs [--json]\n", stderr);
    return 2;
  }
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  std::vector<catalogInspection> rows;
  // A fault is kept in its own row and does not end the loop, so a damaged catalog does not hide
  // the ones after it.
  for (const catalogCommand& c : catalogCommands()) rows.push_back({c.name, projectiondb::Inspect(ctx, c.path())});
  cancel();
  if (fs.GetBool("json")) {
    Result<std::string> text = json::MarshalIndent(rows, "", "  ");
    if (!text.ok() || !catalogWriteLine(*text)) {
      std::fprintf(stderr, "error: %s\n",
                   text.ok() ? "write catalog diagnostics failed" : text.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  std::string out = "Tarnwick disposable catalogs\n";
  for (const catalogInspection& r : rows) {
    // An error outranks the other two states, and the integrity result is shown only for a file
    // that exists and was read without error.
    std::string status = !r.info.error.empty() ? "error: " + r.info.error
                         : !r.info.exists      ? std::string("missing")
                                               : r.info.integrity;
    // The widths are minimums: "missing" is padded to 12 columns, while a longer error text is
    // printed whole and pushes the rest of the line to the right.
    out += fmt::format("  {:<8} {:<12} schema={} size={} path={}\n", r.name, status, r.info.schema, r.info.size,
                       r.info.path);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fputs("error: write catalog diagnostics failed\n", stderr);
    return 1;
  }
  return 0;
}

void closeCLIUsageCatalogs() {
  // The flush comes first, while the catalogs and writers are still open. The results are dropped
  // one by one, so a failure in one step does not keep the next from running.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  (void)stats::Flush(ctx, config::StatsDir());
  (void)stats::CloseUsageCatalogs(ctx);
  (void)stats::CloseRecordDispatchers(ctx);
  cancel();
}

}  // namespace tw::cli
