// The PMD analyser's command interpreter.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the PMD analyser, module ID 285: a module with a scanning
/// motor that measures over a span around a scanning center chosen per
/// wavelength, in one of up to ten ranges.
///
/// It posts no window message itself. ParseCommand returns 1 for a handled
/// command and 0 for a failed one (the simulator then reports
/// WM_MOD_CMD_ERROR when notification was asked for), and progress shows in
/// the status byte: bit 2 while an acquisition runs, bit 4 while the motor
/// moves (scans, reset, move), bit 5 after a failed command, bit 6 while a
/// command is handled. The constructor switches the simulator into true
/// polling mode, so a command sent with a status mask is confirmed with
/// WM_MOD_CMD_DONE when those bits reach the expected status.
///
/// Replies and streamed data go to the output FIFO, numbers most significant
/// byte first. While interrupt mode is on the emission advances the running
/// activity once per period: DC readings (80 ms), the packets of a filtered
/// (synthesized) or raw (stored, from "SIMPMD.DAT") measurement (80 ms), the
/// end of a motor reset (10 s) or move (2 s). It never announces bytes.
///
/// Commands (letter at offset 1, second letter at 2, number at 3): "!" stop
/// the scan, "#" / "@" optical AC reading, "$" raw scan, "*" filtered scan,
/// "?" DC reading, "CC" scanning center, "CD" next direction, "CH" wavelength,
/// "CL", "CN", "CP" motor to the scan's near end, "CS" range, "CU" extended
/// ranges, "ED" / "EF" DC acquisition on / off, "ET" DC gain, "FR"
/// polarization factor, "FW", "G", "R", "PF", "PV", "PW" motor move, "PZ"
/// motor reset, "W" block input once, "e" echo, "i" setup block, "t" self
/// test, "v" version.
class VEXA6_API CParserPmd : public CParser {
 public:
  /// Seeds the process-wide generator with the time of day, switches the
  /// owner (if any) into true polling mode and draws the DC level.
  CParserPmd(unsigned slot, CSimulMod* owner);
  /// Copies every setting and block; the copy gets buffers of its own.
  CParserPmd(const CParserPmd& other);
  /// As the copy constructor.
  CParserPmd& operator=(const CParserPmd& other);
  /// Releases the measurement and packet buffers.
  ~CParserPmd() override;

  /// Handles one frame; 1 when handled, 0 when it failed or there is no
  /// owner. notify is not used.
  int ParseCommand(const char* frame, int notify) override;
  /// Advances the running activity once per period, data into the output
  /// FIFO; always returns 0.
  unsigned IsInterRequested() override;

  /// value with its two bytes exchanged.
  static std::uint16_t WORDBigToLittle(std::uint16_t value);
  /// value with its four bytes in reverse order.
  static std::uint32_t DWORDBigToLittle(std::uint32_t value);

  /// Number of range indexes (0 is never allowed; 8 and 9 are extended).
  static constexpr unsigned NBR_OF_RANGES = 10;
  /// Largest scanning center accepted by "CC".
  static constexpr std::uint32_t MAX_SCANNING_CENTER = 25000;

 private:
  // The setup blocks, field by field as they are sent (numbers most
  // significant byte first; the first byte counts the bytes after it).
  struct WaveLengthBlock {
    std::uint16_t wavelength[8];
  };
  struct CenterBlock {
    std::uint32_t center[8];
  };
  struct ScanBlock {
    std::uint16_t waveLengthIndex;
    std::uint16_t waveLength;
    std::uint32_t scanningCenter;
    std::uint32_t scanStart;
    std::uint32_t scanStop;
    std::uint32_t fixed200;
    std::uint16_t range;
    std::uint16_t pointCount;
    std::uint16_t dcGain;
    std::uint16_t fixed2;
  };

  // Interrupt mode as the last activity change left it, switched by the
  // caller once m_lock is released.
  enum class InterChange { None, Off, On };

  void CopyFrom(const CParserPmd& other);  // both m_lock held
  void ApplyInterChange(InterChange change);

  // The command handlers, run with m_lock held; the table is in
  // ParseCommand.
  vexa6::simulator::EOutcome Stop(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome OpticAC(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome RawScan(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome FilteredScan(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome DC(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome CCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome ECommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome FCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome PCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome BlockInput(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Setup(const vexa6::simulator::CFrameArgs& args);

  // Setup and queries (with m_lock held).
  int GetSetup(unsigned index);
  int SelectRange(std::uint16_t range);
  int SelectWaveLength(std::uint16_t index);
  int SetScanningCenter(std::uint32_t center, std::uint16_t index);
  int SelectDCGain(std::uint16_t gain);
  int GetNbWaveLength();
  int GetNextAcqDir();
  int GetPolarizationFactor();
  int ReadOpticAC();
  void SetExtendedRanges(std::uint16_t on);
  bool IsRangeAllowed(unsigned range) const;
  void RecomputeScanLimits();

  // Acquisition and motor (with m_lock held).
  int StartFilteredAcq();
  void BuildFilteredMeasure();
  int StartRawAcq();
  std::string GetFrangeFilePath();
  void LoadRawMeasure();
  std::uint16_t BuildPacket();
  int StopAcq();
  int StartDCAcq(unsigned value);
  int StopDCAcq();
  int ReadDC(std::uint16_t* out);
  int ResetMotor();
  int MoveMotorToPos(std::uint32_t position);
  void StartActivity(int state, std::uint32_t period);
  void StartScan(int state);
  void ReleaseBuffers();

  // One command at a time: keeps the busy bit and the interrupt mode
  // switches of two sending threads in command order. Taken before the
  // polling lock; the polling thread never takes it.
  std::mutex m_commandLock;
  // Guards every field below: commands change them while the polling
  // thread's emission reads them and the buffers it copies from.
  mutable std::mutex m_lock;

  // The settings, the setup blocks, the measurement and the packet being
  // sent: copied whole, under both locks, with buffers of the copy's own.
  struct SState {
    std::uint16_t extendedRanges = 0;
    std::uint32_t lowerSpan[NBR_OF_RANGES];
    std::uint32_t upperSpan[NBR_OF_RANGES];
    std::uint32_t scanTime[NBR_OF_RANGES];
    std::uint8_t direction = 0;
    std::uint32_t motorPosition = 11000;
    std::uint32_t period = 80;
    std::uint16_t range = 3;
    bool hasMeasure = false;
    std::vector<std::uint16_t> measure;
    bool hasPacket = false;
    std::vector<std::uint16_t> packet;  // samples already in wire order
    std::uint16_t pointCount = 3584;
    std::uint16_t pointsPerPacket = 1;
    std::uint16_t pointsSent = 0;
    std::uint16_t dcLevel = 0;
    std::int32_t inputBlockSent = 0;
    WaveLengthBlock waveLengthBlock;
    CenterBlock centerBlock;
    ScanBlock scanBlock;
    std::uint16_t maxCenter = MAX_SCANNING_CENTER;
    std::uint16_t rangeCount = 8;
  };
  SState m_state;
  // The running activity, copied as it stands; also read without m_lock by
  // the emission's idle test.
  std::atomic<std::int32_t> m_acqState{0};
  // Not copied: a copy has no pending switch of its own.
  InterChange m_interChange = InterChange::None;
};
