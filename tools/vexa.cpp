// vexa: the console of the library. Scans the frame, runs the demo, manages
// the simulated modules, sends frames and watches streams.

#include <atomic>
#include <cctype>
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
#include "panel.h"
#include "session.h"

namespace vexa {
// Only the demo sets this flag in the code here: its signal handler stores true, and Demo reads it
// between modules and once more after cleaning up, to choose its exit status.
extern std::atomic<bool> g_interrupted;
}  // namespace vexa

namespace {

using vexa::CheckModule;
using vexa::Fail;
using vexa::Families;
using vexa::FamilyName;
using vexa::FamilyOf;
using vexa::ParseNumber;
using vexa::ParseSlot;
using vexa::WantsHelp;

using vexa::SLOTS;

// The layout of this text is data as well as help. CommandLines and HelpOf find a command by a
// line that starts with exactly two spaces, its name and another space; continuation lines must be
// indented deeper, and an empty line ends the last entry. A new command without such a line would
// be unknown to 'vexa help CMD', and its usage errors would show no usage.
const char USAGE[] =
    "usage: vexa COMMAND [ARGUMENTS]\n"
    "\n"
    "  demo                      lay out a simulated frame in a scratch settings\n"
    "                            file and show each module working\n"
    "  scan [--json]             the driver, the frame and every module found\n"
    "  sim list [--json]         the simulated modules\n"
    "  sim add SLOT ID           simulate module ID (0 to 65535) in SLOT (0 to 26)\n"
    "  sim remove SLOT           stop simulating SLOT\n"
    "  sim ai ID TEXT            set the additional information of module ID\n"
    "                            (#XX stands for the byte XX)\n"
    "  sim apply FILE            lay out the whole simulated frame from a file of\n"
    "                            lines 'SLOT ID [INFO]' (a '#' standing alone\n"
    "                            begins a comment; - reads the standard input);\n"
    "                            a malformed file changes nothing\n"
    "  sim fault [SLOT [FAULT]]  the faults of the simulated slots, or set SLOT's:\n"
    "                            delay MS, drop N, corrupt P SEED, refuse, silence,\n"
    "                            unplug, plug, fifo-full (several: 'delay 50; drop 2');\n"
    "                            'sim fault SLOT clear' removes them\n"
    "  info SLOT [--json]        identity, additional information, EEPROM image\n"
    "  send SLOT FRAME...        send frames such as '>v<' or hex:3E763C in turn,\n"
    "                            print each reply\n"
    "  query SLOT FRAME...       send frames ('>?0<' or hex:3E3F303C), print each\n"
    "                            reply as text, hex and decoded (--save FILE keeps\n"
    "                            them in a capture)\n"
    "  watch SLOT FRAME          repeat a query (--every 1s, --count N), print each\n"
    "                            reply decoded\n"
    "  plot SLOT --out F.svg     picture of a sweep, MWM packet, PMD scan or FPM\n"
    "                            acquisition (--in RAW for saved data)\n"
    "  reg list KEY [--json]     a settings key's values and subkeys\n"
    "  reg get KEY NAME [--json] one value\n"
    "  reg set KEY NAME TEXT     store a text (--dword N: a number)\n"
    "  reg delete KEY [NAME]     remove a value, or the key with all below it\n"
    "                            (a top-level key only with --force)\n"
    "  reg export [KEY] [FILE]   KEY (default SOFTWARE\\TARSEK) as a registry\n"
    "                            export file (REGEDIT4; --v5: Version 5.00, UTF-16),\n"
    "                            to FILE or the output (-)\n"
    "  reg import FILE           apply a registry export file (REGEDIT4 or\n"
    "                            Version 5.00; - reads the standard input; at\n"
    "                            most 256 MiB); a malformed one changes nothing\n"
    "  stream SLOT [--seconds N] [--packets N] [--format text|csv|json|raw]\n"
    "         [--setup FRAME...] [--start FRAME] [--save FILE] [--time]\n"
    "                            print what the module streams (default 5 s),\n"
    "                            decoded; csv and json give one record a line,\n"
    "                            raw the bytes as they come; --setup sends frames\n"
    "                            first, --start starts the stream with FRAME in\n"
    "                            place of the family's own, --save keeps the\n"
    "                            bytes in a capture\n"
    "  stream [SLOT] --replay FILE\n"
    "                            decode a capture as stream does a live module\n"
    "  shell [--keep-going]      one session for many commands: line editing,\n"
    "                            history, completion; reads a script from the\n"
    "                            standard input when it is not a terminal\n"
    "  panel [--port N] [--bind ADDR] [--no-open] [--token-file FILE] [--insecure]\n"
    "                            serve the frame to a browser on 127.0.0.1:8466:\n"
    "                            every slot, frames sent and decoded, streams as\n"
    "                            charts, the simulated frame and its faults\n"
    "  trace FILE                print an I/O trace decoded\n"
    "  help [CMD]                this text, or the usage of one command\n"
    "  --version                 the library version\n"
    "  --help                    this text\n"
    "\n"
    "Settings: VEXA_REGISTRY names the settings file (default\n"
    "~/.config/vexa6/registry.db). Driver: VEXA_DRIVER (default /dev/modmng).\n"
    "I/O trace: VEXA_TRACE names a file to trace into (off by default).\n"
    "Waits: --timeout T on send, query, watch and stream bounds each wait for\n"
    "a module (default 10s; T such as 5s or 500ms).\n";

// The lines of the usage text that belong to one command.
std::string CommandLines(const char* command) {
  // The space after the name makes the match whole: 's' finds nothing, while 'sim' finds each line
  // from 'sim list' to 'sim fault'. A command with several entries gets all of them, in the order
  // of the usage text.
  const std::string want = std::string("  ") + command + " ";
  const std::string text = USAGE;
  std::string out;
  bool in = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // A line with its first letter in the third column begins an entry and decides anew whether
    // the text is wanted. Deeper lines leave the state alone and so follow the entry above them:
    // the nine-space '[--setup FRAME...]' line goes with 'stream'. The empty line before
    // 'Settings:' switches the state off, which keeps the closing paragraphs out of the last
    // entry.
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ')
      in = line.rfind(want, 0) == 0;
    else if (line.empty()) in = false;
    if (in) out += line + "\n";
    start = end + 1;
  }
  return out;
}

int CommandHelp(const char* command) {
  std::fputs(CommandLines(command).c_str(), vexa::Out());
  return 0;
}

// The whole usage text goes to the error output, with status 2, for a missing or unknown command.
// Wrong arguments to a known command go through UsageError, which shows that command's lines
// alone.
int Usage() {
  std::fputs(USAGE, vexa::Err());
  return 2;
}

// A command given wrong arguments: the reason, then that command's usage
// alone, on the error output; status 2.
int UsageError(const char* command, const std::string& reason) {
  return vexa::UsageFail(reason, "usage:\n" + CommandLines(command));
}

// A settings command that failed: the store's own reason when it could not
// open its file, which says more than what the command missed.
int SettingsFail(const std::string& message) {
  // The message passed in is used only when the store reports no trouble opening its file, so
  // callers can pass the narrow reason ('no key ...') without first asking whether the file could
  // be read at all.
  const std::string why = CSettingsStore::OpenError();
  return Fail(why.empty() ? message : "cannot use the settings: " + why);
}

