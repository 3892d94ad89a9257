// The settings store on SQLite.
//
// Schema (user_version 1, application_id APPLICATION_ID):
//   keys(id, parent, name, path, path_fold)   parent 0 is the root; path_fold UNIQUE
//   key_values(id, key_id, name, name_fold, type, data)   UNIQUE(key_id, name_fold)
// name and path keep the spelling a key or value was created with; the
// _fold columns hold the ASCII lower-case form that every lookup compares.
// The whole path is kept so that opening a key is one indexed lookup however
// deep it is. A value's rowid gives the enumeration order, so replacing a
// value updates the row in place.
//
// Each thread keeps its own connections, one per file, with the statements
// prepared once: a polling thread that reads a value every millisecond must
// not pay for opening SQLite each time.
//
// Each connection also keeps what its reads found, for as long as the file is
// known not to have changed, so that reading an unchanged value costs neither
// a transaction nor a system call. Two signs tell of a change:
//  - the file's change counter (settings_changes.h), one memory load, which
//    every writer of this library counts up after its change is committed:
//    once a reader sees the new count, a read transaction it starts sees the
//    change. Counting before the commit would let a reader fetch the old data
//    under the new count and keep it;
//  - PRAGMA data_version, looked at every FOREIGN_CHECK_MS, for the writers
//    that do not count: other programs, a writer that died between its commit
//    and its count, a process with another table of counters.
// The file's identity is looked at on the same period, not at every call.
#include "platform/settings_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/settings_changes.h"

namespace vexa6::platform {

namespace {

constexpr int SCHEMA_VERSION = 1;
// "VX6R": tells our files from other SQLite databases at the same path.
constexpr std::int64_t APPLICATION_ID = 0x56583652;
constexpr int BUSY_TIMEOUT_MS = 5000;
// Enough for a thread that alternates between a few files, small enough that
// a long-lived thread does not pile up handles of files it no longer uses.
constexpr std::size_t CACHED_CONNECTIONS = 4;
// Half the promised bound: the coarse clock and a late thread have room.
constexpr std::int64_t FOREIGN_CHECK_MS = FOREIGN_WRITE_BOUND_MS / 2;
static_assert(FOREIGN_CHECK_MS > 0);
// What one connection keeps of its reads. The library's own settings are a
// few dozen short values; a value too large for a sixteenth of this is read
// from the file each time.
constexpr std::size_t KEPT_BYTES = 64 * 1024;
constexpr std::size_t KEPT_LARGEST = KEPT_BYTES / 16;
// Roughly what a kept entry costs beyond its text and data.
constexpr std::size_t ENTRY_OVERHEAD = 96;

constexpr const char* CREATE_SCHEMA =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " path_fold TEXT NOT NULL UNIQUE);"
    "CREATE INDEX keys_by_parent ON keys(parent);"
    "CREATE TABLE key_values("
    " id INTEGER PRIMARY KEY,"
    " key_id INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key_id, name_fold));"
    // Index entries carry the rowid, so this also yields creation order.
    "CREATE INDEX key_values_by_key ON key_values(key_id);"
    "PRAGMA application_id = 1448621650;"
    "PRAGMA user_version = 1;";

enum Stmt {
  BEGIN,
  COMMIT,
  ROLLBACK,
  FIND_KEY,
  INSERT_KEY,
  READ_VALUE,
  SET_VALUE,
  DELETE_VALUE,
  ENUM_VALUES,
  ENUM_SUBKEYS,
  DELETE_TREE_VALUES,
  DELETE_TREE_KEYS,
  DATA_VERSION,
  STMT_COUNT
};

constexpr const char* STMT_SQL[STMT_COUNT] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, path FROM keys WHERE path_fold = ?1",
    "INSERT INTO keys(parent, name, path, path_fold) VALUES(?1, ?2, ?3, ?4)",
    // The stored spelling comes along: the exact-name check and the read of
    // the data are answered by one row.
    "SELECT name, type, data FROM key_values WHERE key_id = ?1 AND name_fold = ?2",
    // The EXISTS keeps a key deleted by someone else from collecting
    // orphaned values; the upsert keeps the row, hence its name spelling
    // and its place in the enumeration.
    "INSERT INTO key_values(key_id, name, name_fold, type, data)"
    " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM keys WHERE id = ?1)"
    " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM key_values WHERE key_id = ?1 AND name_fold = ?2",
    "SELECT name FROM key_values WHERE key_id = ?1 ORDER BY id",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id",
    "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE id = ?1"
    " UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM key_values WHERE key_id IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE id = ?1"
    " UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
    " DELETE FROM keys WHERE id IN tree",
    "PRAGMA data_version",
};

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lets a map keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// False for an empty path, an empty part (leading, trailing or doubled
// backslash) or a zero byte, which no C caller could have passed.
bool ValidPath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos && path.front() != '\\' &&
         path.back() != '\\' && path.find("\\\\") == std::string_view::npos;
}

