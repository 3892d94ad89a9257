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
#include "session.h"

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
    "  sim fault [SLOT [FAULT]]  the faults of the simulated slots, or set SLOT's:\n"
    "                            delay MS, drop N, corrupt P SEED, refuse, silence,\n"
    "                            unplug, plug, fifo-full (several: 'delay 50; drop 2');\n"
    "                            'sim fault SLOT clear' removes them\n"
    "  info SLOT                 identity, additional information, EEPROM image\n"
    "  send SLOT FRAME...        send frames such as '>v<' or hex:3E763C in turn,\n"
    "                            print each reply\n"
    "  query SLOT FRAME...       send frames ('>?0<' or hex:3E3F303C), print each\n"
    "                            reply as text, hex and decoded (--save FILE keeps\n"
    "                            them in a capture)\n"
    "  watch SLOT FRAME          repeat a query (--every 1s, --count N), print each\n"
    "                            reply decoded\n"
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
    "         [--setup FRAME...] [--save FILE] [--time]\n"
    "                            print what the module streams (default 5 s),\n"
    "                            decoded; csv and json give one record a line,\n"
    "                            raw the bytes as they come; --setup sends frames\n"
    "                            first, --save keeps the bytes in a capture\n"
    "  stream [SLOT] --replay FILE\n"
    "                            decode a capture as stream does a live module\n"
    "  shell [--keep-going]      one session for many commands: line editing,\n"
    "                            history, completion; reads a script from the\n"
    "                            standard input when it is not a terminal\n"
    "  trace FILE                print an I/O trace decoded\n"
    "  --version                 the library version\n"
    "  --help                    this text\n"
    "\n"
    "Settings: VEXA_REGISTRY names the settings file (default\n"
    "~/.config/vexa6/registry.db). Driver: VEXA_DRIVER (default /dev/modmng).\n"
    "I/O trace: VEXA_TRACE names a file to trace into (off by default).\n"
    "Waits: --timeout T on send, query, watch and stream bounds each wait for\n"
    "a module (default 10s; T such as 5s or 500ms).\n";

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

// What scan and info tell of a module.
struct ModuleFacts {
  unsigned slot;
  unsigned short id, version;
  bool real;
  bool haveSerial, haveInfo;
  std::string serial, info;
};

ModuleFacts Facts(CSimulMod& sim, unsigned slot) {
  ModuleFacts f{};
  f.slot = slot;
  // Asked one after the other: a replayed recording expects them in order.
  f.id = sim.GetModuleID(slot);
  f.real = vexa_GetDriverType(slot) == 1;
  f.version = sim.GetModuleVersion(slot);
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
    f.info.assign(info, n);
  }
  return f;
}

std::string FactsJson(const ModuleFacts& f) {
  using vexa::JsonText;
  return "{\"slot\":" + std::to_string(f.slot) + ",\"id\":" + std::to_string(f.id) +
         ",\"family\":" + JsonText(FamilyName(f.id)) +
         ",\"kind\":" + JsonText(f.real ? "real" : "simulated") +
         ",\"version\":" + std::to_string(f.version) +
         ",\"serial\":" + (f.haveSerial ? JsonText(f.serial) : "null") +
         ",\"info\":" + (f.haveInfo ? JsonText(f.info) : "null") + "}";
}

void PrintModule(const ModuleFacts& f) {
  const std::string ai = !f.haveInfo ? "-" : f.info.empty() ? "(none)" : vexa::Printable(f.info);
  std::printf("  slot %2u  id %5u  %-18s version 0x%04x  serial %-12s info %s  (%s)\n", f.slot,
              f.id, FamilyName(f.id).c_str(), f.version,
              f.haveSerial ? vexa::Printable(f.serial).c_str() : "-", ai.c_str(),
              f.real ? "real" : "simulated");
}

std::string DriverPath() {
  const char* path = std::getenv(VEXA6_DRIVER_ENV);
  return path && *path ? path : VEXA6_DRIVER_DEFAULT_PATH;
}

// A --json among a command's arguments, taken out of them.
bool TakeJson(int* argc, char** argv) {
  for (int i = 0; i < *argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) {
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return true;
    }
  return false;
}

