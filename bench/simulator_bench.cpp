// Costs of the simulator's hot paths, each registered right after its floor
// so that one run gives both on the same machine at the same moment: only
// the ratio of a pair means anything on a noisy machine.
//
// Groups (the benchmark names begin with them):
//   RoundTrip/   a ">v<" command and its reply, beside one SELECT of a value
//                and beside the same FIFO work without the settings read
//   Faults/      what the faults of simulated slots cost a call when no slot
//                has one, beside a settings read of an unchanged value; and
//                the round trip of a slot with a fault that changes nothing
//   Kept/        settings reads served from memory or sent back to the file,
//                beside the statements that a read of the file runs
//   Pass/        one pass of the polling thread with interrupt mode on and
//                nothing due, beside a pass that only sleeps
//   Build/       the streamed blocks of four families, each beside a plain
//                loop that computes the same samples into an array
//   Settings/    a settings write, beside the same statements run directly
//                on SQLite
//   Stepped/     one Advance(1000) of a stepped clock with a wavelength
//                meter streaming (a thousand passes of the real polling
//                thread), beside a plain loop of a thousand emission checks
//   Import/      registry export files imported, beside the same rows
//                written directly on SQLite in one transaction (or, for a
//                file that is refused, one pass over its bytes)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vexa6/modules/CParserFPM1.h>
#include <vexa6/modules/CParserMWM.h>
#include <vexa6/modules/CParserOSA.h>
#include <vexa6/testing.h>
#include <vexa6/vexa6.h>

#include "modules/PmdFamily.h"
#include "platform/named_mutex.h"
#include "platform/settings_changes.h"
#include "platform/settings_store.h"
#include "platform/worker_thread.h"
#include "simulator/faults.h"

