// vexa shell: one session for many commands, typed with line editing,
// history and completion, or read as a script from the standard input.

#include <histedit.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "session.h"

namespace vexa {

// Reads lines from an editline prompt or from the standard input, splits them with SplitLine and
// passes the words to RunLine, which handles the shell's own commands and hands the rest to
// RunWords. The session holds the current slot and the simulators, so both last from line to line.
// The editline callbacks take no session argument and reach it through g_session, set while
// Interactive runs. The SIGINT handler just raises g_interrupted; the running wait, the prompt and
// the script loop each look at it.
extern std::atomic<bool> g_interrupted;

namespace {

const char SHELL_HELP[] =
    "usage: vexa shell [--keep-going]\n"
    "\n"
    "Runs console commands (send, query, watch, stream, plot, info, scan, sim,\n"
    "reg, trace) in one session: a module keeps what it was told between\n"
    "commands. On a terminal: line editing, history, Tab completes commands\n"
    "and slots, Ctrl-C stops the running command, Ctrl-D or 'exit' leaves.\n"
    "'help' lists the commands, 'help CMD' tells one; 'slot N' makes N the\n"
    "current slot, which commands of one slot take when their slot is left\n"
    "out. Without a terminal the standard input is a script: the shell stops\n"
    "at the first failing line (its number is told) unless --keep-going.\n";

const char* const COMMANDS[] = {"send", "query", "watch", "stream", "plot", "info", "scan",
                                "sim",  "reg",   "trace", "help",   "slot", "exit", "quit"};
// Commands whose first argument is a slot, which may be left out.
const char* const SLOT_COMMANDS[] = {"send", "query", "watch", "stream", "info"};

// Does no more than store a flag, as little else is allowed in a signal handler.
// CSession::Exchange polls it between the slices of its wait.
void OnInterrupt(int) { g_interrupted = true; }

bool Among(const std::string& word, const char* const* list, std::size_t n) {
  return std::find_if(list, list + n, [&](const char* c) { return word == c; }) != list + n;
}

bool IsSlotCommand(const std::string& word) {
  return Among(word, SLOT_COMMANDS, std::size(SLOT_COMMANDS));
}

// The words of one line run against the session; the shell's own commands
// here, the console's through RunWords. *leave is set by exit.
int RunLine(CSession& session, std::vector<std::string> words, bool* leave) {
  if (words.empty()) return 0;
  const std::string& cmd = words[0];
  if (cmd == "exit" || cmd == "quit") {
    *leave = true;
    return 0;
  }
  // There is no return here: a bare help goes on to RunWords, so the console's own answer to help
  // follows the shell's.
  if (cmd == "help" && words.size() == 1) {
    std::fputs(SHELL_HELP, vexa::Out());
    std::fprintf(vexa::Out(), "\n");
  }
  // The shell's own words are told by its help; the console's commands by
  // the same help as outside the shell.
  if (cmd == "help" && words.size() == 2 &&
      (words[1] == "shell" || words[1] == "slot" || words[1] == "exit" || words[1] == "quit"))
    return std::fputs(SHELL_HELP, vexa::Out()), 0;
  if (cmd == "slot") {
    unsigned slot = 0;
    if (words.size() == 1) {
      if (session.currentSlot < 0) std::fprintf(vexa::Out(), "no current slot\n");
      else std::fprintf(vexa::Out(), "slot %d\n", session.currentSlot.load());
      return 0;
    }
    if (words.size() != 2 || !ParseSlot(words[1].c_str(), &slot))
      return Fail("slot takes one slot number, 0 to 26");
    session.currentSlot = static_cast<int>(slot);
    return 0;
  }
  // A slot command without its slot takes the current one.
  unsigned ignored = 0;
  // With current slot 5, query alone becomes query 5, and a first argument that ParseSlot refuses
  // moves behind the 5. One that ParseSlot accepts is kept as the slot, so a text that looks like
  // a slot number needs its slot written out. Help requests and stream --replay get no slot.
  if (IsSlotCommand(cmd) && session.currentSlot >= 0 &&
      (words.size() == 1 || (!ParseSlot(words[1].c_str(), &ignored) && words[1] != "--help" &&
                             words[1] != "-h" && !(cmd == "stream" && words[1] == "--replay"))))
    words.insert(words.begin() + 1, std::to_string(session.currentSlot));
  // cmd refers into words and may dangle after the insert, so it must not be read from here on.
  // The flag is cleared so that an earlier Ctrl-C does not stop this command.
  g_interrupted = false;
  const int rc = RunWords(session, words);
  std::fflush(vexa::Out());
  return rc;
}

// ---- the terminal ----

CSession* g_session = nullptr;
// Outlives each call of Prompt, which hands editline a pointer into it.
std::string g_prompt;

const char* Prompt(EditLine*) {
  g_prompt = g_session && g_session->currentSlot >= 0
                 ? "vexa[" + std::to_string(g_session->currentSlot) + "]> "
                 : "vexa> ";
  return g_prompt.c_str();
}

// The slots holding a module, for completion.
std::vector<std::string> FrameSlots() {
  std::vector<std::string> out;
  if (!g_session) return out;
  unsigned list[SLOTS] = {};
  const unsigned n = g_session->Frame().ScanHardware(list);
  for (unsigned i = 0; i < n && i < SLOTS; ++i) out.push_back(std::to_string(list[i]));
  return out;
}

// Splits the text before the cursor into finished words, which choose the candidates, and the
// piece being typed, which filters them. For "query 1" start is 6, words holds query and word is
// 1, so the occupied slots that begin with 1 are offered.
unsigned char Complete(EditLine* el, int) {
  const LineInfo* li = el_line(el);
  const std::string before(li->buffer, li->cursor);
  std::size_t start = before.find_last_of(" \t");
  start = start == std::string::npos ? 0 : start + 1;
  const std::string word = before.substr(start);
  std::vector<std::string> words;
  std::string error;
  SplitLine(before.substr(0, start), &words, &error);
  std::vector<std::string> candidates;
  if (words.empty()) {
    candidates.assign(std::begin(COMMANDS), std::end(COMMANDS));
  } else if (words.size() == 1 && words[0] == "sim") {
    candidates = {"list", "add", "remove", "ai", "apply", "fault"};
  } else if (words.size() == 1 && words[0] == "reg") {
    candidates = {"list", "get", "set", "delete", "export", "import"};
  } else if (words.size() == 1 && words[0] == "help") {
    candidates.assign(std::begin(COMMANDS), std::end(COMMANDS));
    candidates.push_back("shell");
  } else if (words.size() == 1 &&
             (IsSlotCommand(words[0]) || words[0] == "plot" || words[0] == "slot")) {
    candidates = FrameSlots();
  } else if (words.size() >= 2 && words[0] == "stream") {
    candidates = {"--seconds", "--packets", "--format", "--setup",
                  "--save",    "--replay",  "--time",   "--timeout"};
  } else {
    return CC_ERROR;
  }
  std::vector<std::string> matches;
  for (const std::string& c : candidates)
    if (c.rfind(word, 0) == 0) matches.push_back(c);
  if (matches.empty()) return CC_ERROR;
  // The longest beginning that all matches share.
  std::string common = matches[0];
  for (const std::string& m : matches)
    while (m.rfind(common, 0) != 0) common.pop_back();
  // The space ends a sole match and makes common longer than word even when the word was already
  // whole. After "stream 3", --t matches --time and --timeout, so ime is inserted; a second Tab
  // can add nothing and lists both.
  if (matches.size() == 1) common += ' ';
  if (common.size() > word.size()) {
    el_insertstr(el, common.substr(word.size()).c_str());
    return CC_REFRESH;
  }
  std::fprintf(vexa::Out(), "\n");
  for (const std::string& m : matches) std::fprintf(vexa::Out(), "%s  ", m.c_str());
  std::fprintf(vexa::Out(), "\n");
  return CC_REDISPLAY;
}

// Gives an empty path when neither variable holds an absolute path; the caller then neither loads
// nor saves a history.
std::string HistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string dir;
  if (state && *state == '/') dir = state;
  else if (home && *home == '/') dir = std::string(home) + "/.local/state";
  else return "";
  // The loop below makes each parent in turn, starting at index 1 to pass over the leading slash.
  // mkdir fails on a directory that exists and leaves its mode as it is.
  dir += "/vexa6";
  // The history may hold key names and texts of the settings: the user's
  // alone.
  for (std::size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
  return dir + "/history";
}

int Interactive(CSession& session) {
  g_session = &session;
  EditLine* el = el_init("vexa", stdin, stdout, stderr);
  History* hist = history_init();
  if (!el || !hist) return Fail("cannot start line editing");
  HistEvent ev;
  history(hist, &ev, H_SETSIZE, 1000);
  history(hist, &ev, H_SETUNIQUE, 1);
  const std::string path = HistoryPath();
  if (!path.empty()) history(hist, &ev, H_LOAD, path.c_str());
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_PROMPT, Prompt);
  el_set(el, EL_HIST, history, hist);
  // The wide form: the narrow one copies the two texts and never frees them.
  el_wset(el, EL_ADDFN, L"vexa-complete", L"complete a command or a slot", Complete);
  el_set(el, EL_BIND, "^I", "vexa-complete", nullptr);
  // Read after the binding above, so that the user's editrc can change it.
  el_source(el, nullptr);
  std::fprintf(vexa::Out(), "vexa shell: 'help' lists the commands, Ctrl-D leaves\n");
  bool leave = false;
  while (!leave) {
    g_interrupted = false;
    int count = 0;
    const char* text = el_gets(el, &count);
    if (!text) {
      // A null text with count 0 is the end of the input and leaves the shell; a count below 0
      // with EINTR is Ctrl-C and prompts again.
      if (count < 0 && (errno == EINTR || g_interrupted.load())) {
        // Ctrl-C at the prompt drops the line, as in other shells.
        std::fprintf(vexa::Out(), "\n");
        continue;
      }
      std::fprintf(vexa::Out(), "\n");
      break;
    }
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Stored before the split, so that a line refused for a missing quote can be recalled and
    // mended.
    history(hist, &ev, H_ENTER, line.c_str());
    std::vector<std::string> words;
    std::string error;
    if (!SplitLine(line, &words, &error)) {
      Fail(error);
      continue;
    }
    // The result is dropped: a failed command does not end the shell, which itself returns 0.
    RunLine(session, words, &leave);
  }
  if (!path.empty()) {
    history(hist, &ev, H_SAVE, path.c_str());
    chmod(path.c_str(), 0600);
  }
  history_end(hist);
  el_end(el);
  g_session = nullptr;
  return 0;
}

// ---- a script ----

// A script line is at most this long; a longer one is refused, not read
// into memory without end.
constexpr std::size_t MAX_LINE = 1 << 20;

int Script(CSession& session, bool keepGoing) {
  int failed = 0, firstRc = 0;
  std::string line;
  bool leave = false;
  for (unsigned long number = 1; !leave; ++number) {
    line.clear();
    int c = 0;
    bool long_ = false;
    while ((c = std::getchar()) != EOF && c != '\n') {
      // The rest of a too long line is still read, so that its tail is not run as a command and
      // the line numbers hold.
      if (line.size() < MAX_LINE) line += static_cast<char>(c);
      else long_ = true;
    }
    // A last line without its newline still runs, and the check at the loop's end then stops.
    if (c == EOF && line.empty()) break;
    std::vector<std::string> words;
    std::string error;
    int rc = 0;
    if (long_) rc = Fail("line " + std::to_string(number) + ": longer than 1 MiB");
    else if (!SplitLine(line, &words, &error))
      rc = Fail("line " + std::to_string(number) + ": " + error);
    else rc = RunLine(session, words, &leave);
    // Ctrl-C stops a script, not only its running line.
    if (g_interrupted.load()) {
      std::fprintf(vexa::Err(), "vexa: the script was interrupted at line %lu\n", number);
      // 128 plus 2, the number of SIGINT, as shells report it. It takes precedence over
      // --keep-going and over an earlier failure's code.
      return 130;
    }
    if (rc != 0) {
      ++failed;
      // With --keep-going the first failure decides the result: lines returning 0, 2 and 1 count
      // as two failures and give 2.
      if (!firstRc) firstRc = rc;
      if (!keepGoing) {
        std::fprintf(vexa::Err(), "vexa: the script stopped at line %lu: %s\n", number,
                     Printable(line).c_str());
        return rc;
      }
      std::fprintf(vexa::Err(), "vexa: line %lu failed: %s\n", number, Printable(line).c_str());
    }
    if (c == EOF) break;
  }
  if (failed) std::fprintf(vexa::Err(), "vexa: failed lines of the script: %d\n", failed);
  return firstRc;
}

}  // namespace

int ShellCommand(CSession& outer, int argc, char** argv) {
  static const char* const NO_VALUED[] = {nullptr};
  if (WantsHelp(argc, argv)) return std::fputs(SHELL_HELP, vexa::Out()), 0;
  bool keepGoing = false;
  // Starts at 0, so argv must hold the arguments alone, without the command's name.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep-going") == 0) keepGoing = true;
    else return UsageFail(BadArgument(argv[i], NO_VALUED), SHELL_HELP);
  }
  (void)outer;
  CSession session(true);
  // Ctrl-C ends the running command, and reaches the prompt's read as an
  // interruption rather than a restarted wait.
  struct sigaction sa {};
  // sa_flags stays zero, without SA_RESTART, which is what lets a blocked read return with EINTR.
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  return isatty(STDIN_FILENO) ? Interactive(session) : Script(session, keepGoing);
}

}  // namespace vexa
