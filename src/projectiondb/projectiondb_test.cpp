/*
 * Runs real SQLite files in a temporary directory through opening, migration, quarantine, rebuild
 * and read-only inspection. The fixture builds options that point at its own directory and at a
 * fake clock no test moves, so file names and migration times can be compared exactly. A typical
 * test opens a database, checks the returned status and the rows, then lists the directory to see
 * which side files were left. Setting RequireDisk turns a fallback to memory into the underlying
 * error, which is how several tests read exact messages. Tests that compare listings or reopen a
 * path mostly close the earlier handle first. Path rules, file-system types and error
 * classification are checked from tables and literal errors without opening a database.
 */
#include "projectiondb/projectiondb.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/path.h"
#include "testing/temp_home.h"

namespace tw::projectiondb {
namespace {

// The table name is joined into the SQL because SQLite cannot bind an identifier as a parameter.
// There is no IF NOT EXISTS, so applying the same step twice fails; the tests that reopen a file
// rely on this.
Migration createTable(int version, std::string table) {
  return Migration{version, [table](const Context&, Tx& tx) {
                     return tx.Exec("CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, v TEXT)");
                   }};
}

// Returns a sorted set, so comparisons do not depend on readdir order. A directory that cannot be
// opened gives the same empty set as an empty one.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Uses lstat, so a dangling symbolic link counts as present. Any failure of the call, not only a
// missing name, reads as absent.
bool pathExists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

class ProjectionDBTest : public ::testing::Test {
 protected:
  // rel is taken relative to the temporary directory. The result points at the fixture's clock, so
  // it must not be used after the test ends.
  Options disk(std::string rel, std::vector<Migration> m = {createTable(1, "items")}) {
    Options o;
    o.Path = tmp_.Join(rel);
    o.Migrations = std::move(m);
    o.Now = &clock_;
    return o;
  }
  // Milliseconds are the unit of both the ".corrupt-" suffix and the applied_at column, so one
  // value serves both checks.
  int64_t nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }

  tw::testing::TempDir tmp_;
  FakeClock clock_;
  Context ctx_;
};

// An index rebuilt from its sources never flushes: every connection runs
// with synchronous=OFF, and the file still opens again and keeps its rows.
TEST_F(ProjectionDBTest, NoSyncOpensEveryConnectionWithoutFlushes) {
  Options o = disk("nosync/p.db", {createTable(1, "a")});
  o.NoSync = true;
  auto h = Open(ctx_, o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // Turning off flushes does not change the journal: the database still uses a write-ahead log.
  EXPECT_EQ(*h->db->QueryText(ctx_, "PRAGMA journal_mode"), "wal");
  // synchronous belongs to a connection, not to the file. Both connections are held at once so
  // that the pool has to open a second one instead of handing the first out again.
  auto c1 = h->db->Acquire(ctx_);
  auto c2 = h->db->Acquire(ctx_);
  ASSERT_TRUE(c1.ok() && c2.ok());
  for (Conn* c : {&*c1, &*c2}) EXPECT_EQ(*c->QueryInt("PRAGMA synchronous"), 0);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the statement
  // succeeded.
  ASSERT_FALSE(c1->Exec("INSERT INTO a DEFAULT VALUES"));
  // Assigning an empty Conn gives the connection back to the pool, which is done before the pool
  // is closed.
  c1 = Conn();
  c2 = Conn();
  h->db->Close();
  auto again = Open(ctx_, o);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again->db->QueryInt(ctx_, "SELECT COUNT(*) FROM a"), 1);
  again->db->Close();
}

TEST_F(ProjectionDBTest, DiskOpenAppliesSchemaPragmasAndModes) {
  Options o = disk("sub/dir/p.db", {createTable(1, "a"), createTable(2, "b")});
  auto h = Open(ctx_, o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->status.state, "ready");
  EXPECT_EQ(h->status.mode, "disk");
  EXPECT_EQ(h->status.path, o.Path);
  // The whole text is compared, which pins the key order, the counters written even at zero, and
  // the absence of the empty last error and quarantined path.
  EXPECT_EQ(json::Marshal(h->status).value_or(""),
            R"({"state":"ready","mode":"disk","path":")" + o.Path +
                R"(","revision":0,"indexed":0,"total":0,"pending":0,"failed":0})");
  // MaxOpenConns was left at 0, which selects the default of 4.
  EXPECT_EQ(h->db->MaxOpen(), 4);
  EXPECT_EQ(h->db->MaxIdle(), 2);
  EXPECT_EQ(*h->db->QueryText(ctx_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT COUNT(*) FROM schema_migrations"), 2);
  EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT applied_at FROM schema_migrations WHERE version=2"), nowMillis());
  // Every connection of the pool runs the URI's pragmas, not only the first.
  auto c1 = h->db->Acquire(ctx_);
  auto c2 = h->db->Acquire(ctx_);
  auto c3 = h->db->Acquire(ctx_);
  ASSERT_TRUE(c1.ok() && c2.ok() && c3.ok());
  // The journal size limit is 4 MiB, the busy timeout is in milliseconds, and synchronous 1 is
  // NORMAL, in contrast to the 0 that NoSync gives.
  for (Conn* c : {&*c1, &*c2, &*c3}) {
    EXPECT_EQ(*c->QueryInt("PRAGMA busy_timeout"), 150);
    EXPECT_EQ(*c->QueryInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c->QueryInt("PRAGMA journal_size_limit"), 4194304);
    EXPECT_EQ(*c->QueryInt("PRAGMA synchronous"), 1);
  }
  // Three connections held together need three real ones, still under the limit of 4. Once all are
  // returned the pool keeps two and closes the third.
  EXPECT_EQ(h->db->OpenConnections(), 3);
  c1 = Conn();
  c2 = Conn();
  c3 = Conn();
  EXPECT_EQ(h->db->OpenConnections(), 2);  // idle connections are min(size, 2)
  struct stat st{};
  ASSERT_EQ(::stat(o.Path.c_str(), &st), 0);
  // The mask drops the file-type bits. Database and created directory must be accessible to their
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp_.Join("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  h->db->Close();

  // Opening again applies nothing twice; a directory with "?", "#" and "%"
  // in its name is a name, not a URI query.
  auto again = Open(ctx_, o);
  // A second run of either CREATE TABLE would fail, so a successful open already shows that the
  // recorded versions were skipped.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->db->QueryInt(ctx_, "SELECT COUNT(*) FROM schema_migrations"), 2);
  Options odd = disk("we?ird#na%20me/p.db");
  auto h2 = Open(ctx_, odd);
  ASSERT_TRUE(h2.ok()) << h2.error().Message();
  EXPECT_TRUE(pathExists(tmp_.Join("we?ird#na%20me/p.db")));
  // If "?" began a query, the path would end at "we" and an entry of that name would appear in the
  // temporary directory.
  EXPECT_EQ(listDir(tmp_.path()).count("we"), 0u);
}

TEST_F(ProjectionDBTest, MemoryFallbacks) {
  Options blank;
  // Spaces alone count as blank, so this selects memory without reporting a failure.
  blank.Path = "  ";
  auto h = Open(ctx_, blank);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->status.state, "ready");
  EXPECT_EQ(h->status.mode, "memory");
  EXPECT_EQ(h->status.path, "");
  EXPECT_EQ(h->status.last_error, "");
  blank.RequireDisk = true;
  EXPECT_EQ(Open(ctx_, blank).error().Message(), "projection requires disk storage");

  Options remote;
  // A remote-looking path is a reason to choose memory, not an error: last_error stays empty and
  // not even the directory is created.
  remote.Path = "/net/tarnwick-projection-test/p.db";
  auto r = Open(ctx_, remote);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.mode, "memory");
  EXPECT_EQ(r->status.last_error, "");
  EXPECT_FALSE(pathExists("/net/tarnwick-projection-test"));

  // A directory that cannot be made: memory with the reason, or an error.
  tmp_.WriteFile("file", "x");
  // The parent "file" is a regular file, so creating "sub" below it fails whatever permissions the
  // test runs with.
  Options blocked = disk("file/sub/p.db");
  auto b = Open(ctx_, blocked);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->status.mode, "memory");
  EXPECT_NE(b->status.last_error, "");
  blocked.RequireDisk = true;
  // rfind with position 0 is a prefix test; the system's reason after the prefix is left open.
  EXPECT_EQ(Open(ctx_, blocked).error().Message().rfind("create projection directory: ", 0), 0u);
}