namespace {

constexpr const char* SIMULATOR_KEY = "SOFTWARE\\TARSEK\\SIMULATOR";
constexpr const char* SIMULATOR_KEY_FOLD = "software\\tarsek\\simulator";
constexpr unsigned SLOT = 3;
// The last registration of the key: a read of it walks every name before it.
constexpr const char* LAST_VALUE = "HAPPL026";

// Reaches what a polling pass and the settings members use.
struct Bench : CSimulMod {
  using CSimulMod::CurrentParser;
  using CSimulMod::GetRegistryLong;
  using CSimulMod::GetRegistryString;
  using CSimulMod::SetRegistryLong;
};

// A scratch settings file laid out like a full simulated frame of
// wavelength meters (the key then holds the 55 values a real frame has).
struct Frame {
  std::string dir;
  Frame() {
    char templ[] = "/tmp/vexa6-bench-XXXXXX";
    dir = mkdtemp(templ);
    setenv("VEXA_REGISTRY", (dir + "/registry.db").c_str(), 1);
    Bench b;
    b.SetRegistryLong(SIMULATOR_KEY, "MODULES", 0x7FFFFFF);
    for (int slot = 0; slot < 27; ++slot) {
      char name[16];
      std::snprintf(name, sizeof name, "ID%03d", slot);
      b.SetRegistryLong(SIMULATOR_KEY, name, 321);
      std::snprintf(name, sizeof name, "HAPPL%03d", slot);
      b.SetRegistryLong(SIMULATOR_KEY, name, 0);
    }
  }
  ~Frame() { std::system(("rm -rf " + dir).c_str()); }
  std::string Db() const { return dir + "/registry.db"; }
};

Frame& TheFrame() {
  static Frame frame;
  return frame;
}

// A simulator with a registered window on a clock that stands still (a
// sleeping builder returns at once), restored to the system clock after.
struct Scene {
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>();
  Bench sim;
  CMessageWindow window;
  Scene() {
    TheFrame();
    SetClock(clock);
    sim.RegisterApp(SLOT, window.GetHandle());
  }
  ~Scene() { SetClock(nullptr); }
};

// A frame handed straight to an interpreter, zero-padded as the simulator
// hands it.
void Send(CParser& parser, const std::string& frame) {
  std::vector<char> work(frame.size() + CParser::FRAME_PAD, 0);
  std::memcpy(work.data(), frame.data(), frame.size());
  parser.ParseCommand(work.data(), 0);
}

void PutFloatLE(unsigned char* at, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// One connection of our own, set up as the store sets up its own.
struct RawDb {
  sqlite3* db = nullptr;
  sqlite3_stmt* findKey = nullptr;
  sqlite3_stmt* readValue = nullptr;
  sqlite3_stmt* queryValue = nullptr;
  sqlite3_stmt* setValue = nullptr;
  std::int64_t keyId = 0;

  RawDb() {
    sqlite3_open_v2(TheFrame().Db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr,
                 nullptr);
    Prepare("SELECT id, path FROM keys WHERE path_fold = ?1", &findKey);
    Prepare("SELECT name, type, data FROM key_values WHERE key_id = ?1 AND name_fold = ?2",
            &readValue);
    Prepare("SELECT type, data FROM key_values WHERE key_id = ?1 AND name_fold = ?2", &queryValue);
    Prepare(
        "INSERT INTO key_values(key_id, name, name_fold, type, data)"
        " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM keys WHERE id = ?1)"
        " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type,"
        " data = excluded.data",
        &setValue);
    keyId = FindKey();
  }
  ~RawDb() {
    for (sqlite3_stmt* s : {findKey, readValue, queryValue, setValue}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void Prepare(const char* sql, sqlite3_stmt** stmt) {
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
  }
  std::int64_t FindKey() {
    sqlite3_bind_text(findKey, 1, SIMULATOR_KEY_FOLD, -1, SQLITE_STATIC);
    std::int64_t id = 0;
    if (sqlite3_step(findKey) == SQLITE_ROW) {
      id = sqlite3_column_int64(findKey, 0);
      benchmark::DoNotOptimize(sqlite3_column_bytes(findKey, 1));
    }
    sqlite3_reset(findKey);
    return id;
  }
  // The row with the stored spelling, as the library reads a value.
  int ReadValue(const char* fold) {
    sqlite3_bind_int64(readValue, 1, keyId);
    sqlite3_bind_text(readValue, 2, fold, -1, SQLITE_STATIC);
    int n = -1;
    if (sqlite3_step(readValue) == SQLITE_ROW)
      n = sqlite3_column_bytes(readValue, 0) + sqlite3_column_bytes(readValue, 2);
    sqlite3_reset(readValue);
    return n;
  }
  int Query(const char* fold) {
    sqlite3_bind_int64(queryValue, 1, keyId);
    sqlite3_bind_text(queryValue, 2, fold, -1, SQLITE_STATIC);
    int n = -1;
    if (sqlite3_step(queryValue) == SQLITE_ROW) n = sqlite3_column_bytes(queryValue, 1);
    sqlite3_reset(queryValue);
    return n;
  }
  void Set(std::int64_t key, const char* name, const char* fold, std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    sqlite3_bind_int64(setValue, 1, key);
    sqlite3_bind_text(setValue, 2, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(setValue, 3, fold, -1, SQLITE_STATIC);
    sqlite3_bind_int64(setValue, 4, 4);
    sqlite3_bind_blob(setValue, 5, bytes, 4, SQLITE_STATIC);
    sqlite3_step(setValue);
    sqlite3_reset(setValue);
  }
};

// ---- RoundTrip ----

void RoundTrip_SqliteSelectFloor(benchmark::State& state) {
  RawDb raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw.Query("happl026"));
}
BENCHMARK(RoundTrip_SqliteSelectFloor);

// ">v<" sent to the wavelength meter and its reply read, once an iteration.
void RunRoundTrips(benchmark::State& state) {
  CSimulMod sim;
  char reply[64];
  for (auto _ : state) {
    sim.SendModuleCommand(SLOT, ">v<", 3, 0, 0, 0);
    unsigned n = sizeof reply - 1;
    sim.ReadBytesFromModule(SLOT, reply, &n, 0);
    benchmark::DoNotOptimize(n);
  }
}

void RoundTrip_Command(benchmark::State& state) {
  TheFrame();
  RunRoundTrips(state);
}
BENCHMARK(RoundTrip_Command);

// ---- Reads kept in memory (and the round trip's floor without them) ----

// The round trip's work without any settings read: the frame copied into a
// padded work area as the channel copies it, the wavelength meter's version
// reply (42 bytes) put into the output FIFO, and read back.
void RoundTrip_FifoWorkFloor(benchmark::State& state) {
  TheFrame();
  CSimulMod sim;
  const char version[42] = ")ZR-8840 Wavelength Meter Simulator v.1.0";
  std::vector<char> work(3 + CParser::FRAME_PAD);
  char reply[64];
  for (auto _ : state) {
    std::memcpy(work.data(), ">v<", 3);
    std::memset(work.data() + 3, 0, CParser::FRAME_PAD);
    benchmark::DoNotOptimize(work.data());
    sim.InsertFifoOut(version, sizeof version);
    unsigned n = sizeof reply - 1;
    sim.ReadBytesFromModule(SLOT, reply, &n, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(RoundTrip_FifoWorkFloor);

// ---- Faults ----

void Faults_SettingsReadFloor(benchmark::State& state) {
  TheFrame();
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetRegistryLong(SIMULATOR_KEY, "ID003", 0));
}
BENCHMARK(Faults_SettingsReadFloor);

// The step every command, scan and detection of a simulated slot takes when
// the store is unchanged: its stamp looked at, the table asked.
void Faults_StepWithoutFault(benchmark::State& state) {
  TheFrame();
  vexa6::simulator::CFaultTable& table = vexa6::simulator::CFaultTable::Get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexa6::platform::SettingsReadStamp());
    benchmark::DoNotOptimize(table.HasFaults(SLOT));
  }
}
BENCHMARK(Faults_StepWithoutFault);

// The round trip of RoundTrip_Command with "corrupt 0 1" on the slot: every
// reply taken aside and handed over unchanged.
void Faults_RoundTripWithFault(benchmark::State& state) {
  TheFrame();
  SetSimulatedFault(SLOT, "corrupt 0 1");
  RunRoundTrips(state);
  ClearSimulatedFault(SLOT);
}
BENCHMARK(Faults_RoundTripWithFault);

// What a read that cannot be served from memory runs on the file: the key,
// then the value's row with its stored spelling.
void Kept_SqliteStatementsFloor(benchmark::State& state) {
  RawDb raw;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.FindKey());
    benchmark::DoNotOptimize(raw.ReadValue("happl026"));
  }
}
BENCHMARK(Kept_SqliteStatementsFloor);

void Kept_ReadUnchanged(benchmark::State& state) {
  TheFrame();
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetRegistryLong(SIMULATOR_KEY, LAST_VALUE, 0));
}
BENCHMARK(Kept_ReadUnchanged);

// Each read right after another process's write to the file, which that
// process's count of the change announces (the data itself is unchanged
// here: what is measured is the reader's work).
void Kept_ReadAfterCountedChange(benchmark::State& state) {
  Bench b;
  struct stat st {};
  stat(TheFrame().Db().c_str(), &st);
  std::uint64_t* counter = vexa6::platform::ChangeCounterOf(st.st_dev, st.st_ino);
  if (!counter) {
    state.SkipWithError("no change counter: the runtime folder is not usable");
    return;
  }
  for (auto _ : state) {
    vexa6::platform::CountChange(counter);
    benchmark::DoNotOptimize(b.GetRegistryLong(SIMULATOR_KEY, LAST_VALUE, 0));
  }
}
BENCHMARK(Kept_ReadAfterCountedChange);

// The floor of a read after a foreign write: a second connection of our own
// running what such a read runs, a bound after the first one's write (the
// waits are not timed; the page cache of the reading connection is cold
// then, as the library's is).
void Kept_SqliteAfterForeignWriteFloor(benchmark::State& state) {
  RawDb writer;
  RawDb reader;
  sqlite3_stmt* dataVersion = nullptr;
  reader.Prepare("PRAGMA data_version", &dataVersion);
  std::uint32_t v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    writer.Set(writer.keyId, LAST_VALUE, "happl026", ++v & 0xFF);
    vexa6::platform::SleepRealMs(vexa6::platform::FOREIGN_WRITE_BOUND_MS);
    state.ResumeTiming();
    sqlite3_step(dataVersion);
    benchmark::DoNotOptimize(sqlite3_column_int64(dataVersion, 0));
    sqlite3_reset(dataVersion);
    benchmark::DoNotOptimize(reader.FindKey());
    benchmark::DoNotOptimize(reader.ReadValue("happl026"));
  }
  sqlite3_finalize(dataVersion);
  writer.Set(writer.keyId, LAST_VALUE, "happl026", 0);
}
BENCHMARK(Kept_SqliteAfterForeignWriteFloor)->Iterations(30);

