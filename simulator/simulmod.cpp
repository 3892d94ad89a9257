// The simulator's inventory, identity and window registration, and the
// low-level operations that only say yes without the driver.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vexa6/clock.h>
#include <vexa6/driver.h>
#include <vexa6/simulmod.h>

#include "platform/trace.h"
#include "platform/worker_thread.h"
#include "simulator/channel.h"
#include "simulator/faults.h"
#include "simulator/simulator_keys.h"

using namespace vexa6::simulator;
using vexa6::simulator::CFaultTable;
using vexa6::trace::TraceImage;
using vexa6::trace::TraceSlots;
using vexa6::trace::TraceText;

namespace {

// Unit groups of the frame: the bitmap bits of each unit's slots.
constexpr unsigned UNIT_BITS[5] = {0x7, 0x1F8, 0x7E00, 0x1F8000, 0x7E00000};

// GetModuleSerialNum refuses a shorter length. "SIM05_4660" is exactly ten characters, and its
// terminator comes on top of that.
constexpr unsigned SERIAL_MIN = 10;
// Fills the EEPROM image to its end: 4 bytes of header, 10 of serial number and 114 of information
// make up EEPROM_SIZE, 128. Changing one of these sizes means changing the offsets in
// GetStandardEEInfos too.
constexpr unsigned ADD_INFO_SIZE = 114;
constexpr unsigned EEPROM_SIZE = 128;

// The value of a hex digit in either case, or -1, which the caller needs to tell a non-digit from
// the digit 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "A#0Fz" gives the three bytes 'A', 0x0F, 'z'. On a false return *out still holds what was
// decoded before the incomplete "#", so callers must look at the result before using it.
bool vexa6::simulator::DecodeAddInfo(const std::string& text, std::vector<unsigned char>* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') {
      out->push_back(static_cast<unsigned char>(text[i]));
      continue;
    }
    // Both characters must lie inside the text: in "#41" the last index is 2 and the size 3, which
    // passes, while "#4" has size 2 and fails.
    if (i + 2 >= text.size()) return false;
    // Read as a base-16 number that ends at the first non-digit, like strtol.
    unsigned value = 0;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      const int d = HexDigit(text[k]);
      // "#4G" therefore stands for 4 and "#G1" for 0; the characters after the non-digit are still
      // consumed below.
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
    }
    out->push_back(static_cast<unsigned char>(value & 0xFF));
    // Together with the loop's own step this moves past the "#" and both characters.
    i += 2;
  }
  return true;
}

CSimulMod::CSimulMod() : m_channel(std::make_unique<CChannel>()) {}

// The copy gets a channel of its own first, since CopySettingsFrom copies into an existing one.
CSimulMod::CSimulMod(const CSimulMod& other)
    : CBaseMod(other), m_channel(std::make_unique<CChannel>()) {
  CopySettingsFrom(other);
}

CSimulMod& CSimulMod::operator=(const CSimulMod& other) {
  // Assigning an object to itself must do nothing: CopySettingsFrom would otherwise drop its
  // interpreter.
  if (this != &other) {
    CBaseMod::operator=(other);
    CopySettingsFrom(other);
  }
  return *this;
}

void CSimulMod::CopySettingsFrom(const CSimulMod& other) {
  // The owned buffers are copied, never shared, so that nothing is released
  // twice; the interpreter is not copied: it points at its own owner.
  m_registeredWindow = other.m_registeredWindow.load();
  m_registeredSlot = other.m_registeredSlot.load();
  m_truePolling = other.m_truePolling.load();
  m_registeredModuleId = other.m_registeredModuleId.load();
  m_pollingTarget = other.m_pollingTarget.load();
  m_pollingMask = other.m_pollingMask.load();
  m_channel->CopyFrom(*other.m_channel);
  // Interpreter and slot change under one lock, as in ParserForSlot. 0xFFFF differs from the slots
  // of the frame, so the next command makes a fresh interpreter that is bound to this object and
  // not to the other.
  std::lock_guard<std::mutex> guard(m_parserLock);
  m_parser.reset();
  m_parserSlot = 0xFFFF;
}