// Commands that only read leave a missing settings file missing: opening
// the store would create it.
bool StoreMissing() {
  // Only ENOENT counts as missing. Another failure, such as a folder that may not be searched,
  // returns false, so the command goes on to the store and can report its reason. lstat looks at a
  // symbolic link itself, so a link whose target is gone still counts as an existing file.
  struct stat st {};
  return ::lstat(CSettingsStore::Path().c_str(), &st) != 0 && errno == ENOENT;
}

// Removes a scratch folder holding a settings file (registry.db and what
// SQLite keeps beside it) and nothing else.
void RemoveScratchSettings(const std::string& dir) {
  // The four names are spelled out instead of listing the folder, and rmdir removes an empty
  // folder only, so a file of any other name survives together with its folder. Results are
  // ignored because the files beside the database may well not exist.
  const std::string file = dir + "/registry.db";
  for (const char* end : {"", "-wal", "-shm", "-journal"}) ::unlink((file + end).c_str());
  ::rmdir(dir.c_str());
}

// While a one-shot reading command runs on a missing settings file, the
// library reads (and fills with its defaults) a scratch file instead, which
// goes with the command: the user's file stays missing, and what the
// command reports is what a missing file means, no simulated module.
class CScratchStoreIfMissing {
 public:
  // Three outcomes: nothing wanted or the file exists, and the object does nothing; no scratch
  // folder can be made, and it does nothing either; or the environment points at the scratch file
  // until destruction. m_dir is filled only in the last case, and the destructor goes by it.
  explicit CScratchStoreIfMissing(bool wanted) {
    if (!wanted || !StoreMissing()) return;
    // Taken before the environment changes, since Path() is what the user must be shown and the
    // variable is about to name the scratch file instead.
    const std::string shown = CSettingsStore::Path();
    const char* old = std::getenv("VEXA_REGISTRY");
    // The old value is copied, not kept as a pointer: setenv may invalidate what getenv returned.
    // m_hadOld keeps an unset variable apart from one set to an empty text, so that each comes
    // back as it was.
    if (old) m_old = old, m_hadOld = true;
    char dir[] = "/tmp/vexa-read-XXXXXX";
    if (!::mkdtemp(dir)) return;
    m_dir = dir;
    ::setenv("VEXA_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    // Set last, once the scratch file is really in place; Standing() tests this text alone, so it
    // must stay empty on both early returns above.
    s_missingPath = shown;
  }
  // Undoes the constructor: the shown path is cleared, the variable put back or removed, then the
  // folder deleted. Whatever still uses the scratch file has to be let go before this runs, which
  // is why Dispatch drops the session's simulators while the object is still alive.
  ~CScratchStoreIfMissing() {
    if (m_dir.empty()) return;
    s_missingPath.clear();
    if (m_hadOld) ::setenv("VEXA_REGISTRY", m_old.c_str(), 1);
    else ::unsetenv("VEXA_REGISTRY");
    RemoveScratchSettings(m_dir);
  }
  // A copy would restore the environment and delete the folder a second time, so copying is ruled
  // out.
  CScratchStoreIfMissing(const CScratchStoreIfMissing&) = delete;
  CScratchStoreIfMissing& operator=(const CScratchStoreIfMissing&) = delete;
  // The user's settings file while a scratch file stands in for it.
  static bool Standing() { return !s_missingPath.empty(); }
  // The settings file to name: the user's missing one while the scratch
  // file stands in, else the one in use.
  static std::string Shown() { return Standing() ? s_missingPath : CSettingsStore::Path(); }

 private:
  std::string m_old, m_dir;
  bool m_hadOld = false;
  // Shared by the whole process, because Scan has to name the right file without being handed the
  // object that Dispatch made.
  static inline std::string s_missingPath;
};

// A registry export of any store in real use is a few megabytes; an import
// file past this is refused rather than read into memory.
constexpr std::size_t MAX_IMPORT_BYTES = std::size_t{256} << 20;
// A bench file lays out at most 27 slots, with comments.
constexpr std::size_t MAX_BENCH_BYTES = std::size_t{16} << 20;

// The simulator's settings key.
class Settings {
 public:
  static constexpr const char* KEY = "SOFTWARE\\TARSEK\\SIMULATOR";
  // One bit for each slot, bit 0 for slot 0: a frame with slots 3 and 5 simulated reads 0x28. A
  // slot's ID is a separate value that counts only while its bit is set. A result of 0 can also
  // mean the value could not be read, so a caller that cares must look at OpenError().
  std::uint32_t Bitmap() { return Dword("MODULES"); }
  bool SetBitmap(std::uint32_t b) { return CSettingsStore::SetDword(KEY, "MODULES", b); }
  bool SetId(unsigned slot, std::uint32_t id) {
    return CSettingsStore::SetDword(KEY, IdName(slot), id);
  }
  std::uint32_t Id(unsigned slot) { return Dword(IdName(slot)); }
  // The text is stored under the module ID, not the slot: ID 322 is 0x142 and gives the name
  // AI0142. Two slots simulating the same ID therefore share one text, and the last one written
  // holds for both. The '#XX' marks are stored as typed; callers check them first with BadAddInfo.
  bool SetAddInfo(std::uint32_t id, const std::string& text) {
    char name[16];
    std::snprintf(name, sizeof name, "AI%04X", static_cast<unsigned>(id & 0xFFFF));
    return CSettingsStore::SetString(KEY, name, text);
  }

 private:
  // Three decimal digits, padded with zeros: slot 3 gives ID003. Reader and writer both build the
  // name here, so they cannot drift apart.
  static std::string IdName(unsigned slot) {
    char name[16];
    std::snprintf(name, sizeof name, "ID%03u", slot);
    return name;
  }
  // As the simulator reads it: the value's first bytes, low byte first.
  static std::uint32_t Dword(const std::string& name) {
    // A missing value reads as 0, and a value shorter than four bytes is taken as if zeros
    // followed. The bytes 42 01 00 00 give 0x142, which is 322; bytes after the fourth are
    // ignored.
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(KEY, name, &v)) return 0;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < v.data.size() && i < 4; ++i)
      n |= static_cast<std::uint32_t>(v.data[i]) << (8 * i);
    return n;
  }
};

}  // namespace

namespace vexa {

// Gathers what the module in one slot says about itself. The haveSerial and haveInfo flags record
// whether each question was answered, so the printers can tell a failed read from an empty text.
ModuleFacts Facts(CSimulMod& sim, unsigned slot) {
  ModuleFacts f{};
  f.slot = slot;
  // Asked one after the other: a replayed recording expects them in order.
  f.id = sim.GetModuleID(slot);
  f.real = vexa_GetDriverType(slot) == 1;
  f.version = sim.GetModuleVersion(slot);
  // One byte less than the buffer is offered, so the last stays zero and the serial can be read as
  // a C string whatever fills the rest.
  char serial[64] = {};
  f.haveSerial = sim.GetModuleSerialNum(slot, serial, sizeof serial - 1);
  if (f.haveSerial) f.serial = serial;
  char info[115];
  std::memset(info, 0, sizeof info);
  f.haveInfo = sim.GetModuleAddInfos(slot, info, 114);
  if (f.haveInfo) {
    // The information carries no length: up to its last nonzero byte.
    std::size_t n = 114;
    while (n > 0 && info[n - 1] == 0) --n;
    // Assigned by length, not as a C string, so a zero byte inside the information survives and
    // only the zeros at the end go. The bytes 'AB' 00 '*' followed by zeros give four characters;
    // all zeros give an empty text with haveInfo still true.
    f.info.assign(info, n);
  }
  return f;
}

std::string FactsJson(const ModuleFacts& f) {
  using vexa::JsonText;
  // One JSON object without a line end. A serial or information that could not be read becomes
  // null, while an empty one becomes an empty text. Info() reopens this object by taking off its
  // last character, so the closing brace must stay last.
  return "{\"slot\":" + std::to_string(f.slot) + ",\"id\":" + std::to_string(f.id) +
         ",\"family\":" + JsonText(FamilyName(f.id)) +
         ",\"kind\":" + JsonText(f.real ? "real" : "simulated") +
         ",\"version\":" + std::to_string(f.version) +
         ",\"serial\":" + (f.haveSerial ? JsonText(f.serial) : "null") +
         ",\"info\":" + (f.haveInfo ? JsonText(f.info) : "null") + "}";
}

std::string EepromJson(CSimulMod& sim, unsigned slot) {
  char eeprom[129] = {};
  // The result is a complete JSON value, either null or a quoted text of 256 hexadecimal digits,
  // so callers put it after a colon without adding quotes.
  if (!sim.GetStandardEEInfos(slot, eeprom, 128)) return "null";
  std::string hex = "\"";
  for (int i = 0; i < 128; ++i) {
    char two[3];
    // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen to
    // FFFFFF80, and the three-character buffer would keep only 'FF' of it.
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(eeprom[i]));
    hex += two;
  }
  return hex + "\"";
}

void PrintModule(const ModuleFacts& f) {
  // '-' means the information could not be read, '(none)' that it was read and is empty.
  const std::string ai = !f.haveInfo ? "-" : f.info.empty() ? "(none)" : vexa::Printable(f.info);
  std::fprintf(vexa::Out(),
               "  slot %2u  id %5u  %-18s version 0x%04x  serial %-12s info %s  (%s)\n", f.slot,
               f.id, FamilyName(f.id).c_str(), f.version,
               f.haveSerial ? vexa::Printable(f.serial).c_str() : "-", ai.c_str(),
               f.real ? "real" : "simulated");
}

std::string DriverPath() {
  // A variable set to an empty text counts as unset and gives the default path.
  const char* path = std::getenv(VEXA6_DRIVER_ENV);
  return path && *path ? path : VEXA6_DRIVER_DEFAULT_PATH;
}

}  // namespace vexa

namespace {

using vexa::DriverPath;
using vexa::Facts;
using vexa::FactsJson;
using vexa::ModuleFacts;
using vexa::PrintModule;

// A --json among a command's arguments, taken out of them.
bool TakeJson(int* argc, char** argv) {
  // Only the first --json is taken out. A second one stays among the arguments and is counted with
  // them, so commands that check their argument count refuse it.
  for (int i = 0; i < *argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) {
      // The later arguments move down one place within argv itself, so a caller that needs the
      // original argv[0] has to copy it first, as Sim does. The place past the new end keeps its
      // old pointer and must not be read.
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return true;
    }
  return false;
}

// Everything is gathered first and printed afterwards, so the JSON and the text forms report the
// same findings. The status is 0 even when no module, driver or usable settings file is found:
// those are results of a scan, not failures of it.
int Scan(CSimulMod& sim, bool json) {
  using vexa::JsonText;
  const bool driver = IsDriverPresent();
  const int type = sim.DetectHardware();
  unsigned list[SLOTS] = {};
  const unsigned found = sim.ScanHardware(list);
  std::vector<ModuleFacts> modules;
  // The second bound keeps the loop inside the array whatever count the scan returns.
  for (unsigned i = 0; i < found && i < SLOTS; ++i) modules.push_back(Facts(sim, list[i]));
  // Asked after the scan, so that trouble opening the settings while the modules were being looked
  // for is reported too.
  const std::string settingsError = CSettingsStore::OpenError();
  std::string why;
  const std::string folder = CMessageWindow::RuntimeFolder(&why);
  bool windows = false;
  if (!folder.empty()) {
    // Making a window is the test itself: a folder may exist and still not allow one. The window
    // lives only for this block and is gone before anything is printed.
    CMessageWindow window;
    windows = window.IsValid();
  }
  if (json) {
    std::string out = "{\"driver\":{\"path\":" + JsonText(DriverPath()) +
                      ",\"present\":" + (driver ? "true" : "false") +
                      "},\"hardware_type\":" + std::to_string(type) +
                      ",\"module_slots\":" + std::to_string(sim.GetNbModules()) + ",\"modules\":[";
    for (std::size_t i = 0; i < modules.size(); ++i) out += (i ? "," : "") + FactsJson(modules[i]);
    out += "],\"settings\":{\"path\":" + JsonText(CScratchStoreIfMissing::Shown()) +
           ",\"missing\":" + (CScratchStoreIfMissing::Standing() ? "true" : "false") +
           ",\"error\":" + (settingsError.empty() ? "null" : JsonText(settingsError)) +
           "},\"runtime_folder\":{\"path\":" + (folder.empty() ? "null" : JsonText(folder)) +
           ",\"note\":" + (why.empty() ? "null" : JsonText(why)) +
           ",\"windows\":" + (windows ? "true" : "false") + "}}";
    std::fprintf(vexa::Out(), "%s\n", out.c_str());
    return 0;
  }
  std::fprintf(vexa::Out(), "driver: %s (%s)\n", driver ? "present" : "not present",
               DriverPath().c_str());
  std::fprintf(vexa::Out(), "hardware type: %d\n", type);
  std::fprintf(vexa::Out(), "module slots: %u\n", sim.GetNbModules());
  std::fprintf(vexa::Out(), "modules found: %u\n", found);
  for (const ModuleFacts& f : modules) PrintModule(f);
  std::fprintf(
      vexa::Out(), "settings: %s%s%s\n", CScratchStoreIfMissing::Shown().c_str(),
      CScratchStoreIfMissing::Standing() ? " (missing: nothing is simulated; left uncreated)" : "",
      settingsError.empty() ? "" : (" (cannot be used: " + settingsError + ")").c_str());
  if (folder.empty()) {
    std::fprintf(vexa::Out(), "runtime folder: none, no window can be made (%s)\n", why.c_str());
  } else {
    std::fprintf(vexa::Out(), "runtime folder: %s%s\n", folder.c_str(),
                 why.empty() ? "" : (" (" + why + ")").c_str());
    if (!windows) std::fprintf(vexa::Out(), "  but no window can be made in it\n");
  }
  return 0;
}

const char DEMO_GUIDE[] =
    "How to read what follows. Each module is answered by the simulated\n"
    "interpreter of its family. 'label >x<: reply' is a command frame (the text\n"
    "between > and <) and the reply as the module sent it: printable bytes as\n"
    "text, any other byte as \\xNN, its value in hexadecimal (\\x00 ends a\n"
    "text); rows of two-digit numbers are the raw bytes in hexadecimal.\n"
    "Indented lines decode the bytes above them. Wavelengths are in nm; powers\n"
    "in the unit printed beside them: W, dBm (decibels against 1 mW) or dB\n"
    "(against the channel's reference); a value without a unit is in the\n"
    "module's own scale. Times are in ms from the start of the stream; status\n"
    "words are bit fields in hexadecimal.\n";

// The demo's scratch folder, removed on the way out, also on Ctrl-C.
char g_demoDir[] = "/tmp/vexa-demo-XXXXXX";

void RemoveDemoFolder() { RemoveScratchSettings(g_demoDir); }

// The handler does no more than store the flag, since little else is allowed while a signal is
// handled. Files are removed later, in the ordinary flow of Demo.
void OnDemoInterrupt(int) { vexa::g_interrupted = true; }

int Demo() {
  // Piped into a pager or a file, the output still arrives line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A scratch settings file: the demo never touches the user's own.
  if (!mkdtemp(g_demoDir)) return Fail("cannot make a scratch folder");
  const std::string file = std::string(g_demoDir) + "/registry.db";
  // This has to come before the first use of Settings or CSimulMod below, or the demo's modules
  // would be written into the user's own file.
  setenv("VEXA_REGISTRY", file.c_str(), 1);
  // Ctrl-C ends the running module's part early and the demo then cleans up.
  std::signal(SIGINT, OnDemoInterrupt);
  std::signal(SIGTERM, OnDemoInterrupt);

  Settings settings;
  std::uint32_t bitmap = 0;
  unsigned slot = 3;
  std::vector<std::pair<unsigned, const vexa::Family*>> laid;
  // Families take one slot each from slot 3 upwards, and the bitmap collects their bits: four
  // families would fill slots 3 to 6 and give 0x78. The pointers kept in the list refer to the
  // table Families() returns, so nothing is copied.
  for (const vexa::Family& f : Families()) {
    settings.SetId(slot, f.demoId);
    bitmap |= 1u << slot;
    laid.emplace_back(slot, &f);
    ++slot;
  }
  settings.SetBitmap(bitmap);
  // The text stands for six bytes: the letters DEMO, a zero byte and 2A, which is '*'. It shows
  // both the #XX notation and information with a zero in its middle, which Facts keeps.
  settings.SetAddInfo(322, "DEMO#00#2A");

  std::fputs(DEMO_GUIDE, vexa::Out());
  std::fprintf(vexa::Out(), "\n== a simulated frame (settings in %s)\n", file.c_str());
  {
    // The block ends this object before the first module's own one is made. Each pass of the loop
    // below makes and ends one as well, so none is left holding the scratch settings when the
    // folder is removed.
    CSimulMod sim;
    Scan(sim, false);
  }
  for (const auto& [s, family] : laid) {
    // Tested between modules, so after an interrupt no further part begins; the cleanup below runs
    // on both ways out of the loop.
    if (vexa::g_interrupted) break;
    std::fprintf(vexa::Out(), "\n== slot %u: %s (module ID %u)\n", s, family->Name(),
                 family->demoId);
    CSimulMod sim;
    family->demo(sim, s);
  }
  RemoveDemoFolder();
  if (vexa::g_interrupted) {
    std::fprintf(vexa::Out(), "\n== interrupted; the scratch settings are removed\n");
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program stopped by Ctrl-C.
    return 130;
  }
  return 0;
}

// Module IDs are 16 bits wide; a larger number would be cut silently.
constexpr unsigned long MAX_MODULE_ID = 0xFFFF;

// Why an additional-information text would be misread, or "": every '#'
// must stand for a byte, two hexadecimal digits after it.
std::string BadAddInfo(const std::string& text) {
  // In '#2A' the '#' is at 0 and the text has 3 characters, so 0 + 2 is still inside and both
  // digits are tested. In 'A#4' the '#' is at 1, 1 + 2 reaches the end, and the message names
  // character 2, counted from 1. A good mark is skipped whole, so the scan goes on behind its
  // digits.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return "'#' at character " + std::to_string(i + 1) +
             " is not followed by two hexadecimal digits (#XX stands for the byte XX)";
    i += 2;
  }
  return "";
}

