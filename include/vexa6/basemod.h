// CBaseMod: the module access interface and its hardware implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vexa6/export.h"
#include "vexa6/types.h"

class CDriverDevice;

/// The one class through which instrument software reaches the modules of
/// the frame. Every operation is virtual; the bodies defined here hand each
/// operation to the module-manager driver as one request block (CSimulMod
/// derives from it and simulates the modules of the settings store).
///
/// Conventions kept by every operation:
///  - A slot (0 to GetNbModules() - 1) is checked first; a bad slot gives the
///    failure value and sends no request (GetHandleWithModule excepted).
///  - int results are 1 for success, 0 for failure. Other failure values are
///    given with each operation.
///  - A null buffer or a zero length where one is required gives the failure
///    value without a request. Pointers that receive one value (ReadIO,
///    ReadIOWord, ReadDirectIO, GetMonitorID) must be valid.
///  - Texts written into a caller's buffer get a zero byte at index length, so
///    such a buffer holds length + 1 bytes.
///  - Time-outs are milliseconds; SendModuleCommand and EnablePolling send
///    10,000 for 0.
///  - Nothing throws and nothing is logged.
///
/// CBaseMod holds no lock. Its operations may be called from several threads;
/// the driver receives the requests as they come. Objects are cheap: creating
/// one touches no hardware.
class VEXA6_API CBaseMod {
 public:
  /// 27 module slots; copies the process-wide driver handle.
  CBaseMod();
  /// Member-wise copy.
  CBaseMod(const CBaseMod& other);
  /// Member-wise copy.
  CBaseMod& operator=(const CBaseMod& other);
  /// Releases nothing of the driver's.
  virtual ~CBaseMod();

  // ---- Frame and driver ----

  /// Version number of the driver; 0 on failure.
  virtual unsigned short GetVersion();
  /// Hardware type of the frame (0: no frame answered; 8: second display
  /// function set). Sets the number of module slots: 3 for types 3 to 7,
  /// else 27.
  virtual int DetectHardware();
  /// Calls DetectHardware, then lists the detected slots in ascending order
  /// into list (room for 27 entries; may be null to count only). Returns the
  /// number found; 0 and list untouched when the scan request fails. A scan
  /// format of 2 leaves one module slot.
  virtual unsigned ScanHardware(unsigned* list);
  /// 1 if the module in the slot is powered.
  virtual int IsModuleOn(unsigned slot);
  /// 1 if a module sits in the slot.
  virtual int IsModuleDetected(unsigned slot);
  /// Number of module slots (27 until DetectHardware says otherwise).
  virtual unsigned GetNbModules();
  /// Asserts the module's reset line (bit 0 of module register 0). 1 for any
  /// valid slot, whatever the register accesses gave.
  virtual int StartResetModule(unsigned slot);
  /// Releases the module's reset line. 1 for any valid slot.
  virtual int StopResetModule(unsigned slot);
  /// Powers the module with the power mode of its type ("POWERMNG" under
  /// "SOFTWARE\TARSEK\MODULE\<id>", default "STANDARD"; "OTDR" selects the
  /// OTDR handling) and, if led is nonzero and power came on, lights its LED.
  virtual int TurnModuleOn(unsigned slot, int led);
  /// Removes the module's power (power mode from the value <id> of
  /// "SOFTWARE\TARSEK\MODULE").
  virtual int TurnModuleOff(unsigned slot);
  /// Asks the driver to reboot the processor.
  virtual int RebootProcessor();
  /// Lets module interrupts through.
  virtual int UnMaskModuleInter();
  /// Holds module interrupts back.
  virtual int MaskModuleInter();
  /// Starts interrupt service for the slot: unsolicited data is collected for
  /// ReadBC and announced to the slot's window. table and count go to the
  /// driver as they are.
  virtual int EnableInterSrv(unsigned slot, std::uint32_t* table, unsigned short count);
  /// Stops interrupt service.
  virtual int DisableInterSrv(unsigned slot);
  /// Interrupt load; always 0.
  virtual unsigned GetInterLoad();
  /// Starts the driver polling thread (one per process): about every
  /// millisecond it calls PollProcessState under the cross-process lock
  /// "ThreadMutex". Returns 1, also when it already runs; 0 when the lock
  /// cannot be created. This object must outlive the thread.
  virtual int StartPollingThread();
  /// Stops the thread started by this object: clears the running flag and
  /// waits up to 2000 ms for it. 1, also when none runs; 0 without a lock.
  virtual int StopPollingThread();

