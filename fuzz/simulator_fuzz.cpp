// Drives a simulator with whatever the input says: a module ID from the
// factory table, then a run of operations with arbitrary frames, bytes,
// register numbers, sequence tables and write data.

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "simulator/factory.h"

namespace {

constexpr unsigned SLOT = 3;
// Sequence words that read a counted block back from the module.
constexpr std::uint32_t SEQ_COUNT_8 = 0x400000;
constexpr std::uint32_t SEQ_COUNT_16 = 0x800000;

class Sim : public CSimulMod {
 public:
  using CSimulMod::CurrentParser;
  using CSimulMod::SetRegistryLong;
};

std::vector<std::uint32_t> AllIds() {
  std::vector<std::uint32_t> ids;
  for (const auto& row : vexa6::simulator::FACTORY_TABLE)
    for (std::uint32_t id : row.ids)
      if (id) ids.push_back(id);
  ids.push_back(2);  // one without an interpreter
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  static const std::vector<std::uint32_t> ids = AllIds();
  fuzz::Input in(data, size);
  Sim sim;
  const std::uint32_t id = ids[in.Byte() % ids.size()];
  sim.SetRegistryLong("SOFTWARE\\TARSEK\\SIMULATOR", "MODULES", 1 << SLOT);
  sim.SetRegistryLong("SOFTWARE\\TARSEK\\SIMULATOR", "ID003", static_cast<std::int32_t>(id));
  sim.RegisterApp(SLOT, 0);
  char out[70000];
  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    switch (in.Byte() % 10) {
      case 0: {  // a frame as it stands, with or without notification
        std::size_t n = 0;
        auto frame = in.Bytes(200, &n);
        const unsigned char mask = in.Byte();
        sim.SendModuleCommand(SLOT, frame.get(), static_cast<unsigned>(n), 0, mask, in.Byte());
        break;
      }
      case 1: {  // a well-formed frame: ">" letter arguments "<"
        std::size_t n = 0;
        auto body = in.Bytes(120, &n);
        std::vector<char> frame;
        frame.push_back('>');
        frame.insert(frame.end(), body.get(), body.get() + n);
        frame.push_back('<');
        auto exact = std::make_unique<char[]>(frame.size());
        std::memcpy(exact.get(), frame.data(), frame.size());
        sim.SendModuleCommand(SLOT, exact.get(), static_cast<unsigned>(frame.size()), 0,
                              in.Byte() & 1 ? 0x80 : 0, 0x80);
        break;
      }
      case 2: {
        std::size_t n = 0;
        auto bytes = in.Bytes(150, &n);
        sim.WriteBytesToModule(SLOT, bytes.get(), static_cast<unsigned>(n));
        break;
      }
      case 3: sim.WriteIO(SLOT, in.Byte() % 8, in.Byte()); break;
      case 4: {
        unsigned char v = 0;
        sim.ReadIO(SLOT, in.Byte() % 8, &v);
        break;
      }
      case 5: {  // a sequence table of any shape, with data that keeps its promises
        const std::size_t words = 1 + in.Byte() % 12;
        auto table = std::make_unique<std::uint32_t[]>(words);
        for (std::size_t i = 0; i < words; ++i) table[i] = in.Long();
        // The header's length is the caller's promise about the table;
        // anything up to the allocation is fair, entries of any value.
        const std::uint32_t declared = in.Byte() % (words + 1);
        table[0] = (declared << 16) | (table[0] & 0xFFFF);
        // The write data is the caller's promise too: every block a count,
        // low byte first, and that many bytes. One block per word of the
        // table is more than any walk of it takes; the counts are those of
        // the bytes the input actually holds.
        std::vector<char> blocks;
        for (std::uint32_t i = 0; i < declared; ++i) {
          std::size_t n = 0;
          auto bytes = in.Bytes(64, &n);
          blocks.push_back(static_cast<char>(n));
          blocks.push_back(0);
          blocks.insert(blocks.end(), bytes.get(), bytes.get() + n);
        }
        const bool noWriteData = in.Byte() & 1;
        auto writeData = std::make_unique<char[]>(blocks.size() ? blocks.size() : 1);
        if (!blocks.empty()) std::memcpy(writeData.get(), blocks.data(), blocks.size());
        // Room for the most the table lets the module send back, exactly.
        std::size_t room = 0;
        for (std::uint32_t i = 0; i < declared; ++i)
          room += table[i] & SEQ_COUNT_16 ? 0xFFFF : table[i] & SEQ_COUNT_8 ? 0xFF : 1;
        auto reply = std::make_unique<char[]>(room ? room : 1);
        sim.ExecSequence(SLOT, reply.get(), table.get(), in.Word(),
                         noWriteData ? nullptr : writeData.get());
        break;
      }
      case 6: {
        unsigned n = in.Word() % sizeof out;
        sim.ReadBytesFromModule(SLOT, out, &n, 0);
        n = in.Word() % sizeof out;
        sim.ReadStringFromModule(SLOT, out, &n);
        break;
      }
      case 7:
        sim.ReadBC(SLOT, in.Word(), out);
        sim.NbBytesBC(SLOT);
        break;
      case 8:
        // What the polling thread would do, on this thread: deterministic.
        if (auto parser = sim.CurrentParser()) parser->IsInterRequested();
        break;
      case 9: {
        auto clock = std::static_pointer_cast<CTestClock>(GetClock());
        clock->Advance(in.Word());
        sim.EnablePolling(SLOT, in.Byte(), 0, in.Byte());
        break;
      }
    }
  }
  return 0;
}
