// vexa: the command-line program of the library.
#include <cstdio>
#include <cstring>
#include <string>

#include <vexa6/vexa6.h>

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: vexa COMMAND\n"
      "\n"
      "commands:\n"
      "  scan       whether the driver is present, the frame's hardware type and\n"
      "             number of slots, and the modules found\n"
      "  --version  the library version\n"
      "  --help     this text\n",
      out);
}

int Scan() {
  CBaseMod mod;
  const int present = IsDriverPresent();
  std::printf("driver: %s\n", present ? "present" : "not present");
  const int type = mod.DetectHardware();
  unsigned list[27] = {};
  const unsigned found = mod.ScanHardware(list);
  std::printf("hardware type: %d\n", type);
  std::printf("module slots: %u\n", mod.GetNbModules());
  std::printf("modules found: %u\n", found);
  for (unsigned i = 0; i < found && i < 27; ++i) {
    const unsigned slot = list[i];
    char serial[64] = {};
    const int haveSerial = mod.GetModuleSerialNum(slot, serial, sizeof serial - 1);
    std::printf("  slot %2u  id %5u  version 0x%04x  serial %s\n", slot, mod.GetModuleID(slot),
                mod.GetModuleVersion(slot), haveSerial ? serial : "-");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    Usage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("vexa %s\n", VEXA6_VERSION_STRING);
    return 0;
  }
  if (cmd == "scan") return Scan();
  std::fprintf(stderr, "vexa: unknown command '%s' (see vexa --help)\n", cmd.c_str());
  return 2;
}
