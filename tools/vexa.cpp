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

using vexa::Families;
using vexa::FamilyOf;

constexpr unsigned kSlots = 27;

const char kUsage[] =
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
    "  send SLOT FRAME           send a frame such as '>v<', print the reply\n"
    "  reg list KEY              a settings key's values and subkeys\n"
    "  reg get KEY NAME          one value\n"
    "  reg set KEY NAME TEXT     store a text (--dword N: a number)\n"
    "  reg delete KEY [NAME]     remove a value, or the key with all below it\n"
    "  reg export [KEY] [FILE]   KEY (default SOFTWARE\\TARSEK) as a registry\n"
    "                            export file, to FILE or the output\n"
    "  reg import FILE           apply a registry export file (REGEDIT4 or\n"
    "                            Version 5.00); a malformed one changes nothing\n"
    "  stream SLOT [--seconds N] print what the module streams (default 5 s)\n"
    "  --version                 the library version\n"
    "  --help                    this text\n"
    "\n"
    "Settings: VEXA_REGISTRY names the settings file (default\n"
    "~/.config/vexa6/registry.db). Driver: VEXA_DRIVER (default /dev/modmng).\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "vexa: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  if (text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, base);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

bool ParseSlot(const char* text, unsigned* slot) {
  unsigned long v = 0;
  if (!ParseNumber(text, kSlots - 1, &v)) return false;
  *slot = static_cast<unsigned>(v);
  return true;
}

// The simulator's settings key.
class Settings {
 public:
  static constexpr const char* kKey = "SOFTWARE\\TARSEK\\SIMULATOR";
  std::uint32_t Bitmap() { return Dword("MODULES"); }
  bool SetBitmap(std::uint32_t b) { return CSettingsStore::SetDword(kKey, "MODULES", b); }
  bool SetId(unsigned slot, std::uint32_t id) { return CSettingsStore::SetDword(kKey, IdName(slot), id); }
  std::uint32_t Id(unsigned slot) { return Dword(IdName(slot)); }
  bool SetAddInfo(std::uint32_t id, const std::string& text) {
    char name[16];
    std::snprintf(name, sizeof name, "AI%04X", static_cast<unsigned>(id & 0xFFFF));
    return CSettingsStore::SetString(kKey, name, text);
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
    if (!CSettingsStore::GetValue(kKey, name, &v)) return 0;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < v.data.size() && i < 4; ++i) n |= static_cast<std::uint32_t>(v.data[i]) << (8 * i);
    return n;
  }
};

std::string FamilyName(std::uint32_t id) {
  const vexa::Family* f = FamilyOf(id);
  return f ? f->name : "no interpreter";
}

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
  unsigned list[kSlots] = {};
  const unsigned found = sim.ScanHardware(list);
  std::printf("module slots: %u\n", sim.GetNbModules());
  std::printf("modules found: %u\n", found);
  for (unsigned i = 0; i < found && i < kSlots; ++i) PrintModule(sim, list[i]);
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
    std::printf("\n== slot %u: %s (module ID %u)\n", s, family->name, family->demoId);
    CSimulMod sim;
    family->demo(sim, s);
  }
  std::remove(file.c_str());
  std::remove((file + "-wal").c_str());
  std::remove((file + "-shm").c_str());
  rmdir(dir);
  return 0;
}