// The four opens share a label but must not share data. With a common database the second CREATE
// TABLE would fail, and the later counts would exceed 1.
TEST_F(ProjectionDBTest, InMemoryOpensWithOneNameAreSeparate) {
  Options o;
  o.Name = "same name/x";
  o.Migrations = {createTable(1, "items")};
  std::vector<Result<Handle>> handles;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto h = Open(Context(), o);
      // The lock covers only the push, so the opens themselves can overlap. The assertions wait
      // until the threads are joined.
      std::lock_guard lock(mu);
      handles.push_back(std::move(h));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(handles[i].ok()) << handles[i].error().Message();
    ASSERT_FALSE(handles[i]->db->Exec(ctx_, "INSERT INTO items(v) VALUES(?)", {std::to_string(i)}));
  }
  for (auto& h : handles) {
    EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT COUNT(*) FROM items"), 1);
    // A private in-memory SQLite database belongs to one connection; a second connection in the
    // pool would see an empty database without the tables.
    EXPECT_EQ(h->db->MaxOpen(), 1);
  }
}

TEST_F(ProjectionDBTest, CorruptFileIsQuarantinedAndReplaced) {
  Options o = disk("c/p.db");
  // A fixed seed gives the same junk on every run. The content must not be empty, because SQLite
  // accepts an empty file as a new database.
  std::mt19937 rng(7);
  std::string junk(8192, '\0');
  for (char& ch : junk) ch = static_cast<char>(rng());
  tmp_.WriteFile("c/p.db", junk, 0600);
  auto h = Open(ctx_, o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  const std::string moved = o.Path + ".corrupt-" + std::to_string(nowMillis());
  EXPECT_EQ(h->status.state, "ready");
  EXPECT_EQ(h->status.mode, "disk");
  EXPECT_EQ(h->status.quarantined_path, moved);
  // The quarantined file must keep the original bytes, while a fresh, migrated database takes over
  // the old path.
  EXPECT_EQ(tmp_.ReadFile("c/" + Base(moved)), junk);
  EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_NE(json::Marshal(h->status).value_or("").find(R"("quarantinedPath":")" + moved), std::string::npos);

  // The write-ahead log and shared memory files move with the database.
  tmp_.WriteFile("q/x.db", "db", 0600);
  tmp_.WriteFile("q/x.db-wal", "wal", 0600);
  tmp_.WriteFile("q/x.db-shm", "shm", 0600);
  std::string q = Quarantine(tmp_.Join("q/x.db"), clock_.Now());
  EXPECT_EQ(q, tmp_.Join("q/x.db.corrupt-" + std::to_string(nowMillis())));
  // The "-wal" and "-shm" endings stay last, as in x.db.corrupt-N-wal, so SQLite can still pair
  // them with the moved database by name.
  EXPECT_EQ(listDir(tmp_.Join("q")), (std::set<std::string>{Base(q), Base(q) + "-wal", Base(q) + "-shm"}));
  EXPECT_EQ(tmp_.ReadFile("q/" + Base(q) + "-wal"), "wal");
  EXPECT_EQ(Quarantine("", clock_.Now()), "");
  EXPECT_EQ(Quarantine(tmp_.Join("c/missing.db"), clock_.Now()), "");
}

// Opens one file with three migrations, then with two. The strict open must return the typed
// error, and the lenient one must fall back to a degraded memory database while the file stays
// where it is.
TEST_F(ProjectionDBTest, NewerSchemaIsNeverTouched) {
  Options newer = disk("f/p.db", {createTable(1, "a"), createTable(2, "b"), createTable(3, "c")});
  ASSERT_TRUE(Open(ctx_, newer).ok());
  Options older = disk("f/p.db", {createTable(1, "a"), createTable(2, "b")});
  older.RequireDisk = true;
  auto failed = Open(ctx_, older);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "projection schema 3 is newer than supported 2");
  const FutureSchemaError* fe = As<FutureSchemaError>(failed.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Found, 3);
  EXPECT_EQ(fe->Supported, 2);
  // Treating a newer schema as corruption would lead to quarantine, moving a usable database away
  // from the newer program.
  EXPECT_FALSE(isCorruptionError(failed.error()));

  older.RequireDisk = false;
  auto degraded = Open(ctx_, older);
  ASSERT_TRUE(degraded.ok());
  EXPECT_EQ(degraded->status.state, "degraded");
  EXPECT_EQ(degraded->status.mode, "memory");
  EXPECT_EQ(degraded->status.path, "");
  EXPECT_EQ(degraded->status.last_error, "projection schema 3 is newer than supported 2");
  EXPECT_EQ(listDir(tmp_.Join("f")).count("p.db"), 1u);
  for (const std::string& n : listDir(tmp_.Join("f"))) EXPECT_EQ(n.find("corrupt"), std::string::npos) << n;
}

TEST_F(ProjectionDBTest, MigrationGapsAndFailures) {
  // After version 1 the next expected version is 2; the list offers 3, so the open stops there and
  // names the last version in sequence.
  auto gap = Open(ctx_, [&] {
    Options o = disk("g/p.db", {createTable(1, "a"), createTable(3, "c")});
    o.RequireDisk = true;
    return o;
  }());
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().Message(), "projection migration gap after version 1");
  // Version 1 went through before the gap was met.
  Options one = disk("g/p.db", {createTable(1, "a")});
  auto h = Open(ctx_, one);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT MAX(version) FROM schema_migrations"), 1);

  // The first statement of migration 2 succeeds before the step fails, so there is something to
  // roll back.
  Options bad = disk("g/p.db", {createTable(1, "a"), Migration{2, [](const Context&, Tx& tx) -> Error {
                                                                 TW_TRY(tx.Exec("CREATE TABLE half(x)"));
                                                                 return Error::New("boom");
                                                               }}});
  bad.RequireDisk = true;
  auto failed = Open(ctx_, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "apply projection migration 2: boom");
  // h is still open from the earlier step and reads the same file. Finding no "half" table shows
  // that the failed migration's transaction left nothing behind.
  EXPECT_EQ(*h->db->QueryInt(ctx_, "SELECT COUNT(*) FROM sqlite_master WHERE name='half'"), 0);
  // A version with an empty Apply is reported like an absent one, so the empty function is not
  // called.
  Options missing = disk("g/p.db", {createTable(1, "a"), Migration{2, nullptr}});
  missing.RequireDisk = true;
  EXPECT_EQ(Open(ctx_, missing).error().Message(), "projection migration gap after version 1");
}