// Splits "A\B\C"; false for a path that ValidPath refuses.
bool SplitPath(std::string_view path, std::vector<std::string_view>* parts) {
  if (!ValidPath(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return false;
    parts->push_back(part);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Counts the forks this process came through: cheaper to compare on every
// call than getpid(), which is a system call.
std::atomic<unsigned> g_forkGeneration{0};

unsigned ForkGeneration() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forkGeneration.load(std::memory_order_relaxed);
}

bool ValidName(std::string_view name) { return name.find('\0') == std::string_view::npos; }

int Primary(int rc) { return rc & 0xFF; }

// Milliseconds of a clock that the C library reads without a system call.
std::int64_t CoarseMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<void (*)()> g_afterCommitHook{nullptr};

// Moves whenever a read in this process may answer otherwise than before for
// a reason the file's change counter does not show (every write through the
// library counts there, this process's too): a foreign write or a replaced
// file seen by any thread's check, another file named by the environment.
// SettingsReadStamp's quick answer rests on it and the counter.
std::atomic<std::uint64_t> g_storeEpoch{1};

void MoveStoreEpoch() { g_storeEpoch.fetch_add(1, std::memory_order_acq_rel); }

// What the reads of one connection found, kept while the file is unchanged.
struct ReadCache {
  struct Key {
    bool found = false;
    std::int64_t id = 0;
    std::string spelling;
  };
  struct Value {
    bool found = false;
    std::string name;  // as stored
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };
  // By the spelling asked for, not the folded one: a look-up then costs no
  // folding, and the few callers that spell a name two ways keep two
  // entries of one row, dropped together.
  using Values = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  std::unordered_map<std::string, Key, TextHash, std::equal_to<>> keys;  // by path
  std::unordered_map<std::int64_t, Values> values;                       // by key id
  std::size_t bytes = 0;
  // Counts the Clears: an entry found before one is gone after it.
  std::uint64_t clears = 0;
  // The last value that ReadExact found kept, for the reader that asks the
  // same one again and again (the window before every command): two names
  // compared cost less than two hashed look-ups. Points into values.
  struct Last {
    std::string path, name;
    const Value* value = nullptr;
  } last;

  void Clear() {
    keys.clear();
    values.clear();
    bytes = 0;
    ++clears;
    last.value = nullptr;
  }

  // Makes room for an entry of this many bytes of text and data; false when
  // it is too large to keep. Full means emptied: the working set of a
  // settings reader is small, and a bound matters more than what is kept.
  bool Room(std::size_t size) {
    if (size > KEPT_LARGEST) return false;
    size += ENTRY_OVERHEAD;
    if (bytes + size > KEPT_BYTES) Clear();
    bytes += size;
    return true;
  }
};

// The busy handler waits for locks, but SQLite gives up at once in a few
// cases (a WAL being recovered, a snapshot gone stale); those are retried
// here until the same time-out has passed. Only for the first step of a
// statement that starts its own transaction, or of BEGIN/COMMIT.
int StepRetry(sqlite3_stmt* stmt) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (Primary(rc) != SQLITE_BUSY && Primary(rc) != SQLITE_LOCKED) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return rc;
    sqlite3_reset(stmt);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A statement that ends its read or write on leaving the scope: a statement
// left unreset would hold its snapshot and keep the WAL from being reset.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  ~Use() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt;
};

bool BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

bool StatFile(const std::string& path, dev_t* dev, ino_t* ino) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Creates each missing folder of path with mode 0700.
bool MakeFolders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) == 0) {
      // The umask could have taken the owner's own bits away.
      chmod(part.c_str(), 0700);
      continue;
    }
    struct stat st;
    if (errno != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Why this thread's last attempt to open a store file failed; empty after
// one that worked.
thread_local std::string t_openError;

bool OpenFailed(std::string why) {
  t_openError = std::move(why);
  return false;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Only the caller or root could have made a link owned by one of them in a
// folder owned by one of them. Any other link may have been planted to make
// the store read a file of the planter's choosing, or create one where they
// want it.
bool Trusted(uid_t uid) { return uid == geteuid() || uid == 0; }

constexpr int MAX_LINKS = 8;

// The file that path names, as an absolute path with no link in it, after
// following the links of its final part under the rule above; *missing when
// there is no such file yet.
bool ResolveStoreFile(const std::string& path, std::string* file, bool* missing, std::string* why) {
  std::string current = path;
  for (int links = 0;; ++links) {
    const std::size_t slash = current.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : current.substr(0, slash);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    // The folders on the way may be links of any kind, as before.
    char* real = realpath(folder.c_str(), nullptr);
    if (!real) return (*why = SystemError(folder), false);
    const std::string realFolder = real;
    std::free(real);
    const std::string full = (realFolder == "/" ? "" : realFolder) + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      if (errno != ENOENT) return (*why = SystemError(full), false);
      *file = full;
      *missing = true;
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      *file = full;
      *missing = false;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) return (*why = full + " is not a regular file", false);
    struct stat dir;
    if (stat(realFolder.c_str(), &dir) != 0) return (*why = SystemError(realFolder), false);
    if (!Trusted(st.st_uid))
      return (*why = full + " is a link owned by another user: not followed", false);
    if (!Trusted(dir.st_uid))
      return (
          *why = full + " is a link in " + realFolder + ", a folder of another user: not followed",
          false);
    if (links == MAX_LINKS) return (*why = full + ": too many links", false);
    char target[4096];
    const ssize_t n = readlink(full.c_str(), target, sizeof target);
    if (n < 0) return (*why = SystemError(full), false);
    if (n == 0 || static_cast<std::size_t>(n) == sizeof target)
      return (*why = full + ": a link that names no usable path", false);
    const std::string next(target, static_cast<std::size_t>(n));
    current = next[0] == '/' ? next : realFolder + "/" + next;
  }
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

// The default location; empty when there is no home to put it in.
std::string DefaultFolder() {
  // Relative values of XDG_CONFIG_HOME are to be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/vexa6";
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/.config/vexa6";
}

}  // namespace

std::string SettingsStoreOpenError() { return t_openError; }

std::string SettingsStorePath() {
  const char* env = std::getenv("VEXA_REGISTRY");
  if (env && *env) return env;
  std::string folder = DefaultFolder();
  return folder.empty() ? std::string() : folder + "/registry.db";
}

struct SettingsConnection {
  // Serialises the statements of this connection: a key may be handed to
  // another thread than the one that opened it.
  std::mutex mutex;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmts[STMT_COUNT] = {};
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // When Connect last compared the file's identity; only the thread whose
  // list holds the connection touches it.
  std::int64_t lastStat = 0;
  // The file's change counter, null when there is none to share: then
  // nothing is kept and every read asks the file.
  std::uint64_t* changes = nullptr;
  // What the kept reads were checked against, under mutex.
  std::uint64_t seenChanges = 0;
  std::int64_t seenDataVersion = 0;
  std::int64_t lastForeignCheck = 0;
  ReadCache cache;
  // Tells this connection from every other of the process, past and future.
  const std::uint64_t serial = NextSerial();

  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }
  // SQLite forbids carrying a connection into a child of fork: its POSIX
  // locks stay with the parent, and the copied state may be mid-change. The
  // child neither uses nor closes it, and opens its own.
  unsigned generation = ForkGeneration();

  SettingsConnection() = default;
  SettingsConnection(const SettingsConnection&) = delete;
  SettingsConnection& operator=(const SettingsConnection&) = delete;

  ~SettingsConnection() {
    if (generation != ForkGeneration()) return;
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }

  sqlite3_stmt* operator[](Stmt s) const { return stmts[s]; }

  bool Exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Runs a one-row statement that is prepared only for this purpose.
  bool QueryOnce(const char* sql, std::string* text, std::int64_t* a, std::int64_t* b,
                 std::int64_t* c) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return false;
    }
    int rc = StepRetry(stmt);
    bool ok = rc == SQLITE_ROW;
    if (ok) {
      if (text) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        *text = t ? reinterpret_cast<const char*>(t) : "";
      }
      if (a) *a = sqlite3_column_int64(stmt, 0);
      if (b) *b = sqlite3_column_int64(stmt, 1);
      if (c) *c = sqlite3_column_int64(stmt, 2);
    }
    sqlite3_finalize(stmt);
    return ok;
  }

  bool Begin() { return StepAndReset(BEGIN); }

  bool Commit() {
    if (StepAndReset(COMMIT)) return true;
    Rollback();
    return false;
  }

  void Rollback() {
    // A failed statement may have rolled back already.
    if (!sqlite3_get_autocommit(db)) StepAndReset(ROLLBACK);
  }

  bool StepAndReset(Stmt s) {
    Use use(stmts[s]);
    return StepRetry(*use) == SQLITE_DONE;
  }

  bool Open(const std::string& file);
  bool InitSchema();

  bool DataVersion(std::int64_t* version) {
    Use use(stmts[DATA_VERSION]);
    if (StepRetry(*use) != SQLITE_ROW) return false;
    *version = sqlite3_column_int64(*use, 0);
    return true;
  }

  // Takes up the file's counter once the file is open.
  void StartWatching() {
    lastStat = lastForeignCheck = CoarseMs();
    std::uint64_t* counter = ChangeCounterOf(dev, ino);
    if (!counter) return;
    seenChanges = LoadChanges(counter);
    if (DataVersion(&seenDataVersion)) changes = counter;
  }

  // Before every read, under mutex: forgets what was kept if the file may
  // have changed since. False when nothing may be kept at all.
  bool Watch() {
    if (!changes) return false;
    const std::uint64_t count = LoadChanges(changes);
    if (count != seenChanges) {
      cache.Clear();
      seenChanges = count;
    }
    const std::int64_t now = CoarseMs();
    if (now - lastForeignCheck >= FOREIGN_CHECK_MS) {
      std::int64_t version = 0;
      if (!DataVersion(&version)) {
        cache.Clear();
        MoveStoreEpoch();
        return false;
      }
      lastForeignCheck = now;
      if (version != seenDataVersion) {
        cache.Clear();
        MoveStoreEpoch();
        seenDataVersion = version;
      }
    }
    return true;
  }

  // After every write, committed or not (a count too many costs a reader
  // one look at the file; one too few, a stale read).
  void Changed() {
    cache.Clear();
    if (void (*hook)() = g_afterCommitHook.load()) hook();
    if (changes) CountChange(changes);
  }

  // False in a child of fork for a key opened before it.
  bool Usable() const { return generation == ForkGeneration(); }
};

