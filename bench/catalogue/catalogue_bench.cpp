// Catalogue load driver. For one backend (sqlite or postgresql) it fills a fresh
// catalogue with N rows, then measures in the same run:
//   lookups: TQueryHelp::GetValueByHash from T threads, against T threads each with a
//            SOCI session of its own running one prepared lookup (no pool);
//   saves:   TQueryHelp::Save of 10-row change logs, against the same 10 inserts in
//            one transaction through prepared SOCI statements.
// Usage: catalogue_bench sqlite|postgresql [rows] [seconds] [threads] [rounds]
// PostgreSQL comes from PICSERVER_TEST_PG_HOST, _PORT, _USER, _PASSWORD; resources
// (the schema scripts) from PICSERVER_RESOURCES or the executable's directory.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "catalogue/catalogue.h"
#include "catalogue/db_pool.h"
#include "common/ini_file.h"
#include "common/ole_date.h"

namespace fs = std::filesystem;
using namespace picserver;
using Clock = std::chrono::steady_clock;

namespace {

// Times two ways of using one catalogue by turning each into a list of closures, one per thread,
// and running the lists in turn on the same worker threads. MakeHome prepares a directory and
// database whose names carry the process id, and main installs a pool on them before its first
// TQueryHelp call. Row and Hash derive records from a number, so a lookup can recompute a hash
// that the fill stored. Compare drives TRunner through the rounds, and Figure prints what it
// returns. DropHome runs last, once the sessions opened in main's try block are closed.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Env gives null for an unset or empty variable, which must not be appended to a string, so main
// checks all four before anything calls this.
std::string PgConninfo(const std::string& database) {
  return std::string("host=") + Env("PICSERVER_TEST_PG_HOST") + " port=" + Env("PICSERVER_TEST_PG_PORT") +
         " user=" + Env("PICSERVER_TEST_PG_USER") + " password=" + Env("PICSERVER_TEST_PG_PASSWORD") +
         " dbname=" + database;
}

// The multiplier is odd, so different n give different 32-bit products, and the format pads them
// to 40 hex digits. For n = 1 the text is 32 zeros followed by 9E3779B1.
std::string Hash(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "%040X", static_cast<unsigned>(n) * 2654435761u);
  return text;
}

// Builds the same record for the same n and batch. Batch 0 is the fill and carries the plain hash
// that lookups search for; other batches append their number, so saved rows do not answer a
// lookup. Ten consecutive n share a key and directory: n = 12 gives K1 and S01-U07\A-K1\.
PictureRecord Row(int n, int batch) {
  PictureRecord r;
  char key[48];
  std::snprintf(key, sizeof key, "{%08X-%04X-4000-8000-%012d}", n, batch & 0xFFFF, n);
  r.F_AUTOID = key;
  r.F_FullName = fmt::format("{}.{}.jpg", 43466 + n % 1000, n);
  r.F_Hash = batch == 0 ? Hash(n) : fmt::format("{}-{}", Hash(n), batch);
  r.F_Size = 20000 + n % 5000;
  r.F_Action.push_back('A');  // g++ 12 -O3 warns falsely (-Wrestrict) on = "A"
  // The date counts in days, so 1000 rows span one day: n = 0 gives 43466.5 and n = 1000 gives
  // 43467.5.
  r.F_Datetime = 43466.5 + n / 1000.0;
  r.F_BaseDir = fmt::format("S01-U07\\A-K{}\\", n / 10);
  r.F_KeyID = fmt::format("K{}", n / 10);
  r.F_UserID = "U07";
  r.F_ShopID = "S01";
  return r;
}

struct TSetup {
  fs::path Home;
  std::string Database;
  bool Postgres = false;
  std::string ReferenceConnect;  // SOCI connection string of the same database
};

