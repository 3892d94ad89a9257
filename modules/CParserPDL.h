// The PDL meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/modules/PowerMeterReading.h>
#include <vexa6/parser.h>

/// Interpreter of the PDL meter, module ID 286. It streams into the output
/// FIFO, not the BC buffer, in one of two modes chosen by "m":
///  - PDL mode (0, the initial one): "*" (or "Z" for a reference
///    acquisition) starts an acquisition of a number of 75-byte DUT or CPL
///    packets, one every acquisition period (seconds), each with a packet
///    number, random measurement values and the running means and mean
///    deviations of some of them (floats, most significant byte first); the
///    last packet switches interrupt mode off.
///  - Reflection mode (1): "*" starts an endless stream of 75-byte reading
///    packets (a return-loss reading packet padded with "0" characters), one
///    every stream period (ms); after an "O" the stream carries one
///    minimum-reflection packet instead.
///
/// Commands (letter at offset 1; see each for its arguments): "!" interrupt
/// mode off; "*" start; "?" optical power packets (selector at 2: 0, 1 or
/// 2); "A" "E" "F" "G" "H" "R" "o" "x" "z" nothing; "B" "0"; "C" resolution;
/// "D" "K" "W" display mode of channel 0, 1 or both (2), the first "W" also
/// blocking the simulator's input; "I" "OFF" or "00=ON"; "L" wavelength;
/// "M" packets per acquisition (0 to 9999); "m" mode; "O" offset (index at
/// 2); "P" acquisition period (2 to 9999 s) or, with "," at offset 6, an
/// entry of the wavelength pair; "Q" "0000,0"; "S" rate and stream period,
/// with "," at offset 4, or a fixed query; "T" clear the status byte but
/// bit 7; "Z" reference acquisition; "c" wait 10 s; "e" echo mode; "i"
/// identity (selectors by mode); "t" self test; "v" version. Anything else
/// is rejected. ParseCommand always returns 1.
class VEXA6_API CParserPDL : public CParser {
 public:
  /// Bytes of a streamed packet (DUT, CPL, reflection-mode reading or
  /// minimum-reflection packet).
  static constexpr unsigned STREAM_PACKET_SIZE = 75;
  /// Room that the 75-byte builders need: a packet and its 0 byte.
  static constexpr unsigned STREAM_PACKET_BUFFER = STREAM_PACKET_SIZE + 1;
  /// Room that the optical power packet needs: 15 bytes and a 0 byte.
  static constexpr unsigned PACKET_BUFFER = vexa6::powermeter::PACKET_SIZE + 1;

  /// PDL mode, DUT packets, 5 packets 5 s apart; dBm, 1550 nm, offsets 0,
  /// a 200 ms stream period, resolution 3, reference -14.0 dBm.
  CParserPDL(unsigned slot, CSimulMod* owner);
  /// Copies every setting; the copy has a lock of its own.
  CParserPDL(const CParserPDL& other);
  /// Copies every setting.
  CParserPDL& operator=(const CParserPDL& other);
  /// Nothing beyond the base.
  ~CParserPDL() override;

  /// Handles one command frame (see the class comment) and posts the
  /// completion message when notify is set. Always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// The packet due at the current mode's period, into the output FIFO;
  /// returns 75, or 0 when none was due. The last packet of an acquisition
  /// switches interrupt mode off.
  unsigned IsInterRequested() override;

 protected:
  /// The reflection-mode reading packet and its 0 byte into packet
  /// (STREAM_PACKET_BUFFER bytes); a nonzero flag sets bit 7 of byte 0.
  /// Returns 1.
  int GetRandomPacket(char* packet, int flag);
  /// The minimum-reflection packet, padded to 75 bytes, and its 0 byte.
  /// Returns 1.
  int GetMinReflectionPacket(char* packet, int flag);
  /// The optical power packet for channel (sent in byte 2) and its 0 byte
  /// into packet (PACKET_BUFFER bytes). Returns 1.
  int GetOpticalPowerPacket(char* packet, unsigned channel);
  /// A DUT packet of the current acquisition and its 0 byte; last marks the
  /// acquisition's last packet. Updates the running statistics. Returns 1.
  int GetPDLDUTPacket(char* packet, int last);
  /// A CPL packet of the current acquisition and its 0 byte; last marks the
  /// acquisition's last packet. Updates the running statistics. Returns 1.
  int GetPDLCPLPacket(char* packet, int last);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Start(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome OpticalPower(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Resolution(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome DisplayMode(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome PacketsPerAcquisition(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Mode(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Offset(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Period(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Rate(const vexa6::simulator::CFrameArgs& args);

  // With m_lock held.
  void BeginAcquisition();
  void BuildReflection(char* packet, int flag);
  void BuildMinReflection(char* packet, int flag);
  void BuildOpticalPower(char* packet, unsigned channel);
  void BuildDUT(char* packet, int last);
  void BuildCPL(char* packet, int last);
  void Average(unsigned j, double sample);

  // Guards every field below and the last emission tick: commands change
  // the acquisition state on the sending thread while the polling thread
  // emits, and a start (counters, statistics, last tick) is seen whole.
  mutable std::mutex m_lock;
  // The settings and the state of the acquisition: copied whole, under both
  // locks.
  struct SState {
    int mode = 0;  // 0 PDL mode, 1 reflection mode
    std::uint32_t packetCount = 0;
    float meanDeviation[2] = {0.0f, 0.0f};
    float mean[2] = {0.0f, 0.0f};
    int referenceFlag = 0;
    int cplSelection = 0;
    std::uint32_t packetsPerAcquisition = 5;
    std::uint32_t acquisitionPeriod = 5;  // s
    int displayMode[2] = {vexa6::powermeter::DISPLAY_DBM, vexa6::powermeter::DISPLAY_DBM};
    std::int32_t wavelength[2] = {1550, 1550};
    double offset[2] = {0.0, 0.0};
    std::uint32_t streamPeriod = 200;  // ms
    int resolution = 3;
    double reference = -14.0;
    int minReflectionReport = -1;  // 0 while a minimum-reflection packet waits
    int seedPending = 1;
    std::int32_t rate = 50;
    std::int32_t wavelengthPair[2] = {1550, 1550};  // kept, never reported
    int inputBlockSent = 0;
  };
  SState m_state;
};