CSimulMod::~CSimulMod() {
  // A polling thread started by this simulator would go on calling into a
  // destroyed object: it is stopped first.
  if (m_pollingThread && !m_pollingThread->Join(0)) StopPolling();
  CFaultTable::Get().Forget(this);
  // Declared outside the block so that the interpreter is released after the lock and not under
  // it.
  std::shared_ptr<CParser> parser;
  {
    std::lock_guard<std::mutex> guard(m_parserLock);
    parser = std::move(m_parser);
  }
}

// The gate between hardware and simulation for the per-slot methods. The call must stay qualified:
// this class's own IsModuleDetected calls back here, and the two would recurse without end.
bool CSimulMod::IsReallyDetected(unsigned slot) {
  return IsDriverPresent() && CBaseMod::IsModuleDetected(slot) != 0;
}

// Unplugged slots look empty.
unsigned CSimulMod::ReadModulesBitmap() {
  // Bit n stands for slot n. The faults are taken as FollowFaults last left them; nothing is
  // refreshed here, so a caller that needs the current state follows them first.
  return static_cast<unsigned>(GetRegistryLong(SIMULATOR_KEY, "MODULES", 0)) &
         ~CFaultTable::Get().Unplugged();
}

// Runs under m_parserLock when called from CreateNewParserLocked, so it must not take that lock.
// An ID of 0 means no module: FindFactoryRow finds no interpreter for it.
std::uint32_t CSimulMod::ReadModuleID(unsigned slot) {
  if (CFaultTable::Get().IsUnplugged(slot)) return 0;
  return static_cast<std::uint32_t>(GetRegistryLong(SIMULATOR_KEY, SlotName("ID", slot), 0));
}

// The text is filed by module ID, not by slot, so two slots with the same ID share it. When it
// decodes to fewer bytes than the buffer holds, the rest of the buffer is left untouched and the
// result is still 1; a caller that wants zeros there clears the buffer beforehand.
int CSimulMod::ReadModuleAddInfos(unsigned slot, char* buffer, unsigned size) {
  if (!buffer || size < ADD_INFO_SIZE) return 0;
  const std::string text = GetRegistryString(SIMULATOR_KEY, AddInfoName(ReadModuleID(slot)), "");
  std::vector<unsigned char> bytes;
  if (!DecodeAddInfo(text, &bytes)) return 0;
  // The caller's buffer is only known to hold size bytes; a longer text is cut.
  const std::size_t n = bytes.size() < size ? bytes.size() : size;
  if (n) std::memcpy(buffer, bytes.data(), n);
  return 1;
}

// Writes the plugged slots in ascending order; list needs room for SIMULATED_SLOTS entries.
unsigned CSimulMod::ReadSimulatedModuleList(unsigned* list) {
  const auto listed = static_cast<unsigned>(GetRegistryLong(SIMULATOR_KEY, "MODULES", 0));
  // Goes through the slots as listed, before the unplugged ones are masked out: a slot skipped for
  // being unplugged would never have its faults read again and could not come back. The mask below
  // must follow this loop to see the fresh state.
  for (unsigned n = 0; n < SIMULATED_SLOTS; ++n)
    if (listed & (1u << n)) FollowFaults(n);
  const unsigned bitmap = listed & ~CFaultTable::Get().Unplugged();
  unsigned count = 0;
  for (unsigned n = 0; n < SIMULATED_SLOTS; ++n)
    if (bitmap & (1u << n)) list[count++] = n;
  return count;
}

// Merges both lists into listB, sorted and without duplicates: {3, 5} and {5, 1} leave {1, 3, 5}
// and return 3. listB needs room for SIMULATED_SLOTS entries, whatever countB is.
unsigned CSimulMod::AppendLists(const unsigned* listA, unsigned countA, unsigned* listB,
                                unsigned countB) {
  // Both lists are gathered into the set before anything is written, which is what lets listB be
  // input and output at once.
  std::uint32_t set = 0;
  for (unsigned i = 0; i < countA; ++i) set |= 1u << (listA[i] % 32);
  for (unsigned i = 0; i < countB; ++i) set |= 1u << (listB[i] % 32);
  unsigned count = 0;
  // Bits 27 to 31 can be set above but are not written out, which keeps the result within
  // SIMULATED_SLOTS entries.
  for (unsigned n = 0; n < SIMULATED_SLOTS; ++n)
    if (set & (1u << n)) listB[count++] = n;
  return count;
}

