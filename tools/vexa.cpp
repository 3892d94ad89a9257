// vexa: the console of the library. Scans the frame, runs the demo, manages
// the simulated modules, sends frames and watches streams.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "console.h"

namespace vexa {
extern std::atomic<bool> g_interrupted;
}

namespace {

using vexa::CheckModule;
using vexa::Fail;
using vexa::Families;
using vexa::FamilyName;
using vexa::FamilyOf;
using vexa::ParseNumber;
using vexa::ParseSlot;
using vexa::WantsHelp;

constexpr unsigned SLOTS = 27;

const char USAGE[] =
    "usage: vexa COMMAND [ARGUMENTS]\n"
    "\n"
    "  demo                      lay out a simulated frame in a scratch settings\n"
    "                            file and show each module working\n"
    "  scan                      the driver, the frame and every module found\n"
    "  sim list                  the simulated modules\n"
    "  sim add SLOT ID           simulate module ID in SLOT (0 to 26)\n"
    "  sim remove SLOT           stop simulating SLOT\n"
    "  sim ai ID TEXT            set the additional information of module ID\n"
    "                            (#XX stands for the byte XX)\n"
    "  sim apply FILE            lay out the whole simulated frame from a file of\n"
    "                            lines 'SLOT ID [INFO]' ('#' begins a comment line;\n"
    "                            - reads the standard input); a malformed file\n"
    "                            changes nothing\n"
    "  info SLOT                 identity, additional information, EEPROM image\n"
    "  send SLOT FRAME           send a frame such as '>v<', print the reply\n"
    "  query SLOT FRAME          send a frame ('>?0<' or hex:3E3F303C), print the\n"
    "                            reply as text, hex and decoded\n"
    "  plot SLOT --out F.svg     picture of a sweep, MWM packet, PMD scan or FPM\n"
    "                            acquisition (--in RAW for saved data)\n"
    "  reg list KEY              a settings key's values and subkeys\n"
    "  reg get KEY NAME          one value\n"
    "  reg set KEY NAME TEXT     store a text (--dword N: a number)\n"
    "  reg delete KEY [NAME]     remove a value, or the key with all below it\n"
    "  reg export [KEY] [FILE]   KEY (default SOFTWARE\\TARSEK) as a registry\n"
    "                            export file, to FILE or the output\n"
    "  reg import FILE           apply a registry export file (REGEDIT4 or\n"
    "                            Version 5.00; - reads the standard input; at\n"
    "                            most 256 MiB); a malformed one changes nothing\n"
    "  stream SLOT [--seconds N] [--packets N] [--format text|csv|json|raw]\n"
    "                            print what the module streams (default 5 s),\n"
    "                            decoded; csv and json give one record a line,\n"
    "                            raw the bytes as they come\n"
    "  trace FILE                print an I/O trace decoded\n"
    "  --version                 the library version\n"
    "  --help                    this text\n"
    "\n"
    "Settings: VEXA_REGISTRY names the settings file (default\n"
    "~/.config/vexa6/registry.db). Driver: VEXA_DRIVER (default /dev/modmng).\n"
    "I/O trace: VEXA_TRACE names a file to trace into (off by default).\n";

// The lines of the usage text that belong to one command.
int CommandHelp(const char* command) {
  const std::string want = std::string("  ") + command + " ";
  const std::string text = USAGE;
  bool in = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ')
      in = line.rfind(want, 0) == 0;
    else if (line.empty()) in = false;
    if (in) std::printf("%s\n", line.c_str());
    start = end + 1;
  }
  return 0;
}

int Usage() {
  std::fputs(USAGE, stderr);
  return 2;
}

// A settings command that failed: the store's own reason when it could not
// open its file, which says more than what the command missed.
int SettingsFail(const std::string& message) {
  const std::string why = CSettingsStore::OpenError();
  return Fail(why.empty() ? message : "cannot use the settings: " + why);
}

// A registry export of any store in real use is a few megabytes; an import
// file past this is refused rather than read into memory.
constexpr std::size_t MAX_IMPORT_BYTES = std::size_t{256} << 20;
// A bench file lays out at most 27 slots, with comments.
constexpr std::size_t MAX_BENCH_BYTES = std::size_t{16} << 20;

