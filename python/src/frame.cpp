// Frame (CBaseMod, the hardware path) and Simulator (CSimulMod): every
// operation of the class interface, bytes in and bytes out, each run
// without the GIL.

#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include <vexa6/basemod.h>
#include <vexa6/simulmod.h>

#include "bindings.h"

namespace vexa6::python {

namespace {

using Release = py::call_guard<py::gil_scoped_release>;
using Result = std::tuple<int, OutBytes>;

// A buffer of length + 1 bytes, as the operations that end a text with a
// zero byte at index length want it.
std::string TextBuffer(std::size_t length) { return std::string(length + 1, '\0'); }

// Gives the first count bytes, zero bytes among them included. The count is cut to the buffer's
// size, so a large one cannot read past the end. That size includes the spare byte of TextBuffer:
// for a capacity of 10 the buffer has 11 bytes, and a count of 500 would give all 11. Callers that
// must not show the spare byte limit the count to the capacity first.
OutBytes Prefix(const std::string& buffer, std::size_t count) {
  return {buffer.substr(0, std::min(count, buffer.size()))};
}

// Gives the text before the first zero byte, looking only at the first length bytes. With length
// 5, a buffer holding AB and then zeros gives 2 bytes; five nonzero bytes give all 5, because the
// search then ends at the limit. Unlike Prefix, it drops everything behind the first zero.
OutBytes UpToZero(const std::string& buffer, std::size_t length) {
  const std::size_t limit = std::min(length, buffer.size());
  return {
      buffer.substr(0, std::find(buffer.begin(), buffer.begin() + limit, '\0') - buffer.begin())};
}

// How many bytes a sequence table can make ExecSequence read and write,
// found by walking the sequence the way it runs: the output it can keep and
// the write data its block writes can take. A caller's table or write data
// shorter than that is padded with zeros, so that no word or count reaches
// past what this binding hands over.
struct SequenceReach {
  std::vector<std::uint32_t> table;  // padded to the length its header gives
  // An upper bound in bytes: the real block sizes of counted reads are not known before the
  // sequence runs.
  std::size_t output = 0;
  // Counts the two length bytes of each block as well as its data, and can exceed what the caller
  // gave.
  std::size_t writeData = 0;
};

// Walks one entry of the table without touching the module and adds up the largest amounts it
// could move. exec_sequence sizes its buffers from the result, so a change in how a sequence runs
// must be followed here, or those buffers become too small.
SequenceReach Reach(const std::vector<std::uint32_t>& table, unsigned short entry,
                    const std::string& writeData) {
  SequenceReach r;
  r.table = table;
  // An empty table has no header to read; exec_sequence passes it on as a null pointer.
  if (table.empty()) return r;
  // The upper 16 bits of word 0 give the table length in words, word 0 included: 0x00050000 means
  // 5 words, indexes 0 to 4. The length therefore cannot exceed 65535, which also bounds the
  // padding.
  const std::size_t words = table[0] >> 16;
  // Only grows the table. One that is longer than its header says keeps its extra words, but the
  // walk below stops at the header's length.
  if (r.table.size() < words) r.table.resize(words, 0);
  // Index 0 is the header, so entries start at 1. An entry outside the table gives a reach of 0
  // bytes in both directions, and the check also protects the index in the loop below.
  if (entry == 0 || entry >= r.table.size()) return r;
  std::size_t pos = 0;  // in the write data
  // Set by a zero count or by running out of write data. Later block writes then take nothing
  // more, while the walk goes on counting output, which keeps the result an upper bound.
  bool writesEnded = false;
  // The word at index entry holds the index where the sequence starts. If table[1] is 4, entry 1
  // begins with word 4. A start at or past the header's length runs no step, and since the table
  // has at least that many words, the index stays in range.
  for (std::size_t i = r.table[entry]; i < words; ++i) {
    const std::uint32_t w = r.table[i];
    // The order of these tests matters. A skipped word adds nothing, whatever other flags it has,
    // and a word with both count flags is taken as the 16-bit kind, the larger of the two. SEQ_END
    // is looked at separately, after the chain, so it also counts on a skipped word.
    if (w & SEQ_SKIP) {
    } else if (w & SEQ_COUNT16) {
      // The block's length is only known at run time, so the largest 16-bit count, 65535 bytes, is
      // reserved for each such word. Two of them already make a default output of 131070 bytes.
      r.output += 0xFFFF;
    } else if (w & SEQ_COUNT8) {
      // The same for an 8-bit count: at most 255 bytes.
      r.output += 0xFF;
    } else if (w & SEQ_BLOCK_WRITE) {
      if (!writesEnded) {
        // A block starts with a two-byte count. With fewer than two bytes left, the count falls at
        // least partly into the padding. For 5 bytes of write data holding a count of 3 and three
        // data bytes, a second block write finds pos at 5, sees that 7 is more than 5, and leaves
        // pos at 7.
        if (pos + 2 > writeData.size()) {
          pos += 2;  // a zero count read from the padding ends the sequence
          writesEnded = true;
        } else {
          // The count is stored low byte first: the bytes 0x34 0x12 give 0x1234, or 4660. The
          // casts to unsigned char keep bytes from 0x80 up from turning negative where char is
          // signed, which would spoil the sum.
          const std::size_t n =
              static_cast<unsigned char>(writeData[pos]) |
              static_cast<std::size_t>(static_cast<unsigned char>(writeData[pos + 1])) << 8;
          // This may move pos beyond the data given, when a count promises more than follows. A
          // count of 5 with a single byte behind it still moves pos by 7, and exec_sequence then
          // pads the write data up to that point.
          pos += 2 + n;
          // A count of zero is the end mark of the write data; its two bytes are already included
          // in pos.
          writesEnded = n == 0;
        }
      }
    } else if (!(w & SEQ_WRITE_IMMEDIATE)) {
      // A plain read, one byte. SEQ_STORE is not looked at, so a read without it is counted too;
      // that can make the buffer larger than needed, but not smaller.
      r.output += 1;
    }
    // Tested after the word has been counted, because the word that carries SEQ_END is itself
    // still a step of the sequence.
    if (w & SEQ_END) break;
  }
  // The final position is the number of bytes wanted in all, even where that is more than the
  // caller supplied.
  r.writeData = pos;
  return r;
}

}  // namespace

// Registers Frame first and Simulator second, because pybind11 needs a base class to be known
// before a class derived from it. Methods bound on Frame are inherited by Simulator, so only those
// with a different signature and the extra services are bound again there. Methods that take plain
// numbers are bound directly; those that fill a buffer or return through a pointer go through a
// lambda that owns the storage for the length of the call.
void BindFrame(py::module_& m) {
  py::class_<CBaseMod, Holder<CBaseMod>> frame(m, "Frame", R"doc(
The module access interface on the hardware path: every operation goes to the
frame's kernel driver (VEXA_DRIVER, default /dev/modmng) as one request.

Each method is the C++ operation of the same name in Python form (CBaseMod::
ScanHardware is scan_hardware): results are the C++ ones (1 success, 0
failure, the fixed failure values 0xFF, 0xFFFF, 0), a slot is checked first,
bytes go in and come back as bytes. Operations that fill a caller's buffer
take its capacity and give the bytes; those that also answer 1 or 0 give a
tuple (result, bytes). Nothing raises but a TypeError for an argument of the
wrong type or range. Every call runs without the GIL, so other Python threads
go on while one waits for the driver or a module.)doc");
  frame.def(py::init<>(), "A frame object; creating one touches no hardware.");

  // ---- Frame and driver ----
  frame
      .def("get_version", &CBaseMod::GetVersion, Release(),
           "Version number of the driver; 0 on failure.")
      .def("detect_hardware", &CBaseMod::DetectHardware, Release(),
           "Hardware type of the frame (0: no frame answered) and sets the number of slots.")
      .def(
          "scan_hardware",
          [](CBaseMod& f) {
            // One element for each of the 27 slots, the most a scan can report here.
            unsigned list[27] = {};
            const unsigned n = f.ScanHardware(list);
            // A count above 27 is cut, so the copy stays inside the array; a count of 0 gives an
            // empty list.
            return std::vector<unsigned>(list, list + std::min(n, 27u));
          },
          Release(), "The detected slots in ascending order; [] when the scan fails.")
      .def("is_module_on", &CBaseMod::IsModuleOn, Release(), py::arg("slot"),
           "1 if the module in the slot is powered.")
      .def("is_module_detected", &CBaseMod::IsModuleDetected, Release(), py::arg("slot"),
           "1 if a module sits in the slot.")
      .def("get_nb_modules", &CBaseMod::GetNbModules, Release(),
           "Number of module slots (27 until detect_hardware says otherwise).")
      .def("start_reset_module", &CBaseMod::StartResetModule, Release(), py::arg("slot"),
           "Asserts the module's reset line; 1 for any valid slot.")
      .def("stop_reset_module", &CBaseMod::StopResetModule, Release(), py::arg("slot"),
           "Releases the module's reset line; 1 for any valid slot.")
      .def("turn_module_on", &CBaseMod::TurnModuleOn, Release(), py::arg("slot"),
           py::arg("led") = 0, "Powers the module and, with led nonzero, lights its LED.")
      .def("turn_module_off", &CBaseMod::TurnModuleOff, Release(), py::arg("slot"),
           "Removes the module's power.")
      .def("reboot_processor", &CBaseMod::RebootProcessor, Release(),
           "Asks the driver to reboot the processor.")
      .def("unmask_module_inter", &CBaseMod::UnMaskModuleInter, Release(),
           "Lets module interrupts through.")
      .def("mask_module_inter", &CBaseMod::MaskModuleInter, Release(),
           "Holds module interrupts back.")
      .def(
          "enable_inter_srv",
          [](CBaseMod& f, unsigned slot, std::optional<std::vector<std::uint32_t>> table) {
            // None and an empty list mean the same: a null pointer with length 0.
            if (!table || table->empty()) return f.EnableInterSrv(slot, nullptr, 0);
            // The length is passed on as an unsigned short, in which 65536 words would wrap to 0.
            // The exception is a plain C++ object, so it can be thrown without the GIL; pybind11
            // sets the Python error after the guard has taken the GIL back.
            if (table->size() > 0xFFFF) throw py::type_error("table holds at most 65535 words");
            return f.EnableInterSrv(slot, table->data(),
                                    static_cast<unsigned short>(table->size()));
          },
          Release(), py::arg("slot"), py::arg("table") = py::none(),
          "Starts interrupt service for the slot: unsolicited data is collected for read_bc "
          "and announced to the slot's window. table (32-bit words) goes to the driver with its "
          "length; on a simulated slot this starts the polling thread.")
      .def("disable_inter_srv", &CBaseMod::DisableInterSrv, Release(), py::arg("slot"),
           "Stops interrupt service (on a simulated slot, the polling thread).")
      .def("get_inter_load", &CBaseMod::GetInterLoad, Release(), "Interrupt load; always 0.")
      .def("start_polling_thread", &CBaseMod::StartPollingThread, Release(),
           "Starts the process's polling thread; 1, also when it already runs.")
      .def("stop_polling_thread", &CBaseMod::StopPollingThread, Release(),
           "Stops the polling thread and waits for it; 1, also when none runs.");

  // ---- Registers and ports ----
  frame
      .def("write_io", &CBaseMod::WriteIO, Release(), py::arg("slot"), py::arg("reg"),
           py::arg("value"), "Writes a module register.")
      .def(
          "read_io",
          [](CBaseMod& f, unsigned slot, unsigned short reg) {
            // Set beforehand, so that Python gets a defined 0 if the call returns without storing
            // a value.
            unsigned char value = 0;
            const int r = f.ReadIO(slot, reg, &value);
            // An unsigned char becomes a Python int; a plain char would become a one-character
            // str.
            return std::make_tuple(r, value);
          },
          Release(), py::arg("slot"), py::arg("reg"),
          "Reads a module register: (result, value); value 0xFF when the request fails, 0 for "
          "a bad slot.")
      .def("write_io_word", &CBaseMod::WriteIOWord, Release(), py::arg("slot"), py::arg("reg"),
           py::arg("value"), "Writes a 16-bit module register.")
      .def(
          "read_io_word",
          [](CBaseMod& f, unsigned slot, unsigned short reg) {
            // As in read_io, 0 is what Python sees if the call stores nothing.
            unsigned short value = 0;
            const int r = f.ReadIOWord(slot, reg, &value);
            return std::make_tuple(r, value);
          },
          Release(), py::arg("slot"), py::arg("reg"),
          "Reads a 16-bit module register: (result, value); value 0xFFFF when the request "
          "fails.")
      .def("syst_io", &CBaseMod::SystIO, Release(), py::arg("reg"), py::arg("value"),
           py::arg("write"),
           "Writes (write=1) or reads (write=0) system register 0 to 31 and returns its byte.")
      .def("write_direct_io", &CBaseMod::WriteDirectIO, Release(), py::arg("port"),
           py::arg("value"), "Writes a byte to an I/O port of the frame.")
      .def(
          "read_direct_io",
          [](CBaseMod& f, unsigned short port) {
            // Again a defined value in case the call stores none.
            unsigned char value = 0;
            const int r = f.ReadDirectIO(port, &value);
            return std::make_tuple(r, value);
          },
          Release(), py::arg("port"),
          "Reads a byte from an I/O port: (result, value); value 0xFF on failure.")
      .def(
          "read_ram",
          [](CBaseMod& f, std::uint32_t address, std::uint32_t length) {
            // The whole length is allocated and zeroed before the request, so memory use follows
            // the length asked for and not the bytes that arrive.
            std::string buffer = TextBuffer(length);
            // Prefix takes the buffer by reference, so it copies the bytes only after ReadRAM has
            // filled them in. Were the buffer passed by value, the copy might be made before the
            // read.
            return Prefix(buffer, f.ReadRAM(address, buffer.data(), length));
          },
          Release(), py::arg("address"), py::arg("length"),
          "Up to length bytes of frame memory at address; b'' on failure.")
      .def(
          "exec_sequence",
          [](CBaseMod& f, unsigned slot, std::vector<std::uint32_t> table, unsigned short entry,
             std::optional<InBytes> writeData, std::optional<std::size_t> capacity) {
            // Without write data the walk sees an empty string, while the call below still gets a
            // null pointer.
            const std::string given = writeData ? writeData->data : std::string();
            // Must come before the buffers are made, since both sizes depend on it. An empty table
            // or an entry out of range gives sizes of 0.
            SequenceReach reach = Reach(table, entry, given);
            std::string padded = given;
            // Pads to the end of the last block the sequence can take, plus two zero bytes that
            // read as a zero count. With 5 bytes given and a reach of 7, the buffer gets 9 bytes.
            // Data longer than the reach is never cut, and None stays None instead of becoming a
            // buffer of zeros.
            if (writeData) padded.resize(std::max(padded.size(), reach.writeData) + 2, '\0');
            // The capacity limits only what Python gets back, not what the sequence may write.
            const std::size_t keep = capacity ? *capacity : reach.output;
            // Large enough for the full reach even when the caller asks for less. One 8-bit
            // counted read and two plain reads reach 257 bytes: a capacity of 10 still allocates
            // 257 and returns the first 10, and a capacity of 300 allocates and returns 300.
            std::string output(std::max({reach.output, keep, std::size_t{1}}), '\0');
            // The padded table is passed, not the caller's, so that every index below the header's
            // length exists.
            const int r = f.ExecSequence(slot, output.data(),
                                         reach.table.empty() ? nullptr : reach.table.data(), entry,
                                         writeData ? padded.data() : nullptr);
            // Gives exactly keep bytes whatever the result is. No count of stored bytes comes
            // back, so bytes the sequence did not write are still the zeros from the allocation,
            // and the caller cannot tell them from data.
            return Result(r, Prefix(output, keep));
          },
          Release(), py::arg("slot"), py::arg("table"), py::arg("entry"),
          py::arg("write_data") = py::none(), py::arg("capacity") = py::none(),
          "Runs entry (1 to N) of a sequence table (32-bit words, see the SEQ_ constants) on "
          "the module: (result, output). output holds capacity bytes, by default as many as "
          "the sequence can keep (each counted read counts its largest block); [] gives a null "
          "table.");

  // ---- Command channel ----
  frame
      .def("enable_polling", &CBaseMod::EnablePolling, Release(), py::arg("slot"),
           py::arg("status_mask"), py::arg("timeout_ms"), py::arg("expected_status"),
           "Notifies the slot's window when (status & status_mask) matches expected_status; 0 "
           "for a zero mask.")
      .def(
          "send_module_command",
          [](CBaseMod& f, unsigned slot, const InBytes& command, std::uint32_t timeoutMs,
             unsigned char statusMask, unsigned char expectedStatus) {
            // The size goes along with the pointer, so a command may contain zero bytes.
            return f.SendModuleCommand(slot, command.Ptr(), command.Size(), timeoutMs, statusMask,
                                       expectedStatus);
          },
          Release(), py::arg("slot"), py::arg("command"), py::arg("timeout_ms") = 0,
          py::arg("status_mask") = 0, py::arg("expected_status") = 0,
          "Sends a command frame such as b'>v<'. A nonzero status_mask asks for the slot's "
          "window to be told when the module's status matches expected_status.")
      .def(
          "read_bytes_from_module",
          [](CBaseMod& f, unsigned slot, unsigned capacity, std::uint32_t timeoutMs) {
            std::string buffer = TextBuffer(capacity);
            // Goes in as the room available and comes back as the number of bytes read.
            unsigned n = capacity;
            const int r = f.ReadBytesFromModule(slot, buffer.data(), &n, timeoutMs);
            // Limited to the capacity because the buffer is one byte longer: with a capacity of 4,
            // a count of 9 gives 4 bytes and not the 5 of the buffer. If a failed call leaves n
            // unchanged, the bytes are just the untouched buffer, so a caller should look at the
            // result first.
            return Result(r, Prefix(buffer, std::min(n, capacity)));
          },
          Release(), py::arg("slot"), py::arg("capacity"), py::arg("timeout_ms") = 0,
          "Reads up to capacity reply bytes: (result, bytes).")
      .def(
          "write_bytes_to_module",
          [](CBaseMod& f, unsigned slot, const InBytes& data) {
            return f.WriteBytesToModule(slot, data.Ptr(), data.Size());
          },
          Release(), py::arg("slot"), py::arg("data"), "Writes bytes to the module; b'' gives 0.")
      .def(
          "read_string_from_module",
          [](CBaseMod& f, unsigned slot, unsigned capacity, std::uint32_t timeoutMs) {
            std::string buffer = TextBuffer(capacity);
            // The same in-and-out count as in read_bytes_from_module.
            unsigned n = capacity;
            const int r = f.ReadStringFromModule(slot, buffer.data(), &n, timeoutMs);
            // The length comes from n and not from a search for a zero byte, and the limit keeps
            // the byte reserved for the terminator out of the result.
            return Result(r, Prefix(buffer, std::min(n, capacity)));
          },
          Release(), py::arg("slot"), py::arg("capacity"), py::arg("timeout_ms") = 0,
          "Reads a reply text of up to capacity bytes: (result, bytes).")
      .def("wait_for_available",
           py::overload_cast<unsigned, std::uint32_t>(&CBaseMod::WaitForAvailable), Release(),
           py::arg("slot"), py::arg("timeout_ms") = 0, "Waits until the module has reply data.")
      .def("wait_empty_fifo_in", &CBaseMod::WaitEmptyFifoIn, Release(), py::arg("slot"),
           "Waits until the module has taken all written bytes.")
      .def("is_empty_fifo", &CBaseMod::IsEmptyFifo, Release(), py::arg("slot"),
           "1 if no reply bytes wait (also for a bad slot or a failed request).")
      .def("clean_fifo", &CBaseMod::CleanFifo, Release(), py::arg("slot"),
           "Discards waiting reply bytes.")
      .def(
          "xfer_otdr_trace",
          [](CBaseMod& f, unsigned slot, unsigned count, unsigned short firstParam,
             unsigned short secondParam) {
            // At least one word, because data() of an empty vector may be a null pointer. The
            // extra word for a count of 0 is removed again below.
            std::vector<std::uint32_t> buffer(std::max(count, 1u), 0);
            int r = 0;
            {
              // This method has no Release guard, since it builds a Python tuple and an array
              // itself and needs the GIL for that. The GIL is given up for the transfer alone,
              // which touches only the C++ vector, and is held again when this block ends.
              py::gil_scoped_release release;
              r = f.XferOTDRTrace(slot, buffer.data(), count, firstParam, secondParam);
            }
            // Changes the size only for a count of 0, where it turns the single placeholder word
            // into an empty result.
            buffer.resize(count);
            // The vector is moved instead of copied, as a trace can be long; buffer must not be
            // used after this.
            return py::make_tuple(r, Own(std::move(buffer)));
          },
          py::arg("slot"), py::arg("count"), py::arg("first_param"), py::arg("second_param"),
          "Transfers a trace of count 32-bit words from the module: (result, numpy uint32 "
          "array).");

  // ---- Window registration ----
  frame
      .def("register_shell", &CBaseMod::RegisterShell, Release(), py::arg("window"),
           "Registers the shell's window (a Window's handle).")
      .def("register_app", &CBaseMod::RegisterApp, Release(), py::arg("slot"), py::arg("window"),
           "Registers the window (a Window's handle) that receives the slot's messages.")
      .def("unregister_shell", &CBaseMod::UnRegisterShell, Release(),
           "Removes the shell's registration.")
      .def("unregister_app", &CBaseMod::UnRegisterApp, Release(), py::arg("slot"),
           "Removes the slot's registration.")
      .def("get_module_with_handle", &CBaseMod::GetModuleWithHandle, Release(), py::arg("window"),
           "Slot registered for the window; 0xFFFF if none or on failure.")
      .def("get_handle_with_module", &CBaseMod::GetHandleWithModule, Release(), py::arg("slot"),
           "Window handle registered for the slot; 0 if none or on failure.");

  // ---- Unsolicited data ----
  frame
      .def(
          "read_bc",
          [](CBaseMod& f, unsigned slot, unsigned short count) {
            // One byte at least, so that a count of 0 still passes a pointer to a real element.
            std::string buffer(std::max<std::size_t>(count, 1), '\0');
            // ReadBC returns the number of bytes taken, and Prefix cuts its buffer to that. As in
            // read_ram, the reference parameter makes sure the buffer is read after the call.
            return Prefix(buffer, f.ReadBC(slot, count, buffer.data()));
          },
          Release(), py::arg("slot"), py::arg("count"),
          "Takes up to count bytes of unsolicited data; b'' on failure.")
      .def("nb_bytes_bc", &CBaseMod::NbBytesBC, Release(), py::arg("slot"),
           "Number of bytes of unsolicited data waiting; 0 on failure.")
      .def("clean_bc", &CBaseMod::CleanBC, Release(), py::arg("slot"),
           "Discards the unsolicited data.");

  // ---- Identity and EEPROM ----
  frame
      .def("get_module_id", &CBaseMod::GetModuleID, Release(), py::arg("slot"),
           "Module ID; 0 on failure.")
      .def("get_module_version", &CBaseMod::GetModuleVersion, Release(), py::arg("slot"),
           "Module version; 0 on failure.")
      .def(
          "get_module_serial_num",
          [](CBaseMod& f, unsigned slot, unsigned length) {
            // Room for length bytes and a terminator behind them, at index length.
            std::string buffer = TextBuffer(length);
            const int r = f.GetModuleSerialNum(slot, buffer.data(), length);
            // Serial numbers are text, so the unused rest of the buffer is dropped. A number that
            // fills all length bytes comes back whole, without the terminator.
            return Result(r, UpToZero(buffer, length));
          },
          Release(), py::arg("slot"), py::arg("length") = 32,
          "Serial number text of at most length bytes: (result, bytes).")
      .def(
          "get_module_add_infos",
          [](CBaseMod& f, unsigned slot, unsigned length) {
            std::string buffer = TextBuffer(length);
            const int r = f.GetModuleAddInfos(slot, buffer.data(), length);
            // Unlike the serial number, the block keeps its full length with zeros inside and at
            // the end, so positions in it stay fixed for the caller.
            return Result(r, Prefix(buffer, length));
          },
          Release(), py::arg("slot"), py::arg("length") = 114,
          "Additional information of the module: (result, length bytes, unused ones 0).");

  // The EEPROM images: a buffer of the given length, handed back whole.
  auto image = [&frame](const char* name, int (CBaseMod::*op)(unsigned, char*, unsigned),
                        unsigned length, const char* doc) {
    // The frame object is captured by reference, which is enough because this helper runs only
    // while BindFrame does. The inner lambda outlives it inside the Python method and so captures
    // op by value.
    frame.def(
        name,
        [op](CBaseMod& f, unsigned slot, unsigned size) {
          std::string buffer = TextBuffer(size);
          // Calls whichever operation was passed to the helper; the three share one signature,
          // which is what lets a single lambda serve them.
          const int r = (f.*op)(slot, buffer.data(), size);
          // Always size bytes, without the spare one and whatever the result, so a short or failed
          // read shows as zeros wherever nothing was written.
          return Result(r, Prefix(buffer, size));
        },
        Release(), py::arg("slot"), py::arg("length") = length, doc);
  };
  // The number is only the default for the length argument; Python callers may pass another.
  image("get_standard_ee_infos", &CBaseMod::GetStandardEEInfos, 128,
        "The information block of the standard EEPROM: (result, length bytes).");
  image("read_standard_eeprom", &CBaseMod::ReadStandardEeprom, 128,
        "Reads the standard EEPROM (128 bytes; a smaller length gives 0): (result, bytes).");
  // The extended EEPROM defaults to 2048 bytes, 16 times the standard one, which is why the length
  // is a parameter of the helper.
  image("read_extended_eeprom", &CBaseMod::ReadExtendedEeprom, 2048,
        "Reads the extended EEPROM (2048 bytes): (result, bytes).");
  // The counterpart for writing. There is no length argument in Python, as the data carries its
  // own.
  auto writeImage = [&frame](const char* name, int (CBaseMod::*op)(unsigned, char*, unsigned),
                             const char* doc) {
    frame.def(
        name,
        [op](CBaseMod& f, unsigned slot, InBytes data) {
          // The parameter is taken by value because the operation wants a writable char pointer,
          // which a const reference would not give. The data is neither padded nor cut here, so
          // judging its length is left to the operation.
          return (f.*op)(slot, data.data.data(), data.Size());
        },
        Release(), py::arg("slot"), py::arg("data"), doc);
  };
  writeImage("write_standard_eeprom", &CBaseMod::WriteStandardEeprom,
             "Writes the standard EEPROM from 128 bytes.");
  writeImage("write_extended_eeprom", &CBaseMod::WriteExtendedEeprom,
             "Writes the bytes to the extended EEPROM.");

  // ---- Units, LEDs, display ----
  frame
      .def("is_unit", &CBaseMod::IsUnit, Release(), py::arg("unit"), "1 if unit 0 to 4 is present.")
      .def("is_module", &CBaseMod::IsModule, Release(), py::arg("slot"), "Reserved; always 0.")
      .def("set_led_module", &CBaseMod::SetLEDModule, Release(), py::arg("slot"), py::arg("on"),
           "Lights (on nonzero) or puts out the module's LED.")
      .def("set_leds_units", &CBaseMod::SetLEDsUnits, Release(), py::arg("on"),
           "Lights (on nonzero) or puts out the LEDs of the units.")
      .def("set_lcd_back_light", &CBaseMod::SetLCDBackLight, Release(), py::arg("on"),
           "Switches the display's backlight.")
      .def("set_display_mode", &CBaseMod::SetDisplayMode, Release(), py::arg("mode"),
           "Selects the display output (modes 0, 1, other); always 1.")
      .def(
          "get_monitor_id",
          [](CBaseMod& f) {
            // Python gets 0 as the id if the call stores none.
            unsigned short id = 0;
            const int r = f.GetMonitorID(&id);
            return std::make_tuple(r, id);
          },
          Release(), "Identifies the attached monitor: (result, id).")
      .def("detect_crt", &CBaseMod::DetectCRT, Release(),
           "1 if a monitor other than the built-in panel is attached.")
      .def(
          "soft_int",
          [](CBaseMod& f, unsigned short interrupt, std::vector<std::uint32_t> words) {
            // The request has room for 6 words, and the copy below has no limit of its own: a
            // seventh word would be written past the array. As in enable_inter_srv, throwing
            // without the GIL is allowed here.
            if (words.size() > 6) throw py::type_error("regs holds at most 6 words");
            DIOC_REGS regs;
            std::copy(words.begin(), words.end(), regs.reg);
            const int r = f.SoftInt(interrupt, &regs);
            // Copied after the call, so these are the words as the call left them, six of them
            // however few were passed in.
            return std::make_tuple(r, std::vector<std::uint32_t>(regs.reg, regs.reg + 6));
          },
          Release(), py::arg("interrupt"), py::arg("regs") = std::vector<std::uint32_t>{},
          "Has the driver run a software interrupt with the register images regs (words 0 to "
          "3, up to 6, missing ones 0): (result, the 6 words as they came back).")
      .def("wait_for_milli", &CBaseMod::WaitForMilli, Release(), py::arg("ms"),
           "Waits ms milliseconds (through the driver on the hardware path).")
      .def("wait_for_micro", &CBaseMod::WaitForMicro, Release(), py::arg("us"),
           "Waits us microseconds (through the driver on the hardware path).")
      .def("get_nb_modules_detected", &CBaseMod::GetNbModulesDetected, Release(),
           "Number of modules the driver detected; 0xFFFF on failure.")
      .def("set_bios_pwr_mng_level", &CBaseMod::SetBIOSPwrMngLevel, Release(), py::arg("level"),
           "Reserved; does nothing and returns 0.")
      .def("poll_process_state", &CBaseMod::PollProcessState, Release(),
           "Lets the driver process its pending module events once.");

  // Derives from the Frame binding, so a Simulator is accepted wherever a Frame is expected. A
  // method defined here under the name of a Frame method hides that one instead of adding an
  // overload to it, so read_string_from_module and wait_for_available must cover both C++ forms
  // themselves.
  py::class_<CSimulMod, CBaseMod, Holder<CSimulMod>> sim(m, "Simulator", R"doc(
The module simulator: the modules laid out in the settings key
SOFTWARE\TARSEK\SIMULATOR (see Settings and the pytest fixture simulated_frame)
behave as if present, each answered by the command interpreter of its family;
a slot where the driver really detected a module goes to the hardware.

It has every operation of Frame, with the simulator's behaviour, and the
channel services that interpreters use. One simulator has one current
interpreter for all its slots: use one object per module when threads talk
to several modules at once. Stop the polling thread (disable_inter_srv) before
dropping the simulator that started it; dropping it stops the thread too.)doc");
  sim.def(py::init<>(), "A simulator; reads nothing from the settings store yet.")
      .def("read_modules_bitmap", &CSimulMod::ReadModulesBitmap, Release(),
           "The MODULES bitmap of the simulated slots.")
      .def(
          "read_string_from_module",
          [](CSimulMod& s, unsigned slot, unsigned capacity, std::optional<std::uint32_t> timeout) {
            // The same buffer rule as for Frame: one spare byte behind the capacity.
            std::string buffer = TextBuffer(capacity);
            unsigned n = capacity;
            // Leaving out the timeout and passing 0 are different things: None selects the
            // simulator's form without a timeout, while 0 is a given value and selects the base
            // class. The qualified name calls the CBaseMod version itself, even on a simulator
            // object.
            const int r = timeout
                              ? s.CBaseMod::ReadStringFromModule(slot, buffer.data(), &n, *timeout)
                              : s.ReadStringFromModule(slot, buffer.data(), &n);
            // Both forms report their count through n, so one limit serves them both.
            return Result(r, Prefix(buffer, std::min(n, capacity)));
          },
          Release(), py::arg("slot"), py::arg("capacity"), py::arg("timeout_ms") = py::none(),
          "Reads one reply frame b'>...<' of up to capacity bytes: (result, bytes). With a "
          "timeout_ms, the operation of the hardware path is called instead, as in C++.")
      .def(
          "wait_for_available",
          [](CSimulMod& s, unsigned slot, std::optional<std::uint32_t> timeout) {
            // The same choice as above: a timeout, even 0, calls the CBaseMod version, and its
            // absence calls the simulator's own. On Frame the default is 0 instead, so the same
            // Python call without a timeout takes a different form there.
            return timeout ? s.CBaseMod::WaitForAvailable(slot, *timeout)
                           : s.WaitForAvailable(slot);
          },
          Release(), py::arg("slot"), py::arg("timeout_ms") = py::none(),
          "1 for a simulated slot. With a timeout_ms, the operation of the hardware path is "
          "called instead, as in C++.");

  // ---- Services for the interpreters ----
  sim.def("pop_fifo_out", &CSimulMod::PopFifoOut, Release(),
          "The next reply byte; 0xFF when none waits.")
      .def("push_fifo_out", &CSimulMod::PushFifoOut, Release(), py::arg("byte"),
           "Appends a reply byte and sets status bit 0.")
      .def(
          "insert_fifo_out",
          [](CSimulMod& s, const InBytes& data) { s.InsertFifoOut(data.Ptr(), data.Size()); },
          Release(), py::arg("data"),
          "Appends reply bytes as one piece, or nothing if they do not fit.")
      .def("push_fifo_in", &CSimulMod::PushFifoIn, Release(), py::arg("byte"),
           "A byte written to the module: echoed in echo mode, else appended to the input FIFO.")
      .def(
          "append_bc",
          [](CSimulMod& s, const InBytes& data) { s.AppendBC(data.Ptr(), data.Size()); }, Release(),
          py::arg("data"),
          "Appends unsolicited data (dropped whole when it does not fit or there is no BC "
          "buffer).")
      .def("set_echo_mode", &CSimulMod::SetEchoMode, Release(), py::arg("on"),
           "Echo mode on (nonzero) or off.")
      .def("set_inter_mode", &CSimulMod::SetInterMode, Release(), py::arg("on"),
           "Interrupt mode on or off; nothing while no polling thread runs.")
      .def("set_polling_state", &CSimulMod::SetPollingState, Release(), py::arg("state"),
           "Polling armed on or off; nothing while no polling thread runs.")
      .def("set_true_polling_mode", &CSimulMod::SetTruePollingMode, Release(), py::arg("on"),
           "True polling mode of this simulator on or off.")
      .def("is_true_polling_mode", &CSimulMod::IsTruePollingMode, Release(),
           "Whether true polling mode is on.")
      .def("get_status", &CSimulMod::GetStatus, Release(),
           "The status byte: bit 0 reply waiting, bit 7 flips at every frame, bits 2 to 6 "
           "module events.")
      .def("set_status_bits", &CSimulMod::SetStatusBits, Release(), py::arg("mask"),
           "Sets the bits of mask in the status byte.")
      .def("clear_status_bits", &CSimulMod::ClearStatusBits, Release(), py::arg("mask"),
           "Clears the bits of mask in the status byte.")
      .def("set_input_blocked", &CSimulMod::SetInputBlocked, Release(), py::arg("blocked"),
           "Makes writes to register 4 ignored until 2 is written to register 5.")
      .def("get_registered_module_id", &CSimulMod::GetRegisteredModuleID, Release(),
           "The module ID of the registered slot (0 after unregister_app).")
      .def("get_input_count", &CSimulMod::GetInputCount, Release(),
           "Bytes waiting in the input FIFO.")
      .def("get_output_count", &CSimulMod::GetOutputCount, Release(),
           "Reply bytes waiting in the output FIFO.");
}

}  // namespace vexa6::python