namespace {

// What the header and the schema say about a file.
enum class Marks { Ours, Empty, Foreign };

bool ReadMarks(SettingsConnection& conn, Marks* marks) {
  std::int64_t app = 0, version = 0, tables = 0;
  if (!conn.QueryOnce("SELECT (SELECT application_id FROM pragma_application_id),"
                      " (SELECT user_version FROM pragma_user_version),"
                      " (SELECT count(*) FROM sqlite_schema)",
                      nullptr, &app, &version, &tables))
    return false;
  if (app == APPLICATION_ID && version == SCHEMA_VERSION) *marks = Marks::Ours;
  else if (app == 0 && version == 0 && tables == 0) *marks = Marks::Empty;
  else
    // Another program's database, or a later version of ours whose layout
    // this code cannot know: left untouched. A later version migrates
    // upward from the user_version it finds here.
    *marks = Marks::Foreign;
  return true;
}

}  // namespace

// Looked at again under the write lock: two processes may be setting up the
// same new file.
bool SettingsConnection::InitSchema() {
  if (!Begin()) return false;
  Marks marks;
  if (!ReadMarks(*this, &marks) || marks == Marks::Foreign ||
      (marks == Marks::Empty && !Exec(CREATE_SCHEMA))) {
    Rollback();
    return false;
  }
  return Commit();
}