TEST_F(ProjectionDBTest, RebuildSwapsInAReplacement) {
  Options o = disk("r/p.db");
  auto fill = [](std::string v) {
    return [v](const Context& ctx, DB& db) { return db.Exec(ctx, "INSERT INTO items(v) VALUES(?)", {v}); };
  };
  // A database that did not exist yet: no ".replaced-" file is made.
  ASSERT_FALSE(Rebuild(ctx_, fill("first"), o));
  // The exact set matters: the lock file remains after a rebuild, but no replacement and no
  // write-ahead log files do.
  EXPECT_EQ(listDir(tmp_.Join("r")), (std::set<std::string>{"p.db", "p.db.rebuild.lock"}));

  auto h = Open(ctx_, o);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h->db->QueryText(ctx_, "SELECT v FROM items"), "first");
  // Closing the last connection lets SQLite fold in and remove the "-wal" and "-shm" files, which
  // would otherwise show up in the next exact listing.
  h->db->Close();

  // A failing populate step leaves the old database and no replacement.
  Error err = Rebuild(ctx_, [](const Context&, DB&) { return Error::New("no source"); }, o);
  EXPECT_EQ(err.Message(), "populate projection replacement: no source");
  EXPECT_EQ(listDir(tmp_.Join("r")), (std::set<std::string>{"p.db", "p.db.rebuild.lock"}));
  h = Open(ctx_, o);
  EXPECT_EQ(*h->db->QueryText(ctx_, "SELECT v FROM items"), "first");
  h->db->Close();

  // A successful rebuild replaces the content; KeepReplaced keeps the old file.
  o.KeepReplaced = true;
  ASSERT_FALSE(Rebuild(ctx_, fill("second"), o));
  std::set<std::string> names = listDir(tmp_.Join("r"));
  int replaced = 0;
  // The suffix after ".replaced-" is a time, so the kept file is counted by its prefix.
  for (const auto& n : names) replaced += n.rfind("p.db.replaced-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(replaced, 1);
  h = Open(ctx_, o);
  EXPECT_EQ(*h->db->QueryText(ctx_, "SELECT v FROM items"), "second");

  Options mem = o;
  // The path is still valid here; the Memory flag alone is enough to refuse the rebuild.
  mem.Memory = true;
  EXPECT_EQ(Rebuild(ctx_, nullptr, mem).Message(), "projection rebuild requires a disk path");
}

