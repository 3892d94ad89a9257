// CSimulMod: the module simulator behind the CBaseMod interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vexa6/basemod.h"
#include "vexa6/export.h"
#include "vexa6/parser.h"
#include "vexa6/types.h"

namespace vexa6::simulator {
/// The command channel of a simulator: its FIFOs, status byte and BC
/// buffer (internal to the library).
class CChannel;
}  // namespace vexa6::simulator

/// The simulator: the modules listed in the settings key
/// "SOFTWARE\TARSEK\SIMULATOR" appear present and answer commands through a
/// command interpreter chosen by module ID. A slot in which the driver really
/// detected a module is passed to the hardware implementation unchanged, so
/// one CSimulMod serves a frame of real and simulated modules.
///
/// The SIMULATOR key (read at every call, never cached):
///  - "MODULES": bit n set means slot n holds a simulated module;
///  - "ID000" to "ID026": the module ID of each slot;
///  - "AI" + module ID in four upper-case hex digits: additional information
///    of every module of that type, "#" + two hex digits standing for a byte;
///  - "HSHELL", "HAPPL000" to "HAPPL026": the registered windows;
///  - the subkey "FAULTS": faults of the simulated slots, followed at the
///    application's next call on the slot (see vexa6/faults.h).
///
/// One simulator has one input FIFO (101 bytes), one output FIFO (65,535
/// bytes, at most 65,533 written between two emptyings), one BC buffer for
/// unsolicited data (65,535 bytes, made by RegisterApp) and one current
/// interpreter, shared by all slots. A command for another slot than the
/// last replaces the interpreter and empties both FIFOs.
///
/// Threads: any thread may call any operation. The polling thread (started
/// by EnableInterSrv or StartPollingThread, one per process) streams from
/// the current interpreter; stop it before destroying the simulator that
/// started it. The channel's buffers and the status byte are guarded, so
/// the polling thread and callers may use them at once.
class VEXA6_API CSimulMod : public CBaseMod {
 public:
  /// Allocates the FIFOs; reads nothing from the settings store.
  CSimulMod();
  /// Copies the settings and the channel's content; the copy gets its own
  /// buffers and no interpreter (the next command makes one).
  CSimulMod(const CSimulMod& other);
  /// As the copy constructor.
  CSimulMod& operator=(const CSimulMod& other);
  /// Stops a polling thread that this simulator started, then releases the
  /// buffers and the interpreter.
  ~CSimulMod() override;

  // ---- Inventory and identity ----

  /// 0x0200 without the driver.
  unsigned short GetVersion() override;
  /// 27 module slots and type 0 without the driver.
  int DetectHardware() override;
  /// Real and simulated slots merged in ascending order into list, which
  /// must hold 27 entries; returns their number.
  unsigned ScanHardware(unsigned* list) override;
  /// 1 for a really detected slot, else bit (slot mod 32) of "MODULES".
  int IsModuleDetected(unsigned slot) override;
  /// 1 if the hardware answers the unit or any of its slots is simulated.
  int IsUnit(unsigned unit) override;
  /// 0.
  int IsModule(unsigned slot) override;
  /// 1 for a simulated slot.
  int TurnModuleOn(unsigned slot, int led) override;
  /// 1 for a simulated slot.
  int TurnModuleOff(unsigned slot) override;
  /// The hardware's nonzero ID for a really detected slot, else the low 16
  /// bits of the slot's "ID" value.
  unsigned short GetModuleID(unsigned slot) override;
  /// 0x0100 for a simulated slot.
  unsigned short GetModuleVersion(unsigned slot) override;
  /// "SIM" + slot in two digits + "_" + ID in four digits, cut to length
  /// characters; 0 for a null buffer or a length below 10.
  int GetModuleSerialNum(unsigned slot, char* buffer, unsigned length) override;
  /// The decoded additional information (no terminator), cut to length
  /// bytes; 0 for a null buffer, a length below 114 or an invalid text.
  int GetModuleAddInfos(unsigned slot, char* buffer, unsigned length) override;
  /// The 128-byte standard EEPROM image; 0 for a null buffer or a length
  /// below 128.
  int GetStandardEEInfos(unsigned slot, char* buffer, unsigned length) override;
  /// GetStandardEEInfos for a simulated slot.
  int ReadStandardEeprom(unsigned slot, char* buffer, unsigned length) override;
  /// 1 for a simulated slot; nothing is written.
  int WriteStandardEeprom(unsigned slot, char* buffer, unsigned length) override;
  /// 1 for a simulated slot; nothing is read.
  int ReadExtendedEeprom(unsigned slot, char* buffer, unsigned length) override;

  /// The "MODULES" bitmap.
  unsigned ReadModulesBitmap();

  // ---- Window registration ----