// ---- Inventory and identity ----

unsigned short CSimulMod::GetVersion() {
  if (IsDriverPresent()) return CBaseMod::GetVersion();
  return 0x0200;
}

int CSimulMod::DetectHardware() {
  VEXA_TRACE_SIM(DetectHardware);
  if (IsDriverPresent()) return VEXA_TRACED(CBaseMod::DetectHardware());
  SetNbModules(27);
  return VEXA_TRACED(0);
}

unsigned CSimulMod::ScanHardware(unsigned* list) {
  VEXA_TRACE_SIM(ScanHardware, TraceSlots(list));
  // The merge needs somewhere to write; a caller without a list still gets
  // the count.
  unsigned scratch[SIMULATED_SLOTS];
  unsigned* out = list ? list : scratch;
  unsigned real = 0;
  if (IsDriverPresent()) {
    // The driver's scan goes into a larger local array and is then capped, so that the caller's
    // list needs no more than SIMULATED_SLOTS entries.
    unsigned hardware[32];
    real = CBaseMod::ScanHardware(hardware);
    if (real > SIMULATED_SLOTS) real = SIMULATED_SLOTS;
    for (unsigned i = 0; i < real; ++i) out[i] = hardware[i];
  }
  unsigned simulated[SIMULATED_SLOTS];
  const unsigned count = ReadSimulatedModuleList(simulated);
  // The real slots already stand in out, hence its place as the second list. A slot both real and
  // simulated counts once.
  return VEXA_TRACED(AppendLists(simulated, count, out, real));
}

int CSimulMod::IsModuleDetected(unsigned slot) {
  VEXA_TRACE_SIM(IsModuleDetected, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(1);
  // Must come before the bitmap is read, so that a module unplugged or put back since the last
  // call is seen as such.
  FollowFaults(slot);
  return VEXA_TRACED((ReadModulesBitmap() >> (slot % 32)) & 1u ? 1 : 0);
}

// A unit is present when the driver knows it or when at least one of its slots is simulated: a
// bitmap of 0x20 (slot 5) meets 0x1F8 (slots 3 to 8), so unit 1 is there. The bound on unit
// protects the five-entry table.
int CSimulMod::IsUnit(unsigned unit) {
  if (unit > 4) return 0;
  if (IsDriverPresent() && CBaseMod::IsUnit(unit)) return 1;
  return (ReadModulesBitmap() & UNIT_BITS[unit]) ? 1 : 0;
}

int CSimulMod::IsModule(unsigned) { return 0; }

int CSimulMod::TurnModuleOn(unsigned slot, int led) {
  VEXA_TRACE_SIM(TurnModuleOn, slot, led);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::TurnModuleOn(slot, led));
  return VEXA_TRACED(1);
}

int CSimulMod::TurnModuleOff(unsigned slot) {
  VEXA_TRACE_SIM(TurnModuleOff, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::TurnModuleOff(slot));
  return VEXA_TRACED(1);
}

unsigned short CSimulMod::GetModuleID(unsigned slot) {
  VEXA_TRACE_SIM(GetModuleID, slot);
  if (IsReallyDetected(slot)) {
    const unsigned short id = CBaseMod::GetModuleID(slot);
    // A real module that reports ID 0 falls through to the ID in the settings.
    if (id) return VEXA_TRACED(id);
  }
  FollowFaults(slot);
  return VEXA_TRACED(static_cast<unsigned short>(ReadModuleID(slot)));
}

unsigned short CSimulMod::GetModuleVersion(unsigned slot) {
  VEXA_TRACE_SIM(GetModuleVersion, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::GetModuleVersion(slot));
  return VEXA_TRACED(0x0100);
}

// Slot 5 with ID 4660 gives "SIM05_4660". length counts characters without the terminator, so
// buffer must hold length + 1 bytes. With length 10, ID 12345 is cut to "SIM05_1234".
int CSimulMod::GetModuleSerialNum(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(GetModuleSerialNum, slot, length, TraceText(buffer, length));
  if (!buffer || length < SERIAL_MIN) return VEXA_TRACED(0);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::GetModuleSerialNum(slot, buffer, length));
  // A module ID of 10,000 or more needs more than the 10 characters that the
  // smallest buffer holds: the text is cut at length characters.
  std::snprintf(buffer, static_cast<std::size_t>(length) + 1, "SIM%02u_%04u", slot,
                static_cast<unsigned>(ReadModuleID(slot)));
  return VEXA_TRACED(1);
}

