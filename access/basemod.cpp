// The hardware implementation of CBaseMod: every operation is one exchange of
// a request block with the module-manager driver (two for ExecSequence), or is
// composed from other operations.

#include <vexa6/basemod.h>
#include <vexa6/driver.h>

#include "access/driver_state.h"
#include "access/requests.h"
#include "platform/trace.h"
#include "platform/worker_thread.h"

using namespace vexa6::access;
using vexa6::trace::TraceBytes;
using vexa6::trace::TraceCounted;
using vexa6::trace::TraceImage;
using vexa6::trace::TraceIn;
using vexa6::trace::TraceOut;
using vexa6::trace::TraceReply;
using vexa6::trace::TraceSlots;
using vexa6::trace::TraceText;

namespace {

// The full addresses of the caller's buffers, handed from ExchangeWithBuffers
// to DoIOCtrl on the same thread. The block itself has room for only 32 bits
// of each, and DoIOCtrl's signature is part of the interface, so the rest
// travels beside it. Only the block it was made for may use it.
struct Sideband {
  // Serves only as a key: DoIOCtrl compares it with the address of the block it was given and
  // never follows it. The null default matches nothing, because DoIOCtrl turns a null block away
  // first.
  const DIOC_REGS* block = nullptr;
  // Full form of the address whose low half goes into word 4.
  std::uint64_t buffer = 0;
  // Full form of the address whose low half goes into word 5.
  std::uint64_t data = 0;
};
// One per thread, so exchanges running at the same time on different threads cannot pick up each
// other's addresses.
thread_local Sideband t_sideband;

// Keeps the low half only: 0x123456789 becomes 0x23456789. Where pointers are wider than 32 bits
// the result cannot be turned back into a pointer, which is why Full's value is carried beside the
// block.
std::uint32_t Low32(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint64_t Full(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

// Takes the handle once, at construction. An object built while no driver is open holds null, and
// its exchanges fail even if a driver is opened later. Until DetectHardware or ScanHardware has
// run, slots 0 to 26 are accepted.
CBaseMod::CBaseMod() : m_hDriver(CurrentDriver()), m_nbModules(27) {}

// Written out because the atomic slot count cannot be copied by a default constructor. The copy
// starts with the source's handle and count; after that, a detection made through one object does
// not change the count of the other.
CBaseMod::CBaseMod(const CBaseMod& other)
    : m_pollingThread(other.m_pollingThread),
      m_hDriver(other.m_hDriver),
      m_nbModules(other.m_nbModules.load(std::memory_order_relaxed)) {}

CBaseMod& CBaseMod::operator=(const CBaseMod& other) {
  if (this != &other) {
    m_pollingThread = other.m_pollingThread;
    m_hDriver = other.m_hDriver;
    m_nbModules.store(other.m_nbModules.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

CBaseMod::~CBaseMod() = default;

// Compares against the count the last detection left, so the same slot can be good before a
// detection and bad after it: slot 5 passes with 27 slots and fails with 3.
bool CBaseMod::IsBadSlot(unsigned slot) const {
  return slot >= m_nbModules.load(std::memory_order_relaxed);
}

void CBaseMod::SetNbModules(unsigned count) { m_nbModules.store(count, std::memory_order_relaxed); }

// ---- The exchange ----

int CBaseMod::DoIOCtrl(std::uint32_t code, DIOC_REGS* block) {
  // The block is left as it was here, so a caller that reads a word after a failure may see its
  // own input again.
  if (!m_hDriver || !block) return 0;
  vexa6_ioctl_arg arg{};
  for (int i = 0; i < 6; ++i) arg.regs[i] = block->reg[i];
  // The address check keeps buffer addresses meant for one block from being sent with another. A
  // block that does not match goes out with both full addresses at zero.
  if (t_sideband.block == block) {
    arg.buffer = t_sideband.buffer;
    arg.data = t_sideband.data;
  }
  int ok = m_hDriver->Exchange(code, arg);
  // The answer is taken back also from a failed exchange: some operations
  // report a count the driver left in the block whatever the result.
  for (int i = 0; i < 6; ++i) block->reg[i] = arg.regs[i];
  return ok ? 1 : 0;
}

// Sends a block together with up to two caller buffers, one tied to word 4 and one to word 5. A
// null pointer leaves its word as the caller set it, and several operations rely on this to pass a
// plain number there: ReadRAM its address in word 5, SendModuleCommand its expected status in word
// 4.
int CBaseMod::ExchangeWithBuffers(std::uint32_t code, DIOC_REGS* block, const void* buffer4,
                                  const void* data5) {
  if (buffer4) block->reg[4] = Low32(buffer4);
  if (data5) block->reg[5] = Low32(data5);
  // Saved and put back rather than cleared, so that an exchange started inside another one on the
  // same thread does not lose the outer one's addresses.
  const Sideband saved = t_sideband;
  t_sideband = Sideband{block, Full(buffer4), Full(data5)};
  int ok = DoIOCtrl(code, block);
  t_sideband = saved;
  return ok ? 1 : 0;
}

// Sends the same request as DetectHardware but takes word 0 of the answer instead of word 1, and
// leaves the slot count alone.
int CBaseMod::GetDriverFormat() {
  DIOC_REGS b;
  DoIOCtrl(REQ_DETECT_HARDWARE, &b);
  return static_cast<int>(b.reg[0]);
}

// ---- Frame and driver ----

unsigned short CBaseMod::GetVersion() {
  DIOC_REGS b;
  if (!DoIOCtrl(REQ_GET_VERSION, &b)) return 0;
  return static_cast<unsigned short>(b.reg[0]);
}

// Besides returning the frame type it sets the slot count that IsBadSlot checks against: types 3
// to 7 give 3 slots, any other value, 0 included, gives 27. SetLCDBackLight, SetDisplayMode,
// GetMonitorID and DetectCRT call it too, so each of them also replaces the count that was there.
int CBaseMod::DetectHardware() {
  VEXA_TRACE_BASE(DetectHardware);
  DIOC_REGS b;
  DoIOCtrl(REQ_DETECT_HARDWARE, &b);
  // A failed exchange leaves word 1 at 0, which is "no frame".
  const std::uint32_t type = b.reg[1];
  SetNbModules(type >= 3 && type <= 7 ? 3 : 27);
  return VEXA_TRACED(static_cast<int>(type));
}

// Returns how many modules the driver's bit mask reports and, if list is not null, writes their
// slot numbers in rising order. A mask of 5 (bits 0 and 2) gives list {0, 2} and the result 2. The
// list needs room for one entry per slot, since its size is not passed.
unsigned CBaseMod::ScanHardware(unsigned* list) {
  VEXA_TRACE_BASE(ScanHardware, TraceSlots(list));
  // Must come before the scan's own adjustment: it sets the count to 3 or 27, which would
  // overwrite the 1 set below.
  DetectHardware();
  DIOC_REGS b;
  if (!DoIOCtrl(REQ_SCAN_HARDWARE, &b)) return VEXA_TRACED(0u);
  if (b.reg[0] == 2) SetNbModules(1);
  const unsigned slots = GetSlotCount();
  unsigned count = 0;
  // The limit of 32 keeps the shift within the width of the mask word, whatever the slot count
  // says.
  for (unsigned n = 0; n < slots && n < 32; ++n) {
    if (b.reg[1] & (1u << n)) {
      if (list) list[count] = n;
      ++count;
    }
  }
  return VEXA_TRACED(count);
}

int CBaseMod::IsModuleOn(unsigned slot) {
  VEXA_TRACE_BASE(IsModuleOn, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  // Word 0 carries the slot out and the answer back, so the exchange result has to be tested
  // first. For slot 1 a failed exchange could leave the 1 that was sent, which would otherwise
  // read as "on".
  return VEXA_TRACED(DoIOCtrl(REQ_IS_MODULE_ON, &b) && b.reg[0] == 1 ? 1 : 0);
}

int CBaseMod::IsModuleDetected(unsigned slot) {
  VEXA_TRACE_BASE(IsModuleDetected, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(DoIOCtrl(REQ_IS_MODULE_DETECTED, &b) && b.reg[0] == 1 ? 1 : 0);
}

unsigned CBaseMod::GetNbModules() { return GetSlotCount(); }

// Changes bit 0 of the reset register and writes the other bits back as read: 0xA4 becomes 0xA5
// when asserted, and 0xA5 becomes 0xA4 when released. The result 1 says only that the slot was
// accepted.
int CBaseMod::SetResetLine(unsigned slot, bool asserted) {
  if (IsBadSlot(slot)) return 0;
  // A failed read leaves 0xFF, which is written back with the bit changed;
  // neither access is looked at.
  unsigned char v = 0xFF;
  ReadIO(slot, MODREG_RESET, &v);
  WriteIO(slot, MODREG_RESET, static_cast<unsigned char>(asserted ? v | 0x01 : v & ~0x01));
  return 1;
}

// Leaves the line asserted on return; StopResetModule is the call that releases it, and how long
// to hold it is up to the caller.
int CBaseMod::StartResetModule(unsigned slot) {
  VEXA_TRACE_BASE(StartResetModule, slot);
  return VEXA_TRACED(SetResetLine(slot, true));
}

int CBaseMod::StopResetModule(unsigned slot) {
  VEXA_TRACE_BASE(StopResetModule, slot);
  return VEXA_TRACED(SetResetLine(slot, false));
}

int CBaseMod::RebootProcessor() {
  DIOC_REGS b;
  return DoIOCtrl(REQ_REBOOT_PROCESSOR, &b);
}

int CBaseMod::UnMaskModuleInter() {
  DIOC_REGS b;
  return DoIOCtrl(REQ_UNMASK_MODULE_INTER, &b);
}

int CBaseMod::MaskModuleInter() {
  DIOC_REGS b;
  return DoIOCtrl(REQ_MASK_MODULE_INTER, &b);
}

// The table travels by address in word 5 and its count in word 2. Neither is checked here, so the
// table must hold count entries.
int CBaseMod::EnableInterSrv(unsigned slot, std::uint32_t* table, unsigned short count) {
  VEXA_TRACE_BASE(EnableInterSrv, slot, count);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = count;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_ENABLE_INTER_SRV, &b, nullptr, table));
}

int CBaseMod::DisableInterSrv(unsigned slot) {
  VEXA_TRACE_BASE(DisableInterSrv, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(DoIOCtrl(REQ_DISABLE_INTER_SRV, &b));
}

unsigned CBaseMod::GetInterLoad() { return 0; }

// ---- Registers and ports ----

int CBaseMod::WriteIO(unsigned slot, unsigned short reg, unsigned char value) {
  VEXA_TRACE_BASE(WriteIO, slot, reg, value);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = value;
  b.reg[3] = reg;
  return VEXA_TRACED(DoIOCtrl(REQ_WRITE_IO, &b));
}

// After a failed exchange *value is 0xFF, which a register may also hold, so only the return value
// tells the two apart. With a bad slot *value is not touched; SetResetLine and TurnModuleOn preset
// theirs to 0xFF for that reason.
int CBaseMod::ReadIO(unsigned slot, unsigned short reg, unsigned char* value) {
  VEXA_TRACE_BASE(ReadIO, slot, reg, TraceOut(value));
  if (IsBadSlot(slot) || !value) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[3] = reg;
  const int ok = DoIOCtrl(REQ_READ_IO, &b);
  *value = ok ? static_cast<unsigned char>(b.reg[0]) : 0xFF;
  return VEXA_TRACED(ok);
}

int CBaseMod::WriteIOWord(unsigned slot, unsigned short reg, unsigned short value) {
  VEXA_TRACE_BASE(WriteIOWord, slot, reg, value);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = value;
  b.reg[3] = reg;
  return VEXA_TRACED(DoIOCtrl(REQ_WRITE_IO_WORD, &b));
}

int CBaseMod::ReadIOWord(unsigned slot, unsigned short reg, unsigned short* value) {
  VEXA_TRACE_BASE(ReadIOWord, slot, reg, TraceOut(value));
  if (IsBadSlot(slot) || !value) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[3] = reg;
  const int ok = DoIOCtrl(REQ_READ_IO_WORD, &b);
  *value = ok ? static_cast<unsigned short>(b.reg[0]) : 0xFFFF;
  return VEXA_TRACED(ok);
}

// One request serves both directions: a nonzero write stores value, zero reads the register.
// Register numbers above 31 give 0 without an exchange, and that 0 cannot be told from a register
// holding 0.
unsigned char CBaseMod::SystIO(unsigned short reg, unsigned char value, unsigned char write) {
  if (reg > 31) return 0;
  DIOC_REGS b;
  b.reg[0] = value;
  b.reg[1] = write;
  b.reg[3] = reg;
  // The byte is taken whatever the exchange gave: a failed exchange returns
  // the value that was passed.
  DoIOCtrl(REQ_SYST_IO, &b);
  return static_cast<unsigned char>(b.reg[0]);
}

int CBaseMod::WriteDirectIO(unsigned short port, unsigned char value) {
  DIOC_REGS b;
  b.reg[0] = value;
  b.reg[3] = port;
  return DoIOCtrl(REQ_WRITE_DIRECT_IO, &b);
}

int CBaseMod::ReadDirectIO(unsigned short port, unsigned char* value) {
  if (!value) return 0;
  DIOC_REGS b;
  b.reg[3] = port;
  const int ok = DoIOCtrl(REQ_READ_DIRECT_IO, &b);
  *value = ok ? static_cast<unsigned char>(b.reg[0]) : 0xFF;
  return ok;
}

// Copies length bytes of frame memory and returns the count the driver reports. The terminating
// zero is put at buffer[length], so the buffer must have length + 1 bytes.
std::uint32_t CBaseMod::ReadRAM(std::uint32_t address, char* buffer, std::uint32_t length) {
  if (!buffer) return 0;
  DIOC_REGS b;
  b.reg[2] = length;
  b.reg[5] = address;  // frame memory, not a buffer of ours
  if (!ExchangeWithBuffers(REQ_READ_RAM, &b, buffer, nullptr)) return 0;
  buffer[length] = 0;
  return b.reg[2];
}

// Runs in two exchanges: the first hands over writeData, the second starts the sequence at entry
// with the table in word 5 and the data buffer in word 4. The order matters because the second
// request does not carry writeData.
int CBaseMod::ExecSequence(unsigned slot, char* data, std::uint32_t* table, unsigned short entry,
                           const char* writeData) {
  VEXA_TRACE_BASE(ExecSequence, slot, entry);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS first;
  first.reg[0] = slot;
  if (!ExchangeWithBuffers(REQ_EXEC_SEQUENCE_DATA, &first, nullptr, writeData))
    return VEXA_TRACED(0);
  // Checked only after the data went out, so a 0 from a bad table means the driver has already
  // received writeData.
  if (!IsValidSequenceTable(table, entry)) return VEXA_TRACED(0);
  DIOC_REGS second;
  second.reg[0] = slot;
  second.reg[1] = entry;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_EXEC_SEQUENCE, &second, data, table));
}

// Word 0 of the table is a header: entry count in the low half, total words in the high half. With
// 0x00080002 there are 2 entries and 8 words, so entry may be 1 or 2, the start index found at
// table[entry] may be at most 7, and table[7] must carry SEQ_END. The header's size is believed,
// so the array must really hold that many words.
bool CBaseMod::IsValidSequenceTable(const std::uint32_t* table, unsigned short entry) {
  if (!table) return false;
  const std::uint32_t count = table[0] & 0xFFFF;
  const std::uint32_t words = table[0] >> 16;
  // Entries count from 1 because place 0 is the header. Refusing zero words here also keeps words
  // - 1 below from wrapping round to a huge limit.
  if (entry == 0 || count == 0 || entry > count || words == 0) return false;
  // The start index lives at the entry's place, which must itself lie inside
  // the table that the header declares.
  if (entry > words - 1) return false;
  if (table[entry] > words - 1) return false;
  return (table[words - 1] & SEQ_END) != 0;
}

// ---- Command channel ----

int CBaseMod::EnablePolling(unsigned slot, unsigned char statusMask, std::uint32_t timeoutMs,
                            unsigned char expectedStatus) {
  VEXA_TRACE_BASE(EnablePolling, slot, statusMask, timeoutMs, expectedStatus);
  // An empty mask selects no status bit to compare with expectedStatus, so it is refused before
  // the driver sees it.
  if (IsBadSlot(slot) || statusMask == 0) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = statusMask;
  // Zero stands for the default timeout here and in SendModuleCommand. The reading calls and
  // WaitForAvailable pass a zero on unchanged.
  b.reg[3] = timeoutMs ? timeoutMs : DEFAULT_TIMEOUT_MS;
  b.reg[4] = expectedStatus;
  return VEXA_TRACED(DoIOCtrl(REQ_ENABLE_POLLING, &b));
}

int CBaseMod::SendModuleCommand(unsigned slot, const char* command, unsigned length,
                                std::uint32_t timeoutMs, unsigned char statusMask,
                                unsigned char expectedStatus) {
  VEXA_TRACE_BASE(SendModuleCommand, slot, TraceBytes(command, length), timeoutMs, statusMask,
                  expectedStatus);
  if (IsBadSlot(slot) || !command || length == 0) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = statusMask;
  b.reg[2] = length;
  b.reg[3] = timeoutMs ? timeoutMs : DEFAULT_TIMEOUT_MS;
  b.reg[4] = expectedStatus;
  // The command goes by address in word 5. The null for word 4 is needed, as a buffer there would
  // overwrite the expected status set above.
  return VEXA_TRACED(ExchangeWithBuffers(REQ_SEND_MODULE_COMMAND, &b, nullptr, command));
}

// Common body of the two module reads, which differ only in the request code. On entry *length is
// the room in buffer, on return the number of bytes reported, also after a failed exchange; when
// the arguments are refused it stays as it was. With room for 100 bytes and a report of 130,
// *length becomes 100.
int CBaseMod::ReadReply(std::uint32_t code, unsigned slot, char* buffer, unsigned* length,
                        std::uint32_t timeoutMs) {
  if (IsBadSlot(slot) || !buffer || !length || *length == 0) return 0;
  const unsigned capacity = *length;
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = capacity;
  b.reg[3] = timeoutMs;
  const int ok = ExchangeWithBuffers(code, &b, buffer, nullptr);
  // A driver that reports more than it was given room for must not lead the
  // caller past its buffer.
  *length = b.reg[2] < capacity ? b.reg[2] : capacity;
  return ok;
}

int CBaseMod::ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                                  std::uint32_t timeoutMs) {
  VEXA_TRACE_BASE(ReadBytesFromModule, slot, TraceIn(length), timeoutMs,
                  TraceReply(buffer, length));
  return VEXA_TRACED(ReadReply(REQ_READ_BYTES, slot, buffer, length, timeoutMs));
}

int CBaseMod::ReadStringFromModule(unsigned slot, char* buffer, unsigned* length,
                                   std::uint32_t timeoutMs) {
  VEXA_TRACE_BASE(ReadStringFromModule, slot, TraceIn(length), timeoutMs,
                  TraceReply(buffer, length));
  return VEXA_TRACED(ReadReply(REQ_READ_STRING, slot, buffer, length, timeoutMs));
}

int CBaseMod::WriteBytesToModule(unsigned slot, const char* data, unsigned length) {
  VEXA_TRACE_BASE(WriteBytesToModule, slot, TraceBytes(data, length));
  if (IsBadSlot(slot) || !data || length == 0) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = length;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_WRITE_BYTES, &b, nullptr, data));
}

int CBaseMod::WaitForAvailable(unsigned slot, std::uint32_t timeoutMs) {
  VEXA_TRACE_BASE(WaitForAvailable, slot, timeoutMs);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[3] = timeoutMs;
  return VEXA_TRACED(DoIOCtrl(REQ_WAIT_FOR_AVAILABLE, &b));
}

int CBaseMod::WaitEmptyFifoIn(unsigned slot) {
  VEXA_TRACE_BASE(WaitEmptyFifoIn, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(DoIOCtrl(REQ_WAIT_EMPTY_FIFO_IN, &b));
}

// A bad slot or a failed exchange counts as empty, so a loop that reads until the FIFO is empty
// ends instead of spinning on a driver that does not answer. Otherwise the driver's word is
// returned as it is, not reduced to 0 or 1.
int CBaseMod::IsEmptyFifo(unsigned slot) {
  VEXA_TRACE_BASE(IsEmptyFifo, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(1);
  DIOC_REGS b;
  b.reg[0] = slot;
  if (!DoIOCtrl(REQ_IS_EMPTY_FIFO, &b)) return VEXA_TRACED(1);
  return VEXA_TRACED(static_cast<int>(b.reg[0]));
}

void CBaseMod::CleanFifo(unsigned slot) {
  VEXA_TRACE_BASE(CleanFifo, slot);
  if (IsBadSlot(slot)) return;
  DIOC_REGS b;
  b.reg[0] = slot;
  DoIOCtrl(REQ_CLEAN_FIFO, &b);
}

// The two parameters do not follow their order in the signature: firstParam goes into word 3 and
// secondParam into word 1. The buffer must have room for what count asks of the driver.
int CBaseMod::XferOTDRTrace(unsigned slot, unsigned* buffer, unsigned count,
                            unsigned short firstParam, unsigned short secondParam) {
  VEXA_TRACE_BASE(XferOTDRTrace, slot, count, firstParam, secondParam);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = secondParam;
  b.reg[2] = count;
  b.reg[3] = firstParam;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_XFER_OTDR_TRACE, &b, buffer, nullptr));
}

// ---- Window registration ----

int CBaseMod::RegisterShell(HWND window) {
  DIOC_REGS b;
  b.reg[0] = SHELL_SLOT;
  b.reg[1] = window;
  return DoIOCtrl(REQ_REGISTER, &b);
}

int CBaseMod::RegisterApp(unsigned slot, HWND window) {
  VEXA_TRACE_BASE(RegisterApp, slot, window);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = window;
  return VEXA_TRACED(DoIOCtrl(REQ_REGISTER, &b));
}

// Registering window 0 removes the registration. The qualified name keeps the call on this class's
// version even if a derived class overrides RegisterShell.
int CBaseMod::UnRegisterShell() { return CBaseMod::RegisterShell(0); }

// Word 1 is left at zero, which makes this a registration of window 0, the same way
// UnRegisterShell works.
int CBaseMod::UnRegisterApp(unsigned slot) {
  VEXA_TRACE_BASE(UnRegisterApp, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(DoIOCtrl(REQ_REGISTER, &b));
}

// Failure is 0xFFFF rather than 0, because 0 is a valid slot number.
unsigned CBaseMod::GetModuleWithHandle(HWND window) {
  VEXA_TRACE_BASE(GetModuleWithHandle, window);
  DIOC_REGS b;
  b.reg[0] = window;
  if (!DoIOCtrl(REQ_GET_MODULE_WITH_HANDLE, &b)) return VEXA_TRACED(0xFFFFu);
  return VEXA_TRACED(b.reg[0]);
}

// The slot is sent without the IsBadSlot check that RegisterApp makes, so the driver alone decides
// on an unknown number; a failed exchange gives window 0.
HWND CBaseMod::GetHandleWithModule(unsigned slot) {
  VEXA_TRACE_BASE(GetHandleWithModule, slot);
  DIOC_REGS b;
  b.reg[0] = slot;
  if (!DoIOCtrl(REQ_GET_HANDLE_WITH_MODULE, &b)) return VEXA_TRACED(HWND{0});
  return VEXA_TRACED(HWND{b.reg[0]});
}

// ---- Unsolicited data ----

unsigned short CBaseMod::ReadBC(unsigned slot, unsigned short count, char* buffer) {
  VEXA_TRACE_BASE(ReadBC, slot, count, TraceCounted(buffer));
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = count;
  if (!ExchangeWithBuffers(REQ_READ_BC, &b, buffer, nullptr)) return VEXA_TRACED(0);
  const std::uint32_t taken = b.reg[2] & 0xFFFF;
  return VEXA_TRACED(static_cast<unsigned short>(taken < count ? taken : count));
}

unsigned short CBaseMod::NbBytesBC(unsigned slot) {
  VEXA_TRACE_BASE(NbBytesBC, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  if (!DoIOCtrl(REQ_NB_BYTES_BC, &b)) return VEXA_TRACED(0);
  return VEXA_TRACED(static_cast<unsigned short>(b.reg[0]));
}

int CBaseMod::CleanBC(unsigned slot) {
  VEXA_TRACE_BASE(CleanBC, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(DoIOCtrl(REQ_CLEAN_BC, &b));
}

// ---- Identity and EEPROM ----

unsigned short CBaseMod::GetModuleID(unsigned slot) {
  VEXA_TRACE_BASE(GetModuleID, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  if (!DoIOCtrl(REQ_GET_MODULE_ID, &b)) return VEXA_TRACED(0);
  return VEXA_TRACED(static_cast<unsigned short>(b.reg[1]));
}

unsigned short CBaseMod::GetModuleVersion(unsigned slot) {
  VEXA_TRACE_BASE(GetModuleVersion, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  if (!DoIOCtrl(REQ_GET_MODULE_VERSION, &b)) return VEXA_TRACED(0);
  return VEXA_TRACED(static_cast<unsigned short>(b.reg[1]));
}

// Shared by the serial number and additional information queries. The zero is written at
// buffer[length], so the caller must provide length + 1 bytes; after a failure no terminator is
// written and the buffer should not be read as a string.
int CBaseMod::ReadText(std::uint32_t code, unsigned slot, char* buffer, unsigned length) {
  if (IsBadSlot(slot) || !buffer) return 0;
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = length;
  if (!ExchangeWithBuffers(code, &b, buffer, nullptr)) return 0;
  buffer[length] = 0;
  return 1;
}

int CBaseMod::GetModuleSerialNum(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(GetModuleSerialNum, slot, length, TraceText(buffer, length));
  return VEXA_TRACED(ReadText(REQ_GET_MODULE_SERIAL_NUM, slot, buffer, length));
}

int CBaseMod::GetModuleAddInfos(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(GetModuleAddInfos, slot, length, TraceText(buffer, length));
  return VEXA_TRACED(ReadText(REQ_GET_MODULE_ADD_INFOS, slot, buffer, length));
}

// Does not go through ReadText because the result is an image, not text: no terminator is added,
// and length bytes of room are enough.
int CBaseMod::GetStandardEEInfos(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(GetStandardEEInfos, slot, length, TraceImage(buffer, length));
  if (IsBadSlot(slot) || !buffer) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = length;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_GET_STANDARD_EE_INFOS, &b, buffer, nullptr));
}

// The length is only checked against STANDARD_EEPROM_SIZE and is not sent, so a larger buffer does
// not bring more data.
int CBaseMod::ReadStandardEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(ReadStandardEeprom, slot, length, TraceImage(buffer, STANDARD_EEPROM_SIZE));
  if (IsBadSlot(slot) || length < STANDARD_EEPROM_SIZE || !buffer) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  // Two conditions make a success: the exchange worked and the driver left a nonzero word 0.
  // Testing the exchange first matters because that word held the slot, so slot 5 would look like
  // success after a failure.
  return VEXA_TRACED(
      ExchangeWithBuffers(REQ_READ_STANDARD_EEPROM, &b, buffer, nullptr) && b.reg[0] != 0 ? 1 : 0);
}

int CBaseMod::WriteStandardEeprom(unsigned slot, char* buffer, unsigned length) {
  // The trace is told to take STANDARD_EEPROM_SIZE bytes and is set up before the length check, so
  // a shorter buffer is passed to it as null to keep it from reading past the end.
  VEXA_TRACE_BASE(
      WriteStandardEeprom, slot, length,
      TraceBytes(length < STANDARD_EEPROM_SIZE ? nullptr : buffer, STANDARD_EEPROM_SIZE));
  if (IsBadSlot(slot) || length < STANDARD_EEPROM_SIZE || !buffer) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_WRITE_STANDARD_EEPROM, &b, nullptr, buffer));
}

int CBaseMod::ReadExtendedEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(ReadExtendedEeprom, slot, length);
  if (IsBadSlot(slot) || length < EXTENDED_EEPROM_SIZE || !buffer) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  return VEXA_TRACED(
      ExchangeWithBuffers(REQ_READ_EXTENDED_EEPROM, &b, buffer, nullptr) && b.reg[0] != 0 ? 1 : 0);
}

// Unlike the standard write, this one sends the length and sets no minimum, so the driver receives
// whatever size the caller names.
int CBaseMod::WriteExtendedEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_BASE(WriteExtendedEeprom, slot, length);
  if (IsBadSlot(slot) || !buffer) return VEXA_TRACED(0);
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[2] = length;
  return VEXA_TRACED(ExchangeWithBuffers(REQ_WRITE_EXTENDED_EEPROM, &b, nullptr, buffer));
}