int Sim(int argc, char** argv) {
  if (argc < 1) return Usage();
  const std::string what = argv[0];
  Settings settings;
  if (what == "list" && argc == 1) {
    const std::uint32_t bitmap = settings.Bitmap();
    int n = 0;
    for (unsigned slot = 0; slot < kSlots; ++slot) {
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
    if (!ParseSlot(argv[1], &slot)) return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    if (!ParseNumber(argv[2], 0xFFFFFFFFul, &id)) return Fail(std::string("bad module ID '") + argv[2] + "'");
    if (!settings.SetId(slot, static_cast<std::uint32_t>(id)) ||
        !settings.SetBitmap(settings.Bitmap() | (1u << slot)))
      return Fail("cannot write the settings in " + CSettingsStore::Path());
    std::printf("slot %u: module ID %lu (%s)\n", slot, id, FamilyName(static_cast<std::uint32_t>(id)).c_str());
    return 0;
  }
  if (what == "remove" && argc == 2) {
    unsigned slot = 0;
    if (!ParseSlot(argv[1], &slot)) return Fail(std::string("bad slot '") + argv[1] + "' (0 to 26)");
    if (!settings.SetBitmap(settings.Bitmap() & ~(1u << slot)))
      return Fail("cannot write the settings in " + CSettingsStore::Path());
    std::printf("slot %u: not simulated\n", slot);
    return 0;
  }
  if (what == "ai" && argc == 3) {
    unsigned long id = 0;
    if (!ParseNumber(argv[1], 0xFFFFFFFFul, &id)) return Fail(std::string("bad module ID '") + argv[1] + "'");
    if (!settings.SetAddInfo(static_cast<std::uint32_t>(id), argv[2]))
      return Fail("cannot write the settings in " + CSettingsStore::Path());
    return 0;
  }
  return Usage();
}

// The slot must hold a module, and a simulated one must have an interpreter.
int CheckModule(CSimulMod& sim, unsigned slot) {
  if (!sim.IsModuleDetected(slot)) return Fail("no module in slot " + std::to_string(slot));
  const unsigned short id = sim.GetModuleID(slot);
  if (vexa_GetDriverType(slot) != 1 && !FamilyOf(id))
    return Fail("slot " + std::to_string(slot) + ": module ID " + std::to_string(id) +
                " has no interpreter");
  return 0;
}

int Send(int argc, char** argv) {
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
  if (argc < 1) return Usage();
  const std::string what = argv[0];
  if (what == "list" && argc == 2) {
    std::vector<CSettingsStore::Value> values;
    std::vector<std::string> subkeys;
    if (!CSettingsStore::ListValues(argv[1], &values) ||
        !CSettingsStore::ListSubkeys(argv[1], &subkeys))
      return Fail(std::string("no key '") + argv[1] + "' in " + CSettingsStore::Path());
    for (const auto& v : values) std::printf("%s\n", ShowValue(v).c_str());
    for (const auto& k : subkeys) std::printf("[%s]\n", k.c_str());
    return 0;
  }
  if (what == "get" && argc == 3) {
    CSettingsStore::Value v;
    if (!CSettingsStore::GetValue(argv[1], argv[2], &v))
      return Fail(std::string("no value '") + argv[2] + "' in key '" + argv[1] + "'");
    std::printf("%s\n", ShowValue(v).c_str());
    return 0;
  }
  if (what == "set" && (argc == 4 || (argc == 5 && std::strcmp(argv[3], "--dword") == 0))) {
    bool ok;
    if (argc == 5) {
      unsigned long n = 0;
      if (!ParseNumber(argv[4], 0xFFFFFFFFul, &n)) return Fail(std::string("bad number '") + argv[4] + "'");
      ok = CSettingsStore::SetDword(argv[1], argv[2], static_cast<std::uint32_t>(n));
    } else {
      ok = CSettingsStore::SetString(argv[1], argv[2], argv[3]);
    }
    return ok ? 0 : Fail(std::string("cannot write key '") + argv[1] + "' in " + CSettingsStore::Path());
  }
  if (what == "delete" && (argc == 2 || argc == 3)) {
    const bool ok = argc == 3 ? CSettingsStore::DeleteValue(argv[1], argv[2])
                              : CSettingsStore::DeleteKey(argv[1]);
    return ok ? 0 : Fail("nothing to delete");
  }
  if (what == "export" && argc <= 3) {
    const std::string key = argc >= 2 ? argv[1] : "SOFTWARE\\TARSEK";
    std::string text;
    if (!CSettingsStore::ExportText(key, &text)) return Fail("no key '" + key + "'");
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
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) return Fail(std::string("cannot read '") + argv[1] + "'");
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::string error;
    if (!CSettingsStore::ImportText(text, &error))
      return Fail(std::string(argv[1]) + ": " + error + "; nothing was changed");
    return 0;
  }
  return Usage();
}

void OnInterrupt(int) { vexa::g_interrupted = true; }

int Stream(int argc, char** argv) {
  if (argc < 1) return Usage();
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  unsigned long seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 86400, &seconds) || seconds == 0)
        return Fail(std::string("bad number of seconds '") + argv[i] + "'");
    } else {
      return Usage();
    }
  }
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const vexa::Family* family = FamilyOf(sim.GetModuleID(slot));
  if (!family) return Fail("slot " + std::to_string(slot) + ": the console cannot decode this module");
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  std::printf("streaming slot %u (%s) for %lu s, Ctrl-C stops\n", slot, family->name, seconds);
  const int packets = vexa::StreamFor(sim, slot, *family, static_cast<unsigned>(seconds * 1000), 0);
  if (packets == 0)
    std::printf("nothing arrived: the module sent no data while interrupt service was on\n");
  else
    std::printf("%d packets\n", packets);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("vexa %s\n", VEXA6_VERSION_STRING);
    return 0;
  }
  if (cmd == "demo" && argc == 2) return Demo();
  if (cmd == "scan" && argc == 2) return Scan();
  if (cmd == "sim") return Sim(argc - 2, argv + 2);
  if (cmd == "send") return Send(argc - 2, argv + 2);
  if (cmd == "reg") return Reg(argc - 2, argv + 2);
  if (cmd == "stream") return Stream(argc - 2, argv + 2);
  std::fprintf(stderr, "vexa: unknown command '%s'\n", cmd.c_str());
  return Usage();
}