// Each read a bound after a write of another program, straight into the
// file (no count): the read that notices it. The waits are not timed.
void Kept_ReadAfterForeignWrite(benchmark::State& state) {
  Bench b;
  RawDb raw;
  std::uint32_t v = 0;
  b.GetRegistryLong(SIMULATOR_KEY, LAST_VALUE, 0);
  for (auto _ : state) {
    state.PauseTiming();
    raw.Set(raw.keyId, LAST_VALUE, "happl026", ++v & 0xFF);
    vexa6::platform::SleepRealMs(vexa6::platform::FOREIGN_WRITE_BOUND_MS);
    state.ResumeTiming();
    const std::int32_t seen = b.GetRegistryLong(SIMULATOR_KEY, LAST_VALUE, 0);
    if (seen != static_cast<std::int32_t>(v & 0xFF)) state.SkipWithError("foreign write not seen");
  }
  raw.Set(raw.keyId, LAST_VALUE, "happl026", 0);
}
BENCHMARK(Kept_ReadAfterForeignWrite)->Iterations(30);

// ---- Pass ----

// The floor: the 1 ms sleep that paces the polling thread.
void Pass_SleepFloor(benchmark::State& state) {
  for (auto _ : state) vexa6::platform::SleepRealMs(1);
}
BENCHMARK(Pass_SleepFloor)->UseRealTime();