// ---- Units, LEDs, display ----

int CBaseMod::IsUnit(unsigned unit) {
  if (unit > 4) return 0;
  const unsigned char select = static_cast<unsigned char>(unit << 3);
  SystIO(SYSREG_UNIT_SELECT, select, 1);
  const unsigned char back = SystIO(SYSREG_UNIT_SELECT, 0, 0);
  return (back & 0x3F) == select ? 1 : 0;
}

// Answers 0 for any argument without asking the driver.
int CBaseMod::IsModule(unsigned) { return 0; }

// Writes the whole register, so bits other than 0x10 become zero. TurnModuleOn instead reads the
// register first and adds the bit.
int CBaseMod::SetLEDModule(unsigned slot, int on) {
  VEXA_TRACE_BASE(SetLEDModule, slot, on);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  return VEXA_TRACED(WriteIO(slot, MODREG_LED, on ? 0x10 : 0x00));
}

// The register works the other way round from the argument: 0 lights the LEDs and 1 puts them out.
void CBaseMod::SetLEDsUnits(int on) { SystIO(SYSREG_UNIT_LEDS, on ? 0 : 1, 1); }

void CBaseMod::SetLCDBackLight(int on) {
  const int type = DetectHardware();
  if (type == 0) return;
  DIOC_REGS r;
  // Type 8 takes a different set of video BIOS calls from the other frames, here and in the two
  // methods below. Both the function number and the meaning of word 1 change with it, so the two
  // branches cannot share values.
  if (type == 8) {
    r.reg[0] = 0x5F54;
    r.reg[1] = on ? 0 : 1;
  } else {
    r.reg[0] = on ? 0x1200 : 0x1208;
    r.reg[1] = 0x94;
  }
  SoftInt(VIDEO_BIOS_INTERRUPT, &r);
}