int Scan(CSimulMod& sim, bool json) {
  using vexa::JsonText;
  const bool driver = IsDriverPresent();
  const int type = sim.DetectHardware();
  unsigned list[SLOTS] = {};
  const unsigned found = sim.ScanHardware(list);
  std::vector<ModuleFacts> modules;
  for (unsigned i = 0; i < found && i < SLOTS; ++i) modules.push_back(Facts(sim, list[i]));
  const std::string settingsError = CSettingsStore::OpenError();
  std::string why;
  const std::string folder = CMessageWindow::RuntimeFolder(&why);
  bool windows = false;
  if (!folder.empty()) {
    CMessageWindow window;
    windows = window.IsValid();
  }
  if (json) {
    std::string out = "{\"driver\":{\"path\":" + JsonText(DriverPath()) +
                      ",\"present\":" + (driver ? "true" : "false") +
                      "},\"hardware_type\":" + std::to_string(type) +
                      ",\"module_slots\":" + std::to_string(sim.GetNbModules()) + ",\"modules\":[";
    for (std::size_t i = 0; i < modules.size(); ++i) out += (i ? "," : "") + FactsJson(modules[i]);
    out += "],\"settings\":{\"path\":" + JsonText(CSettingsStore::Path()) +
           ",\"error\":" + (settingsError.empty() ? "null" : JsonText(settingsError)) +
           "},\"runtime_folder\":{\"path\":" + (folder.empty() ? "null" : JsonText(folder)) +
           ",\"note\":" + (why.empty() ? "null" : JsonText(why)) +
           ",\"windows\":" + (windows ? "true" : "false") + "}}";
    std::printf("%s\n", out.c_str());
    return 0;
  }
  std::printf("driver: %s (%s)\n", driver ? "present" : "not present", DriverPath().c_str());
  std::printf("hardware type: %d\n", type);
  std::printf("module slots: %u\n", sim.GetNbModules());
  std::printf("modules found: %u\n", found);
  for (const ModuleFacts& f : modules) PrintModule(f);
  std::printf("settings: %s%s\n", CSettingsStore::Path().c_str(),
              settingsError.empty() ? "" : (" (cannot be used: " + settingsError + ")").c_str());
  if (folder.empty()) {
    std::printf("runtime folder: none, no window can be made (%s)\n", why.c_str());
  } else {
    std::printf("runtime folder: %s%s\n", folder.c_str(),
                why.empty() ? "" : (" (" + why + ")").c_str());
    if (!windows) std::printf("  but no window can be made in it\n");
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
  {
    CSimulMod sim;
    Scan(sim, false);
  }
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
  const bool json = TakeJson(&argc, argv);
  if (what == "list" && argc == 1) {
    const std::uint32_t bitmap = settings.Bitmap();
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
      else std::printf("slot %2u  id %5u  %s\n", slot, id, FamilyName(id).c_str());
      ++n;
    }
    if (json) std::printf("%s]\n", out.c_str());
    else if (!n) std::printf("no simulated modules\n");
    return 0;
  }
  if (json) return Fail("--json goes with sim list");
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
  if (what == "fault") return vexa::SimFaultCommand(argc - 1, argv + 1);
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

int Info(vexa::CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("info");
  const bool json = TakeJson(&argc, argv);
  if (argc != 1) return Usage();
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  session.currentSlot = static_cast<int>(slot);
  CSimulMod& sim = session.Sim(slot);
  if (!sim.IsModuleDetected(slot)) return Fail("no module in slot " + std::to_string(slot));
  const ModuleFacts f = Facts(sim, slot);
  char eeprom[129] = {};
  const bool haveEeprom = sim.GetStandardEEInfos(slot, eeprom, 128);
  if (json) {
    std::string out = FactsJson(f);
    out.pop_back();
    out += ",\"eeprom_hex\":";
    if (haveEeprom) {
      std::string hex;
      for (int i = 0; i < 128; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(eeprom[i]));
        hex += two;
      }
      out += "\"" + hex + "\"";
    } else {
      out += "null";
    }
    std::printf("%s}\n", out.c_str());
    return 0;
  }
  std::printf("slot %u: %s module, ID %u (%s), version 0x%04x\n", slot,
              f.real ? "real" : "simulated", f.id, FamilyName(f.id).c_str(), f.version);
  if (f.haveSerial) std::printf("serial number: %s\n", vexa::Printable(f.serial).c_str());
  if (f.haveInfo)
    std::printf("additional information: %s\n",
                f.info.empty() ? "(none)" : vexa::Printable(f.info).c_str());
  else std::printf("additional information: invalid\n");
  if (haveEeprom)
    std::printf("standard EEPROM image:\n%s\n", vexa::Hex(std::string(eeprom, 128)).c_str());
  return 0;
}

