// How far the streaming modules' emissions drift from their period, and the
// CPU time that the idle polling thread takes, over real time.
//
//   vexa6_stream_drift [--seconds N] [--shared-lock] [--cores C] [--load L]
//
// (default 60 s). --cores C keeps the whole run on C processors; --load L
// runs L busy loops at the run's own priority beside it, the loaded case of
// a busy machine. The idle polling threads are reported beside their floor:
// a bare loop that sleeps 1 ms on a worker thread of the same priority.
//
// The polling thread and the current interpreter belong to a process, so
// each family streams in a child process of its own: all run at once and
// the whole run takes about N seconds. The parent writes one scratch
// settings file with a slot per family before it forks. The polling lock
// is one for all processes of the user, and a pass may hold it for seconds
// (a sweep, a packet's wait), so each child gets a runtime folder of its
// own and with it a lock of its own; --shared-lock leaves them on the one
// folder, to show what processes that stream at once do to each other. Emission times are the
// arrival times of WM_MOD_DATA_READY at a CMessageWindow (for the PMD analyser, which streams into
// the output FIFO without announcing, the moment its bytes appear there, looked at every 0.2 ms).
// Lateness of an emission is its interval from the one before minus the period; the drift is the
// sum of the lateness, how far the last emission lies behind where the period alone would have put
// it.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/vexa6.h>

#include "platform/worker_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SIMULATOR_KEY = "SOFTWARE\\TARSEK\\SIMULATOR";

// How a family's stream is taken out of the library.
enum class Sink { BC, FifoAnnounced, FifoSilent };

// One streaming module as the run drives it.
struct Stream {
  const char* name;
  std::uint32_t id;
  unsigned slot;
  std::vector<const char*> setup;  // frames before the start frame
  const char* start;
  const char* stop;
  double periodMs;  // the period that the module's settings give
  Sink sink;
};

const std::vector<Stream>& Streams() {
  static const std::vector<Stream> streams = {
      {"wavelength meter (322)", 322, 1, {}, ">*<", ">!<", 500, Sink::BC},
      {"power meter (1)", 1, 2, {}, ">*<", ">!<", 1000, Sink::BC},
      {"power meter, 50 Hz rate (1)", 1, 3, {">S00,50<"}, ">*<", ">!<", 200, Sink::BC},
      {"4-channel power meter (5)", 5, 4, {}, ">*<", ">!<", 400, Sink::BC},
      {"CPM power meter (20)", 20, 5, {}, ">*<", ">!<", 1000, Sink::BC},
      {"return-loss meter (66)", 66, 6, {}, ">*<", ">!<", 2000, Sink::BC},
      {"PDL meter, reflection (286)", 286, 7, {">m1<"}, ">*<", ">!<", 200, Sink::BC},
      {"fast power meter, continuous (358)", 358, 8, {}, ">*1<", ">!<", 250, Sink::BC},
      {"multi-wavelength meter (351)", 351, 9, {}, ">*<", ">!<", 1000, Sink::FifoAnnounced},
      {"spectrum analyser, repeated sweeps (323)",
       323,
       10,
       {},
       ">*0<",
       ">!<",
       2000,
       Sink::FifoAnnounced},
      {"PMD analyser, DC readings (285)", 285, 11, {}, ">ED1<", ">EF<", 80, Sink::FifoSilent},
  };
  return streams;
}

// The idle cases of the polling thread: a slot and the frames that leave
// the interpreter current with nothing to emit.
struct Idle {
  const char* name;
  std::uint32_t id;
  unsigned slot;
  std::vector<const char*> frames;
};

const std::vector<Idle>& IdleCases() {
  static const std::vector<Idle> cases = {
      {"interrupt mode off (wavelength meter current)", 322, 20, {">v<"}},
      {"interrupt mode on, nothing due (spectrum analyser, no sweep mode)", 323, 21, {">*9<"}},
  };
  return cases;
}

void Send(CSimulMod& sim, unsigned slot, const char* frame) {
  sim.SendModuleCommand(slot, frame, static_cast<unsigned>(std::strlen(frame)), 0, 0, 0);
}

