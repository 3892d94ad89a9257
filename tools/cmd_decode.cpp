// A frame argument parsed, and a reply decoded by its module's family
// (vexa query, watch and the replay of a capture).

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
#include "session.h"

namespace vexa {

// Turns a frame argument into the bytes to send, and a reply into lines to print. ParseFrame takes
// text as it stands, or pairs the digits after "hex:", and holds both forms to the same frame
// shape. DescribeReply chooses by the frame's letter and the module's family, and passes identity
// replies to DescribeCounted.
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

using namespace vexa6::decoders;

std::string DescribeCounted(const std::string& reply) {
  std::string body;
  const EDecodeStatus s = DecodeCountedText(reply, &body);
  if (s != EDecodeStatus::OK) {
    std::string line = "identity text: " + Bad(s);
    // The count is the first four characters: for "0012abc" the line says that 12 are announced
    // and 3 follow.
    if (s != EDecodeStatus::MALFORMED)
      line += " (the count announces " + std::to_string(std::atoi(reply.substr(0, 4).c_str())) +
              " characters, " + std::to_string(reply.size() - 4) + " follow)";
    return line;
  }
  return "identity text: " + std::to_string(body.size()) +
         " characters after the count: " + Printable(body);
}

}  // namespace

std::vector<std::string> DescribeReply(std::uint32_t id, const std::string& frame,
                                       const std::string& reply) {
  if (reply.empty()) return {"no reply"};
  const Family* family = FamilyOf(id);
  // An identity frame is decoded as counted text even for a module without a family; only a family
  // whose ownIdentity claims the frame takes it over.
  if (Letter(frame) == 'i' && !(family && family->ownIdentity && family->ownIdentity(frame)))
    return {DescribeCounted(reply)};
  std::vector<std::string> out;
  if (family && family->describe) family->describe(id, frame, reply, &out);
  // Covers both a missing decoder and one that added no line, so the result is never empty.
  if (out.empty()) out.push_back("(no decoder for this reply: see text and hex)");
  return out;
}

}  // namespace vexa
