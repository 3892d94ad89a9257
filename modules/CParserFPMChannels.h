// The per-channel settings of the fast power meters, and the operations on
// them that the one-, two- and four-channel variants share.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CParserFPM.h>

/// The settings of one fast power meter channel, at their initial values.
struct VEXA6_API CFPMChannelSettings {
  std::int32_t significantDigits = 3;     ///< bits 5 to 7 of a power record's byte 1
  double reference = 1.0;                 ///< mW; divides the power in dB
  std::int32_t unit = FPM_UNIT_DBM;       ///< EFPMUnit of the readings
  double wavelength = 850.0;              ///< nm, set by "L"
  double minWavelength = 1100.0;          ///< nm, the lowest that "L" accepts
  double maxWavelength = 1600.0;          ///< nm, the highest that "L" accepts
  double offset = 1.0;                    ///< only through Get/SetCurrentOffset
  std::uint32_t averages = 1;             ///< the channel averages unless this is 1
  std::int32_t range = FPM_RANGE_NORMAL;  ///< ERange
  std::int32_t rangeNumber = 3;           ///< ERangeNumber, 0 to 6
};

/// The variants' side of CParserFPM for a meter of CHANNELS channels: the
/// per-channel settings and eighteen of the nineteen operations (the block
/// sizes, GetNbOfPntsPerChannelPerBlock, are each variant's own). Channel
/// numbers are those of the frames: 1 to CHANNELS address the channels; a
/// one-channel meter also takes 0 for its channel, except in "M". "c" and
/// "i" accept 0 to CHANNELS. Every value is compared unsigned, so a
/// negative one is never accepted. The getters and the offset and averages
/// setters ignore the number on a one-channel meter; on the others a number
/// the meter does not have reads 0 and stores nothing. Every operation
/// takes the interpreter lock. Instantiated for 1, 2 and 4 channels.
template <unsigned CHANNELS>
class VEXA6_API CParserFPMChannels : public CParserFPM {
 public:
  /// Every channel at its initial settings.
  CParserFPMChannels(unsigned slot, CSimulMod* owner);
  /// Copies the core and every channel's settings.
  CParserFPMChannels(const CParserFPMChannels& other);
  /// Copies the core and every channel's settings.
  CParserFPMChannels& operator=(const CParserFPMChannels& other);
  ~CParserFPMChannels() override;

  /// 1 for 0 to CHANNELS.
  int DocCommand(unsigned channel) override;
  /// CHANNELS.
  unsigned GetNbrOfChannels() override;
  /// 1 for 0 to CHANNELS.
  int CheckiCommandArguments(std::int32_t selector) override;
  /// Digits 0 to 4 are stored, 5 is stored as 3, others refused.
  int DoCCommand(unsigned channel, unsigned digits) override;
  /// The channel's reference becomes 0.05 mW and waits to be reported by
  /// the next continuous emission (only the last one taken before it).
  int DoFCommand(unsigned channel) override;
  /// 1 when the channel's averages are not 1.
  int GetAveragingState(unsigned channel) override;
  /// The channel's unit.
  std::uint8_t GetUnits(unsigned channel) override;
  /// The channel's significant digits.
  std::uint8_t GetNbrSignDig(unsigned channel) override;
  /// The channel's range and range number.
  void GetRangeInfo(ERange& range, ERangeNumber& number, unsigned channel) override;
  /// Accepted from the minimum to the maximum wavelength, both included.
  int DoLCommand(unsigned channel, double wavelength) override;
  /// Units 0 to 4.
  int DoUnitCommand(unsigned channel, unsigned unit) override;
  /// 0 always; 1 only while the range number is 1 to 5.
  int DoHdrCommand(unsigned channel, unsigned on) override;
  /// Up to 6; in high dynamic range only 1 to 5.
  int DoECommand(unsigned channel, unsigned number) override;
  /// The channel's reference in mW.
  double GetCurrentRef(unsigned channel) override;
  /// The channel's offset.
  double GetCurrentOffset(unsigned channel) override;
  /// 1 for 1 to CHANNELS.
  int DoValidateChanArg(unsigned channel) override;
  /// Stores the channel's offset.
  void SetCurrentOffset(double offset, unsigned channel) override;
  /// Stores the channel's averages.
  void SetNbrOfAverage(unsigned averages, unsigned channel) override;

 protected:
  /// One element per channel: channel k is element k - 1. Copied whole,
  /// under both locks.
  std::array<CFPMChannelSettings, CHANNELS> m_channels;

 private:
  CFPMChannelSettings* Addressed(unsigned channel);
  const CFPMChannelSettings* Read(unsigned channel) const;
  CFPMChannelSettings* Read(unsigned channel);
};

extern template class CParserFPMChannels<1>;
extern template class CParserFPMChannels<2>;
extern template class CParserFPMChannels<4>;
