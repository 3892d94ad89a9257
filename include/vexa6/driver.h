// The module-manager driver as the library sees it, the library entry that
// opens it, and the test seam that puts an in-process device in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vexa6/driver_abi.h"
#include "vexa6/export.h"
#include "vexa6/types.h"

/// A device that takes the library's driver requests. The library holds one
/// per process, opened by the process attach of LibraryEntry. Implementations
/// must be safe to call from several threads at once: application threads and
/// the driver polling thread exchange requests without a lock.
class VEXA6_API CDriverDevice {
 public:
  virtual ~CDriverDevice();

  /// Called once by the process attach. Returns false when the device is not
  /// there; the library then runs without the driver (every request fails).
  virtual bool Open() = 0;

  /// Called by the process detach of an opened device. Returns false when the
  /// close failed; the library then keeps the device as it was.
  virtual bool Close() = 0;

  /// One exchange: request code 1 to 53 and the block with the full buffer
  /// addresses beside it. The device answers in arg.regs. Returns nonzero on
  /// success, 0 on failure; arg.regs is taken back in both cases.
  virtual int Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) = 0;
};

/// The character device named by VEXA_DRIVER (default /dev/modmng), read at
/// Open. This is what the library opens unless SetDriverDevice says otherwise.
class VEXA6_API CCharDriverDevice : public CDriverDevice {
 public:
  CCharDriverDevice();
  ~CCharDriverDevice() override;
  CCharDriverDevice(const CCharDriverDevice&) = delete;
  CCharDriverDevice& operator=(const CCharDriverDevice&) = delete;

  /// Opens the path read-only; only a character device that answers the
  /// probe request (VEXA6_DRIVER_PROBE_REQUEST) is accepted, so another
  /// device at that path (/dev/null, a terminal) is not taken for the driver.
  bool Open() override;
  /// Closes the file descriptor.
  bool Close() override;
  /// ioctl(fd, code, &arg); success when it returns 0.
  int Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) override;

 private:
  int m_fd = -1;
};

/// Makes the next process attach (LibraryEntry(DLL_PROCESS_ATTACH)) open the
/// given device instead of the character device; null goes back to the
/// character device. The device already opened is not affected: detach and
/// attach again to switch.
VEXA6_API void SetDriverDevice(std::shared_ptr<CDriverDevice> device);

/// The library entry. Runs by itself when the library is loaded (attach) and
/// unloaded (detach); may also be called directly, for example by a test that
/// switches to a CFakeDriver:
///   - DLL_PROCESS_ATTACH: opens the device once and sets the driver present
///     flag when that succeeded; returns 1.
///   - DLL_PROCESS_DETACH: closes an opened device; returns 1, or 0 when the
///     close failed (the device is then kept).
///   - DLL_THREAD_ATTACH, DLL_THREAD_DETACH: nothing; returns 1.
/// Attach does nothing more while a device is open (a second attach returns 1).
/// Objects created before a detach keep the device they copied.
VEXA6_API int LibraryEntry(unsigned long reason);

/// The driver present flag: 1 while the process attach opened the device.
VEXA6_API int IsDriverPresent();

/// An in-process driver for tests. It records every exchange and answers
/// through a handler, so that driver presence, every answer word, every
/// failure and what the driver writes into a caller's buffer can be scripted.
///
///     auto fake = std::make_shared<CFakeDriver>();
///     fake->SetHandler([](std::uint32_t code, DIOC_REGS& regs, void* buffer,
///                         const void* data) {
///       if (code == 42) regs.reg[1] = 321;  // GetModuleID answers 321
///       return 1;
///     });
///     SetDriverDevice(fake);
///     LibraryEntry(DLL_PROCESS_DETACH);
///     LibraryEntry(DLL_PROCESS_ATTACH);
///
/// Thread-safe: the handler runs outside the fake's own lock, on the thread
/// that made the request.
class VEXA6_API CFakeDriver : public CDriverDevice {
 public:
  /// One recorded exchange.
  struct Record {
    std::uint32_t code = 0;    ///< request code
    DIOC_REGS sent;            ///< the block as the library sent it
    std::uint64_t buffer = 0;  ///< full address beside word 4 (0 if none)
    std::uint64_t data = 0;    ///< full address beside word 5 (0 if none)
  };

  /// Answers one request: may change regs (the answer), write through buffer
  /// (the caller's buffer named by word 4, may be null) and read data (named
  /// by word 5, may be null). Returns nonzero for success.
  using Handler =
      std::function<int(std::uint32_t code, DIOC_REGS& regs, void* buffer, const void* data)>;

  /// A present driver whose every exchange succeeds and leaves the block as
  /// it was sent.
  CFakeDriver();
  ~CFakeDriver() override;

  /// Whether Open succeeds (default true: the driver is present).
  void SetPresent(bool present);
  /// Whether Close succeeds (default true).
  void SetCloseResult(bool ok);
  /// The handler that answers every exchange; null restores the default.
  void SetHandler(Handler handler);

  /// Every exchange so far, oldest first.
  std::vector<Record> Exchanges() const;
  /// The exchanges with one request code.
  std::vector<Record> Exchanges(std::uint32_t code) const;
  /// Forgets the recorded exchanges.
  void ClearExchanges();
  /// Number of Open and Close calls so far.
  int OpenCount() const;
  int CloseCount() const;  ///< see OpenCount

  bool Open() override;
  bool Close() override;
  int Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) override;

 private:
  mutable std::mutex m_lock;
  bool m_present = true;
  bool m_closeOk = true;
  int m_opens = 0;
  int m_closes = 0;
  std::shared_ptr<Handler> m_handler;
  std::vector<Record> m_log;
};