// Modes other than 0 and 1 are all treated alike. For mode 0, type 8 gets 1 in word 1, while other
// types get 0x1200 in word 0; mode 1 gives 0 and 0x1201, the rest 2 and 0x1202. The result is 1
// even with no frame or a failed interrupt.
int CBaseMod::SetDisplayMode(unsigned short mode) {
  const int type = DetectHardware();
  if (type == 0) return 1;
  DIOC_REGS r;
  if (type == 8) {
    r.reg[0] = 0x5F51;
    r.reg[1] = mode == 0 ? 1 : mode == 1 ? 0 : 2;
  } else {
    r.reg[0] = mode == 0 ? 0x1200 : mode == 1 ? 0x1201 : 0x1202;
    r.reg[1] = 0x92;
  }
  SoftInt(VIDEO_BIOS_INTERRUPT, &r);
  return 1;
}

int CBaseMod::GetMonitorID(unsigned short* id) {
  if (!id) return 0;
  const int type = DetectHardware();
  if (type == 0) {
    *id = 1;
    return 1;
  }
  DIOC_REGS r;
  if (type == 8) {
    r.reg[0] = 0x5F55;
    // The answer replaces this word. If the interrupt fails, SoftInt leaves the 1 in place and the
    // id comes out as 1.
    r.reg[1] = 1;
    SoftInt(VIDEO_BIOS_INTERRUPT, &r);
    const unsigned short v = static_cast<unsigned short>(r.reg[1] & 0xFF);
    *id = v < 2 ? 1 : v;
  } else {
    r.reg[0] = 0x1200;
    r.reg[1] = 0xA1;
    SoftInt(VIDEO_BIOS_INTERRUPT, &r);
    *id = static_cast<unsigned short>(r.reg[1]);
  }
  return 1;
}

