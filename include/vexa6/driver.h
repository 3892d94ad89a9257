// The module-manager driver as the library sees it, the library entry that
// opens it, and the test seam that puts an in-process device in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

/// A driver that answers from a recording of driver exchanges, so that a
/// session seen on a real frame runs again without the hardware. A process
/// records when VEXA_RECORD names a file: every exchange of the process
/// (those of the driver polling thread included) is appended to it as one
/// line, the file created with mode 0600. `vexa trace FILE` prints one
/// decoded. When VEXA_REPLAY names a recording, the process attach opens a
/// CReplayDriver of it in place of the character device (a device given to
/// SetDriverDevice still comes first), so an application runs unchanged
/// against it: `VEXA_REPLAY=bug.rec ./myapp`. VEXA_REPLAY_MATCH chooses how
/// that replay matches: "in-order" (the default, Match::IN_ORDER_PER_THREAD)
/// or "code-and-slot" (Match::BY_CODE_AND_SLOT); any other text is said on
/// standard error and matches in order.
///
/// The lines of a recording (fields separated by one space, numbers in
/// decimal):
///
///     #vexa6-record 1 pid PID time TIME
///         written when a process opens the file (TIME: the monotonic clock
///         in microseconds)
///     MICROS TICKS[+MS] THREAD CODE NAME SENT RESULT ANSWER [buffer=#HEX] [data=#HEX]
///         one exchange: MICROS the microseconds since the device's first
///         exchange, TICKS the milliseconds of the library's clock since then
///         (vexa6/clock.h: simulated time under a test clock) and +MS, where
///         it is not 0, the milliseconds of that clock until the answer came
///         (so that two runs of one session still differ only in their first
///         two fields), THREAD "P" for
///         the driver polling thread, "T1", "T2", ... for the others in the
///         order of their first exchange, CODE the request code and NAME its
///         name, SENT and ANSWER the six words of the block as sent and as
///         answered separated by commas ("@" for word 4 or 5 where it held the
///         address of a caller's buffer), RESULT "ok" or "fail", buffer= the
///         bytes the driver left in the caller's buffer and data= the bytes the
///         caller handed to it, in upper-case hexadecimal, as far as the
///         request fixes their size
///
/// Lines are written when an exchange returns, each in one write, so the
/// lines of one thread are in order while threads may interleave.
///
/// Each exchange is matched against the recording: by default the next
/// recorded exchange of the same thread (the polling thread with the
/// recorded polling thread, the other threads by the order of their first
/// exchange); with Match::BY_CODE_AND_SLOT, the next recorded exchange with
/// the same request code and slot whatever its thread. A match requires the
/// same code, the same words sent (an address word only as present or not)
/// and the same data bytes; it is answered with the recorded result, words
/// and buffer bytes. Anything else is a divergence: the exchange fails with
/// the block left as sent, the recording is not advanced, the divergence is
/// listed by Divergences() and, for the first of each thread, written to
/// standard error unless SetReporting(false).
///
/// Timing under a stepped test clock (CTestClock::SetStepped). The replay's
/// times count from its own first exchange, as the recording's do. A matched
/// exchange is answered no earlier than the recorded TICKS plus MS: one
/// that comes sooner waits on the clock, as the recorded driver kept its
/// caller waiting. A worker thread (the driver polling thread) waits inside
/// its pass, so its next pass is at the millisecond after the recorded
/// answer; an application thread moves time itself, running the passes its
/// wait spans, as in the recorded run. So a recording made under the
/// stepped clock, replayed under it by the same application with the same
/// calls, gets every answer at the tick it came in the recording and makes
/// the same polling passes: no divergence, and whatever depends on time
/// (simulated modules' streams, the messages in the windows) the same. An
/// exchange that comes later than recorded is answered at once; time is
/// never part of the match. Without a stepped clock answers are never held.
class VEXA6_API CReplayDriver : public CDriverDevice {
 public:
  /// How exchanges find their recorded counterpart.
  enum class Match {
    IN_ORDER_PER_THREAD,  ///< each thread in its recorded order
    BY_CODE_AND_SLOT,     ///< in order per request code and slot, any thread
  };

  /// One exchange that the recording did not foresee.
  struct Divergence {
    std::string thread;      ///< "P", "T1", ... as the recording names it
    std::uint32_t code = 0;  ///< the request code that came
    std::size_t line = 0;    ///< line of the exchange expected, 0 for none
    std::string text;        ///< which request, what was expected, what came
  };

  /// Reads nothing yet: the recording is read by Open.
  explicit CReplayDriver(std::string path, Match match = Match::IN_ORDER_PER_THREAD);
  ~CReplayDriver() override;
  CReplayDriver(const CReplayDriver&) = delete;
  CReplayDriver& operator=(const CReplayDriver&) = delete;

  /// Reads the recording. False when it cannot be read or is not a
  /// recording of a version this library reads (Error() says why). A last
  /// line without its newline (the recording process stopped while writing
  /// it) is left out and Error() says so while Open succeeds.
  bool Open() override;
  /// Always succeeds.
  bool Close() override;
  /// Answers from the recording, as above.
  int Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) override;

  /// Why Open failed, or what it left out; empty otherwise.
  std::string Error() const;
  /// The divergences so far, oldest first (the first 1000).
  std::vector<Divergence> Divergences() const;
  /// Recorded exchanges not answered yet.
  std::size_t Remaining() const;
  /// Whether the first divergence of each thread goes to standard error
  /// (default true).
  void SetReporting(bool on);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