  // ---- Registers and ports ----

  /// Writes a module register.
  virtual int WriteIO(unsigned slot, unsigned short reg, unsigned char value);
  /// Reads a module register into *value; 0xFF there when the request fails
  /// (a bad slot leaves *value unchanged).
  virtual int ReadIO(unsigned slot, unsigned short reg, unsigned char* value);
  /// Writes a 16-bit module register.
  virtual int WriteIOWord(unsigned slot, unsigned short reg, unsigned short value);
  /// Reads a 16-bit module register; 0xFFFF into *value when the request
  /// fails.
  virtual int ReadIOWord(unsigned slot, unsigned short reg, unsigned short* value);
  /// Writes (write = 1) or reads (write = 0) system register 0 to 31 of the
  /// frame and returns the register's byte as the exchange left it (the value
  /// passed when the exchange failed); 0 for a register above 31.
  virtual unsigned char SystIO(unsigned short reg, unsigned char value, unsigned char write);
  /// Writes a byte to an I/O port of the frame.
  virtual int WriteDirectIO(unsigned short port, unsigned char value);
  /// Reads a byte from an I/O port; 0xFF into *value on failure.
  virtual int ReadDirectIO(unsigned short port, unsigned char* value);
  /// Copies frame memory at address into buffer (length + 1 bytes: a zero
  /// byte is stored at index length). Returns the bytes copied; 0 on failure
  /// or for a null buffer.
  virtual std::uint32_t ReadRAM(std::uint32_t address, char* buffer, std::uint32_t length);
  /// Runs entry (1 to N) of a sequence table of register reads and writes on
  /// the module (its words: SEQ_END and the others in vexa6/types.h). data
  /// receives the bytes the sequence keeps and must have room for all of
  /// them. The table is checked after a first request that hands over
  /// writeData; a malformed table gives 0.
  virtual int ExecSequence(unsigned slot, char* data, std::uint32_t* table, unsigned short entry,
                           const char* writeData);

  // ---- Command channel ----