// What the polling thread does in one pass, reproduced from the library's
// loop with the same calls: the lock of the pass, the current interpreter's
// poll (a wavelength meter streaming on a clock that stands still, so
// nothing is ever due), the registered window from the settings only when
// there is something to post, the sleep. The CPU column is what one idle
// pass costs the machine.
struct PassFixture {
  Scene scene;
  std::shared_ptr<vexa6::platform::CNamedMutex> lock =
      vexa6::platform::CNamedMutex::Create("vexa6-bench-pass", false);
  std::shared_ptr<CParser> parser;
  PassFixture() {
    scene.sim.SendModuleCommand(SLOT, ">*<", 3, 0, 0, 0);
    parser = scene.sim.CurrentParser();
    parser->IsInterRequested();  // the one emission due at the start
    scene.sim.CleanBC(SLOT);
  }
  void Pass(bool alwaysReadWindow, bool sleep) {
    lock->Lock();
    if (alwaysReadWindow) benchmark::DoNotOptimize(scene.sim.GetHandleWithModule(SLOT));
    if (std::shared_ptr<CParser> p = scene.sim.CurrentParser()) {
      const unsigned n = p->IsInterRequested();
      if (n) {
        if (const HWND window = scene.sim.GetHandleWithModule(SLOT))
          PostMessage(window, WM_MOD_DATA_READY, n, 0);
      }
    }
    lock->Unlock();
    if (sleep) vexa6::platform::SleepRealMs(1);
  }
};

void Pass_InterOnNothingDue(benchmark::State& state) {
  PassFixture f;
  for (auto _ : state) f.Pass(false, true);
}
BENCHMARK(Pass_InterOnNothingDue)->UseRealTime();

// The pass without its sleep, and the same with the settings read of the
// window that every pass used to make, to show what each part costs.
void Pass_WorkOnly(benchmark::State& state) {
  PassFixture f;
  for (auto _ : state) f.Pass(false, false);
}
BENCHMARK(Pass_WorkOnly);

void Pass_WorkWithWindowRead(benchmark::State& state) {
  PassFixture f;
  for (auto _ : state) f.Pass(true, false);
}
BENCHMARK(Pass_WorkWithWindowRead);

// ---- Stepped ----

