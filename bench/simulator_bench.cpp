// Costs of the simulator's hot paths, each beside its floor.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include <vexa6/vexa6.h>

namespace {

struct Bench : CSimulMod {
  using CSimulMod::GetRegistryLong;
  using CSimulMod::SetRegistryLong;
};

// A scratch settings file laid out like a full simulated frame.
struct Frame {
  std::string dir;
  Frame() {
    char templ[] = "/tmp/vexa6-bench-XXXXXX";
    dir = mkdtemp(templ);
    setenv("VEXA_REGISTRY", (dir + "/registry.db").c_str(), 1);
    Bench b;
    const char* key = "SOFTWARE\\TARSEK\\SIMULATOR";
    b.SetRegistryLong(key, "MODULES", 0x7FFFFFF);
    for (int slot = 0; slot < 27; ++slot) {
      char name[16];
      std::snprintf(name, sizeof name, "ID%03d", slot);
      b.SetRegistryLong(key, name, 321);
      std::snprintf(name, sizeof name, "HAPPL%03d", slot);
      b.SetRegistryLong(key, name, 0);
    }
  }
  ~Frame() { std::system(("rm -rf " + dir).c_str()); }
};

Frame& TheFrame() {
  static Frame frame;
  return frame;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  TheFrame();
  CSimulMod sim;
  char reply[64];
  for (auto _ : state) {
    sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0);
    unsigned n = sizeof reply - 1;
    sim.ReadBytesFromModule(3, reply, &n, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CommandRoundTrip);

// What a polling pass reads every millisecond: the registered window.
void BM_SettingsReadOfTheWindow(benchmark::State& state) {
  TheFrame();
  CSimulMod sim;
  for (auto _ : state) benchmark::DoNotOptimize(sim.GetHandleWithModule(26));
}
BENCHMARK(BM_SettingsReadOfTheWindow);

// Its floor: the same value read by one prepared statement on SQLite.
void BM_SqliteReadFloor(benchmark::State& state) {
  Frame& f = TheFrame();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM key_values WHERE name_fold = 'happl026'", -1, &st,
                     nullptr);
  for (auto _ : state) {
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_bytes(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteReadFloor);

}  // namespace