  /// Watches the module's status and notifies the slot's window when
  /// (status & mask) matches expected. A zero mask gives 0.
  virtual int EnablePolling(unsigned slot, unsigned char statusMask, std::uint32_t timeoutMs,
                            unsigned char expectedStatus);
  /// Sends a command frame (">" letter arguments "<") of length bytes. A
  /// nonzero statusMask asks for the slot's window to be told when the
  /// module's status matches expectedStatus.
  virtual int SendModuleCommand(unsigned slot, const char* command, unsigned length,
                                std::uint32_t timeoutMs, unsigned char statusMask,
                                unsigned char expectedStatus);
  /// Reads reply bytes: *length gives the capacity and receives the count
  /// (also after a failed request). A null buffer or a capacity of 0 gives 0.
  virtual int ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                                  std::uint32_t timeoutMs);
  /// Writes bytes to the module. Null data or length 0 gives 0.
  virtual int WriteBytesToModule(unsigned slot, const char* data, unsigned length);
  /// Reads a reply text; length as for ReadBytesFromModule.
  virtual int ReadStringFromModule(unsigned slot, char* buffer, unsigned* length,
                                   std::uint32_t timeoutMs);
  /// Waits until the module has reply data.
  virtual int WaitForAvailable(unsigned slot, std::uint32_t timeoutMs);
  /// Waits until the module has taken all written bytes.
  virtual int WaitEmptyFifoIn(unsigned slot);
  /// 1 if no reply bytes wait; also 1 for a bad slot or a failed request.
  virtual int IsEmptyFifo(unsigned slot);
  /// Discards waiting reply bytes.
  virtual void CleanFifo(unsigned slot);
  /// Transfers a trace from the module into buffer; count and the two
  /// parameters go to the driver as they are.
  virtual int XferOTDRTrace(unsigned slot, unsigned* buffer, unsigned count,
                            unsigned short firstParam, unsigned short secondParam);

  // ---- Window registration ----

  /// Registers the shell's window (kept by the driver under 0xFFFF).
  virtual int RegisterShell(HWND window);
  /// Registers the window that receives the slot's messages.
  virtual int RegisterApp(unsigned slot, HWND window);
  /// Removes the shell's registration.
  virtual int UnRegisterShell();
  /// Removes the slot's registration.
  virtual int UnRegisterApp(unsigned slot);
  /// Slot registered for the window; 0xFFFF if none or on failure.
  virtual unsigned GetModuleWithHandle(HWND window);
  /// Window registered for the slot; 0 (null) if none or on failure. The
  /// hardware path passes any slot to the driver.
  virtual HWND GetHandleWithModule(unsigned slot);

  // ---- Unsolicited data ----

  /// Takes up to count bytes of unsolicited data into buffer; returns the
  /// number taken, 0 on failure.
  virtual unsigned short ReadBC(unsigned slot, unsigned short count, char* buffer);
  /// Number of bytes of unsolicited data waiting; 0 on failure.
  virtual unsigned short NbBytesBC(unsigned slot);
  /// Discards the unsolicited data.
  virtual int CleanBC(unsigned slot);

  // ---- Identity and EEPROM ----

  /// Module ID; 0 on failure.
  virtual unsigned short GetModuleID(unsigned slot);
  /// Module version; 0 on failure.
  virtual unsigned short GetModuleVersion(unsigned slot);
  /// Serial number text into buffer (length + 1 bytes).
  virtual int GetModuleSerialNum(unsigned slot, char* buffer, unsigned length);
  /// Additional information of the module into buffer (length + 1 bytes).
  virtual int GetModuleAddInfos(unsigned slot, char* buffer, unsigned length);
  /// The information block of the module's standard EEPROM.
  virtual int GetStandardEEInfos(unsigned slot, char* buffer, unsigned length);
  /// Reads the standard EEPROM; buffer holds 128 bytes (a smaller length
  /// gives 0).
  virtual int ReadStandardEeprom(unsigned slot, char* buffer, unsigned length);
  /// Writes the standard EEPROM from 128 bytes.
  virtual int WriteStandardEeprom(unsigned slot, char* buffer, unsigned length);
  /// Reads the extended EEPROM; buffer holds 2048 bytes.
  virtual int ReadExtendedEeprom(unsigned slot, char* buffer, unsigned length);
  /// Writes length bytes of the extended EEPROM.
  virtual int WriteExtendedEeprom(unsigned slot, char* buffer, unsigned length);

  // ---- Units, LEDs, display ----

  /// 1 if unit 0 to 4 is present (selected and read back through system
  /// register 29).
  virtual int IsUnit(unsigned unit);
  /// Reserved; always 0.
  virtual int IsModule(unsigned slot);
  /// Writes module register 3 as 0x10 (on) or 0x00 (off).
  virtual int SetLEDModule(unsigned slot, int on);
  /// Lights (on nonzero) or puts out the LEDs of the units.
  virtual void SetLEDsUnits(int on);
  /// Switches the display's backlight through the video BIOS.
  virtual void SetLCDBackLight(int on);
  /// Selects the display output (modes 0, 1, other). Always 1.
  virtual int SetDisplayMode(unsigned short mode);
  /// Identifies the attached monitor into *id. Always 1.
  virtual int GetMonitorID(unsigned short* id);
  /// 1 if a monitor other than the built-in panel is attached.
  virtual int DetectCRT();
  /// Has the driver run software interrupt number interrupt with the register
  /// images words 0 to 3 of *regs; on success the answer comes back into them.
  virtual int SoftInt(unsigned short interrupt, DIOC_REGS* regs);
  /// Waits through the driver.
  virtual void WaitForMilli(unsigned ms);
  /// Waits through the driver.
  virtual void WaitForMicro(unsigned us);
  /// Number of modules the driver detected; 0xFFFF on failure.
  virtual unsigned GetNbModulesDetected();
  /// Reserved; does nothing and returns 0.
  virtual int SetBIOSPwrMngLevel(int level);
  /// Lets the driver process its pending module events once.
  virtual int PollProcessState();

 protected:
  /// One exchange of a request block with the driver: request code (1 to 53)
  /// and the block as input and output. Nonzero on success. A derived class
  /// that replaces it changes every inherited hardware operation.
  virtual int DoIOCtrl(std::uint32_t code, DIOC_REGS* block);

  /// Exchanges request 2 and returns word 0.
  int GetDriverFormat();

  // ---- Settings store (the only path to it) ----
  // Each call opens the key, creating it when missing, and closes it again.
  // A missing value is created with the default and the default returned.

  /// Text value, at most 255 bytes, up to its first zero byte. The default
  /// when the store cannot be used.
  std::string GetRegistryString(std::string key, std::string name, std::string def);
  /// 32-bit number value (the first 4 bytes of the data, low byte first; a
  /// shorter value is padded with zero bytes). The default when the store
  /// cannot be used.
  std::int32_t GetRegistryLong(std::string key, std::string name, std::int32_t def);
  /// Stores a text value; 1 if the key could be opened or created.
  int SetRegistryString(std::string key, std::string name, std::string text);
  /// Stores a 32-bit number value; 1 if the key could be opened or created.
  int SetRegistryLong(std::string key, std::string name, std::int32_t value);
  /// 1 if the key has a value named exactly name (case-sensitive, although
  /// the store's names are not); 0 otherwise or on any failure.
  int CheckForNameInKey(HKEY key, std::string name);

  /// Exchanges a request whose block carries buffer addresses: the full
  /// addresses travel beside the block (see vexa6/driver_abi.h), the block's
  /// words 4 and 5 get their low 32 bits.
  int ExchangeWithBuffers(std::uint32_t code, DIOC_REGS* block, const void* buffer4,
                          const void* data5);

  /// True when slot is not below the number of module slots.
  bool IsBadSlot(unsigned slot) const;
  /// The number of module slots, without a virtual call.
  unsigned GetSlotCount() const { return m_nbModules.load(std::memory_order_relaxed); }
  /// Sets the number of module slots.
  void SetNbModules(unsigned count);
  /// Checks a sequence table for ExecSequence: header (entry count in bits 0
  /// to 15, table length in words in bits 16 to 31), the entry's start index
  /// inside the table, and the end mark on the table's last word.
  static bool IsValidSequenceTable(const std::uint32_t* table, unsigned short entry);

 private:
  int ReadReply(std::uint32_t code, unsigned slot, char* buffer, unsigned* length,
                std::uint32_t timeoutMs);
  int ReadText(std::uint32_t code, unsigned slot, char* buffer, unsigned length);
  int SetResetLine(unsigned slot, bool asserted);

  std::shared_ptr<vexa6::platform::CWorkerThread> m_pollingThread;
  std::shared_ptr<CDriverDevice> m_hDriver;
  // Atomic: DetectHardware may change it while the polling thread checks a
  // slot against it on the same object.
  std::atomic<unsigned> m_nbModules{27};
};