TEST_F(ProjectionDBTest, ResumableRebuildKeepsItsReplacementForTheSameKey) {
  Options o = disk("k/p.db");
  o.ResumeKey = "source-1";
  // Uses a context of its own, so that cancelling it leaves the fixture's ctx_ usable for the
  // resumed rebuild.
  auto [cctx, cancel] = WithCancel(Context());
  Error err = Rebuild(
      cctx,
      [&](const Context& ctx, DB& db) -> Error {
        // The insert is complete before the cancellation, so the row is already in the pending
        // file when populate returns the context's error.
        TW_TRY(db.Exec(ctx, "INSERT INTO items(v) VALUES('partial')"));
        cancel();
        return ctx.Err();
      },
      o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(pathExists(o.Path + ".rebuild-pending"));

  // The same key resumes the pending replacement; another key starts afresh.
  int64_t seen = -1;
  ASSERT_FALSE(Rebuild(
      ctx_,
      [&](const Context& ctx, DB& db) -> Error {
        // Populate counts the rows it is handed before adding any: 1 is the row left by the
        // cancelled run, 0 a new replacement.
        TW_ASSIGN_OR_RETURN(seen, db.QueryInt(ctx, "SELECT COUNT(*) FROM items"));
        return {};
      },
      o));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(pathExists(o.Path + ".rebuild-pending"));
  o.ResumeKey = "source-2";
  ASSERT_FALSE(Rebuild(
      ctx_,
      [&](const Context& ctx, DB& db) -> Error {
        TW_ASSIGN_OR_RETURN(seen, db.QueryInt(ctx, "SELECT COUNT(*) FROM items"));
        return {};
      },
      o));
  // The database at o.Path now holds the "partial" row, so 0 also shows that a replacement is not
  // seeded from the current database.
  EXPECT_EQ(seen, 0);
}

TEST(ProjectionDBNamesTest, RemoteRulesAndCorruptionClassification) {
  struct PathCase {
    const char* path;
    bool remote;
  };
  // Paths are cleaned before the test: "/nfs/" becomes "/nfs", only 4 bytes, and is local;
  // "/afs//x/../y" becomes "/afs/y" and "/tmp/../net/a" becomes "/net/a", both remote. The prefix
  // must be a whole first component, which rules out "/netx/a" and "/home/nfs/a".
  for (const PathCase& c : std::initializer_list<PathCase>{{"/net/a", true},
                                                           {"/nfs/", false},
                                                           {"/nfs/x", true},
                                                           {"/afs//x/../y", true},
                                                           {"/net", false},
                                                           {"/netx/a", false},
                                                           {"net/a", false},
                                                           {"/home/nfs/a", false},
                                                           {"/tmp/../net/a", true}}) {
    EXPECT_EQ(PathLooksRemote(c.path), c.remote) << c.path;
  }
  struct TypeCase {
    uint64_t magic;
    const char* subtype;
    const char* name;
    bool remote;
  };
  // The subtype decides only the FUSE rows: "sshfs" is a network subtype and is kept in the name,
  // while "ntfs-3g" or an empty subtype gives plain "fuse", which counts as local.
  for (const TypeCase& c : std::initializer_list<TypeCase>{{0x6969, "", "nfs", true},
                                                           {0xFF534D42, "", "cifs", true},
                                                           {0xFE534D42, "", "smbfs", true},
                                                           {0x517B, "", "smbfs", true},
                                                           {0x5346414F, "", "afs", true},
                                                           {0x73757245, "", "coda", true},
                                                           {0x01021997, "", "9p", true},
                                                           {0x00C36400, "", "ceph", true},
                                                           {0x65735546, "sshfs", "fuse.sshfs", true},
                                                           {0x65735546, "", "fuse", false},
                                                           {0x65735546, "ntfs-3g", "fuse", false},
                                                           {0xEF53, "", "", false},
                                                           {0x01021994, "", "", false}}) {
    std::string name = internal::remoteTypeName(c.magic, c.subtype);
    EXPECT_EQ(name, c.name) << std::hex << c.magic;
    EXPECT_EQ(internal::remoteTypeNameIsRemote(name), c.remote) << name;
  }
  // Expects /tmp to lie on a local file system on the machine that runs the test.
  EXPECT_FALSE(filesystemRemote("/tmp"));
  EXPECT_FALSE(filesystemRemote("/no/such/dir/anywhere"));

  EXPECT_FALSE(isCorruptionError(Error()));
  // SQLite's code 11 is SQLITE_CORRUPT and 26 is SQLITE_NOTADB; wrapping must not hide the code.
  // 11 | (1 << 8) is 267, an extended code whose low byte is still 11.
  EXPECT_TRUE(isCorruptionError(Error::Typed(SqliteError{11}, "x")));
  EXPECT_TRUE(isCorruptionError(Error::Typed(SqliteError{26}, "x").Wrap("open")));
  EXPECT_TRUE(isCorruptionError(Error::Typed(SqliteError{11 | (1 << 8)}, "x")));
  // A typed code outranks the text: 5 is SQLITE_BUSY, so the message about a malformed image is
  // ignored. Untyped errors are judged by their text, without regard to case.
  EXPECT_FALSE(isCorruptionError(Error::Typed(SqliteError{5}, "database disk image is malformed")));
  EXPECT_TRUE(isCorruptionError(Error::New("Database Disk Image Is Malformed")));
  EXPECT_TRUE(isCorruptionError(Error::New("projection integrity check: row 3 missing")));
  EXPECT_FALSE(isCorruptionError(Error::New("disk I/O error")));
}

// Inspect reads a database without changing it and puts every problem in
// the record: a missing file keeps its path, a file that is no database and
// one without the migrations table say so, a healthy one gives its schema.
TEST_F(ProjectionDBTest, InspectReportsWithoutChanging) {
  {
    // The block closes and releases the handle first, so the size and time taken below are those
    // of a file nobody is still writing.
    auto h = Open(ctx_, disk("good.sqlite", {createTable(1, "a"), createTable(2, "b")}));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    h->db->Close();
  }
  const std::string good = tmp_.Join("good.sqlite");
  struct stat before{};
  ASSERT_EQ(::stat(good.c_str(), &before), 0);
  Inspection in = Inspect(ctx_, good);
  EXPECT_TRUE(in.exists);
  EXPECT_EQ(in.path, good);
  EXPECT_EQ(in.schema, 2);
  EXPECT_EQ(in.integrity, "ok");
  EXPECT_EQ(in.size, static_cast<int64_t>(before.st_size));
  EXPECT_EQ(in.error, "");
  struct stat after{};
  ASSERT_EQ(::stat(good.c_str(), &after), 0);
  // Unchanged size and nanosecond part of the modification time serve as evidence that the
  // inspection wrote nothing.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);

  const std::string missing = tmp_.Join("cache/none.sqlite");
  in = Inspect(ctx_, missing);
  EXPECT_FALSE(in.exists);
  EXPECT_EQ(in.path, missing);
  // Empty integrity and error texts are left out, while a zero schema and size are still written.
  EXPECT_EQ(*json::Marshal(in), "{\"exists\":false,\"path\":" + json::Quote(missing) + ",\"schema\":0,\"size\":0}");
  EXPECT_FALSE(pathExists(missing));
  EXPECT_EQ(*json::Marshal(Inspect(ctx_, "")), R"({"exists":false,"path":"","schema":0,"size":0})");

  const std::string junk = tmp_.Join("junk.sqlite");
  {
    FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, only some text that is long enough to have a header\n", f);
    std::fclose(f);
  }
  in = Inspect(ctx_, junk);
  EXPECT_TRUE(in.exists);
  // The integrity check itself failed on this file, so there is no first row to report and only
  // the error is set.
  EXPECT_EQ(in.integrity, "");
  EXPECT_EQ(in.error.rfind("file is not a database", 0), 0u) << in.error;

  Options plain;
  plain.Path = tmp_.Join("plain.sqlite");
  {
    auto h = Open(ctx_, plain);
    ASSERT_TRUE(h.ok());
    // Even without migrations an open creates the bookkeeping table, so it has to be dropped to
    // get a sound database that lacks it.
    ASSERT_FALSE(h->db->Exec(ctx_, "DROP TABLE schema_migrations"));
    h->db->Close();
  }
  in = Inspect(ctx_, plain.Path);
  // The integrity text survives although the schema query that follows it fails.
  EXPECT_EQ(in.integrity, "ok");
  EXPECT_EQ(in.schema, 0);
  EXPECT_EQ(in.error.rfind("no such table: schema_migrations", 0), 0u) << in.error;

  auto [done, cancel] = WithCancel(Background());
  cancel();
  in = Inspect(done, good);
  // Existence comes from the file system, not from a query, so it is still reported when the
  // context had ended before the call.
  EXPECT_TRUE(in.exists);
  EXPECT_EQ(in.error, done.Err().Message());
}

}  // namespace
}  // namespace tw::projectiondb