// A warning only: the ID is still stored. Such a module takes up its slot, which can be just what
// a test of a frame needs.
void WarnIfNoInterpreter(std::uint32_t id) {
  if (vexa6::ModuleFamily(id) == vexa6::EModuleFamily::NONE)
    std::fprintf(vexa::Err(),
                 "vexa: warning: module ID %u has no interpreter: the slot is listed but "
                 "answers no frame\n",
                 static_cast<unsigned>(id));
}

// A bench kept in version control: every line "SLOT ID [INFO]". All lines
// are checked before anything is written.
int SimApply(Settings& settings, const char* path) {
  // Works in two passes. The first parses each line into entries and returns at the first mistake,
  // before any setting is written, which is what lets its messages say that nothing was changed.
  // The second writes the entries.
  std::string text, why;
  if (!vexa::ReadInputFile(path, MAX_BENCH_BYTES, &text, &why))
    return Fail(why + "; nothing was changed");
  struct Entry {
    unsigned slot;
    std::uint32_t id;
    bool hasInfo;
    std::string info;
  };
  std::vector<Entry> entries;
  // Serves twice: while reading it shows which slots have been given already, and at the end it is
  // the new frame.
  std::uint32_t bitmap = 0;
  std::size_t start = 0;
  // Lines are counted from 1 for the messages, skipped ones included. A last line without a line
  // end is still read, and a final line end does not add an empty line.
  for (int line = 1; start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    start = end + 1;
    if (line == 1 && l.rfind("\xEF\xBB\xBF", 0) == 0) l.erase(0, 3);  // a UTF-8 BOM
    // Files with CR LF ends leave a CR here, which would otherwise become part of the ID or the
    // information.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // A comment runs from a '#' that stands alone (a space or the line's end
    // after it) to the end of the line; '#XX' in the information is a byte.
    for (std::size_t at = l.find('#'); at != std::string::npos; at = l.find('#', at + 1))
      if ((at == 0 || l[at - 1] == ' ' || l[at - 1] == '\t') &&
          (at + 1 == l.size() || l[at + 1] == ' ' || l[at + 1] == '\t')) {
        // In '3 322 AB#2A # note' the first '#' follows a 'B' and is passed over; the second has a
        // space on both sides and cuts the line to '3 322 AB#2A ', whose trailing space the next
        // loop removes.
        l.erase(at);
        break;
      }
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    const std::size_t first = l.find_first_not_of(" \t");
    // Skips empty lines and also lines such as '#note', where no space follows the '#' and the
    // loop above found no comment. No slot number can begin with '#', so nothing is lost.
    if (first == std::string::npos || l[first] == '#') continue;
    char slotText[32] = {}, idText[32] = {};
    int used = 0;
    // The widths of 31 leave room for the closing zero in the 32-byte buffers. The blank before %n
    // passes over the spaces after the ID, so 'used' ends at the first character of the
    // information; %n is not counted in the result, hence the test against 2.
    if (std::sscanf(l.c_str() + first, "%31s %31s %n", slotText, idText, &used) < 2)
      return Fail(std::string(path) + ": line " + std::to_string(line) +
                  ": 'SLOT ID [INFO]' expected; nothing was changed");
    Entry e{};
    unsigned long id = 0;
    if (!ParseSlot(slotText, &e.slot))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": bad slot '" + slotText +
                  "'; nothing was changed");
    if (!ParseNumber(idText, MAX_MODULE_ID, &id))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": bad module ID '" +
                  idText + "' (0 to 65535); nothing was changed");
    // A later line for the same slot would silently replace the earlier one, so it is refused.
    // Slots end at 26, which keeps the shift within 32 bits.
    if (bitmap & (1u << e.slot))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": slot " + slotText +
                  " given twice; nothing was changed");
    e.id = static_cast<std::uint32_t>(id);
    // 'used' counts from 'first', not from the start of the line. In '  3 322 AB' first is 2 and
    // used is 6, so the information begins at 8, with 'AB'. Spaces inside it are kept.
    const std::string rest = l.substr(first + static_cast<std::size_t>(used));
    // A line without information does not erase what is stored: the text set earlier for that
    // module ID stays in force.
    e.hasInfo = !rest.empty();
    e.info = rest;
    if (const std::string bad = BadAddInfo(rest); !bad.empty())
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": " + bad +
                  "; nothing was changed");
    bitmap |= 1u << e.slot;
    entries.push_back(e);
  }
  // An empty file or one of comments alone would clear the whole frame.
  if (entries.empty())
    return Fail(std::string(path) +
                ": no module line ('SLOT ID [INFO]'); nothing was changed (sim remove "
                "clears a slot)");
  for (const Entry& e : entries) WarnIfNoInterpreter(e.id);
  // IDs and texts go in before the bitmap, so no slot is newly switched on ahead of its ID.
  for (const Entry& e : entries) {
    if (!settings.SetId(e.slot, e.id) || (e.hasInfo && !settings.SetAddInfo(e.id, e.info)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
  }
  // The new bitmap replaces the old one whole. Slots the file does not name are no longer
  // simulated, though their ID values stay in the store.
  if (!settings.SetBitmap(bitmap))
    return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
  std::fprintf(vexa::Out(), "%zu simulated modules\n", entries.size());
  return 0;
}

int Sim(int argc, char** argv) {
  if (argc < 1) return UsageError("sim", "sim needs list, add, remove, ai or apply");
  if (WantsHelp(argc, argv)) return CommandHelp("sim");
  // Copied before TakeJson, which may move the arguments down within argv.
  const std::string what = argv[0];
  Settings settings;
  const bool json = TakeJson(&argc, argv);
  if (what == "list" && argc == 1) {
    // Must come before the first read through Settings, since opening the store would create the
    // file that a listing is meant to leave alone.
    if (StoreMissing()) {
      if (json) std::fprintf(vexa::Out(), "[]\n");
      else
        std::fprintf(vexa::Out(), "no simulated modules (no settings file at %s)\n",
                     CSettingsStore::Path().c_str());
      return 0;
    }
    const std::uint32_t bitmap = settings.Bitmap();
    // Bitmap() gives 0 both for an empty frame and for a store that did not open, so the error is
    // asked for before 0 is reported as 'no simulated modules'. The message can be empty because
    // an open error is known to exist here.
    if (!CSettingsStore::OpenError().empty()) return SettingsFail("");
    int n = 0;
    std::string out = "[";
    for (unsigned slot = 0; slot < SLOTS; ++slot) {
      if (!(bitmap & (1u << slot))) continue;
      const std::uint32_t id = settings.Id(slot);
      if (json)
        out += std::string(n ? "," : "") + "{\"slot\":" + std::to_string(slot) +
               ",\"id\":" + std::to_string(id) + ",\"family\":" + vexa::JsonText(FamilyName(id)) +
               "}";
      else std::fprintf(vexa::Out(), "slot %2u  id %5u  %s\n", slot, id, FamilyName(id).c_str());
      ++n;
    }
    if (json) std::fprintf(vexa::Out(), "%s]\n", out.c_str());
    else if (!n) std::fprintf(vexa::Out(), "no simulated modules\n");
    return 0;
  }
  // Reached by every form other than a plain list, so the subcommands below never see a --json
  // that they would ignore.
  if (json) return Fail("--json goes with sim list");
  if (what == "add" && argc == 3) {
    unsigned slot = 0;
    unsigned long id = 0;
    if (!ParseSlot(argv[1], &slot))
      return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    if (!ParseNumber(argv[2], MAX_MODULE_ID, &id))
      return Fail(std::string("bad module ID '") + argv[2] + "' (0 to 65535)");
    WarnIfNoInterpreter(static_cast<std::uint32_t>(id));
    // The ID is written first and the slot's bit only if that worked, so a failed write cannot
    // switch the slot on with the ID it had before. The other bits are read back and kept.
    if (!settings.SetId(slot, static_cast<std::uint32_t>(id)) ||
        !settings.SetBitmap(settings.Bitmap() | (1u << slot)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    std::fprintf(vexa::Out(), "slot %u: module ID %lu (%s)\n", slot, id,
                 FamilyName(static_cast<std::uint32_t>(id)).c_str());
    return 0;
  }
  if (what == "remove" && argc == 2) {
    unsigned slot = 0;
    if (!ParseSlot(argv[1], &slot))
      return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    // Clears one bit and leaves the rest: with slots 3 to 6 in use, removing slot 4 turns 0x78
    // into 0x68. The slot's ID value is not deleted, and a slot whose bit is already clear is no
    // error.
    if (!settings.SetBitmap(settings.Bitmap() & ~(1u << slot)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    std::fprintf(vexa::Out(), "slot %u: not simulated\n", slot);
    return 0;
  }
  if (what == "fault") return vexa::SimFaultCommand(argc - 1, argv + 1);
  if (what == "apply" && argc == 2) return SimApply(settings, argv[1]);
  if (what == "ai" && argc == 3) {
    unsigned long id = 0;
    if (!ParseNumber(argv[1], MAX_MODULE_ID, &id))
      return Fail(std::string("bad module ID '") + argv[1] + "' (0 to 65535)");
    if (const std::string why = BadAddInfo(argv[2]); !why.empty()) return Fail(why);
    if (!settings.SetAddInfo(static_cast<std::uint32_t>(id), argv[2]))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    return 0;
  }
  return UsageError("sim", "sim " + what + ": wrong number of arguments");
}

int Info(vexa::CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("info");
  const bool json = TakeJson(&argc, argv);
  if (argc != 1) return UsageError("info", "info takes one SLOT");
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  // Noted before the module is looked for, so the session remembers the slot even when it turns
  // out to be empty.
  session.currentSlot = static_cast<int>(slot);
  CSimulMod& sim = session.Sim(slot);
  if (!sim.IsModuleDetected(slot)) return Fail("no module in slot " + std::to_string(slot));
  const ModuleFacts f = Facts(sim, slot);
  if (json) {
    std::string out = FactsJson(f);
    // Takes off the closing brace of the object from FactsJson so that the EEPROM image can be
    // added as one more member; the format below writes the brace again.
    out.pop_back();
    out += ",\"eeprom_hex\":" + vexa::EepromJson(sim, slot);
    std::fprintf(vexa::Out(), "%s}\n", out.c_str());
    return 0;
  }
  char eeprom[129] = {};
  const bool haveEeprom = sim.GetStandardEEInfos(slot, eeprom, 128);
  std::fprintf(vexa::Out(), "slot %u: %s module, ID %u (%s), version 0x%04x\n", slot,
               f.real ? "real" : "simulated", f.id, FamilyName(f.id).c_str(), f.version);
  if (f.haveSerial)
    std::fprintf(vexa::Out(), "serial number: %s\n", vexa::Printable(f.serial).c_str());
  if (f.haveInfo)
    std::fprintf(vexa::Out(), "additional information: %s\n",
                 f.info.empty() ? "(none)" : vexa::Printable(f.info).c_str());
  else std::fprintf(vexa::Out(), "additional information: invalid\n");
  if (haveEeprom)
    std::fprintf(vexa::Out(), "standard EEPROM image:\n%s\n",
                 vexa::Hex(std::string(eeprom, 128)).c_str());
  return 0;
}

// A value is shown as a number or a text only when its bytes really have that form: four bytes for
// a dword, a closing zero for a string. One that only claims the type falls through to the dump,
// where its type number and exact bytes can be seen.
std::string ShowValue(const CSettingsStore::Value& v) {
  const std::string name = v.name.empty() ? "(unnamed)" : vexa::Printable(v.name);
  if (v.type == CSettingsStore::TYPE_DWORD && v.data.size() == 4) {
    // The top byte is widened to 32 unsigned bits before its shift: as an int, 0x80 shifted by 24
    // would not fit. The lower three cannot reach the sign bit. The bytes 42 01 00 00 show as
    // 0x00000142 (322).
    const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                            (static_cast<std::uint32_t>(v.data[3]) << 24);
    char text[64];
    std::snprintf(text, sizeof text, "dword 0x%08x (%u)", n, n);
    return name + " = " + text;
  }
  const std::string bytes(v.data.begin(), v.data.end());
  if (v.type == CSettingsStore::TYPE_STRING && !bytes.empty() && bytes.back() == '\0')
    return name + " = \"" + vexa::Printable(bytes.substr(0, bytes.size() - 1)) + "\"";
  return name + " = type " + std::to_string(v.type) + ", " + std::to_string(v.data.size()) +
         " bytes:\n" + vexa::Hex(bytes);
}

}  // namespace

namespace vexa {

// A value as JSON: numbers as numbers, texts as texts, other data as hex.
std::string ValueJson(const CSettingsStore::Value& v) {
  // Has the same three cases as ShowValue. A reader of the JSON can tell them apart by 'type': the
  // texts 'dword' and 'string' come with 'value', a plain type number comes with 'hex'.
  std::string out = "{\"name\":" + vexa::JsonText(v.name);
  const std::string bytes(v.data.begin(), v.data.end());
  if (v.type == CSettingsStore::TYPE_DWORD && v.data.size() == 4) {
    const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                            (static_cast<std::uint32_t>(v.data[3]) << 24);
    return out + ",\"type\":\"dword\",\"value\":" + std::to_string(n) + "}";
  }
  if (v.type == CSettingsStore::TYPE_STRING && !bytes.empty() && bytes.back() == '\0')
    return out +
           ",\"type\":\"string\",\"value\":" + vexa::JsonText(bytes.substr(0, bytes.size() - 1)) +
           "}";
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  return out + ",\"type\":" + std::to_string(v.type) + ",\"hex\":\"" + hex + "\"}";
}

}  // namespace vexa

namespace {

using vexa::ValueJson;

// An export in the later format: "Windows Registry Editor Version 5.00",
// UTF-16 little-endian after its byte-order mark, CR LF line ends. False
// when the text is not UTF-8 throughout: those bytes could not come back
// as they were.
bool ToVersion5(const std::string& regedit4, std::string* out) {
  // The text passed in must begin with this header: its first eight characters are dropped without
  // a look and the longer header put in their place. Everything after it, line ends included, is
  // carried over as it is.
  const std::string header = "REGEDIT4";
  std::string text = "Windows Registry Editor Version 5.00" + regedit4.substr(header.size());
  *out = "\xFF\xFE";
  // Writes one 16-bit unit, low byte first, to match the FF FE mark. The argument must be below
  // 0x10000; larger code points are split in two by the caller.
  auto unit = [&](std::uint32_t u) {
    *out += static_cast<char>(u & 0xFF);
    *out += static_cast<char>(u >> 8);
  };
  // Decodes one UTF-8 character a turn. For 'é', bytes C3 A9, extra is 1, the mask 0x1F leaves 3,
  // and 3 << 6 | 0x29 gives 0xE9, written as E9 00. On a false return the output is incomplete and
  // must be dropped, as Reg does.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int extra = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : -1;
    // Refuses a byte that cannot begin a character and a character cut off by the end of the text;
    // the loop below relies on this for its reads.
    if (extra < 0 || (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size()))
      return false;
    std::uint32_t u = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      u = u << 6 | (next & 0x3F);
    }
    static const std::uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    // Refuses forms that decode but would not come back as the same bytes: C0 80 is an overlong
    // zero, below the least value for two bytes, and ED A0 80 is 0xD800, half of a surrogate pair.
    if (u < LEAST[extra] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    if (u >= 0x10000) {
      // Beyond 16 bits a character becomes a pair of units. For 0x1F600 the remainder is 0xF600:
      // its upper bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
      unit(0xD800 + ((u - 0x10000) >> 10));
      unit(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      unit(u);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// A key as a user may write it, the root of the store named or not
// (HKEY_LOCAL_MACHINE\ or HKLM\ before it is dropped). False, with why,
// for a path the store would read as something else.
bool KeyArgument(const std::string& text, std::string* key, std::string* why) {
  // Used for comparing only, so 'hklm\' is recognised while the key handed on keeps the case the
  // user typed.
  auto folded = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  *key = text;
  for (const char* root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
    const std::string r = root;
    // The root alone is refused, since no key would be left. The output key already holds the text
    // as written at this point, and RootDeletions depends on that to name the key after a refusal.
    if (folded(text) == r)
      return (*why = "'" + text + "' is the root of the store; name a key below it", false);
    // The backslash is part of the comparison, so a key that merely begins with the letters HKLM
    // keeps its name. 'HKLM\SOFTWARE\X' becomes 'SOFTWARE\X'; 'HKLM\' leaves an empty key, which
    // the last test refuses.
    if (folded(text.substr(0, r.size() + 1)) == r + "\\") {
      *key = text.substr(r.size() + 1);
      break;
    }
  }
  if (key->find('/') != std::string::npos)
    return (*why = "bad key '" + text + "': key paths are separated by '\\', not '/'", false);
  if (key->empty() || key->front() == '\\' || key->back() == '\\' ||
      key->find("\\\\") != std::string::npos)
    return (*why = "bad key '" + text + "': an empty key name in the path", false);
  return true;
}

// The values of key and of every key below it.
std::size_t CountValues(const std::string& key) {
  std::vector<CSettingsStore::Value> values;
  std::vector<std::string> subkeys;
  // A key that cannot be listed counts as 0, so the callers need not ask first whether it exists.
  // The count has to be taken before a deletion, as nothing is left to count afterwards.
  if (!CSettingsStore::ListValues(key, &values) || !CSettingsStore::ListSubkeys(key, &subkeys))
    return 0;
  std::size_t n = values.size();
  for (const std::string& k : subkeys) n += CountValues(key + "\\" + k);
  return n;
}

bool KeyExists(const std::string& key) {
  std::vector<std::string> subkeys;
  // The returned flag is the answer; the list is filled only because the call needs somewhere to
  // put it.
  return CSettingsStore::ListSubkeys(key, &subkeys);
}

// The top-level keys that an import file deletes whole ("[-HKEY_LOCAL_
// MACHINE\SOFTWARE]"); a UTF-16 file is looked at through its low bytes.
std::vector<std::string> RootDeletions(const std::string& text) {
  std::string plain;
  const bool wide = text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
                    static_cast<unsigned char>(text[1]) == 0xFE;
  // What is looked for, brackets, minus, backslash and line ends, is plain ASCII, which UTF-16
  // keeps in the low byte. Starting behind the mark and stepping by two is therefore enough,
  // without decoding the text.
  for (std::size_t i = wide ? 2 : 0; i < text.size(); i += wide ? 2 : 1) plain += text[i];
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = plain.find("[-", at)) != std::string::npos) {
    at += 2;
    // 'at' is already past '[-', so the character before the bracket is at - 3. It must be a line
    // end, unless the text begins with the bracket; a '[-' in the middle of a line, say inside a
    // value, is passed over.
    if (at > 2 && plain[at - 3] != '\n') continue;
    const std::size_t close = plain.find(']', at);
    if (close == std::string::npos) break;
    // A key is reported when it has no backslash, or when KeyArgument refuses it, so the root
    // itself and malformed paths also ask for --force. '[-HKEY_LOCAL_MACHINE\SOFTWARE]' is
    // reported as SOFTWARE, while a key below SOFTWARE is left to the import without a question.
    std::string key, why;
    if (!KeyArgument(plain.substr(at, close - at), &key, &why) ||
        key.find('\\') == std::string::npos)
      keys.push_back(key.empty() ? plain.substr(at, close - at) : key);
  }
  return keys;
}

int Reg(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("reg");
  const bool json = TakeJson(&argc, argv);
  if (argc < 1) return UsageError("reg", "reg needs list, get, set, delete, export or import");
  const std::string what = argv[0];
  if (json && what != "list" && what != "get") return Fail("--json goes with reg list and reg get");
  // --force, wherever it stands, lets a whole top-level key go.
  bool force = false;
  std::vector<char*> args;
  bool v5 = false;
  const bool deletes = what == "delete" || what == "import";
  // Each option is taken out only for the subcommands that know it. Elsewhere it stays an ordinary
  // argument, so 'reg set KEY NAME --force' stores that very text.
  for (int i = 1; i < argc; ++i) {
    if (deletes && std::strcmp(argv[i], "--force") == 0) force = true;
    else if (what == "export" && std::strcmp(argv[i], "--v5") == 0) v5 = true;
    else args.push_back(argv[i]);
  }
  const std::size_t n = args.size();
  std::string key, why;
  // Checks the key once for all subcommands whose first argument is one. Two cases are left out:
  // import, which takes a file, and export with a single argument, which may be either and is
  // settled in its own branch.
  if (what != "import" && n >= 1 && !(what == "export" && n == 1) &&
      !KeyArgument(args[0], &key, &why))
    return Fail(why);
  // A deletion in a missing store has nothing to delete either.
  const bool reads = what == "list" || what == "get" || what == "export" || what == "delete";
  // Comes before any store call, for the same reason as in 'sim list': these subcommands must not
  // create the file. set and import are let through, because they may be the first to write.
  if (reads && n <= 2 && StoreMissing())
    return Fail("no settings file at " + CSettingsStore::Path() + " (nothing is stored yet)");
  if (what == "list" && n == 1) {
    std::vector<CSettingsStore::Value> values;
    std::vector<std::string> subkeys;
    if (!CSettingsStore::ListValues(key, &values) || !CSettingsStore::ListSubkeys(key, &subkeys))
      return SettingsFail("no key '" + key + "' in " + CSettingsStore::Path());
    if (json) {
      std::string out = "{\"values\":[";
      for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + ValueJson(values[i]);
      out += "],\"subkeys\":[";
      for (std::size_t i = 0; i < subkeys.size(); ++i)
        out += (i ? "," : "") + vexa::JsonText(subkeys[i]);
      std::fprintf(vexa::Out(), "%s]}\n", out.c_str());
      return 0;
    }
    for (const auto& v : values) std::fprintf(vexa::Out(), "%s\n", ShowValue(v).c_str());
    for (const auto& k : subkeys) std::fprintf(vexa::Out(), "[%s]\n", vexa::Printable(k).c_str());
    return 0;
  }
  if (what == "get" && n == 2) {
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(key, args[1], &v))
      return SettingsFail(std::string("no value '") + args[1] + "' in key '" + key + "'");
    std::fprintf(vexa::Out(), "%s\n", json ? ValueJson(v).c_str() : ShowValue(v).c_str());
    return 0;
  }
  // The number form is recognised by --dword standing exactly between name and value. With three
  // arguments the last is always taken as text, even if it looks like a number.
  if (what == "set" && (n == 3 || (n == 4 && std::strcmp(args[2], "--dword") == 0))) {
    bool ok;
    if (n == 4) {
      unsigned long number = 0;
      if (!ParseNumber(args[3], 0xFFFFFFFFul, &number))
        return Fail(std::string("bad number '") + args[3] + "'");
      ok = CSettingsStore::SetDword(key, args[1], static_cast<std::uint32_t>(number));
    } else {
      ok = CSettingsStore::SetString(key, args[1], args[2]);
    }
    return ok ? 0 : SettingsFail("cannot write key '" + key + "' in " + CSettingsStore::Path());
  }
  if (what == "delete" && (n == 1 || n == 2)) {
    if (n == 2)
      return CSettingsStore::DeleteValue(key, args[1]) ? 0 : SettingsFail("nothing to delete");
    // Counted now for both messages: the refusal below tells how much is at stake, and the report
    // at the end how much went.
    const std::size_t values = CountValues(key);
    // Only an existing key without a backslash in its path needs --force. A missing one goes on to
    // DeleteKey and gets the plain 'nothing to delete' instead of a question about 0 values.
    if (key.find('\\') == std::string::npos && KeyExists(key) && !force)
      return Fail("'" + key + "' is a top-level key holding " + std::to_string(values) +
                  " values; give --force to delete it whole");
    if (!CSettingsStore::DeleteKey(key)) return SettingsFail("nothing to delete");
    std::fprintf(vexa::Out(), "deleted key '%s' and %zu values\n", key.c_str(), values);
    return 0;
  }
  if (what == "export" && n <= 2) {
    // A lone argument is the key when the store has it, else the file.
    std::string file;
    // Overwrites the key checked at the top, which is why the two-argument form below parses its
    // first argument again.
    key = "SOFTWARE\\TARSEK";
    if (n == 2) {
      if (!KeyArgument(args[0], &key, &why)) return Fail(why);
      file = args[1];
    } else if (n == 1) {
      // The argument counts as a key when the store has it or when it contains a backslash, so a
      // mistyped path ends in 'no key' instead of a file of that name. '/tmp/a.reg' is refused as
      // a key for its slashes and becomes the file; '-' is the output. The reason left in 'why' is
      // not used here.
      std::string asKey;
      if (std::strcmp(args[0], "-") != 0 && KeyArgument(args[0], &asKey, &why) &&
          (KeyExists(asKey) || asKey.find('\\') != std::string::npos))
        key = asKey;
      else file = args[0];
    }
    std::string text;
    if (!CSettingsStore::ExportText(key, &text)) return SettingsFail("no key '" + key + "'");
    if (v5) {
      std::string wide;
      if (!ToVersion5(text, &wide))
        return Fail("'" + key +
                    "' holds text that is not UTF-8, which Version 5.00 cannot carry byte for "
                    "byte; export it without --v5");
      text.swap(wide);
    }
    if (!file.empty() && file != "-") {
      // Opened only after the text is complete, so a missing key or a failed conversion does not
      // empty an existing file. Binary mode keeps the bytes, UTF-16 ones included, as they are.
      std::FILE* f = std::fopen(file.c_str(), "wb");
      if (!f) return Fail("cannot write '" + file + "'");
      const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      // fclose stands first in the condition so that the file is closed even after a short write.
      // It also flushes, and a full disk may show only then.
      if (std::fclose(f) != 0 || !ok) return Fail("cannot write '" + file + "'");
    } else {
      std::fwrite(text.data(), 1, text.size(), vexa::Out());
    }
    return 0;
  }
  if (what == "import" && n == 1) {
    std::string text, error;
    if (!vexa::ReadInputFile(args[0], MAX_IMPORT_BYTES, &text, &error))
      return Fail(error + "; nothing was changed");
    std::size_t removed = 0;
    // Looked through before the import so that the question about --force comes while the store is
    // still untouched, and so that the values to be lost can be counted while they exist.
    const std::vector<std::string> roots = RootDeletions(text);
    for (const std::string& k : roots) removed += CountValues(k);
    if (!roots.empty() && !force)
      return Fail(std::string(args[0]) + " deletes the top-level key '" + roots[0] + "' (" +
                  std::to_string(removed) +
                  " values in all); give --force to import it; nothing was changed");
    if (!CSettingsStore::ImportText(text, &error)) {
      // Two failures are kept apart: a store that did not open is reported as settings trouble,
      // and only a refused file is blamed by its name.
      if (!CSettingsStore::OpenError().empty()) return SettingsFail(error);
      return Fail(std::string(args[0]) + ": " + error + "; nothing was changed");
    }
    if (!roots.empty())
      std::fprintf(vexa::Out(), "deleted %zu values with the top-level keys\n", removed);
    return 0;
  }
  return UsageError("reg", "reg " + what + ": wrong arguments");
}

// "--name=value" as the two arguments "--name" "value", up to a lone "--".
std::vector<char*> SplitOptions(int argc, char** argv, std::vector<std::string>* store) {
  // Two texts at most come from each argument, so the vector never grows beyond this. That matters
  // because 'out' points into its strings: a reallocation would move them, and short texts are
  // often kept inside the string object itself.
  store->reserve(static_cast<std::size_t>(argc) * 2);
  std::vector<char*> out;
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const std::size_t eq = a.find('=');
    if (a == "--") options = false;
    // Splits at the first '=' only: '--timeout=5s' gives '--timeout' and '5s', and '--a=b=c' gives
    // '--a' and 'b=c'. With eq > 2 there must be a name between the dashes and the sign. Arguments
    // after a lone '--' pass untouched, and the '--' itself is passed on too.
    if (options && a.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
      store->push_back(a.substr(0, eq));
      out.push_back(store->back().data());
      store->push_back(a.substr(eq + 1));
      out.push_back(store->back().data());
    } else {
      out.push_back(argv[i]);
    }
  }
  // A closing null as in main's argv. It is counted in the size, so RunCommand takes one off.
  out.push_back(nullptr);
  return out;
}

// Declared ahead because HelpOf and Dispatch call each other.
int Dispatch(vexa::CSession& session, int argc, char** argv);

// help CMD: the command's own help text where it has one, else its lines
// of the usage text; a name that is no command is a usage error.
int HelpOf(vexa::CSession& session, const char* command) {
  // Searches for the name at the start of a usage line, so the usage text is the list of commands
  // that 'help' knows.
  if (std::string("\n").append(USAGE).find(std::string("\n  ") + command + " ") ==
      std::string::npos) {
    std::fprintf(vexa::Err(), "vexa: no command '%s'\n", command);
    return Usage();
  }
  static const char* const OWN_HELP[] = {"send",  "query", "watch", "stream",
                                         "shell", "plot",  "trace", "panel"};
  for (const char* own : OWN_HELP)
    if (std::strcmp(command, own) == 0) {
      // Dispatch takes writable arguments, hence these local strings instead of literals. They
      // live until the call returns. The name sent back is one of the list above, never 'help', so
      // Dispatch hands it to that command and does not return here.
      std::string name = own, help = "--help";
      char* again[] = {name.data(), help.data(), nullptr};
      return Dispatch(session, 2, again);
    }
  return CommandHelp(command);
}

int Dispatch(vexa::CSession& session, int argc, char** argv) {
  using namespace vexa;
  if (argc < 1) return Usage();
  const std::string cmd = argv[0];
  const int n = argc - 1;
  char** args = argv + 1;
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    // 'help --help' is not taken as a request about a command named --help but gets the whole
    // text, like 'help' alone.
    if (n == 1 && std::strcmp(args[0], "--help") != 0) return HelpOf(session, args[0]);
    std::fputs(USAGE, vexa::Out());
    return 0;
  }
  if (cmd == "--version") {
    std::fprintf(vexa::Out(), "vexa %s\n", VEXA6_VERSION_STRING);
    return 0;
  }
  if ((cmd == "demo" || cmd == "scan") && WantsHelp(n, args)) return CommandHelp(cmd.c_str());
  if (cmd == "demo") {
    if (n != 0) return UsageError("demo", "demo takes no arguments");
    // The demo points the process at a scratch settings file of its own.
    if (session.Interactive()) return Fail("demo runs on its own: vexa demo");
    return Demo();
  }
  if (cmd == "scan") {
    int left = n;
    // Works on a copy of the count, while the arguments themselves move down. What is left over
    // can then be named as the unknown argument through args[0].
    const bool json = TakeJson(&left, args);
    if (left != 0) return UsageError("scan", std::string("unknown argument '") + args[0] + "'");
    // Only for a command run on its own. In the shell the session outlives the command, and a
    // settings file swapped for one command would pull the store from under the simulators it
    // keeps.
    CScratchStoreIfMissing scratch(!session.Interactive());
    const int rc = Scan(session.Frame(), json);
    // Has to happen while 'scratch' is alive: its destructor, at the return, deletes the file and
    // restores the variable, and simulators kept in the session were made from that file.
    if (CScratchStoreIfMissing::Standing()) session.DropSimulators();
    return rc;
  }
  if (cmd == "sim") return Sim(n, args);
  if (cmd == "info") {
    // Same arrangement as for scan: the scratch file stands in during the command, and the
    // simulators go before it does.
    CScratchStoreIfMissing scratch(!session.Interactive());
    const int rc = Info(session, n, args);
    if (CScratchStoreIfMissing::Standing()) session.DropSimulators();
    return rc;
  }
  if (cmd == "send") return SendCommand(session, n, args);
  if (cmd == "reg") return Reg(n, args);
  if (cmd == "query") return QueryCommand(session, n, args);
  if (cmd == "watch") return WatchCommand(session, n, args);
  if (cmd == "plot") {
    unsigned slot = 0;
    // plot also works on saved data without a slot, so a first argument that is no slot is not an
    // error here. The session's frame is then passed in place of a slot's simulator, and
    // PlotCommand receives all the arguments, slot included, to judge them itself.
    const bool live = n > 0 && ParseSlot(args[0], &slot);
    if (live) session.currentSlot = static_cast<int>(slot);
    return PlotCommand(live ? session.Sim(slot) : session.Frame(), n, args);
  }
  if (cmd == "trace") return TraceCommand(n, args);
  if (cmd == "stream") return StreamCommand(session, n, args);
  if (cmd == "panel") return PanelCommand(session, n, args);
  if (cmd == "shell") {
    if (session.Interactive()) return Fail("already in the shell");
    return ShellCommand(session, n, args);
  }
  std::fprintf(vexa::Err(), "vexa: unknown command '%s'\n", cmd.c_str());
  return Usage();
}

}  // namespace

namespace vexa {

// 'store' owns the texts of the split options and must outlive Dispatch, since 'args' only points
// to them; both go when this call returns, so a command must copy any argument it wants to keep.
int RunCommand(CSession& session, int argc, char** argv) {
  std::vector<std::string> store;
  std::vector<char*> args = SplitOptions(argc, argv, &store);
  return Dispatch(session, static_cast<int>(args.size()) - 1, args.data());
}

}  // namespace vexa