bool SettingsConnection::Open(const std::string& given) {
  path = given;
  std::string file, why;
  for (int attempt = 0;; ++attempt) {
    bool missing = false;
    if (!ResolveStoreFile(given, &file, &missing, &why)) return OpenFailed(why);
    if (!missing) break;
    // A new file is made here, never through a link (O_EXCL refuses one
    // even when it dangles), and for its owner only whatever the umask.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const bool ok = fchmod(fd, 0600) == 0;
      close(fd);
      if (!ok) return OpenFailed(SystemError(file));
      break;
    }
    // Made meanwhile by another process, or a link planted meanwhile: the
    // next look decides.
    if (errno != EEXIST || attempt == 2) return OpenFailed(SystemError("cannot create " + file));
  }
  // The name holds no link now, and SQLite is told to refuse one that
  // appears in its place before it opens. The connection mutex above does
  // the serialising, so SQLite's own is not needed.
  int rc =
      sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK)
    return OpenFailed("cannot open " + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
  // SQLite falls back to reading when it may not write; a store that cannot
  // take the defaults it hands out is no use.
  if (sqlite3_db_readonly(db, "main") != 0) return OpenFailed(file + " cannot be written");
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  // The first statement reads the header: a file that is not a database
  // fails here. Someone else's file is refused before anything is changed
  // in it, the journal mode included.
  Marks marks;
  if (!ReadMarks(*this, &marks))
    return OpenFailed("cannot read " + file + ": " + sqlite3_errmsg(db));
  if (marks == Marks::Foreign)
    return OpenFailed(file + " is another program's database, or a later version's");
  std::string mode;
  if (!QueryOnce("PRAGMA journal_mode = WAL", &mode, nullptr, nullptr, nullptr))
    return OpenFailed("cannot set up " + file + ": " + sqlite3_errmsg(db));
  // WAL lets readers go on while one process writes, and a writer killed
  // mid-transaction leaves only an uncommitted tail that is ignored. If the
  // file system cannot do WAL, the rollback journal is just as safe, only
  // slower under contention. NORMAL syncs at checkpoints: a crash of the
  // machine may lose the last changes, never corrupt the file.
  if (!Exec("PRAGMA synchronous = NORMAL"))
    return OpenFailed("cannot set up " + file + ": " + sqlite3_errmsg(db));
  // The transaction statements first: setting up the tables needs them, and
  // the others can only be prepared once the tables exist.
  auto prepare = [this](int first, int end) {
    for (int s = first; s < end; ++s)
      if (sqlite3_prepare_v3(db, STMT_SQL[s], -1, SQLITE_PREPARE_PERSISTENT, &stmts[s], nullptr) !=
          SQLITE_OK)
        return false;
    return true;
  };
  if (!prepare(BEGIN, ROLLBACK + 1) || (marks == Marks::Empty && !InitSchema()) ||
      !prepare(ROLLBACK + 1, STMT_COUNT))
    return OpenFailed("cannot set up " + file + ": " + sqlite3_errmsg(db));
  if (!StatFile(path, &dev, &ino)) return OpenFailed(SystemError(path));
  return true;
}

namespace {

struct ConnectionCache {
  unsigned generation = ForkGeneration();
  std::vector<std::shared_ptr<SettingsConnection>> list;  // most recent first
};

thread_local ConnectionCache t_cache;

// A copy of an environment variable, to tell whether it changed.
struct EnvCopy {
  bool set = false;
  std::string value;
  bool Same(const char* now) const { return now ? set && value == now : !set; }
  void Take(const char* now) {
    set = now != nullptr;
    value = now ? now : "";
  }
};

// The process's environment as an array of string pointers. setenv,
// unsetenv and putenv each replace, add or remove a pointer (or the array),
// so while the array is the one taken, getenv finds the same strings.
struct EnvSnapshot {
  char** array = nullptr;
  std::vector<char*> entries;  // with the closing null

