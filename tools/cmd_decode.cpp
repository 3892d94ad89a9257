// vexa query: a reply decoded by its module's family.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {

int QueryCommand(int argc, char** argv);

namespace {

using namespace vexa6::decoders;

const char QUERY_HELP[] =
    "usage: vexa query SLOT FRAME\n"
    "\n"
    "Sends FRAME to the module in SLOT, reads its reply and prints it as text,\n"
    "as hex and decoded by the module's family. FRAME is text such as '>?0<'\n"
    "or hex bytes such as 'hex:3E3F303C'.\n";

int Usage(const char* help) {
  std::fputs(help, stderr);
  return 2;
}

}  // namespace

bool ParseFrame(const std::string& arg, std::string* frame, std::string* error) {
  if (arg.rfind("hex:", 0) != 0) {
    *frame = arg;
  } else {
    std::string digits;
    for (char c : arg.substr(4)) {
      if (c == ' ' || c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        *error = "bad hex frame '" + arg + "': '" + std::string(1, c) + "' is not a hex digit";
        return false;
      }
      digits += c;
    }
    if (digits.size() % 2) {
      *error = "bad hex frame '" + arg + "': an odd number of hex digits";
      return false;
    }
    frame->clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
      frame->push_back(static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (frame->size() < 3 || frame->front() != '>' || frame->back() != '<') {
    *error = "bad frame '" + Printable(*frame) + "': a frame is '>' letter arguments '<'";
    return false;
  }
  return true;
}

namespace {

// ---- query ----

std::string DescribeCounted(const std::string& reply) {
  std::string body;
  const EDecodeStatus s = DecodeCountedText(reply, &body);
  if (s != EDecodeStatus::OK) {
    std::string line = "identity text: " + Bad(s);
    if (s != EDecodeStatus::MALFORMED)
      line += " (the count announces " + std::to_string(std::atoi(reply.substr(0, 4).c_str())) +
              " characters, " + std::to_string(reply.size() - 4) + " follow)";
    return line;
  }
  return "identity text: " + std::to_string(body.size()) +
         " characters after the count: " + Printable(body);
}

std::vector<std::string> Describe(std::uint32_t id, const std::string& frame,
                                  const std::string& reply) {
  if (reply.empty()) return {"no reply"};
  const Family* family = FamilyOf(id);
  if (Letter(frame) == 'i' && !(family && family->ownIdentity && family->ownIdentity(frame)))
    return {DescribeCounted(reply)};
  std::vector<std::string> out;
  if (family && family->describe) family->describe(id, frame, reply, &out);
  if (out.empty()) out.push_back("(no decoder for this reply: see text and hex)");
  return out;
}

}  // namespace

int QueryCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(QUERY_HELP, stdout), 0;
  if (argc != 2) return Usage(QUERY_HELP);
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  std::string frame, error;
  if (!ParseFrame(argv[1], &frame, &error)) return Fail(error);
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const std::uint32_t id = sim.GetModuleID(slot);
  const std::string reply = Query(sim, slot, frame);
  const Family* family = FamilyOf(id);
  std::printf("slot %u, module ID %u (%s), frame %s\n", slot, id,
              family ? family->Name() : "hardware", Printable(frame).c_str());
  std::printf("reply: %zu bytes\n", reply.size());
  if (!reply.empty()) {
    std::printf("  text: %s\n", Printable(reply).c_str());
    std::printf("  hex:\n%s\n", Hex(reply.size() > 256 ? reply.substr(0, 256) : reply).c_str());
    if (reply.size() > 256) std::printf("    ... (%zu bytes more)\n", reply.size() - 256);
  }
  std::printf("decoded:\n");
  for (const std::string& line : Describe(id, frame, reply)) std::printf("  %s\n", line.c_str());
  return 0;
}

}  // namespace vexa