double MsSince(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<int> Tasks() {
  std::vector<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// CPU time of a thread of this process in ns: the scheduler's own count,
// else the tick counts of stat.
std::uint64_t ThreadCpuNs(int tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(dir + "/schedstat");
  std::uint64_t ns = 0;
  if (sched >> ns) return ns;
  std::ifstream stat(dir + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < line.size()) {
    const auto end = line.find(' ', at);
    fields.push_back(line.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  const std::uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return ticks * 1'000'000'000ull / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

// The child's part for one stream: one result line.
std::string RunStream(const Stream& s, double seconds) {
  CSimulMod sim;
  CMessageWindow window;
  if (!window.IsValid()) return "no window";
  sim.RegisterApp(s.slot, window.GetHandle());
  for (const char* f : s.setup) Send(sim, s.slot, f);
  sim.CleanFifo(s.slot);
  sim.EnableInterSrv(s.slot, nullptr, 0);
  Send(sim, s.slot, s.start);

  std::vector<Clock::time_point> times;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  MSG msg;
  while (Clock::now() < end) {
    if (s.sink == Sink::FifoSilent) {
      if (sim.GetOutputCount() != 0) {
        times.push_back(Clock::now());
        sim.CleanFifo(s.slot);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (!window.WaitMessage(msg, 100) || msg.message != WM_MOD_DATA_READY) continue;
    times.push_back(Clock::now());
    if (s.sink == Sink::BC) sim.CleanBC(s.slot);
    else sim.CleanFifo(s.slot);
  }
  Send(sim, s.slot, s.stop);
  sim.DisableInterSrv(s.slot);

  if (times.size() < 3) return "too few emissions (" + std::to_string(times.size()) + ")";
  // The first interval is left out: it starts at the start frame, not at an
  // emission.
  double sum = 0, worst = -1e9, best = 1e9;
  unsigned n = 0;
  for (std::size_t i = 2; i < times.size(); ++i) {
    const double late = MsSince(times[i - 1], times[i]) - s.periodMs;
    sum += late;
    worst = std::max(worst, late);
    best = std::min(best, late);
    ++n;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%5.0f ms %6u %9.3f ms %9.3f ms %9.3f ms %9.1f ms", s.periodMs,
                n, sum / n, worst, best, sum);
  return line;
}

// The child's part for one idle case: CPU time of the polling thread per
// second of real time.
std::string RunIdle(const Idle& c, double seconds) {
  CSimulMod sim;
  CMessageWindow window;
  if (!window.IsValid()) return "no window";
  sim.RegisterApp(c.slot, window.GetHandle());
  const std::vector<int> before = Tasks();
  sim.EnableInterSrv(c.slot, nullptr, 0);
  for (const char* f : c.frames) Send(sim, c.slot, f);
  std::vector<int> after = Tasks();
  int tid = 0;
  for (int t : after)
    if (!std::binary_search(before.begin(), before.end(), t)) tid = t;
  if (!tid) return "polling thread not found";

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled
  const auto t0 = Clock::now();
  const std::uint64_t cpu0 = ThreadCpuNs(tid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t cpu1 = ThreadCpuNs(tid);
  const double wall = MsSince(t0, Clock::now()) / 1000.0;
  sim.DisableInterSrv(c.slot);
  char line[128];
  std::snprintf(line, sizeof line, "%7.2f ms CPU per s (%.1f %% of one core)",
                (cpu1 - cpu0) / 1e6 / wall, (cpu1 - cpu0) / 1e7 / wall);
  return line;
}

// The floor of the idle cases: a worker thread, at the polling thread's
// priority, that does nothing but sleep 1 ms at a time.
std::string RunSleepFloor(double seconds) {
  std::atomic<bool> stop{false};
  const std::vector<int> before = Tasks();
  auto worker = vexa6::platform::CWorkerThread::Start([&stop] {
    while (!stop.load()) vexa6::platform::SleepRealMs(1);
  });
  if (!worker) return "no thread";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // started and settled
  int tid = 0;
  for (int t : Tasks())
    if (!std::binary_search(before.begin(), before.end(), t)) tid = t;
  if (!tid) return "thread not found";
  const auto t0 = Clock::now();
  const std::uint64_t cpu0 = ThreadCpuNs(tid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t cpu1 = ThreadCpuNs(tid);
  const double wall = MsSince(t0, Clock::now()) / 1000.0;
  stop = true;
  worker->Join();
  char line[128];
  std::snprintf(line, sizeof line, "%7.2f ms CPU per s (%.1f %% of one core)",
                (cpu1 - cpu0) / 1e6 / wall, (cpu1 - cpu0) / 1e7 / wall);
  return line;
}

// Keeps the process and its children on the first count processors it may
// use; false when it cannot.
bool KeepToCores(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  return taken == count && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// A busy loop in a child of its own, until it is killed.
pid_t StartBusyLoop() {
  const pid_t pid = fork();
  if (pid == 0) {
    volatile std::uint64_t n = 0;
    for (;;) n = n + 1;
  }
  return pid;
}

struct Child {
  pid_t pid;
  int fd;
  std::string label;
};

template <typename Fn>
Child Spawn(const std::string& label, const std::string& runtimeDir, Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!runtimeDir.empty()) {
      mkdir(runtimeDir.c_str(), 0700);
      setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    }
    const std::string line = fn();
    [[maybe_unused]] const ssize_t w = write(fds[1], line.data(), line.size());
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return {pid, fds[0], label};
}

std::string Collect(Child& c) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(c.fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(c.fd);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool sharedLock = false;
  int cores = 0, load = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--shared-lock") == 0) {
      sharedLock = true;
    } else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc) {
      cores = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
      load = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--shared-lock] [--cores C] [--load L]\n",
                   argv[0]);
      return 2;
    }
  }
  if (seconds <= 0) seconds = 60;
  if (cores > 0 && !KeepToCores(cores)) {
    std::fprintf(stderr, "cannot keep the run to %d processors\n", cores);
    return 1;
  }
  std::vector<pid_t> busy;
  for (int i = 0; i < load; ++i) busy.push_back(StartBusyLoop());

  char templ[] = "/tmp/vexa6-drift-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  setenv("VEXA_REGISTRY", (dir + "/registry.db").c_str(), 1);

  std::uint32_t modules = 0;
  auto add = [&modules](unsigned slot, std::uint32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "ID%03u", slot);
    CSettingsStore::SetDword(SIMULATOR_KEY, name, id);
    modules |= 1u << slot;
  };
  for (const Stream& s : Streams()) add(s.slot, s.id);
  for (const Idle& c : IdleCases()) add(c.slot, c.id);
  CSettingsStore::SetDword(SIMULATOR_KEY, "MODULES", modules);

  unsigned children = 0;
  auto runtimeDir = [&] {
    return sharedLock ? std::string() : dir + "/run" + std::to_string(children++);
  };
  std::vector<Child> streams, idles;
  for (const Stream& s : Streams())
    streams.push_back(Spawn(s.name, runtimeDir(), [&s, seconds] { return RunStream(s, seconds); }));
  // The idle threads are measured over the same minute, beside the streams.
  const double idleSeconds = std::max(1.0, seconds - 1);
  for (const Idle& c : IdleCases())
    idles.push_back(
        Spawn(c.name, runtimeDir(), [&c, idleSeconds] { return RunIdle(c, idleSeconds); }));
  idles.push_back(Spawn("floor: a bare 1 ms sleep loop at the same priority", runtimeDir(),
                        [idleSeconds] { return RunSleepFloor(idleSeconds); }));

  std::printf("Emissions over %.0f s, lateness = interval - period, %s", seconds,
              sharedLock ? "one polling lock for all" : "a polling lock per process");
  if (cores > 0) std::printf(", on %d processors", cores);
  if (load > 0) std::printf(", %d busy loops beside", load);
  std::printf("\n\n");
  std::printf("%-42s %8s %6s %12s %12s %12s %12s\n", "module", "period", "count", "mean late",
              "worst late", "least late", "drift");
  for (Child& c : streams) std::printf("%-42s %s\n", c.label.c_str(), Collect(c).c_str());
  std::printf("\nIdle polling thread over %.0f s\n\n", idleSeconds);
  for (Child& c : idles) std::printf("%-68s %s\n", c.label.c_str(), Collect(c).c_str());

  for (pid_t pid : busy) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