int CSimulMod::GetModuleAddInfos(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(GetModuleAddInfos, slot, length, TraceText(buffer, length));
  if (!buffer || length < ADD_INFO_SIZE) return VEXA_TRACED(0);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::GetModuleAddInfos(slot, buffer, length));
  return VEXA_TRACED(ReadModuleAddInfos(slot, buffer, length));
}

// Builds the image from the settings at each call. Only the first EEPROM_SIZE bytes of a longer
// buffer are written.
int CSimulMod::GetStandardEEInfos(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(GetStandardEEInfos, slot, length, TraceImage(buffer, EEPROM_SIZE));
  if (!buffer || length < EEPROM_SIZE) return VEXA_TRACED(0);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::GetStandardEEInfos(slot, buffer, length));
  const std::uint32_t id = ReadModuleID(slot);
  unsigned char image[EEPROM_SIZE] = {};
  // Low byte first: ID 0x1234 is stored as 0x34, 0x12.
  image[0] = static_cast<unsigned char>(id & 0xFF);
  image[1] = static_cast<unsigned char>((id >> 8) & 0xFF);
  image[2] = 0;
  image[3] = 1;
  // Ten characters for slots below 100 and IDs below 10,000; anything longer
  // is cut at the end of its field.
  char serial[32];
  std::snprintf(serial, sizeof serial, "SIM%02u_%04u", slot, static_cast<unsigned>(id));
  // The field has no terminator; a serial number of ten characters fills it, and the information
  // begins right after it at offset 14.
  std::memcpy(image + 4, serial, std::min<std::size_t>(std::strlen(serial), 10));
  // Bytes of the information that the text does not cover stay 0.
  char info[ADD_INFO_SIZE] = {};
  // The result is ignored on purpose of the zeroed array: a text that cannot be decoded leaves the
  // information all zero, and the image is still delivered.
  ReadModuleAddInfos(slot, info, ADD_INFO_SIZE);
  std::memcpy(image + 14, info, ADD_INFO_SIZE);
  std::memcpy(buffer, image, EEPROM_SIZE);
  return VEXA_TRACED(1);
}

int CSimulMod::ReadStandardEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(ReadStandardEeprom, slot, length, TraceImage(buffer, EEPROM_SIZE));
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ReadStandardEeprom(slot, buffer, length));
  return VEXA_TRACED(GetStandardEEInfos(slot, buffer, length));
}

// For a simulated slot the data is accepted and not kept: a later ReadStandardEeprom again returns
// the image built from the settings.
int CSimulMod::WriteStandardEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(WriteStandardEeprom, slot, length);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::WriteStandardEeprom(slot, buffer, length));
  return VEXA_TRACED(1);
}

// For a simulated slot the buffer is left as the caller passed it, although the result is 1.
int CSimulMod::ReadExtendedEeprom(unsigned slot, char* buffer, unsigned length) {
  VEXA_TRACE_SIM(ReadExtendedEeprom, slot, length);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ReadExtendedEeprom(slot, buffer, length));
  return VEXA_TRACED(1);
}

// ---- Window registration ----

int CSimulMod::RegisterShell(HWND window) {
  if (IsDriverPresent()) return CBaseMod::RegisterShell(window);
  SetRegistryLong(SIMULATOR_KEY, "HSHELL", static_cast<std::int32_t>(window));
  return 1;
}

int CSimulMod::UnRegisterShell() {
  if (IsDriverPresent()) return CBaseMod::UnRegisterShell();
  SetRegistryLong(SIMULATOR_KEY, "HSHELL", 0);
  return 1;
}

int CSimulMod::RegisterApp(unsigned slot, HWND window) {
  VEXA_TRACE_SIM(RegisterApp, slot, window);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::RegisterApp(slot, window));
  m_registeredWindow = window;
  // The polling pass posts to the window of this slot, which it finds through the settings value
  // written next, not through m_registeredWindow.
  m_registeredSlot = slot;
  SetRegistryLong(SIMULATOR_KEY, SlotName("HAPPL", slot), static_cast<std::int32_t>(window));
  // The ID at the time of registration; a later change in the settings does not reach
  // GetRegisteredModuleID.
  m_registeredModuleId = ReadModuleID(slot);
  m_channel->NewBC();
  return VEXA_TRACED(1);
}