  bool Same() const {
    if (!array || environ != array) return false;
    // Stops at the first difference, so it never reads past a shorter array.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (array[i] != entries[i]) return false;
    return true;
  }
  void Take() {
    array = environ;
    entries.clear();
    for (char** e = array; e; ++e) {
      entries.push_back(*e);
      if (!*e) break;
    }
  }
};

// SettingsStorePath, made again only when a variable it comes from changed:
// it is asked at every call, and building it (or looking up the home folder)
// would cost more than a kept read. *isDefault tells that VEXA_REGISTRY is
// unset or empty.
const std::string& CurrentStorePath(bool* isDefault) {
  thread_local struct {
    bool valid = false;
    EnvSnapshot env;
    EnvCopy registry, xdg, home;
    const char *registryAt = nullptr, *xdgAt = nullptr, *homeAt = nullptr;
    std::string path;
  } memo;
  // An environment whose strings are all where they were would give the
  // same answers: the variables are then only compared, not looked up (a
  // string changed in place, as putenv allows, shows in the comparison).
  if (memo.valid && memo.env.Same() && memo.registry.Same(memo.registryAt) &&
      memo.xdg.Same(memo.xdgAt) && memo.home.Same(memo.homeAt)) {
    *isDefault = !(memo.registryAt && *memo.registryAt);
    return memo.path;
  }
  const char* registry = std::getenv("VEXA_REGISTRY");
  *isDefault = !(registry && *registry);
  const char* xdg = *isDefault ? std::getenv("XDG_CONFIG_HOME") : nullptr;
  const char* home = *isDefault ? std::getenv("HOME") : nullptr;
  if (!memo.valid || !memo.registry.Same(registry) || !memo.xdg.Same(xdg) ||
      !memo.home.Same(home)) {
    memo.path = SettingsStorePath();
    MoveStoreEpoch();
    memo.registry.Take(registry);
    memo.xdg.Take(xdg);
    memo.home.Take(home);
    memo.valid = true;
  }
  memo.env.Take();
  memo.registryAt = registry;
  memo.xdgAt = xdg;
  memo.homeAt = home;
  return memo.path;
}

// The connection of this thread for the file Open would use now, first in
// the thread's list (and kept alive by it) until the thread's next call here;
// null when there is none.
const std::shared_ptr<SettingsConnection>* ConnectHere() {
  bool isDefault = false;
  const std::string& path = CurrentStorePath(&isDefault);
  if (path.empty()) {
    OpenFailed("no settings file: VEXA_REGISTRY is not set and there is no home folder");
    return nullptr;
  }

  ConnectionCache& cache = t_cache;
  if (cache.generation != ForkGeneration()) {
    // Inherited through fork: released without being closed.
    cache.list.clear();
    cache.generation = ForkGeneration();
  }
  for (auto it = cache.list.begin(); it != cache.list.end(); ++it) {
    SettingsConnection& conn = **it;
    if (conn.path != path) continue;
    // A file removed or replaced since (or a relative name that now means
    // another file): the old connection would go on using the old inode.
    // Looked at on the period of the foreign writers' check, not at every
    // call: a system call here would cost more than the whole kept read.
    bool same = true;
    const std::int64_t now = CoarseMs();
    if (now - conn.lastStat >= FOREIGN_CHECK_MS) {
      dev_t dev;
      ino_t ino;
      same = StatFile(path, &dev, &ino) && dev == conn.dev && ino == conn.ino;
      conn.lastStat = now;
    }
    if (same) {
      std::rotate(cache.list.begin(), it, it + 1);
      t_openError.clear();
      return &cache.list.front();
    }
    cache.list.erase(it);
    MoveStoreEpoch();
    break;
  }

  const std::string folder = path.substr(0, path.rfind('/'));
  if (isDefault && !MakeFolders(folder)) {
    OpenFailed(SystemError("cannot make the folder " + folder));
    return nullptr;
  }
  auto conn = std::make_shared<SettingsConnection>();
  if (!conn->Open(path)) return nullptr;
  conn->StartWatching();
  t_openError.clear();
  cache.list.insert(cache.list.begin(), std::move(conn));
  if (cache.list.size() > CACHED_CONNECTIONS) cache.list.pop_back();
  return &cache.list.front();
}

std::shared_ptr<SettingsConnection> Connect() {
  const std::shared_ptr<SettingsConnection>* conn = ConnectHere();
  return conn ? *conn : nullptr;
}

// Finds the key of a whole path: 1 found, 0 missing, -1 failed.
int FindKey(SettingsConnection& conn, std::string_view fold, std::int64_t* id,
            std::string* spelling) {
  Use find(conn[FIND_KEY]);
  BindText(*find, 1, fold);
  int rc = StepRetry(*find);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  const char* path = reinterpret_cast<const char*>(sqlite3_column_text(*find, 1));
  if (!path) return -1;
  *id = sqlite3_column_int64(*find, 0);
  spelling->assign(path, static_cast<std::size_t>(sqlite3_column_bytes(*find, 1)));
  return 1;
}

// FindKey answered from what the connection keeps while the file is
// unchanged (keep: what Watch said), else from the file into *scratch (and
// kept if it fits). Null when the file could not be read; the result lives
// until the next call on the connection. Under the connection's mutex,
// outside any transaction.
const ReadCache::Key* KeptKey(SettingsConnection& conn, bool keep, std::string_view path,
                              ReadCache::Key* scratch) {
  if (keep) {
    auto it = conn.cache.keys.find(path);
    if (it != conn.cache.keys.end()) return &it->second;
  }
  const int found = FindKey(conn, Fold(path), &scratch->id, &scratch->spelling);
  if (found < 0) return nullptr;
  scratch->found = found == 1;
  if (!scratch->found) scratch->spelling.clear();
  if (!keep || !conn.cache.Room(path.size() + scratch->spelling.size())) return scratch;
  return &conn.cache.keys.emplace(path, std::move(*scratch)).first->second;
}

// KeptKey as FindKey answers: 1 found, 0 missing, -1 failed.
int LookUpKey(SettingsConnection& conn, std::string_view path, std::int64_t* id,
              std::string* spelling) {
  ReadCache::Key scratch;
  const ReadCache::Key* key = KeptKey(conn, conn.Watch(), path, &scratch);
  if (!key) return -1;
  if (!key->found) return 0;
  *id = key->id;
  *spelling = key->spelling;
  return 1;
}

// A key's value of this name (case ignored), from what the connection keeps
// while the file is unchanged (keep: what Watch said), else from the file
// into *scratch (and kept if it fits).
// Null when the file could not be read; the result lives until the next
// call on the connection. Under the connection's mutex.
const ReadCache::Value* ReadValue(SettingsConnection& conn, bool keep, std::int64_t key,
                                  std::string_view name, ReadCache::Value* scratch) {
  if (keep) {
    auto k = conn.cache.values.find(key);
    if (k != conn.cache.values.end()) {
      auto v = k->second.find(name);
      if (v != k->second.end()) return &v->second;
    }
  }
  {
    const std::string fold = Fold(name);
    Use read(conn[READ_VALUE]);
    sqlite3_bind_int64(*read, 1, key);
    BindText(*read, 2, fold);
    const int rc = StepRetry(*read);
    if (rc == SQLITE_ROW) {
      const char* stored = reinterpret_cast<const char*>(sqlite3_column_text(*read, 0));
      if (!stored) return nullptr;
      scratch->name.assign(stored, static_cast<std::size_t>(sqlite3_column_bytes(*read, 0)));
      scratch->type = static_cast<std::uint32_t>(sqlite3_column_int64(*read, 1));
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(*read, 2));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(*read, 2));
      if (bytes) scratch->data.assign(bytes, bytes + size);
      else if (size == 0 && sqlite3_errcode(conn.db) != SQLITE_NOMEM) scratch->data.clear();
      else return nullptr;
      scratch->found = true;
    } else if (rc != SQLITE_DONE) {
      return nullptr;
    }
  }
  if (!keep || !conn.cache.Room(name.size() + scratch->name.size() + scratch->data.size()))
    return scratch;
  ReadCache::Value& kept = conn.cache.values[key][std::string(name)];
  kept = std::move(*scratch);
  return &kept;
}