std::string ShowValue(const CSettingsStore::Value& v) {
  const std::string name = v.name.empty() ? "(unnamed)" : vexa::Printable(v.name);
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

// A value as JSON: numbers as numbers, texts as texts, other data as hex.
std::string ValueJson(const CSettingsStore::Value& v) {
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

int Reg(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return CommandHelp("reg");
  const bool json = TakeJson(&argc, argv);
  if (argc < 1) return Usage();
  const std::string what = argv[0];
  if (json && what != "list" && what != "get") return Fail("--json goes with reg list and reg get");
  if (what == "list" && argc == 2) {
    std::vector<CSettingsStore::Value> values;
    std::vector<std::string> subkeys;
    if (!CSettingsStore::ListValues(argv[1], &values) ||
        !CSettingsStore::ListSubkeys(argv[1], &subkeys))
      return SettingsFail(std::string("no key '") + argv[1] + "' in " + CSettingsStore::Path());
    if (json) {
      std::string out = "{\"values\":[";
      for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + ValueJson(values[i]);
      out += "],\"subkeys\":[";
      for (std::size_t i = 0; i < subkeys.size(); ++i)
        out += (i ? "," : "") + vexa::JsonText(subkeys[i]);
      std::printf("%s]}\n", out.c_str());
      return 0;
    }
    for (const auto& v : values) std::printf("%s\n", ShowValue(v).c_str());
    for (const auto& k : subkeys) std::printf("[%s]\n", vexa::Printable(k).c_str());
    return 0;
  }
  if (what == "get" && argc == 3) {
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(argv[1], argv[2], &v))
      return SettingsFail(std::string("no value '") + argv[2] + "' in key '" + argv[1] + "'");
    std::printf("%s\n", json ? ValueJson(v).c_str() : ShowValue(v).c_str());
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

}  // namespace

namespace vexa {

int RunCommand(CSession& session, int argc, char** argv) {
  if (argc < 1) return Usage();
  const std::string cmd = argv[0];
  const int n = argc - 1;
  char** args = argv + 1;
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    if (n == 1 && std::strcmp(args[0], "--help") != 0) {
      // A command with a help text of its own gives it; the others their
      // lines of this one.
      static const char* const OWN_HELP[] = {"send",  "query", "watch", "stream",
                                             "shell", "plot",  "trace"};
      for (const char* own : OWN_HELP)
        if (std::strcmp(args[0], own) == 0) {
          std::string name = own, help = "--help";
          char* again[] = {name.data(), help.data(), nullptr};
          return RunCommand(session, 2, again);
        }
      return CommandHelp(args[0]);
    }
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("vexa %s\n", VEXA6_VERSION_STRING);
    return 0;
  }
  if ((cmd == "demo" || cmd == "scan") && WantsHelp(n, args)) return CommandHelp(cmd.c_str());
  if (cmd == "demo" && n == 0) {
    // The demo points the process at a scratch settings file of its own.
    if (session.Interactive()) return Fail("demo runs on its own: vexa demo");
    return Demo();
  }
  if (cmd == "scan") {
    int left = n;
    const bool json = TakeJson(&left, args);
    if (left != 0) return Usage();
    return Scan(session.Frame(), json);
  }
  if (cmd == "sim") return Sim(n, args);
  if (cmd == "info") return Info(session, n, args);
  if (cmd == "send") return SendCommand(session, n, args);
  if (cmd == "reg") return Reg(n, args);
  if (cmd == "query") return QueryCommand(session, n, args);
  if (cmd == "watch") return WatchCommand(session, n, args);
  if (cmd == "plot") {
    unsigned slot = 0;
    const bool live = n > 0 && ParseSlot(args[0], &slot);
    if (live) session.currentSlot = static_cast<int>(slot);
    return PlotCommand(live ? session.Sim(slot) : session.Frame(), n, args);
  }
  if (cmd == "trace") return TraceCommand(n, args);
  if (cmd == "stream") return StreamCommand(session, n, args);
  if (cmd == "shell") {
    if (session.Interactive()) return Fail("already in the shell");
    return ShellCommand(session, n, args);
  }
  std::fprintf(stderr, "vexa: unknown command '%s'\n", cmd.c_str());
  return Usage();
}

}  // namespace vexa