// Must run before the pool is built, since the pool is given this Home. The PostgreSQL password is
// passed on through the process environment and is not written to System.ini.
TSetup MakeHome(bool postgres) {
  TSetup s;
  s.Postgres = postgres;
  s.Home = fs::temp_directory_path() / ("picserver-catalogue-bench-" + std::to_string(::getpid()));
  fs::create_directories(s.Home);
  fs::path resources;
  if (const char* r = Env("PICSERVER_RESOURCES"))
    resources = r;
  else
    resources = fs::canonical("/proc/self/exe").parent_path();
  for (const char* name : {"unDataBase.Connection", "picsql.sqlite.txt", "picsql.postgresql.txt"})
    fs::copy_file(resources / name, s.Home / name, fs::copy_options::overwrite_existing);
  s.Database = "catbench_" + std::to_string(::getpid());
  TIniFile ini(s.Home / "System.ini");
  if (postgres) {
    // The new database does not exist yet, so the session connects to the postgres database. No
    // transaction is opened, because PostgreSQL refuses CREATE DATABASE inside one.
    soci::session admin(*soci::factory_postgresql(), PgConninfo("postgres"));
    admin << "CREATE DATABASE " + s.Database;
    ini.WriteString("DataBase", "Driver", "postgresql");
    ini.WriteString("DataBase", "File", std::string(Env("PICSERVER_TEST_PG_HOST")) + ":" + s.Database);
    ini.WriteString("DataBase", "Port", Env("PICSERVER_TEST_PG_PORT"));
    ini.WriteString("DataBase", "User", Env("PICSERVER_TEST_PG_USER"));
    ::setenv("PICSERVER_DB_PASSWORD", Env("PICSERVER_TEST_PG_PASSWORD"), 1);
    s.ReferenceConnect = PgConninfo(s.Database);
  } else {
    ini.WriteString("DataBase", "Driver", "sqlite");
    ini.WriteString("DataBase", "File", s.Database);
    // This path has to name the file the pool uses, or the two sides would work on different data.
    // The timeout makes a session wait for a lock held by another connection instead of failing at
    // once.
    s.ReferenceConnect = "db=\"" + (s.Home / (s.Database + ".db")).string() + "\" timeout=10";
  }
  ini.Save();
  return s;
}

// Gives up the installed pool before removing the database under it. FORCE ends connections that
// are still open, and a failed drop is swallowed so that the directory is removed all the same.
void DropHome(const TSetup& s) {
  InstallDBPool(nullptr);
  if (s.Postgres) {
    try {
      soci::session admin(*soci::factory_postgresql(), PgConninfo("postgres"));
      admin << "DROP DATABASE IF EXISTS " + s.Database + " WITH (FORCE)";
    } catch (const std::exception&) {
    }
  }
  fs::remove_all(s.Home);
}

std::unique_ptr<soci::session> ReferenceSession(const TSetup& s) {
  if (s.Postgres) return std::make_unique<soci::session>(*soci::factory_postgresql(), s.ReferenceConnect);
  // In WAL mode, readers can go on while another connection writes. SQLite records the mode in the
  // database file.
  auto session = std::make_unique<soci::session>(*soci::factory_sqlite3(), s.ReferenceConnect);
  *session << "PRAGMA journal_mode=WAL";
  return session;
}

// One unit of work of one thread, run over and over.
using TWork = std::function<void()>;

// The same threads run every round of both sides, as a server's workers live on: thread
// t runs work[t] of whichever side is measured.
class TRunner {
 public:
  // The threads start here and block in Loop until Measure raises FGeneration, so their creation
  // falls outside the measured time.
  explicit TRunner(int threads) {
    for (int t = 0; t < threads; ++t) FThreads.emplace_back([this, t] { Loop(t); });
  }
  ~TRunner() {
    {
      std::lock_guard lock(FLock);
      FQuit = true;
      // Idle threads wait for a new generation, not for FQuit. Without this step they would stay
      // asleep and the joins below would hang.
      ++FGeneration;
    }
    FWake.notify_all();
    for (auto& th : FThreads) th.join();
  }