// The floor: the emission checks of a thousand passes made in a plain loop
// on one thread, with the same clock steps and the same two readings posted.
void Stepped_EmissionChecksFloor(benchmark::State& state) {
  Scene scene;
  scene.sim.SendModuleCommand(SLOT, ">*<", 3, 0, 0, 0);
  std::shared_ptr<CParser> parser = scene.sim.CurrentParser();
  const HWND window = scene.window.GetHandle();
  MSG m;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      scene.clock->Advance(1);
      if (const unsigned n = parser->IsInterRequested())
        PostMessage(window, WM_MOD_DATA_READY, n, 0);
    }
    while (scene.window.WaitMessage(m, 0)) {
    }
    scene.sim.CleanBC(SLOT);
  }
}
BENCHMARK(Stepped_EmissionChecksFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The real thing: the polling thread paced by the stepped clock, each of the
// thousand milliseconds handed to it and waited for.
void Stepped_Advance1000(benchmark::State& state) {
  CTestFrame frame({{SLOT, 322, ""}});
  frame.Sim().EnableInterSrv(SLOT, nullptr, 0);
  frame.Send(SLOT, ">*<");
  for (auto _ : state) {
    frame.Advance(1000);
    benchmark::DoNotOptimize(frame.TakeMessages(SLOT));
    benchmark::DoNotOptimize(frame.ReadBC(SLOT));
  }
}
BENCHMARK(Stepped_Advance1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Build ----

struct OsaProbe : CParserOSA {
  using CParserOSA::CParserOSA;
  using CParserOSA::NoiselessValue;
};

void Build_OsaSweepFloor(benchmark::State& state) {
  std::array<unsigned char, CParserOSA::SWEEP_SIZE> block{};
  for (auto _ : state) {
    VexaSRand(static_cast<unsigned>(VexaGetTime()));
    for (unsigned i = 0; i < CParserOSA::SAMPLE_COUNT; ++i) {
      double v = OsaProbe::NoiselessValue(CParserOSA::SAMPLE_COUNT - 1 - i);
      if (v < 0) v += (VexaRand() % 100 - 50) * std::fabs(v) / 1500;
      const auto sample = static_cast<std::uint16_t>(static_cast<int>(v));
      block[43 + 2 * i] = static_cast<unsigned char>(sample >> 8);
      block[44 + 2 * i] = static_cast<unsigned char>(sample);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Build_OsaSweepFloor);

// One sweep into the output FIFO (the pass that begins its 2 s, the test
// clock moved past them, the pass that makes it), emptied again for the
// next.
void Build_OsaSweep(benchmark::State& state) {
  Scene scene;
  OsaProbe osa(SLOT, &scene.sim);
  Send(osa, ">*0<");
  for (auto _ : state) {
    benchmark::DoNotOptimize(osa.IsInterRequested());
    scene.clock->Advance(CParserOSA::SWEEP_WAIT_MS);
    benchmark::DoNotOptimize(osa.IsInterRequested());
    scene.sim.CleanFifo(SLOT);
  }
}
BENCHMARK(Build_OsaSweep);

struct MwmProbe : CParserMWM {
  using CParserMWM::CParserMWM;
  using CParserMWM::GetRandomPacket;
};

void Build_MwmPacketFloor(benchmark::State& state) {
  std::vector<unsigned char> packet(CParserMWM::PACKET_SIZE);
  for (auto _ : state) {
    unsigned char* samples = packet.data() + 14;
    for (unsigned k = 0; k < CParserMWM::SAMPLE_COUNT; ++k)
      PutFloatLE(samples + 4 * k, static_cast<float>((VexaRand() % 100 - 50) * 1e-8 + 2e-6));
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Build_MwmPacketFloor);

void Build_MwmPacket(benchmark::State& state) {
  Scene scene;
  MwmProbe mwm(SLOT, &scene.sim);
  std::vector<unsigned char> packet(CParserMWM::PACKET_SIZE);
  for (auto _ : state) benchmark::DoNotOptimize(mwm.GetRandomPacket(packet.data()));
}
BENCHMARK(Build_MwmPacket);

// The filtered measurement of range 3 (spans 400 and 400), as "*" builds it.
constexpr unsigned PMD_RANGE = 3;
constexpr std::uint32_t PMD_SPAN = 400;

// The library's measurement computed plainly, in arrays made once: the
// same base profile refined by the same draws, the same peak, the same
// conversion.
struct PmdFloor {
  std::vector<double> base = vexa6::pmd::BaseProfile(PMD_RANGE, false);
  std::vector<double> a, b;
  std::array<std::uint16_t, vexa6::pmd::FILTERED_POINTS> samples{};
  PmdFloor() {
    a.resize(2 * samples.size());
    b.resize(2 * samples.size());
  }
  void Build() {
    std::size_t n = base.size();
    std::copy(base.begin(), base.end(), a.begin());
    double* p = a.data();
    double* q = b.data();
    while (2 * n <= samples.size()) {
      std::size_t m = 0;
      for (std::size_t j = 0; j + 1 < n; ++j) {
        q[m++] = p[j];
        int d = static_cast<int>(std::fabs(p[j] - p[j + 1]));
        if (d == 0) d = 1;
        const int u = VexaRand() % d;
        const int s = VexaRand() % 9 + 1;
        q[m++] = std::clamp((p[j] + p[j + 1]) / 2 + (1.0 / s + u) / 2, 0.0, 100.0);
      }
      q[m++] = p[n - 1];
      q[m++] = p[n - 1];
      n = m;
      std::swap(p, q);
    }
    const std::uint64_t center =
        std::uint64_t{samples.size()} * PMD_SPAN / (std::uint64_t{PMD_SPAN} + PMD_SPAN);
    for (unsigned i = 0; i < samples.size(); ++i) {
      const std::uint64_t k = i > center ? i - center : center - i;
      double v = i < n ? p[i] : 0.0;
      vexa6::pmd::PeakValue(PMD_RANGE, k, &v);
      samples[i] = static_cast<std::uint16_t>(v * 655.35 + 0.5);
    }
  }
};

void Build_PmdFilteredFloor(benchmark::State& state) {
  // The library's measurement and the floor's from the same seed: the same
  // samples, or no figure.
  PmdFloor floor;
  VexaSRand(7);
  const std::vector<std::uint16_t> library = vexa6::pmd::SynthesizeMeasure(
      PMD_RANGE, false, PMD_SPAN, PMD_SPAN, vexa6::pmd::FILTERED_POINTS);
  VexaSRand(7);
  floor.Build();
  if (!std::equal(library.begin(), library.end(), floor.samples.begin(), floor.samples.end())) {
    state.SkipWithError("the floor's samples differ from the library's");
    return;
  }
  for (auto _ : state) {
    floor.Build();
    benchmark::DoNotOptimize(floor.samples.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Build_PmdFilteredFloor);

void Build_PmdFiltered(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(vexa6::pmd::SynthesizeMeasure(PMD_RANGE, false, PMD_SPAN, PMD_SPAN,
                                                           vexa6::pmd::FILTERED_POINTS));
}
BENCHMARK(Build_PmdFiltered);

struct FpmProbe : CParserFPM1 {
  using CParserFPM1::BuildNonContinuousPacket;
  using CParserFPM1::CParserFPM1;
  // Back to a running acquisition after its last block, so that every
  // iteration builds a block of the same kind.
  void KeepRunning() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_state.acquisitionMode = 2;
  }
};

// The library's block computed plainly: its six head bytes, then each
// reading from the same draw, in dBm as the meter's unit is.
constexpr unsigned FPM_READINGS = CParserFPM1::NBR_OF_POWER_FOR_FULL_NCFIFO;
using FpmBlock = std::array<unsigned char, 6 + 4 * FPM_READINGS>;

void FpmFloorBlock(const unsigned char* head, FpmBlock* block) {
  std::memcpy(block->data(), head, 6);
  for (unsigned i = 0; i < FPM_READINGS; ++i) {
    const int k = (VexaRand() + 1) * 9999 / 32768;
    const double p = 20.0 + k * 0.0001;
    PutFloatLE(block->data() + 6 + 4 * i, static_cast<float>(10.0 * std::log10(p * 0.001)));
  }
}

void Build_FpmNonContinuousFloor(benchmark::State& state) {
  // The first block of the library, drawn after the seed it takes, and the
  // floor's from the same seed: the same bytes, or no figure.
  FpmBlock block{};
  {
    Scene scene;
    FpmProbe fpm(SLOT, &scene.sim);
    Send(fpm, ">*2<");
    scene.sim.CleanBC(SLOT);
    unsigned count = 0;
    fpm.BuildNonContinuousPacket(count);
    std::vector<char> library(count);
    scene.sim.ReadBC(SLOT, static_cast<unsigned short>(count), library.data());
    VexaSRand(static_cast<unsigned>(VexaGetTime()));
    FpmFloorBlock(reinterpret_cast<const unsigned char*>(library.data()), &block);
    if (count != block.size() || std::memcmp(library.data(), block.data(), count) != 0) {
      state.SkipWithError("the floor's block differs from the library's");
      return;
    }
  }
  const FpmBlock head = block;
  for (auto _ : state) {
    FpmFloorBlock(head.data(), &block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Build_FpmNonContinuousFloor);

// One block of the one-channel meter (254 readings) into the BC buffer,
// emptied again for the next.
void Build_FpmNonContinuous(benchmark::State& state) {
  Scene scene;
  FpmProbe fpm(SLOT, &scene.sim);
  Send(fpm, ">*2<");
  for (auto _ : state) {
    unsigned count = 0;
    fpm.BuildNonContinuousPacket(count);
    benchmark::DoNotOptimize(count);
    fpm.KeepRunning();
    scene.sim.CleanBC(SLOT);
  }
}
BENCHMARK(Build_FpmNonContinuous);

// ---- Settings ----

// The statements that the library's write of a number runs: the key, the
// upsert (autocommit, WAL, synchronous NORMAL as the store opens the file).
void Settings_WriteSqliteSameStatements(benchmark::State& state) {
  RawDb raw;
  std::uint32_t v = 0;
  for (auto _ : state) raw.Set(raw.FindKey(), LAST_VALUE, "happl026", ++v & 0xFF);
}
BENCHMARK(Settings_WriteSqliteSameStatements);

void Settings_Write(benchmark::State& state) {
  TheFrame();
  Bench b;
  std::int32_t v = 0;
  for (auto _ : state) b.SetRegistryLong(SIMULATOR_KEY, LAST_VALUE, ++v & 0xFF);
  b.SetRegistryLong(SIMULATOR_KEY, LAST_VALUE, 0);
}
BENCHMARK(Settings_Write);

// ---- Import ----

constexpr const char* IMPORT_ROOT = "BENCH";

// One key DEPTH levels deep (BENCH\k1\...\k<depth-1>) with one value: a
// 20,000-level file is 129 KB.
std::string DeepPathFile(int depth) {
  std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + std::string(IMPORT_ROOT);
  for (int i = 1; i < depth; ++i) text += "\\k" + std::to_string(i);
  return text + "]\r\n\"v\"=dword:00000001\r\n";
}

// A bench's worth of settings many times over: 1,000 keys of 10 values.
std::string ManyKeysFile() {
  std::string text = "REGEDIT4\r\n\r\n";
  for (int k = 0; k < 1000; ++k) {
    text += "[HKEY_LOCAL_MACHINE\\" + std::string(IMPORT_ROOT) + "\\MODULE\\K" + std::to_string(k) +
            "]\r\n";
    for (int v = 0; v < 10; ++v)
      text += "\"V" + std::to_string(v) + "\"=dword:" + std::to_string(10000000 + v) + "\r\n";
  }
  return text;
}

// The import's rows written directly: keys (each with its whole path) and
// values, one transaction, statements prepared once.
struct RawImport {
  RawDb raw;
  sqlite3_stmt* insertKey = nullptr;
  sqlite3_stmt* insertValue = nullptr;
  RawImport() {
    raw.Prepare("INSERT INTO keys(parent, name, path, path_fold) VALUES(?1, ?2, ?3, ?4)",
                &insertKey);
    raw.Prepare(
        "INSERT INTO key_values(key_id, name, name_fold, type, data)"
        " VALUES(?1, ?2, ?3, 4, ?4)",
        &insertValue);
  }
  ~RawImport() {
    sqlite3_finalize(insertKey);
    sqlite3_finalize(insertValue);
  }
  std::int64_t Key(std::int64_t parent, const std::string& name, const std::string& path) {
    std::string fold = path;
    for (char& c : fold) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sqlite3_bind_int64(insertKey, 1, parent);
    sqlite3_bind_text(insertKey, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insertKey, 3, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insertKey, 4, fold.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insertKey);
    sqlite3_reset(insertKey);
    return sqlite3_last_insert_rowid(raw.db);
  }
  void Value(std::int64_t key, const std::string& name, std::uint32_t n) {
    std::string fold = name;
    for (char& c : fold) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sqlite3_bind_int64(insertValue, 1, key);
    sqlite3_bind_text(insertValue, 2, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insertValue, 3, fold.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insertValue, 4, &n, 4, SQLITE_TRANSIENT);
    sqlite3_step(insertValue);
    sqlite3_reset(insertValue);
  }
};

// Each import lands in the same store, emptied again outside the timing.
// The label tells whether the file was taken.
void ImportEach(benchmark::State& state, const std::string& text) {
  TheFrame();
  std::string error;
  bool imported = false;
  for (auto _ : state) {
    imported = CSettingsStore::ImportText(text, &error);
    state.PauseTiming();
    CSettingsStore::DeleteKey(IMPORT_ROOT);
    state.ResumeTiming();
  }
  state.SetLabel(imported ? "imported" : "refused: " + error);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What refusing a file at its key path costs at the least: looking at each
// of its bytes once.
void Import_DeepPathScanFloor(benchmark::State& state) {
  const std::string text = DeepPathFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    long depth = 0;
    for (char c : text) depth += c == '\\';
    benchmark::DoNotOptimize(depth);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Import_DeepPathScanFloor)->Arg(20000);

void Import_DeepPath(benchmark::State& state) {
  ImportEach(state, DeepPathFile(static_cast<int>(state.range(0))));
}
BENCHMARK(Import_DeepPath)->Arg(20000)->Unit(benchmark::kMillisecond);

void Import_DeepPathSqliteSameRows(benchmark::State& state) {
  TheFrame();
  const int depth = static_cast<int>(state.range(0));
  RawImport raw;
  for (auto _ : state) {
    sqlite3_exec(raw.raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::string path = IMPORT_ROOT;
    std::int64_t key = raw.Key(0, IMPORT_ROOT, path);
    for (int i = 1; i < depth; ++i) {
      const std::string name = "k" + std::to_string(i);
      path += "\\" + name;
      key = raw.Key(key, name, path);
    }
    raw.Value(key, "v", 1);
    sqlite3_exec(raw.raw.db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    CSettingsStore::DeleteKey(IMPORT_ROOT);
    state.ResumeTiming();
  }
}
BENCHMARK(Import_DeepPathSqliteSameRows)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(Import_DeepPath)->Arg(512)->Unit(benchmark::kMillisecond);

void Import_ManyKeysSqliteSameRows(benchmark::State& state) {
  TheFrame();
  RawImport raw;
  for (auto _ : state) {
    sqlite3_exec(raw.raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::int64_t root = raw.Key(0, IMPORT_ROOT, IMPORT_ROOT);
    const std::string modulePath = std::string(IMPORT_ROOT) + "\\MODULE";
    const std::int64_t module = raw.Key(root, "MODULE", modulePath);
    for (int k = 0; k < 1000; ++k) {
      const std::string name = "K" + std::to_string(k);
      const std::int64_t key = raw.Key(module, name, modulePath + "\\" + name);
      for (int v = 0; v < 10; ++v)
        raw.Value(key, "V" + std::to_string(v), static_cast<std::uint32_t>(0x10000000 + v));
    }
    sqlite3_exec(raw.raw.db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    CSettingsStore::DeleteKey(IMPORT_ROOT);
    state.ResumeTiming();
  }
}
BENCHMARK(Import_ManyKeysSqliteSameRows)->Unit(benchmark::kMillisecond);

void Import_ManyKeys(benchmark::State& state) { ImportEach(state, ManyKeysFile()); }
BENCHMARK(Import_ManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace
