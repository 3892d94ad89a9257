// The fast power meters' command interpreter core, shared by the one-, two-
// and four-channel variants.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// The unit of a fast power meter channel's readings, as ">unit" stores it.
enum EFPMUnit : std::int32_t {
  FPM_UNIT_VALUE = 0,    ///< the plain simulated value, 20.0000 to 20.9999
  FPM_UNIT_WATT = 1,     ///< watts
  FPM_UNIT_VALUE_2 = 2,  ///< the plain simulated value, as FPM_UNIT_VALUE
  FPM_UNIT_DBM = 3,      ///< dBm
  FPM_UNIT_DB = 4,       ///< dB relative to the channel's reference
};

/// The range of a fast power meter channel, as ">hdr" stores it.
enum ERange : std::int32_t {
  FPM_RANGE_NORMAL = 0,  ///< normal range
  FPM_RANGE_HDR = 1,     ///< high dynamic range
};

/// The range number of a fast power meter channel, 0 to 6, as "E" stores it.
enum ERangeNumber : std::int32_t {
  FPM_RANGE_NUMBER_MIN = 0,  ///< the lowest range number
  FPM_RANGE_NUMBER_MAX = 6,  ///< the highest range number
};

/// The abstract interpreter of the fast power meters (module IDs 358 to 369).
/// It parses every command frame, keeps the settings that all channels share
/// (acquisition mode, emission period, block rate, trigger) and streams
/// simulated powers into the BC buffer; everything that exists per channel
/// lives in the variants (CParserFPM1, CParserFPM2, CParserFPM4) behind the
/// nineteen pure virtual operations, declared here in their slot order.
///
/// Streaming, while interrupt mode is on and at most once a period:
///  - continuous acquisition ("*" with 1): the mode byte 1, then
///    period / 1000 x block rate blocks of one 7-byte power record per
///    channel, then the 7-byte reference record of the last "F", once;
///  - non-continuous acquisition ("*" with 2): the mode byte, the number n
///    of readings per channel (2 bytes, least significant first), then one
///    channel block (3 + 4 x n bytes) per channel; 4096 readings per channel
///    in all, after which interrupt mode goes off and the mode returns to 3
///    (stopped). The count of readings still to deliver belongs to the whole
///    library: it outlives the interpreter, and an acquisition stopped early
///    goes on from where it stopped.
/// Floats travel as IEEE 754 single precision, least significant byte
/// first. Nothing is emitted while stopped, even with interrupt mode on. An
/// emission that does not fit whole into the free room of the BC buffer is
/// not appended and counts for nothing: its reference record stays waiting
/// and its readings stay to deliver.
///
/// Commands (the letter at offset 1, decimal numbers at fixed offsets):
/// "!" stop, "*" start (mode at 2), "C" digits, "E" range number, "e" echo
/// mode, "F" reference, ">freq" block rate, ">hdr" range, "i" identity,
/// "L" wavelength, "M" averages, "O"/"r"/"x" nothing, "Q" the bytes 0x00
/// 0x01, "S" emission rate, "T" clear the status events, "t" self test or
/// ">trig" trigger, ">unit" unit, "v" version, "W" block the input once,
/// "c" a 15 s wait. While a non-continuous acquisition runs every command
/// but "!" is refused. Refusals are reported only by WM_MOD_CMD_ERROR when
/// notification is asked for; ParseCommand always returns 1.
///
/// Threads: commands run on the sending thread, emissions on the polling
/// thread; every setting, the core's and the variants', is guarded by one
/// lock of the interpreter.
class VEXA6_API CParserFPM : public CParser {
 public:
  /// The initial settings: stopped, period 250 ms, block rate 8.
  CParserFPM(unsigned slot, CSimulMod* owner);
  /// Copies every setting; the copy has a lock of its own.
  CParserFPM(const CParserFPM& other);
  /// Copies every setting.
  CParserFPM& operator=(const CParserFPM& other);
  ~CParserFPM() override;

  /// Handles one frame; always 1.
  int ParseCommand(const char* frame, int notify) override;
  /// Appends at most one emission to the BC buffer and returns its length;
  /// 0 when none was due or it did not fit.
  unsigned IsInterRequested() override;

  // ---- The variants' operations, in slot order ----

  /// 1 if the channel argument of "c" is accepted.
  virtual int DocCommand(unsigned channel) = 0;
  /// 1, 2 or 4.
  virtual unsigned GetNbrOfChannels() = 0;
  /// 1 if the selector of "i" is accepted.
  virtual int CheckiCommandArguments(std::int32_t selector) = 0;
  /// Sets the channel's number of significant digits; 1 accepted, 0 refused.
  virtual int DoCCommand(unsigned channel, unsigned digits) = 0;
  /// Takes a reference on the channel (under the reference lock); 1 or 0.
  virtual int DoFCommand(unsigned channel) = 0;
  /// 1 when the channel's number of averages is not 1.
  virtual int GetAveragingState(unsigned channel) = 0;
  /// The channel's EFPMUnit.
  virtual std::uint8_t GetUnits(unsigned channel) = 0;
  /// The channel's number of significant digits.
  virtual std::uint8_t GetNbrSignDig(unsigned channel) = 0;
  /// The channel's range and range number.
  virtual void GetRangeInfo(ERange& range, ERangeNumber& number, unsigned channel) = 0;
  /// Sets the channel's wavelength in nm; 1 or 0.
  virtual int DoLCommand(unsigned channel, double wavelength) = 0;
  /// Sets the channel's unit; 1 or 0.
  virtual int DoUnitCommand(unsigned channel, unsigned unit) = 0;
  /// Sets the channel's range; 1 or 0.
  virtual int DoHdrCommand(unsigned channel, unsigned on) = 0;
  /// Sets the channel's range number; 1 or 0.
  virtual int DoECommand(unsigned channel, unsigned number) = 0;
  /// The channel's reference in mW.
  virtual double GetCurrentRef(unsigned channel) = 0;
  /// The channel's offset.
  virtual double GetCurrentOffset(unsigned channel) = 0;
  /// 1 if the channel argument of "M" is accepted.
  virtual int DoValidateChanArg(unsigned channel) = 0;
  /// Stores the channel's offset.
  virtual void SetCurrentOffset(double offset, unsigned channel) = 0;
  /// Stores the channel's number of averages.
  virtual void SetNbrOfAverage(unsigned averages, unsigned channel) = 0;
  /// Readings per channel in a full block (last 0) or in the last block.
  virtual std::int16_t GetNbOfPntsPerChannelPerBlock(int last) = 0;

  /// Readings per channel in one non-continuous acquisition.
  static constexpr unsigned READINGS_PER_ACQUISITION = 4096;
  /// Size of a power record and of a reference record.
  static constexpr unsigned RECORD_SIZE = 7;
  /// Room for one channel block of a non-continuous emission.
  static constexpr unsigned BLOCK_BUFFER_SIZE = 1019;
  /// The most readings one channel block holds.
  static constexpr unsigned MAX_BLOCK_READINGS = (BLOCK_BUFFER_SIZE - 3) / 4;

 protected:
  /// Appends a continuous emission and sets count to its length (0 when it
  /// did not fit). Called with the interpreter lock held.
  void BuildContinuousPacket(unsigned& count);
  /// Appends a non-continuous emission and sets count to its length (0 when
  /// it did not fit); after the last block the mode is 3. Called with the
  /// interpreter lock held.
  void BuildNonContinuousPacket(unsigned& count);
  /// Writes a power record of channel (from 1) into record (RECORD_SIZE
  /// bytes). Returns 1.
  int GetRandomPacket(char* record, unsigned channel);
  /// Writes the reference record of channel (from 1) into record
  /// (RECORD_SIZE bytes). Returns 1.
  int GetReferencePacket(char* record, unsigned channel);
  /// Writes a channel block of readings values into block (size bytes);
  /// last adds the last flag. Returns 0, having written what fitted, when
  /// size is too small for the readings.
  int GetNonContRandomPacket(char* block, unsigned size, unsigned channel, unsigned readings,
                             int last);
  /// One simulated power, about 20 uW, in unit (reference in mW for FPM_UNIT_DB).
  float GetRandomPower(EFPMUnit unit, double reference, double ignored);
  /// ">freq": sets the block rate from a rate code. 1 accepted, 0 refused.
  int DoFreqCommand(unsigned channel, unsigned code);
  /// "M": sets the channel's averages. 1 accepted, 0 refused.
  int DoMCommand(unsigned channel, unsigned averages);
  /// "S": sets the period from a rate code. 1 accepted, 0 refused (also when
  /// it lowered the period to the highest possible one).
  int DoSCommand(unsigned channel, unsigned code);
  /// ">trig": sets the trigger mode. 1 accepted, 0 refused.
  int DoTrigCommand(unsigned mode, unsigned firstCount, unsigned secondCount, unsigned unused);
  /// The highest period in ms at which a continuous emission at blockRate
  /// holds at most 128 power records, at most 8000.
  unsigned RetHighestPossPeriod(unsigned blockRate);

  /// The interpreter lock. Guards every setting below and the variants'
  /// per-channel settings: the polling thread builds records from them while
  /// commands change them. It is also the reference lock, so an "F" and the
  /// emission that reports it never interleave. Recursive: the core holds it
  /// while it asks the variants, whose operations take it too.
  mutable std::recursive_mutex m_lock;

  /// The settings that all channels share, in their order: copied whole,
  /// under both locks.
  struct SState {
    /// The 18 accepted rate codes, each six digits and ";" (tenths of a hertz).
    std::string periodTable;
    /// Hz: "S" never asks for more emissions per second.
    std::uint32_t maxEmissionRate = 16;
    /// The most averages that "M" accepts.
    std::uint32_t maxAverages = 9999;
    /// Upper limit of a channel offset (no command uses it).
    double maxOffset = 1.0;
    /// Lower limit of a channel offset (no command uses it).
    double minOffset = 1e-12;
    /// Bound of the block rate in continuous acquisition and of the "S" rate.
    std::uint32_t maxBlockRate = 256;
    /// ms before the first block of a triggered non-continuous acquisition.
    std::uint32_t triggerWait = 5000;
    /// Below this many readings left, the next non-continuous block is the last.
    std::uint32_t lastBlockThreshold = 254;
    /// ms, the least time between two emissions.
    std::uint32_t period = 250;
    /// Power records per channel per second in continuous acquisition.
    std::uint32_t blockRate = 8;
    /// Index from 0 of the channel whose new reference waits to be reported; -1: none.
    std::int32_t referenceChannel = -1;
    /// Nonzero until the first power has seeded the generator.
    std::int32_t seedPending = 1;
    /// 1 continuous, 2 non-continuous, 3 stopped; the first byte of every emission.
    std::int32_t acquisitionMode = 3;
    /// Set by the first "W"; later ones do nothing.
    std::int32_t blockSent = 0;
    /// 0 or 1, set by ">trig".
    std::int32_t triggerMode = 0;
    /// The period to restore after the trigger wait.
    std::uint32_t savedPeriod = 0;
  };
  /// The shared settings, under m_lock.
  SState m_state;

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Stop(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Start(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Digits(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome RangeNumber(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Reference(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Frequency(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Range(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Averages(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Rate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome SelfTestOrTrigger(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Unit(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome BlockInput(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Calibrate(const vexa6::simulator::CFrameArgs& args);

  bool IsRateCode(unsigned code) const;
  bool Fits(std::uint64_t size);

  std::vector<char> m_emission;  // scratch of the emissions, under m_lock
};