  // Runs each thread's work for `seconds`; operations per second.
  double Measure(std::vector<TWork>& work, double seconds) {
    // The work list is kept by pointer and indexed by thread number, so it must have an entry for
    // each thread and outlive the call. The lock is held while the counters are reset, so no
    // worker sees a half-prepared round.
    std::unique_lock lock(FLock);
    FWork = &work;
    FStop = false;
    FDone = 0;
    FFinished = 0;
    FReady = 0;
    ++FGeneration;
    FWake.notify_all();
    FWake.wait(lock, [&] { return FReady == static_cast<int>(FThreads.size()); });
    // The clock starts only when every thread stands at the FGo gate, so a thread that is slow to
    // wake does not shorten the round.
    auto started = Clock::now();
    FGo = true;
    lock.unlock();
    FWake.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    FStop = true;
    lock.lock();
    FWake.wait(lock, [&] { return FFinished == static_cast<int>(FThreads.size()); });
    // Taken after the last thread has finished, so operations that overrun the sleep count in the
    // time as well as in the total. 1300 operations that took 0.65 s give 2000 per second, even if
    // 0.625 s was asked for.
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Every worker has passed the gate by now. Left open, it would let the next round begin before
    // its clock starts.
    FGo = false;
    return static_cast<double>(FDone) / elapsed;
  }

 private:
  void Loop(int t) {
    long long seen = 0;
    std::unique_lock lock(FLock);
    for (;;) {
      // Remembering the last generation keeps a thread from running the same round twice. A thread
      // that starts late still sees 1 against its own 0 and joins the first round.
      FWake.wait(lock, [&] { return FGeneration != seen; });
      seen = FGeneration;
      if (FQuit) return;
      TWork& w = (*FWork)[t];
      ++FReady;
      FWake.notify_all();
      FWake.wait(lock, [&] { return FGo; });
      // Work runs without the lock, otherwise the threads would take turns. Each one counts
      // locally and adds its total once at the end, which keeps the shared counter out of the
      // measured loop.
      lock.unlock();
      long long local = 0;
      while (!FStop.load(std::memory_order_relaxed)) {
        w();
        ++local;
      }
      lock.lock();
      FDone += local;
      ++FFinished;
      FWake.notify_all();
    }
  }

  std::mutex FLock;
  // Serves the waits for a new round, for readiness, for the gate and for completion. That is why
  // each wait tests its own condition and each signal wakes all threads.
  std::condition_variable FWake;
  long long FGeneration = 0;
  bool FQuit = false, FGo = false;
  int FReady = 0, FFinished = 0;
  long long FDone = 0;
  std::vector<TWork>* FWork = nullptr;
  // Atomic because workers read it without the lock. Relaxed order is enough, since the counts
  // themselves are handed over under FLock.
  std::atomic<bool> FStop{false};
  std::vector<std::thread> FThreads;
};

// Both sides in `rounds` short rounds, which of them goes first alternating, so that a
// machine that speeds up or slows down during the run favours neither.
struct TComparison {
  double Ours = 0, Reference = 0;  // mean rates over the rounds
  double LowestRatio = 0, HighestRatio = 0;
  int Rounds = 0;
};

// Both lists must have the same length, as the thread count comes from ours alone, and rounds must
// be at least 1. The seconds are per side for the whole run: 5 s in 8 rounds gives 0.625 s each.
TComparison Compare(std::vector<TWork>& ours, std::vector<TWork>& reference, int rounds, double seconds) {
  TRunner runner(static_cast<int>(ours.size()));
  auto Measure = [&](std::vector<TWork>& work, double s) { return runner.Measure(work, s); };
  Measure(ours, 0.3);  // warm both sides
  Measure(reference, 0.3);
  TComparison c;
  c.Rounds = rounds;
  for (int round = 0; round < rounds; ++round) {
    double o = 0, r = 0;
    if (round % 2 == 0) {
      o = Measure(ours, seconds / rounds);
      r = Measure(reference, seconds / rounds);
    } else {
      r = Measure(reference, seconds / rounds);
      o = Measure(ours, seconds / rounds);
    }
    c.Ours += o / rounds;
    c.Reference += r / rounds;
    double ratio = r > 0 ? o / r : 0;
    // The first round sets both limits; starting from the initial 0 would leave the lowest ratio
    // at 0.
    c.LowestRatio = round == 0 ? ratio : std::min(c.LowestRatio, ratio);
    c.HighestRatio = round == 0 ? ratio : std::max(c.HighestRatio, ratio);
  }
  return c;
}