// Tells the readers of the file of a change when it leaves the scope, which
// is after the change's commit (or rollback).
class Writing {
 public:
  explicit Writing(SettingsConnection& conn) : m_conn(conn) {}
  ~Writing() { m_conn.Changed(); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  SettingsConnection& m_conn;
};

// Inside the caller's write transaction: finds or adds each key from the
// root down. Below the first missing key every key is missing, so each new
// key costs its insert and no look-up. *created tells whether the last one
// was added.
bool CreateKeys(SettingsConnection& conn, const std::string& fold,
                const std::vector<std::string_view>& parts, std::int64_t* id, std::string* spelling,
                bool* created) {
  std::int64_t parent = 0;
  std::string keySpelling;
  bool missing = false;
  std::size_t end = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    end += (i ? 1 : 0) + parts[i].size();
    const std::string_view prefixFold = std::string_view(fold).substr(0, end);
    std::int64_t key = 0;
    if (!missing) {
      std::string found;
      const int rc = FindKey(conn, prefixFold, &key, &found);
      if (rc < 0) return false;
      if (rc == 1) keySpelling = std::move(found);
      missing = rc == 0;
    }
    if (missing) {
      if (i) keySpelling += '\\';
      keySpelling += parts[i];
      Use insert(conn[INSERT_KEY]);
      sqlite3_bind_int64(*insert, 1, parent);
      BindText(*insert, 2, parts[i]);
      BindText(*insert, 3, keySpelling);
      BindText(*insert, 4, prefixFold);
      if (sqlite3_step(*insert) != SQLITE_DONE) return false;
      key = sqlite3_last_insert_rowid(conn.db);
      if (i + 1 == parts.size()) *created = true;
    }
    parent = key;
  }
  *id = parent;
  *spelling = std::move(keySpelling);
  return true;
}

}  // namespace

CSettingsKey::CSettingsKey(std::shared_ptr<SettingsConnection> conn, std::int64_t id,
                           std::string path)
    : m_conn(std::move(conn)), m_id(id), m_path(std::move(path)) {}

CSettingsKey::~CSettingsKey() = default;

namespace {

// Makes the key of a valid path that a look-up found missing, and every
// missing key above it, in one write. Under the connection's mutex.
bool MakeKey(SettingsConnection& conn, std::string_view path, std::int64_t* id,
             std::string* spelling, bool* isNew) {
  std::vector<std::string_view> parts;
  SplitPath(path, &parts);
  if (parts.size() > MAX_KEY_DEPTH) return false;
  const std::string fold = Fold(path);
  Writing writing(conn);
  // Inside a batch the batch's transaction holds the write lock already.
  const bool own = sqlite3_get_autocommit(conn.db) != 0;
  if (own && !conn.Begin()) return false;
  // Under the write lock another writer may have made some of the keys
  // since the look-up, or all of them.
  if (!CreateKeys(conn, fold, parts, id, spelling, isNew)) {
    if (own) conn.Rollback();
    return false;
  }
  return !own || conn.Commit();
}

}  // namespace

std::unique_ptr<CSettingsKey> CSettingsKey::Create(std::string_view path, bool* created) {
  if (created) *created = false;
  if (!ValidPath(path)) return nullptr;
  auto conn = Connect();
  if (!conn) return nullptr;
  std::lock_guard<std::mutex> lock(conn->mutex);
  std::int64_t id = 0;
  std::string spelling;
  // Reading first: opening an existing key must not wait for, or hold up,
  // writers.
  int found = LookUpKey(*conn, path, &id, &spelling);
  if (found < 0) return nullptr;
  if (found == 0) {
    bool isNew = false;
    if (!MakeKey(*conn, path, &id, &spelling, &isNew)) return nullptr;
    if (created) *created = isNew;
  }
  return std::unique_ptr<CSettingsKey>(new CSettingsKey(std::move(conn), id, std::move(spelling)));
}

ExactRead CSettingsKey::ReadExact(std::string_view path, std::string_view name, void* buffer,
                                  std::size_t capacity, std::size_t* size,
                                  std::unique_ptr<CSettingsKey>* key) {
  *size = 0;
  if (!ValidPath(path)) return ExactRead::FAILED;
  const std::shared_ptr<SettingsConnection>* here = ConnectHere();
  if (!here) return ExactRead::FAILED;
  SettingsConnection& conn = **here;
  std::lock_guard<std::mutex> lock(conn.mutex);
  bool keep = conn.Watch();
  const ReadCache::Last& last = conn.cache.last;
  if (keep && last.value && last.name == name && last.path == path) {
    *size = std::min(capacity, last.value->data.size());
    if (*size) std::memcpy(buffer, last.value->data.data(), *size);
    return ExactRead::FOUND;
  }
  ReadCache::Key scratchKey;
  const ReadCache::Key* found = KeptKey(conn, keep, path, &scratchKey);
  if (!found) return ExactRead::FAILED;
  bool isNew = false;
  if (!found->found) {
    if (!MakeKey(conn, path, &scratchKey.id, &scratchKey.spelling, &isNew))
      return ExactRead::FAILED;
    found = &scratchKey;
    keep = false;  // the write emptied what was kept
  }
  const std::int64_t id = found->id;
  if (!isNew && ValidName(name)) {
    const std::uint64_t clears = conn.cache.clears;
    ReadCache::Value scratch;
    const ReadCache::Value* value = ReadValue(conn, keep, id, name, &scratch);
    // Found in the key but spelt otherwise is missing here.
    if (value && value->found && value->name == name) {
      *size = std::min(capacity, value->data.size());
      if (*size) std::memcpy(buffer, value->data.data(), *size);
      if (value != &scratch) {
        conn.cache.last.path.assign(path);
        conn.cache.last.name.assign(name);
        conn.cache.last.value = value;
      }
      return ExactRead::FOUND;
    }
    // Keeping the value may have made room by dropping the kept key.
    if (found != &scratchKey && conn.cache.clears != clears) {
      if (LookUpKey(conn, path, &scratchKey.id, &scratchKey.spelling) != 1)
        return ExactRead::FAILED;
      found = &scratchKey;
    }
  }
  key->reset(new CSettingsKey(*here, found->id, found->spelling));
  return isNew ? ExactRead::KEY_CREATED : ExactRead::NAME_MISSING;
}

