// What lasts between the console's commands: the simulated modules with
// their state, and the settings of the console itself. A one-shot vexa
// command has a session for its one command; vexa shell keeps one for all
// the lines it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vexa6/vexa6.h>

namespace vexa {

constexpr unsigned SLOTS = 27;
// How long a command waits for a module by default; the longest move of the
// simulated modules (the attenuator's full travel) takes 8 s.
constexpr unsigned DEFAULT_TIMEOUT_MS = 10000;

class CCapture;

// The console's simulator: the library's, with every read of the module's
// output seen by a capture while one is attached (vexa stream --save).
class CConsoleSim : public CSimulMod {
 public:
  unsigned short ReadBC(unsigned slot, unsigned short count, char* buffer) override;
  int ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                          std::uint32_t timeoutMs) override;
  // Marks the start of one take of the stream (announced bytes).
  void BeginTake(unsigned announced);
  CCapture* capture = nullptr;
};

class CSession {
 public:
  // interactive: the session of vexa shell (Ctrl-C ends the running command,
  // not the program).
  explicit CSession(bool interactive = false) : m_interactive(interactive) {}
  ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  // The slot's simulator. Each slot has its own, so that what was set up in
  // one slot is still there after commands to another (one simulator keeps
  // one interpreter and forgets it at a change of slot). Commands on one
  // slot must not run at once: the reference lasts until the slot's next
  // abandoned wait.
  CConsoleSim& Sim(unsigned slot);
  // A simulator for what concerns the whole frame (scan).
  CConsoleSim& Frame();

  // Sends frame to slot and takes the reply, waiting at most TimeoutMs() for
  // the module to finish the command (a progress line on a terminal while a
  // wait is long; Ctrl-C ends it). False with the reason in *why when the
  // wait ran out or was interrupted: the slot's simulator is then left to
  // its command and the slot gets a fresh one.
  bool Exchange(unsigned slot, const std::string& frame, std::string* reply, std::string* why);

  unsigned TimeoutMs() const { return m_timeoutMs; }
  void SetTimeoutMs(unsigned ms) { m_timeoutMs = ms; }
  /// Lets go of the simulators made so far (the next command makes new
  /// ones), as a command that ran on a scratch settings file must before
  /// the file goes. Never after an abandoned wait: the command still uses
  /// its simulator.
  void DropSimulators();
  bool Interactive() const { return m_interactive; }
  // The slot the last command addressed (-1: none yet); the shell's prompt.
  std::atomic<int> currentSlot{-1};

  // Commands still running in a simulator the session gave up on: the
  // program must then end without running the destructors they use.
  static bool Abandoned();

 private:
  // Commands on different slots may run at once (vexa panel): the lazily
  // made simulators are taken under this lock.
  std::mutex m_lock;
  std::shared_ptr<CConsoleSim> m_sims[SLOTS];
  std::shared_ptr<CConsoleSim> m_frame;
  std::atomic<unsigned> m_timeoutMs{DEFAULT_TIMEOUT_MS};
  bool m_interactive;
};

// A duration argument: "2", "2s", "1.5s", "500ms"; at least 1 ms, at most a
// day.
bool ParseDuration(const std::string& text, unsigned* ms);

// Runs one console command (argv[0] its name) against the session.
int RunCommand(CSession& session, int argc, char** argv);
// The same for words already split.
int RunWords(CSession& session, const std::vector<std::string>& words);

// vexa shell.
int ShellCommand(CSession& session, int argc, char** argv);
// Splits a console line into words: blanks separate, '...' is literal,
// "..." takes \" and \\, a backslash elsewhere is itself (key paths), '#'
// at the start of a word ends the line. False with the reason in *error.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* error);

// The commands of the frame-facing console, each against a session.
int SendCommand(CSession& session, int argc, char** argv);
int QueryCommand(CSession& session, int argc, char** argv);
int WatchCommand(CSession& session, int argc, char** argv);
int StreamCommand(CSession& session, int argc, char** argv);

// Decoded lines of a reply of module id to frame (vexa query).
std::vector<std::string> DescribeReply(std::uint32_t id, const std::string& frame,
                                       const std::string& reply);

}  // namespace vexa