// Looks at the low two bits of the monitor id, where 2 means no CRT: ids 1 and 3 give 1, ids 2 and
// 6 give 0. Without a frame it answers 1, in line with the id of 1 that GetMonitorID reports in
// that case.
int CBaseMod::DetectCRT() {
  if (DetectHardware() == 0) return 1;
  unsigned short id = 0;
  if (!GetMonitorID(&id)) return 0;
  return (id & 0x3) != 2 ? 1 : 0;
}

// Passes four register words to a software interrupt and brings the same four back. Words 4 and 5
// of the caller's block are neither used nor changed, since word 5 of the request carries the
// interrupt number. On failure regs keeps its input values.
int CBaseMod::SoftInt(unsigned short interrupt, DIOC_REGS* regs) {
  if (!regs) return 0;
  DIOC_REGS b;
  for (int i = 0; i < 4; ++i) b.reg[i] = regs->reg[i];
  b.reg[4] = 0;
  b.reg[5] = interrupt;
  if (!DoIOCtrl(REQ_SOFT_INT, &b)) return 0;
  for (int i = 0; i < 4; ++i) regs->reg[i] = b.reg[i];
  return 1;
}

// The waiting is done by the driver, and a failed exchange is not reported, so the caller cannot
// tell whether the time has really passed.
void CBaseMod::WaitForMilli(unsigned ms) {
  DIOC_REGS b;
  b.reg[0] = ms;
  DoIOCtrl(REQ_WAIT_FOR_MILLI, &b);
}

void CBaseMod::WaitForMicro(unsigned us) {
  DIOC_REGS b;
  b.reg[0] = us;
  DoIOCtrl(REQ_WAIT_FOR_MICRO, &b);
}

// Gives the driver's own count, separate from the one ScanHardware works out. Failure is 0xFFFF,
// so that 0 can mean that no module was found.
unsigned CBaseMod::GetNbModulesDetected() {
  DIOC_REGS b;
  if (!DoIOCtrl(REQ_GET_NB_MODULES_DETECTED, &b)) return 0xFFFF;
  return b.reg[0];
}

int CBaseMod::SetBIOSPwrMngLevel(int) { return 0; }

// One polling cycle. The thread started by StartPollingThread calls this repeatedly and ignores
// the result, so a failed cycle does not end the polling.
int CBaseMod::PollProcessState() {
  DIOC_REGS b;
  return DoIOCtrl(REQ_POLL_PROCESS_STATE, &b);
}