std::unique_ptr<CSettingsKey> CSettingsKey::Open(std::string_view path) {
  if (!ValidPath(path)) return nullptr;
  auto conn = Connect();
  if (!conn) return nullptr;
  std::lock_guard<std::mutex> lock(conn->mutex);
  std::int64_t id = 0;
  std::string spelling;
  if (LookUpKey(*conn, path, &id, &spelling) != 1) return nullptr;
  return std::unique_ptr<CSettingsKey>(new CSettingsKey(std::move(conn), id, std::move(spelling)));
}

StoreResult CSettingsKey::QueryValue(std::string_view name, std::uint32_t* type,
                                     std::vector<std::uint8_t>* data) const {
  if (!ValidName(name)) return StoreResult::NotFound;
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  ReadCache::Value scratch;
  const ReadCache::Value* value = ReadValue(*m_conn, m_conn->Watch(), m_id, name, &scratch);
  if (!value) return StoreResult::Failed;
  if (!value->found) return StoreResult::NotFound;
  if (type) *type = value->type;
  if (data) data->assign(value->data.begin(), value->data.end());
  return StoreResult::Ok;
}

StoreResult CSettingsKey::SetValue(std::string_view name, std::uint32_t type, const void* data,
                                   std::size_t size) {
  if (!ValidName(name) || (!data && size != 0)) return StoreResult::Failed;
  std::string fold = Fold(name);
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  Writing writing(*m_conn);
  Use set((*m_conn)[SET_VALUE]);
  sqlite3_bind_int64(*set, 1, m_id);
  BindText(*set, 2, name);
  BindText(*set, 3, fold);
  sqlite3_bind_int64(*set, 4, type);
  // A null pointer would bind NULL rather than an empty blob.
  if (sqlite3_bind_blob64(*set, 5, size ? data : "", size, SQLITE_STATIC) != SQLITE_OK)
    return StoreResult::Failed;
  m_namesValid = false;
  if (StepRetry(*set) != SQLITE_DONE) return StoreResult::Failed;
  // No row touched: the key was deleted while open.
  return sqlite3_changes(m_conn->db) > 0 ? StoreResult::Ok : StoreResult::NotFound;
}

StoreResult CSettingsKey::DeleteValue(std::string_view name) {
  if (!ValidName(name)) return StoreResult::NotFound;
  std::string fold = Fold(name);
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  Writing writing(*m_conn);
  Use del((*m_conn)[DELETE_VALUE]);
  sqlite3_bind_int64(*del, 1, m_id);
  BindText(*del, 2, fold);
  m_namesValid = false;
  if (StepRetry(*del) != SQLITE_DONE) return StoreResult::Failed;
  return sqlite3_changes(m_conn->db) > 0 ? StoreResult::Ok : StoreResult::NotFound;
}

StoreResult CSettingsKey::EnumValue(std::uint32_t index, char* name, std::uint32_t capacity,
                                    std::uint32_t* length) const {
  if (!m_conn->Usable()) return StoreResult::Failed;
  // An enumeration walks a snapshot of the names taken when it starts at
  // index 0: one statement for the whole walk instead of one per step, which
  // a reader of the last of many values would otherwise pay on every call.
  if (index == 0 || !m_namesValid) {
    std::lock_guard<std::mutex> lock(m_conn->mutex);
    Use en((*m_conn)[ENUM_VALUES]);
    sqlite3_bind_int64(*en, 1, m_id);
    std::vector<std::string> names;
    for (int rc = StepRetry(*en);; rc = sqlite3_step(*en)) {
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return StoreResult::Failed;
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(*en, 0));
      if (!text) return StoreResult::Failed;
      names.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(*en, 0)));
    }
    m_names = std::move(names);
    m_namesValid = true;
  }
  if (index >= m_names.size()) return StoreResult::NoMoreItems;
  const std::string& text = m_names[index];
  const auto size = static_cast<std::uint32_t>(text.size());
  if (length) *length = size;
  if (!name || size >= capacity) return StoreResult::MoreData;
  std::memcpy(name, text.data(), size);
  name[size] = '\0';
  return StoreResult::Ok;
}

StoreResult CSettingsKey::HasExactName(std::string_view name) const {
  if (!ValidName(name)) return StoreResult::NotFound;
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  ReadCache::Value scratch;
  const ReadCache::Value* value = ReadValue(*m_conn, m_conn->Watch(), m_id, name, &scratch);
  if (!value) return StoreResult::Failed;
  return value->found && value->name == name ? StoreResult::Ok : StoreResult::NotFound;
}

StoreResult CSettingsKey::EnumSubkeys(std::vector<std::string>* names) const {
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  Use en((*m_conn)[ENUM_SUBKEYS]);
  sqlite3_bind_int64(*en, 1, m_id);
  std::vector<std::string> found;
  for (int rc = StepRetry(*en);; rc = sqlite3_step(*en)) {
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return StoreResult::Failed;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(*en, 0));
    if (!text) return StoreResult::Failed;
    found.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(*en, 0)));
  }
  if (names) *names = std::move(found);
  return StoreResult::Ok;
}