int CSimulMod::UnRegisterApp(unsigned slot) {
  VEXA_TRACE_SIM(UnRegisterApp, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::UnRegisterApp(slot));
  m_registeredWindow = 0;
  // m_registeredSlot keeps its value. When it is this slot, the polling pass looks up 0 here and
  // posts nothing.
  SetRegistryLong(SIMULATOR_KEY, SlotName("HAPPL", slot), 0);
  m_registeredModuleId = 0;
  return VEXA_TRACED(1);
}

std::uint32_t CSimulMod::GetRegisteredModuleID() const { return m_registeredModuleId.load(); }

// Asks the driver first, then searches the settings upwards from slot 0, so the lowest slot wins
// for a window registered on several. 0xFFFF means none.
unsigned CSimulMod::GetModuleWithHandle(HWND window) {
  VEXA_TRACE_SIM(GetModuleWithHandle, window);
  if (IsDriverPresent()) {
    const unsigned slot = CBaseMod::GetModuleWithHandle(window);
    if (slot != 0xFFFF) return VEXA_TRACED(slot);
  }
  const unsigned slots = GetSlotCount();
  for (unsigned slot = 0; slot < slots; ++slot) {
    const auto h = static_cast<HWND>(GetRegistryLong(SIMULATOR_KEY, SlotName("HAPPL", slot), 0));
    if (h == window) return VEXA_TRACED(slot);
  }
  return VEXA_TRACED(0xFFFF);
}

HWND CSimulMod::GetHandleWithModule(unsigned slot) {
  VEXA_TRACE_SIM(GetHandleWithModule, slot);
  if (IsDriverPresent() && (slot == SHELL_WINDOW_SLOT || IsReallyDetected(slot)))
    return VEXA_TRACED(CBaseMod::GetHandleWithModule(slot));
  // SHELL_WINDOW_SLOT is 27, just past slots 0 to 26, so it has to be let through the range check
  // explicitly.
  if (slot >= GetSlotCount() && slot != SHELL_WINDOW_SLOT) return VEXA_TRACED(0);
  if (slot == SHELL_WINDOW_SLOT)
    return VEXA_TRACED(static_cast<HWND>(GetRegistryLong(SIMULATOR_KEY, "HSHELL", 0)));
  return VEXA_TRACED(static_cast<HWND>(GetRegistryLong(SIMULATOR_KEY, SlotName("HAPPL", slot), 0)));
}

// ---- Low level ----

int CSimulMod::DoIOCtrl(std::uint32_t code, DIOC_REGS* block) {
  if (IsDriverPresent()) return CBaseMod::DoIOCtrl(code, block);
  return 1;
}

int CSimulMod::SoftInt(unsigned short interrupt, DIOC_REGS* regs) {
  if (IsDriverPresent()) return CBaseMod::SoftInt(interrupt, regs);
  // Without a driver a nonzero interrupt answers with 1 in the four registers; for interrupt 0 the
  // block stays as it was.
  if (interrupt != 0 && regs)
    for (int i = 0; i < 4; ++i) regs->reg[i] = 1;
  return 1;
}

unsigned CSimulMod::GetInterLoad() {
  if (IsDriverPresent()) return CBaseMod::GetInterLoad();
  return 0;
}

int CSimulMod::UnMaskModuleInter() {
  if (IsDriverPresent()) return CBaseMod::UnMaskModuleInter();
  return 1;
}

int CSimulMod::MaskModuleInter() {
  if (IsDriverPresent()) return CBaseMod::MaskModuleInter();
  return 1;
}

void CSimulMod::WaitForMilli(unsigned ms) {
  if (IsDriverPresent()) return CBaseMod::WaitForMilli(ms);
  if (ms) VexaSleep(ms);
}

void CSimulMod::WaitForMicro(unsigned us) {
  if (IsDriverPresent()) return CBaseMod::WaitForMicro(us);
  // Any nonzero wait becomes one VexaSleep(1), whatever its length; 0 returns at once.
  if (us) VexaSleep(1);
}
