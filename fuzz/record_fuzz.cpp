// The reader of recordings of driver exchanges on any file: the lines it
// takes are written back the same, and a replay of what it took answers the
// recorded exchanges without a divergence and without writing past a
// caller's buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/driver_record.h"
#include "platform/driver_requests.h"

namespace {

// Larger buffers say nothing new and cost the run its speed.
constexpr std::uint64_t MAX_BUFFER = 1 << 16;

std::string ScratchFile() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return std::string(dir ? dir : "/tmp") + "/fuzz.rec";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Every exchange line the parser takes comes back from the writer as it
  // was read (the writer's form, which the parser takes again the same).
  std::vector<vexa6::record::RecordedExchange> taken;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // cut short: the replay leaves it out
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    vexa6::record::RecordedExchange e, again;
    std::string error;
    if (!line.empty() && line[0] == '#') {
      vexa6::record::ParseRecordOpening(line, &error);
      continue;
    }
    if (!vexa6::record::ParseExchange(line, &e, &error)) {
      if (error.empty()) __builtin_trap();
      continue;
    }
    const std::string written = vexa6::record::FormatExchange(e);
    if (written.back() != '\n' ||
        !vexa6::record::ParseExchange(written.substr(0, written.size() - 1), &again, &error) ||
        vexa6::record::FormatExchange(again) != written)
      __builtin_trap();
    taken.push_back(std::move(e));
  }

  const std::string path = ScratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  CReplayDriver replay(path, (size & 1) ? CReplayDriver::Match::BY_CODE_AND_SLOT
                                        : CReplayDriver::Match::IN_ORDER_PER_THREAD);
  replay.SetReporting(false);
  if (!replay.Open()) return 0;

  // The recorded exchanges of thread T1 asked again in order, with
  // buffers and data of exactly the size the request gives them: answered
  // without a divergence.
  // This thread is the first to ask, so the replay takes it for T1.
  bool skipped = false;
  for (const auto& e : taken) {
    if (e.thread != 1) continue;
    vexa6_ioctl_arg arg{};
    std::memcpy(arg.regs, e.sent, sizeof arg.regs);
    const std::uint64_t room = vexa6::driver::BufferBytes(e.code, e.sent, nullptr);
    std::string bytes = e.data;
    bytes.resize(std::max<std::size_t>(bytes.size(), 4));  // a sequence table's header
    const std::uint64_t given = vexa6::driver::DataBytes(e.code, e.sent, bytes.data());
    if (room > MAX_BUFFER || given > MAX_BUFFER) {
      skipped = true;
      break;
    }
    std::vector<char> buffer(static_cast<std::size_t>(room ? room : 1));
    bytes.resize(std::max<std::size_t>(static_cast<std::size_t>(given), 4));
    if (e.hasBuffer) arg.buffer = reinterpret_cast<std::uintptr_t>(buffer.data());
    if (e.hasData) arg.data = reinterpret_cast<std::uintptr_t>(bytes.data());
    replay.Exchange(e.code, arg);
  }
  if (!skipped && !(size & 1) && !replay.Divergences().empty()) __builtin_trap();
  return 0;
}