// The spread of single rounds first, then the figure line itself.
void Figure(const std::string& name, const TComparison& c, const char* unit) {
  std::printf("%s: ratios of single rounds from %.2f to %.2f (%d rounds)\n", name.c_str(), c.LowestRatio,
              c.HighestRatio, c.Rounds);
  // This is the ratio of the mean rates, not the mean of the ratios. Ours at 100 and 100 against a
  // reference at 50 and 200 gives 100 / 125 = 0.80, although the single rounds show 2.00 and 0.50.
  std::printf("%s: ours %.0f %s, reference %.0f %s, ratio %.2f\n", name.c_str(), c.Ours, unit, c.Reference, unit,
              c.Reference > 0 ? c.Ours / c.Reference : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s sqlite|postgresql [rows] [seconds] [threads] [rounds]\n", argv[0]);
    return 2;
  }
  std::string backend = argv[1];
  int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  double seconds = argc > 3 ? std::atof(argv[3]) : 5;
  int threads = argc > 4 ? std::atoi(argv[4]) : 8;
  // Compare divides by the number of rounds, so it is kept at 1 or more.
  int rounds = std::max(1, argc > 5 ? std::atoi(argv[5]) : 8);
  bool postgres = backend == "postgresql";
  if (postgres && !(Env("PICSERVER_TEST_PG_HOST") && Env("PICSERVER_TEST_PG_PORT") && Env("PICSERVER_TEST_PG_USER") &&
                    Env("PICSERVER_TEST_PG_PASSWORD"))) {
    std::fprintf(stderr, "no PostgreSQL server configured (PICSERVER_TEST_PG_*)\n");
    return 2;
  }
  TSetup setup = MakeHome(postgres);
  int status = 0;
  try {
    // The pool sized to the number of borrowers, as a host would configure it for this
    // load; the reference opens exactly one session per thread.
    auto pool = std::make_shared<TDBPool>(setup.Home, TDBPoolConfig{threads, 0, 30});
    pool->Init();
    InstallDBPool(pool);

    auto filled = Clock::now();
    // Fills in change logs of at most 5000 rows, so 12000 rows go in as 5000, 5000 and 2000.
    for (int first = 0; first < rows; first += 5000) {
      TPictureDataSet set;
      for (int n = first; n < std::min(rows, first + 5000); ++n) set.Append(Row(n, 0));
      int errors = 0;
      std::string message;
      TQueryHelp::Save(set.Delta(), errors, message);
      if (errors != 0) throw std::runtime_error("fill failed: " + message);
    }
    if (postgres) {
      // Gives PostgreSQL's planner current statistics after the bulk fill, without waiting for its
      // background analysis. The time taken is part of the fill time printed below.
      auto s = ReferenceSession(setup);
      *s << "ANALYZE LC_PHOTOLIST";
    }
    std::printf("%s: %d rows filled in %.1f s; %d threads, %.0f s per side in %d alternating rounds\n", backend.c_str(),
                rows, std::chrono::duration<double>(Clock::now() - filled).count(), threads, seconds, rounds);

    std::atomic<int> misses{0};
    // Each thread's state lives across the rounds: the pool keeps its connections, the
    // reference its own session and prepared statement.
    std::vector<TWork> ours, reference;
    for (int t = 0; t < threads; ++t) {
      // Each thread owns its generator, seeded as on the reference side, so both draw the same
      // sequence of hashes. The remainder stays below rows, which limits the draw to rows that
      // were filled.
      ours.push_back([&, rng = std::mt19937(1234 + t)]() mutable {
        std::string baseDir, fullName;
        if (!TQueryHelp::GetValueByHash(Hash(static_cast<int>(rng() % rows)), baseDir, fullName)) ++misses;
      });
      // The statement is bound to the addresses of these strings, so the object lives behind a
      // shared pointer and does not move. Statement is declared after Session and the strings, and
      // is therefore destroyed before them.
      struct TLookup {
        std::unique_ptr<soci::session> Session;
        std::string Hash, BaseDir, FullName;
        std::unique_ptr<soci::statement> Statement;
        std::mt19937 Rng;
      };
      auto l = std::make_shared<TLookup>();
      l->Session = ReferenceSession(setup);
      l->Rng.seed(1234 + t);
      l->Statement = std::make_unique<soci::statement>(
          (l->Session->prepare << "select F_BaseDir, F_FullName from LC_PHOTOLIST where F_Hash = :h",
           soci::into(l->BaseDir), soci::into(l->FullName), soci::use(l->Hash)));
      reference.push_back([&misses, rows, l] {
        l->Hash = Hash(static_cast<int>(l->Rng() % rows));
        // Executing with true also fetches the first row into the bound strings, and the result
        // tells whether there was one.
        if (!l->Statement->execute(true)) ++misses;
      });
    }
    TComparison lookups = Compare(ours, reference, rounds, seconds);
    if (misses.load() != 0) std::printf("warning: %d lookups found no row\n", misses.load());

    // Starts at 1 because the fill used 0. Both sides draw from this one counter, so no two saves
    // share a batch number.
    std::atomic<int> batch{1};
    std::vector<TWork> oursSave{[&] {
      int b = batch++;
      TPictureDataSet set;
      for (int i = 0; i < 10; ++i) set.Append(Row(i, b));
      int errors = 0;
      std::string message;
      TQueryHelp::Save(set.Delta(), errors, message);
      if (errors != 0) throw std::runtime_error("save failed: " + message);
    }};
    struct TInsert {
      std::unique_ptr<soci::session> Session;
      PictureRecord Row;
      std::string Datetime;
      std::unique_ptr<soci::statement> Statement;
    };
    auto w = std::make_shared<TInsert>();
    w->Session = ReferenceSession(setup);
    // The date is bound as text. PostgreSQL is told to convert it, while SQLite has no timestamp
    // type and takes the text uncast.
    std::string stamp = postgres ? "CAST(:f6 AS timestamp)" : ":f6";
    w->Statement = std::make_unique<soci::statement>(
        (w->Session->prepare << "insert into LC_PHOTOLIST (F_AUTOID, F_FullName, F_Hash, F_Size, F_Name, F_Action, "
                                "F_Datetime, F_BaseDir, F_KeyID, F_UserID, F_ShopID) values (:f0, :f1, :f2, :f3, "
                                ":f4, :f5, " +
                                    stamp + ", :f7, :f8, :f9, :f10)",
         soci::use(w->Row.F_AUTOID), soci::use(w->Row.F_FullName), soci::use(w->Row.F_Hash), soci::use(w->Row.F_Size),
         soci::use(w->Row.F_Name), soci::use(w->Row.F_Action), soci::use(w->Datetime), soci::use(w->Row.F_BaseDir),
         soci::use(w->Row.F_KeyID), soci::use(w->Row.F_UserID), soci::use(w->Row.F_ShopID)));
    std::vector<TWork> referenceSave{[&, w] {
      int b = batch++;
      // One commit covers all ten rows. If an insert throws, the destructor rolls back the rows
      // before it.
      soci::transaction transaction(*w->Session);
      for (int i = 0; i < 10; ++i) {
        // Assigning into the existing record keeps its members at the addresses the statement was
        // bound to.
        w->Row = Row(i, b);
        w->Datetime = FormatOleDate(w->Row.F_Datetime);
        w->Statement->execute(true);
      }
      transaction.commit();
    }};
    // Each list has a single entry, so saves run on one thread whatever the threads argument says.
    // The rate counts saves of ten rows, not rows.
    TComparison saves = Compare(oursSave, referenceSave, rounds, seconds);

    Figure("catalogue-lookup-" + backend, lookups, "lookups/s");
    Figure("catalogue-save10-" + backend, saves, "saves/s");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "catalogue_bench: %s\n", e.what());
    status = 1;
  }
  // Reached after success and after a caught exception alike, so a failed run also removes its
  // database and directory.
  DropHome(setup);
  return status;
}