  /// Stores the window in "HSHELL".
  int RegisterShell(HWND window) override;
  /// Stores 0 in "HSHELL".
  int UnRegisterShell() override;
  /// Stores the window in the slot's "HAPPL" value, remembers slot and
  /// module ID for the polling thread and makes a new, empty BC buffer.
  int RegisterApp(unsigned slot, HWND window) override;
  /// Clears the slot's "HAPPL" value; the BC buffer stays.
  int UnRegisterApp(unsigned slot) override;
  /// The first slot whose "HAPPL" value is the window; 0xFFFF if none.
  unsigned GetModuleWithHandle(HWND window) override;
  /// The slot's "HAPPL" window, "HSHELL" for slot 27, null past the slots.
  HWND GetHandleWithModule(unsigned slot) override;

  // ---- Command channel ----

  /// Simulated registers: 0: 0xFF, 1: 0xFC, 2: the status byte, 3: 0x10,
  /// 4: the next reply byte (0xFF when none), 5 and 6: 0, others 0.
  int ReadIO(unsigned slot, unsigned short reg, unsigned char* value) override;
  /// Register 4 takes a command byte (a "<" executes the frame); writing 2
  /// to register 5 unblocks input. 0 when a completed frame failed.
  int WriteIO(unsigned slot, unsigned short reg, unsigned char value) override;
  /// The hardware's answer with the driver, else 0.
  unsigned char SystIO(unsigned short reg, unsigned char value, unsigned char write) override;
  /// Runs entry of the sequence table against the simulated registers.
  int ExecSequence(unsigned slot, char* data, std::uint32_t* table, unsigned short entry,
                   const char* writeData) override;
  /// Hands the frame to the slot's interpreter (replacing the interpreter
  /// when the slot changed). With a nonzero statusMask a frame that cannot
  /// be executed is reported with WM_MOD_CMD_ERROR (result 1); without, the
  /// result is 0.
  int SendModuleCommand(unsigned slot, const char* command, unsigned length,
                        std::uint32_t timeoutMs, unsigned char statusMask,
                        unsigned char expectedStatus) override;
  /// Posts WM_MOD_CMD_DONE at once, or in true polling mode when (status &
  /// statusMask & 0x7C) matches.
  int EnablePolling(unsigned slot, unsigned char statusMask, std::uint32_t timeoutMs,
                    unsigned char expectedStatus) override;
  /// Takes up to *length reply bytes and writes a 0 byte after them (the
  /// buffer holds *length + 1 bytes).
  int ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                          std::uint32_t timeoutMs) override;
  /// Writes bytes to the module; each "<" executes the frame it closes. 0 at
  /// the first frame that fails, leaving the rest unwritten.
  int WriteBytesToModule(unsigned slot, const char* data, unsigned length) override;
  /// 1.
  int WaitEmptyFifoIn(unsigned slot) override;
  /// 1 if no reply bytes wait.
  int IsEmptyFifo(unsigned slot) override;
  /// Discards the reply bytes.
  void CleanFifo(unsigned slot) override;

  using CBaseMod::ReadStringFromModule;
  using CBaseMod::WaitForAvailable;
  /// Reads one reply frame ">...<" (a first byte other than ">" is consumed
  /// and gives length 0); *length gives the capacity and receives the count.
  int ReadStringFromModule(unsigned slot, char* buffer, unsigned* length);
  /// 1 for a simulated slot.
  int WaitForAvailable(unsigned slot);

  /// Takes up to count bytes of unsolicited data, oldest first.
  unsigned short ReadBC(unsigned slot, unsigned short count, char* buffer) override;
  /// Bytes of unsolicited data waiting.
  unsigned short NbBytesBC(unsigned slot) override;
  /// Discards the unsolicited data.
  int CleanBC(unsigned slot) override;

  // ---- Services for the interpreters ----
  //
  // A command interpreter (a CParser) answers through these calls on its
  // owner. They act on the simulator's one channel as it stands, for no
  // slot: no pass-through to the hardware, no trace, no change of
  // interpreter. An application talks to a module through the operations
  // above; these are public only so that every interpreter can reach them.

  /// The next reply byte; 0xFF when none waits.
  unsigned char PopFifoOut();
  /// Appends a reply byte (dropped when 65,533 bytes were written since the
  /// FIFO was last empty) and sets status bit 0.
  void PushFifoOut(unsigned char byte);
  /// Appends count reply bytes as one piece, or nothing if they do not fit.
  void InsertFifoOut(const void* bytes, unsigned count);
  /// A byte written to the module: echoed in echo mode (0 ends echo mode),
  /// else appended to the input FIFO (dropped when it is full).
  void PushFifoIn(unsigned char byte);
  /// Appends unsolicited data to the BC buffer; an append that does not fit
  /// whole is dropped whole. Nothing without a BC buffer.
  void AppendBC(const void* bytes, unsigned count);
  /// Echo mode on (nonzero) or off.
  void SetEchoMode(int on);
  /// Interrupt mode on or off, under the polling lock; nothing while no
  /// polling thread runs.
  void SetInterMode(int on);
  /// Polling armed on or off, under the polling lock; nothing while no
  /// polling thread runs.
  void SetPollingState(int state);
  /// True polling mode of this simulator.
  void SetTruePollingMode(int on);
  /// See SetTruePollingMode.
  int IsTruePollingMode();

  /// The status byte: bit 0 reply waiting, bit 7 flips at every executed
  /// frame, bits 2 to 6 module events.
  unsigned char GetStatus() const;
  /// Sets the bits of mask in the status byte.
  void SetStatusBits(unsigned char mask);
  /// Clears the bits of mask in the status byte.
  void ClearStatusBits(unsigned char mask);
  /// Makes writes to register 4 ignored until 2 is written to register 5.
  void SetInputBlocked(int blocked);
  /// The module ID of the registered slot (0 after UnRegisterApp).
  std::uint32_t GetRegisteredModuleID() const;
  /// Bytes waiting in the input FIFO (bytes written but not cut as a frame).
  unsigned GetInputCount() const;
  /// Reply bytes waiting in the output FIFO.
  unsigned GetOutputCount() const;

  // ---- Interrupt service and low level ----

  /// Starts the polling thread; 0 if its lock cannot be created.
  int EnableInterSrv(unsigned slot, std::uint32_t* table, unsigned short count) override;
  /// Stops the polling thread and waits for it.
  int DisableInterSrv(unsigned slot) override;
  /// 0.
  unsigned GetInterLoad() override;
  /// Starts the polling thread; 1.
  int StartPollingThread() override;
  /// Stops the polling thread and waits for it; 1.
  int StopPollingThread() override;
  /// 1 without the driver.
  int UnMaskModuleInter() override;
  /// 1 without the driver.
  int MaskModuleInter() override;
  /// Without the driver: words 0 to 3 set to 1 for a nonzero interrupt; 1.
  int SoftInt(unsigned short interrupt, DIOC_REGS* regs) override;
  /// Sleeps ms through the clock seam without the driver.
  void WaitForMilli(unsigned ms) override;
  /// Sleeps 1 ms for any nonzero count without the driver.
  void WaitForMicro(unsigned us) override;

 protected:
  /// Without the driver every request succeeds and the block is left as it
  /// was given.
  int DoIOCtrl(std::uint32_t code, DIOC_REGS* block) override;

  /// Replaces the current interpreter by the one of the slot's module ID and
  /// empties both FIFOs.
  void CreateNewParser(unsigned slot);

  /// The current interpreter (null when none). The simulator keeps it alive
  /// for as long as the caller holds the pointer, also across a change of
  /// interpreter.
  std::shared_ptr<CParser> CurrentParser() const;

 private:
  void CopySettingsFrom(const CSimulMod& other);
  bool IsReallyDetected(unsigned slot);
  std::uint32_t ReadModuleID(unsigned slot);
  int ReadModuleAddInfos(unsigned slot, char* buffer, unsigned size);
  unsigned ReadSimulatedModuleList(unsigned* list);
  static unsigned AppendLists(const unsigned* listA, unsigned countA, unsigned* listB,
                              unsigned countB);
  int SimulateAPIExecSequence(unsigned slot, unsigned short entry, const std::uint32_t* table,
                              char* output, const char* writeData);
  int WriteByte(unsigned slot, unsigned char byte);
  int ExecuteFrame(unsigned slot, const char* command, unsigned length, unsigned char statusMask,
                   unsigned char expectedStatus);
  int RunFrame(unsigned slot, const char* command, unsigned length, unsigned char statusMask,
               unsigned char expectedStatus);
  int ExecuteFaulty(unsigned slot, const char* command, unsigned length, unsigned char statusMask,
                    unsigned char expectedStatus);
  void FollowFaults(unsigned slot);
  void DropParserOf(unsigned slot);
  unsigned StreamPass(CParser& parser);
  void ArmPolling(unsigned char statusMask, unsigned char expectedStatus);
  std::shared_ptr<CParser> ParserForSlot(unsigned slot);
  void CreateNewParserLocked(unsigned slot, std::shared_ptr<CParser>* old);
  void PollingPass();
  int StartPolling(bool fromInterSrv);
  int StopPolling();

  std::atomic<HWND> m_registeredWindow{0};
  std::shared_ptr<CParser> m_parser;  // guarded by m_parserLock
  std::atomic<unsigned> m_registeredSlot{0xFFFF};
  std::atomic<const char*> m_writeData{nullptr};  // borrowed, per ExecSequence
  std::shared_ptr<vexa6::platform::CWorkerThread> m_pollingThread;
  unsigned m_parserSlot = 0xFFFF;  // guarded by m_parserLock
  std::unique_ptr<vexa6::simulator::CChannel> m_channel;
  std::atomic<int> m_truePolling{0};
  std::atomic<std::uint32_t> m_registeredModuleId{0};
  std::atomic<unsigned char> m_pollingTarget{0};
  std::atomic<unsigned char> m_pollingMask{0};
  mutable std::mutex m_parserLock;
};