// The simulator's settings key.
class Settings {
 public:
  static constexpr const char* KEY = "SOFTWARE\\TARSEK\\SIMULATOR";
  std::uint32_t Bitmap() { return Dword("MODULES"); }
  bool SetBitmap(std::uint32_t b) { return CSettingsStore::SetDword(KEY, "MODULES", b); }
  bool SetId(unsigned slot, std::uint32_t id) {
    return CSettingsStore::SetDword(KEY, IdName(slot), id);
  }
  std::uint32_t Id(unsigned slot) { return Dword(IdName(slot)); }
  bool SetAddInfo(std::uint32_t id, const std::string& text) {
    char name[16];
    std::snprintf(name, sizeof name, "AI%04X", static_cast<unsigned>(id & 0xFFFF));
    return CSettingsStore::SetString(KEY, name, text);
  }

 private:
  static std::string IdName(unsigned slot) {
    char name[16];
    std::snprintf(name, sizeof name, "ID%03u", slot);
    return name;
  }
  // As the simulator reads it: the value's first bytes, low byte first.
  static std::uint32_t Dword(const std::string& name) {
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(KEY, name, &v)) return 0;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < v.data.size() && i < 4; ++i)
      n |= static_cast<std::uint32_t>(v.data[i]) << (8 * i);
    return n;
  }
};

void PrintModule(CSimulMod& sim, unsigned slot) {
  char serial[32] = {};
  if (!sim.GetModuleSerialNum(slot, serial, sizeof serial - 1)) std::strcpy(serial, "-");
  char info[256] = {};
  std::string ai = "-";
  if (sim.GetModuleAddInfos(slot, info, sizeof info - 1)) {
    std::size_t n = std::strlen(info);
    ai = n ? vexa::Printable(std::string(info, n)) : "(none)";
  }
  const unsigned short id = sim.GetModuleID(slot);
  std::printf("  slot %2u  id %5u  %-18s version 0x%04x  serial %-12s info %s\n", slot, id,
              FamilyName(id).c_str(), sim.GetModuleVersion(slot), serial, ai.c_str());
}

int Scan() {
  CSimulMod sim;
  std::printf("driver: %s\n", IsDriverPresent() ? "present" : "not present");
  std::printf("hardware type: %d\n", sim.DetectHardware());
  unsigned list[SLOTS] = {};
  const unsigned found = sim.ScanHardware(list);
  std::printf("module slots: %u\n", sim.GetNbModules());
  std::printf("modules found: %u\n", found);
  for (unsigned i = 0; i < found && i < SLOTS; ++i) PrintModule(sim, list[i]);
  const std::string settingsError = CSettingsStore::OpenError();
  std::printf("settings: %s%s\n", CSettingsStore::Path().c_str(),
              settingsError.empty() ? "" : (" (cannot be used: " + settingsError + ")").c_str());
  std::string why;
  const std::string folder = CMessageWindow::RuntimeFolder(&why);
  if (folder.empty()) {
    std::printf("runtime folder: none, no window can be made (%s)\n", why.c_str());
  } else {
    std::printf("runtime folder: %s%s\n", folder.c_str(),
                why.empty() ? "" : (" (" + why + ")").c_str());
    CMessageWindow window;
    if (!window.IsValid()) std::printf("  but no window can be made in it\n");
  }
  return 0;
}

int Demo() {
  // A scratch settings file: the demo never touches the user's own.
  char dir[] = "/tmp/vexa-demo-XXXXXX";
  if (!mkdtemp(dir)) return Fail("cannot make a scratch folder");
  const std::string file = std::string(dir) + "/registry.db";
  setenv("VEXA_REGISTRY", file.c_str(), 1);

  Settings settings;
  std::uint32_t bitmap = 0;
  unsigned slot = 3;
  std::vector<std::pair<unsigned, const vexa::Family*>> laid;
  for (const vexa::Family& f : Families()) {
    settings.SetId(slot, f.demoId);
    bitmap |= 1u << slot;
    laid.emplace_back(slot, &f);
    ++slot;
  }
  settings.SetBitmap(bitmap);
  settings.SetAddInfo(322, "DEMO#00#2A");

  std::printf("== a simulated frame (settings in %s)\n", file.c_str());
  Scan();
  for (const auto& [s, family] : laid) {
    std::printf("\n== slot %u: %s (module ID %u)\n", s, family->Name(), family->demoId);
    CSimulMod sim;
    family->demo(sim, s);
  }
  std::remove(file.c_str());
  std::remove((file + "-wal").c_str());
  std::remove((file + "-shm").c_str());
  rmdir(dir);
  return 0;
}

// A bench kept in version control: every line "SLOT ID [INFO]". All lines
// are checked before anything is written.
int SimApply(Settings& settings, const char* path) {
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
  std::uint32_t bitmap = 0;
  std::size_t start = 0;
  for (int line = 1; start < text.size(); ++line) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    start = end + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const std::size_t first = l.find_first_not_of(" \t");
    if (first == std::string::npos || l[first] == '#') continue;
    char slotText[32] = {}, idText[32] = {};
    int used = 0;
    if (std::sscanf(l.c_str() + first, "%31s %31s %n", slotText, idText, &used) < 2)
      return Fail(std::string(path) + ": line " + std::to_string(line) +
                  ": 'SLOT ID [INFO]' expected; nothing was changed");
    Entry e{};
    unsigned long id = 0;
    if (!ParseSlot(slotText, &e.slot))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": bad slot '" + slotText +
                  "'; nothing was changed");
    if (!ParseNumber(idText, 0xFFFFFFFFul, &id))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": bad module ID '" +
                  idText + "'; nothing was changed");
    if (bitmap & (1u << e.slot))
      return Fail(std::string(path) + ": line " + std::to_string(line) + ": slot " + slotText +
                  " given twice; nothing was changed");
    e.id = static_cast<std::uint32_t>(id);
    const std::string rest = l.substr(first + static_cast<std::size_t>(used));
    e.hasInfo = !rest.empty();
    e.info = rest;
    bitmap |= 1u << e.slot;
    entries.push_back(e);
  }
  for (const Entry& e : entries) {
    if (!settings.SetId(e.slot, e.id) || (e.hasInfo && !settings.SetAddInfo(e.id, e.info)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
  }
  if (!settings.SetBitmap(bitmap))
    return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
  std::printf("%zu simulated modules\n", entries.size());
  return 0;
}

int Sim(int argc, char** argv) {
  if (argc < 1) return Usage();
  if (WantsHelp(argc, argv)) return CommandHelp("sim");
  const std::string what = argv[0];
  Settings settings;
  if (what == "list" && argc == 1) {
    const std::uint32_t bitmap = settings.Bitmap();
    if (!CSettingsStore::OpenError().empty()) return SettingsFail("");
    int n = 0;
    for (unsigned slot = 0; slot < SLOTS; ++slot) {
      if (!(bitmap & (1u << slot))) continue;
      const std::uint32_t id = settings.Id(slot);
      std::printf("slot %2u  id %5u  %s\n", slot, id, FamilyName(id).c_str());
      ++n;
    }
    if (!n) std::printf("no simulated modules\n");
    return 0;
  }
  if (what == "add" && argc == 3) {
    unsigned slot = 0;
    unsigned long id = 0;
    if (!ParseSlot(argv[1], &slot))
      return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    if (!ParseNumber(argv[2], 0xFFFFFFFFul, &id))
      return Fail(std::string("bad module ID '") + argv[2] + "'");
    if (!settings.SetId(slot, static_cast<std::uint32_t>(id)) ||
        !settings.SetBitmap(settings.Bitmap() | (1u << slot)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    std::printf("slot %u: module ID %lu (%s)\n", slot, id,
                FamilyName(static_cast<std::uint32_t>(id)).c_str());
    return 0;
  }
  if (what == "remove" && argc == 2) {
    unsigned slot = 0;
    if (!ParseSlot(argv[1], &slot))
      return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    if (!settings.SetBitmap(settings.Bitmap() & ~(1u << slot)))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    std::printf("slot %u: not simulated\n", slot);
    return 0;
  }
  if (what == "apply" && argc == 2) return SimApply(settings, argv[1]);
  if (what == "ai" && argc == 3) {
    unsigned long id = 0;
    if (!ParseNumber(argv[1], 0xFFFFFFFFul, &id))
      return Fail(std::string("bad module ID '") + argv[1] + "'");
    if (!settings.SetAddInfo(static_cast<std::uint32_t>(id), argv[2]))
      return SettingsFail("cannot write the settings in " + CSettingsStore::Path());
    return 0;
  }
  return Usage();
}

int Info(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("info");
  if (argc != 1) return Usage();
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  CSimulMod sim;
  if (!sim.IsModuleDetected(slot)) return Fail("no module in slot " + std::to_string(slot));
  // Asked one after the other: a replayed recording expects them in order.
  const unsigned short id = sim.GetModuleID(slot);
  const bool real = vexa_GetDriverType(slot) == 1;
  const unsigned short version = sim.GetModuleVersion(slot);
  std::printf("slot %u: %s module, ID %u (%s), version 0x%04x\n", slot, real ? "real" : "simulated",
              id, FamilyName(id).c_str(), version);
  char serial[64] = {};
  if (sim.GetModuleSerialNum(slot, serial, sizeof serial - 1))
    std::printf("serial number: %s\n", serial);
  char info[115];
  std::memset(info, 0, sizeof info);
  if (sim.GetModuleAddInfos(slot, info, 114)) {
    // The information carries no length; show it up to its last nonzero byte.
    std::size_t n = 114;
    while (n > 0 && info[n - 1] == 0) --n;
    std::printf("additional information: %s\n",
                n ? vexa::Printable(std::string(info, n)).c_str() : "(none)");
  } else {
    std::printf("additional information: invalid\n");
  }
  char eeprom[129] = {};
  if (sim.GetStandardEEInfos(slot, eeprom, 128))
    std::printf("standard EEPROM image:\n%s\n", vexa::Hex(std::string(eeprom, 128)).c_str());
  return 0;
}

int Send(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("send");
  if (argc != 2) return Usage();
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  const std::string frame = argv[1];
  if (frame.size() < 3 || frame.front() != '>' || frame.back() != '<')
    return Fail("bad frame '" + frame + "': a frame is '>' letter arguments '<'");
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const std::string reply = vexa::Query(sim, slot, frame);
  std::printf("reply: %zu bytes\n", reply.size());
  if (!reply.empty()) {
    std::printf("  text: %s\n", vexa::Printable(reply).c_str());
    std::printf("  hex:\n%s\n", vexa::Hex(reply).c_str());
  }
  return 0;
}

std::string ShowValue(const CSettingsStore::Value& v) {
  const std::string name = v.name.empty() ? "(unnamed)" : v.name;
  if (v.type == CSettingsStore::TYPE_DWORD && v.data.size() == 4) {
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

int Reg(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("reg");
  if (argc < 1) return Usage();
  const std::string what = argv[0];
  if (what == "list" && argc == 2) {
    std::vector<CSettingsStore::Value> values;
    std::vector<std::string> subkeys;
    if (!CSettingsStore::ListValues(argv[1], &values) ||
        !CSettingsStore::ListSubkeys(argv[1], &subkeys))
      return SettingsFail(std::string("no key '") + argv[1] + "' in " + CSettingsStore::Path());
    for (const auto& v : values) std::printf("%s\n", ShowValue(v).c_str());
    for (const auto& k : subkeys) std::printf("[%s]\n", k.c_str());
    return 0;
  }
  if (what == "get" && argc == 3) {
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(argv[1], argv[2], &v))
      return SettingsFail(std::string("no value '") + argv[2] + "' in key '" + argv[1] + "'");
    std::printf("%s\n", ShowValue(v).c_str());
    return 0;
  }
  if (what == "set" && (argc == 4 || (argc == 5 && std::strcmp(argv[3], "--dword") == 0))) {
    bool ok;
    if (argc == 5) {
      unsigned long n = 0;
      if (!ParseNumber(argv[4], 0xFFFFFFFFul, &n))
        return Fail(std::string("bad number '") + argv[4] + "'");
      ok = CSettingsStore::SetDword(argv[1], argv[2], static_cast<std::uint32_t>(n));
    } else {
      ok = CSettingsStore::SetString(argv[1], argv[2], argv[3]);
    }
    return ok ? 0
              : SettingsFail(std::string("cannot write key '") + argv[1] + "' in " +
                             CSettingsStore::Path());
  }
  if (what == "delete" && (argc == 2 || argc == 3)) {
    const bool ok = argc == 3 ? CSettingsStore::DeleteValue(argv[1], argv[2])
                              : CSettingsStore::DeleteKey(argv[1]);
    return ok ? 0 : SettingsFail("nothing to delete");
  }
  if (what == "export" && argc <= 3) {
    const std::string key = argc >= 2 ? argv[1] : "SOFTWARE\\TARSEK";
    std::string text;
    if (!CSettingsStore::ExportText(key, &text)) return SettingsFail("no key '" + key + "'");
    if (argc == 3) {
      std::FILE* f = std::fopen(argv[2], "wb");
      if (!f) return Fail(std::string("cannot write '") + argv[2] + "'");
      const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      if (std::fclose(f) != 0 || !ok) return Fail(std::string("cannot write '") + argv[2] + "'");
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
  }
  if (what == "import" && argc == 2) {
    std::string text, error;
    if (!vexa::ReadInputFile(argv[1], MAX_IMPORT_BYTES, &text, &error))
      return Fail(error + "; nothing was changed");
    if (!CSettingsStore::ImportText(text, &error)) {
      if (!CSettingsStore::OpenError().empty()) return SettingsFail(error);
      return Fail(std::string(argv[1]) + ": " + error + "; nothing was changed");
    }
    return 0;
  }
  return Usage();
}

void OnInterrupt(int) { vexa::g_interrupted = true; }

int Stream(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("stream");
  if (argc < 1) return Usage();
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  unsigned long seconds = 5;
  unsigned long packets = 0;
  vexa::EStreamFormat format = vexa::EStreamFormat::TEXT;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 86400, &seconds) || seconds == 0)
        return Fail(std::string("bad number of seconds '") + argv[i] + "'");
    } else if (std::strcmp(argv[i], "--packets") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 1000000, &packets) || packets == 0)
        return Fail(std::string("bad number of packets '") + argv[i] + "'");
    } else if (std::strcmp(argv[i], "--format") == 0 && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "text") format = vexa::EStreamFormat::TEXT;
      else if (name == "raw") format = vexa::EStreamFormat::RAW;
      else if (name == "csv") format = vexa::EStreamFormat::CSV;
      else if (name == "json") format = vexa::EStreamFormat::JSON;
      else return Fail("unknown format '" + name + "' (text, csv, json or raw)");
    } else {
      return Usage();
    }
  }
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const vexa::Family* family = FamilyOf(sim.GetModuleID(slot));
  if (!family)
    return Fail("slot " + std::to_string(slot) + ": the console cannot decode this module");
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  const bool plain = format == vexa::EStreamFormat::TEXT;
  if (plain)
    std::printf("streaming slot %u (%s) for %lu s, Ctrl-C stops\n", slot, family->Name(), seconds);
  vexa::g_streamFormat = format;
  const int got = vexa::StreamFor(sim, slot, *family, static_cast<unsigned>(seconds * 1000),
                                  static_cast<int>(packets));
  if (!plain) return 0;
  if (got == 0)
    std::printf(
        "nothing arrived in %lu s: this module may stream nothing on %s, or only at a slower\n"
        "period; interrupt service and the window were set up by vexa itself\n",
        seconds, family->streamStart);
  else std::printf("%d packets\n", got);
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("vexa %s\n", VEXA6_VERSION_STRING);
    return 0;
  }
  if (cmd == "demo" && WantsHelp(argc - 2, argv + 2)) return CommandHelp("demo");
  if (cmd == "scan" && WantsHelp(argc - 2, argv + 2)) return CommandHelp("scan");
  if (cmd == "demo" && argc == 2) return Demo();
  if (cmd == "scan" && argc == 2) return Scan();
  if (cmd == "sim") return Sim(argc - 2, argv + 2);
  if (cmd == "info") return Info(argc - 2, argv + 2);
  if (cmd == "send") return Send(argc - 2, argv + 2);
  if (cmd == "reg") return Reg(argc - 2, argv + 2);
  if (cmd == "query") return vexa::QueryCommand(argc - 2, argv + 2);
  if (cmd == "plot") return vexa::PlotCommand(argc - 2, argv + 2);
  if (cmd == "trace") return vexa::TraceCommand(argc - 2, argv + 2);
  if (cmd == "stream") return Stream(argc - 2, argv + 2);
  std::fprintf(stderr, "vexa: unknown command '%s'\n", cmd.c_str());
  return Usage();
}

int main(int argc, char** argv) {
  // Whatever an input makes a command attempt, it ends with a message and
  // a failure status, never an abort.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