StoreResult CSettingsKey::DeleteTree() {
  if (!m_conn->Usable()) return StoreResult::Failed;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  Writing writing(*m_conn);
  const bool own = sqlite3_get_autocommit(m_conn->db) != 0;
  if (own && !m_conn->Begin()) return StoreResult::Failed;
  for (Stmt s : {DELETE_TREE_VALUES, DELETE_TREE_KEYS}) {
    Use del((*m_conn)[s]);
    sqlite3_bind_int64(*del, 1, m_id);
    if (sqlite3_step(*del) != SQLITE_DONE) {
      if (own) m_conn->Rollback();
      return StoreResult::Failed;
    }
  }
  // The count of the last statement: the keys removed.
  bool existed = sqlite3_changes(m_conn->db) > 0;
  if (own && !m_conn->Commit()) return StoreResult::Failed;
  return existed ? StoreResult::Ok : StoreResult::NotFound;
}

void SetAfterCommitHook(void (*hook)()) { g_afterCommitHook.store(hook); }

CSettingsBatch::CSettingsBatch() : m_conn(Connect()) {
  if (!m_conn) return;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  // A batch inside a batch of the same file would end the outer one early.
  m_open = sqlite3_get_autocommit(m_conn->db) != 0 && m_conn->Begin();
}

CSettingsBatch::~CSettingsBatch() {
  if (!m_open || !m_conn->Usable()) return;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  // What the connection kept during the batch may be what is now undone.
  Writing writing(*m_conn);
  m_conn->Rollback();
}

bool CSettingsBatch::Commit() {
  if (!m_open || !m_conn->Usable()) return false;
  m_open = false;
  std::lock_guard<std::mutex> lock(m_conn->mutex);
  // The writes of the batch counted their changes before they were
  // committed; readers who looked meanwhile saw the old file, so the commit
  // counts once more.
  Writing writing(*m_conn);
  return m_conn->Commit();
}

namespace {

// Tells, in a few loads, that the variables the store's path comes from
// (VEXA_REGISTRY, else XDG_CONFIG_HOME and HOME) are still the strings they
// were when it was taken. setenv, unsetenv and putenv replace the pointer of
// the variable they set, add one at the end (the old terminator's place),
// or move the entries after the one removed down (the last entry then moves
// too). A string changed in place is not seen here, but by the next read of
// the thread, which compares the strings themselves.
struct EnvQuickCheck {
  char** array = nullptr;
  std::size_t count = 0;  // entries before the terminator
  char* lastEntry = nullptr;
  char* entries[3] = {};  // of the variables, null when unset
  std::size_t indexes[3] = {};
  std::size_t watched = 0;  // how many of them matter

  bool Same() const {
    char** now = environ;
    if (!now || now != array || now[count] != nullptr) return false;
    if (count > 0 && now[count - 1] != lastEntry) return false;
    for (std::size_t v = 0; v < watched; ++v)
      if (entries[v] && now[indexes[v]] != entries[v]) return false;
    return true;
  }

  void Take() {
    static constexpr std::string_view NAMES[] = {"VEXA_REGISTRY=", "XDG_CONFIG_HOME=", "HOME="};
    *this = EnvQuickCheck{};
    array = environ;
    if (!array) return;
    for (; array[count]; ++count) {
      const std::string_view entry(array[count]);
      for (std::size_t v = 0; v < 3; ++v)
        if (entry.substr(0, NAMES[v].size()) == NAMES[v]) {
          entries[v] = array[count];
          indexes[v] = count;
        }
    }
    if (count > 0) lastEntry = array[count - 1];
    // A set VEXA_REGISTRY alone names the file; an empty one counts as unset.
    watched = entries[0] && entries[0][NAMES[0].size()] != '\0' ? 1 : 3;
  }
};

}  // namespace

std::uint64_t SettingsReadStamp() {
  // The stamp of the last full look, while nothing it depends on can have
  // moved: the environment naming the file, the file's change counter (any
  // process's counted write) and the store's epoch (what else this process
  // saw). The full look costs the connection's look-up, its lock and a look
  // at the clock, most of what a caller that follows a value at every call
  // wanted to skip. So a foreign write or a replaced file is seen here once
  // some read of the process has seen it, within the bound of the reads.
  thread_local struct {
    std::uint64_t stamp = 0;
    unsigned generation = 0;
    std::uint64_t epoch = 0;
    std::uint64_t* counter = nullptr;
    std::uint64_t count = 0;
    EnvQuickCheck env;
  } memo;
  if (memo.stamp != 0 && memo.generation == ForkGeneration() &&
      memo.epoch == g_storeEpoch.load(std::memory_order_acquire) &&
      std::atomic_ref<std::uint64_t>(*memo.counter).load(std::memory_order_acquire) == memo.count &&
      memo.env.Same())
    return memo.stamp;
  memo.stamp = 0;
  // Before the look: whatever moves it during the look makes the next call
  // look again.
  const std::uint64_t epoch = g_storeEpoch.load(std::memory_order_acquire);
  const std::shared_ptr<SettingsConnection> conn = Connect();
  if (!conn || !conn->Usable()) return 0;
  std::lock_guard<std::mutex> lock(conn->mutex);
  if (!conn->Watch()) return 0;
  // The environment Connect just used: nothing else of this thread can have
  // changed it since (setenv beside a running reader is no use of the
  // environment any C library allows).
  memo.env.Take();
  // Kept reads are answered from the cache: while it has not been emptied,
  // no read of the file could answer otherwise.
  const std::uint64_t stamp = (conn->serial << 32) ^ (conn->cache.clears + 1);
  memo.generation = ForkGeneration();
  memo.epoch = epoch;
  memo.counter = conn->changes;
  memo.count = conn->seenChanges;
  memo.stamp = stamp;
  return stamp;
}

}  // namespace vexa6::platform
