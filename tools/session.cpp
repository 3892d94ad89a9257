// The console's session: simulators that last between commands, and waits
// that end.

#include "session.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "capture.h"
#include "console.h"

namespace vexa {

// Keeps one simulator per slot, made at first use, and runs each exchanged frame on a worker
// thread, so that the caller can stop waiting at the timeout or on Ctrl-C. Shared pointers keep a
// simulator and its Job alive while a thread still uses them, even after the session has let go.
// m_lock covers the taking and replacing of simulators, not the commands that run on them. Typed
// durations and lines are parsed here too, and split words go to RunCommand as an argv.
extern std::atomic<bool> g_interrupted;

namespace {

// Commands left running by a wait that gave up.
std::atomic<int> g_abandoned{0};

// One command on its own thread, so that the console's wait for it can end.
struct Job {
  // Guards done, which the worker sets and the waiting threads read. A Job is held by shared_ptr
  // because the wait can return before the worker does.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};

}  // namespace

unsigned short CConsoleSim::ReadBC(unsigned slot, unsigned short count, char* buffer) {
  const unsigned short n = CSimulMod::ReadBC(slot, count, buffer);
  if (capture && n) capture->Read(true, buffer, n);
  return n;
}

int CConsoleSim::ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                                     std::uint32_t timeoutMs) {
  const int ok = CSimulMod::ReadBytesFromModule(slot, buffer, length, timeoutMs);
  if (capture && ok && length && *length) capture->Read(false, buffer, *length);
  return ok;
}

void CConsoleSim::BeginTake(unsigned announced) {
  if (capture) capture->Take(announced);
}

CSession::~CSession() = default;

CConsoleSim& CSession::Sim(unsigned slot) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::shared_ptr<CConsoleSim>& sim = m_sims[slot < SLOTS ? slot : 0];
  if (!sim) sim = std::make_shared<CConsoleSim>();
  return *sim;
}

CConsoleSim& CSession::Frame() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_frame) m_frame = std::make_shared<CConsoleSim>();
  return *m_frame;
}

void CSession::DropSimulators() {
  // The count is shared by all sessions, so one abandoned command anywhere in the program turns
  // this into a no-op until that command ends.
  if (Abandoned()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& sim : m_sims) sim.reset();
  m_frame.reset();
}

bool CSession::Abandoned() { return g_abandoned.load() > 0; }

bool CSession::Exchange(unsigned slot, const std::string& frame, std::string* reply,
                        std::string* why) {
  std::shared_ptr<CConsoleSim> sim;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    sim = m_sims[slot];
    if (!sim) sim = m_sims[slot] = std::make_shared<CConsoleSim>();
  }
  // This and the capture's call come before the worker starts, since from then on the simulator
  // belongs to that thread until done is set.
  sim->CleanFifo(slot);
  if (sim->capture) sim->capture->Frame(frame);
  auto job = std::make_shared<Job>();
  // Everything is captured by value: after an abandoned wait the worker outlives this call, so the
  // frame bytes it sends must be its own.
  std::thread worker([sim, job, slot, frame] {
    sim->SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0, 0);
    std::lock_guard<std::mutex> guard(job->lock);
    job->done = true;
    job->changed.notify_all();
  });
  const auto begun = std::chrono::steady_clock::now();
  const unsigned timeoutMs = m_timeoutMs;
  const bool terminal = isatty(fileno(vexa::Err()));
  bool shown = false, done = false, interrupted = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(job->lock);
      // Wakes at once when done is set, else every 100 ms to look at Ctrl-C and the clock. A
      // timeout of 250 ms therefore ends at about 300 ms, after the third slice.
      job->changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return job->done; });
      done = job->done;
    }
    if (done) break;
    if (g_interrupted.load()) {
      interrupted = true;
      break;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
    if (ms >= timeoutMs) break;
    // A long move shows that it is going on, where someone watches.
    if (terminal && ms >= 1000) {
      std::fprintf(vexa::Err(), "\rslot %u: waiting for %s, %lld s of at most %u s ", slot,
                   Printable(frame).c_str(), static_cast<long long>(ms / 1000),
                   (timeoutMs + 999) / 1000);
      shown = true;
    }
  }
  if (shown) std::fputs("\r\033[K", vexa::Err());
  if (done) {
    // The join makes sure that the worker has finished with the simulator before its output is
    // taken.
    worker.join();
    *reply = TakeOutput(*sim, slot);
    return true;
  }
  // The simulator stays with its command; the slot starts afresh.
  ++g_abandoned;
  // Destroying a joinable thread would end the program, so it is detached. The count is raised
  // before the watcher below starts, which therefore cannot lower it first.
  worker.detach();
  std::thread([sim, job] {
    std::unique_lock<std::mutex> guard(job->lock);
    job->changed.wait(guard, [&] { return job->done; });
    --g_abandoned;
  }).detach();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sims[slot].reset();
  }
  *why = interrupted
             ? "interrupted while slot " + std::to_string(slot) + " worked on " + Printable(frame)
             : "slot " + std::to_string(slot) + ": no reply to " + Printable(frame) + " within " +
                   std::to_string((timeoutMs + 999) / 1000) +
                   " s (--timeout sets the wait); the module's state was lost";
  return false;
}

bool ParseDuration(const std::string& text, unsigned* ms) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  const std::string unit = text.substr(used);
  double scale;
  if (unit.empty() || unit == "s") scale = 1000;
  else if (unit == "ms") scale = 1;
  else if (unit == "m" || unit == "min") scale = 60000;
  else return false;
  if (!std::isfinite(v) || text[0] == '-' || text[0] == '+') return false;
  // Checked before rounding: "1.5s" gives 1500, while "0.5ms" gives 0.5 and is refused. The upper
  // bound, a day in milliseconds, fits a 32-bit unsigned.
  const double total = v * scale;
  if (total < 1 || total > 86400000.0) return false;
  *ms = static_cast<unsigned>(std::llround(total));
  return true;
}

// Quoted and bare pieces that touch join into one word: a'b c'"d" gives ab cd. inWord, not the
// length of word, tells whether a word is open, so '' yields an empty argument. After a failure
// words still holds those finished before it.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words->push_back(word), word.clear(), inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return (*error = "a ' without its end", false);
      word += line.substr(i + 1, end - i - 1);
      inWord = true;
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\'))
          ++j;
        word += line[j];
      }
      if (j >= line.size()) return (*error = "a \" without its end", false);
      inWord = true;
      i = j;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words->push_back(word);
  return true;
}

int RunWords(CSession& session, const std::vector<std::string>& words) {
  // argv needs writable strings, so it points into this copy, which must not grow or go before
  // RunCommand returns.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  return RunCommand(session, static_cast<int>(copy.size()), argv.data());
}

}  // namespace vexa
