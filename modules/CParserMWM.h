// The multi-wavelength meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the multi-wavelength meters, module IDs 351 and 4706. It
/// speaks a binary protocol: every reply begins with the number of bytes
/// that follow, two bytes, high byte first; numbers inside are 32-bit
/// little-endian values, floats IEEE 754 single precision.
///
/// A measurement packet (PACKET_SIZE bytes): 0x80 0x10; the first value
/// (float, 0.0 in a dropout); the second value (float); the status word
/// (bit 8: an "N" request was granted, bit 14: a dropout draw, bit 26: the
/// last packet of a stream); then SAMPLE_COUNT float samples of a noise
/// floor with four fixed triangular peaks. The two values drift by 0.00001
/// per packet in bounded random walks.
///
/// Commands (the letter at offset 1): "?" one packet; "*" streaming on, one
/// packet every second into the output FIFO; "!" the next packet is the
/// last; "S" with a signed 16-bit count at bytes 2 and 3 (low byte first)
/// the length of a stream (0: no limit); "N" waits 4 s and asks for bit 8;
/// "i", "t", "v" identity, self test and version; "B", "M", "Q" nothing; "e"
/// echo mode. Any other letter, and an "S" frame too short to hold its
/// count, are rejected (WM_MOD_CMD_ERROR when notification is asked for).
/// ParseCommand always returns 1.
class VEXA6_API CParserMWM : public CParser {
  // A period under way, under m_lock. First of the fields, so that it lies
  // in the base's tail padding and the class keeps its size and layout.
  bool m_periodUnderWay = false;

 public:
  /// Initial state; seeds the process-wide generator with the time of day.
  CParserMWM(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParserMWM(const CParserMWM& other);
  /// Field-wise copy.
  CParserMWM& operator=(const CParserMWM& other);
  ~CParserMWM() override;

  int ParseCommand(const char* frame, int notify) override;
  /// One packet a period: the first call with the output FIFO empty begins
  /// the period, the calls until it has passed return 0 at once, and the
  /// first one after puts one packet into the output FIFO and returns
  /// PACKET_SIZE ("*" begins the period again). While earlier replies
  /// still wait in the output FIFO the packet is held back (returns 0): it
  /// would not fit beside an unread packet, and a packet announced must be
  /// one delivered; a reply that came during the period takes the period's
  /// packet. The period's start tick is kept as the last emission tick.
  unsigned IsInterRequested() override;

  /// Bytes of one measurement packet, its length prefix included.
  static constexpr unsigned PACKET_SIZE = 32786;
  /// Samples of one packet.
  static constexpr unsigned SAMPLE_COUNT = 8193;
  /// Time that a stream waits before each packet.
  static constexpr std::uint32_t PERIOD_MS = 1000;

 protected:
  /// Advances the walks and the stream's count and builds one packet into
  /// buffer (at least PACKET_SIZE bytes). Ends the stream (interrupt mode
  /// off) when this packet is its last. Returns PACKET_SIZE.
  unsigned GetRandomPacket(unsigned char* buffer);

  /// Guards the fields below: "?" and the commands run on the sending
  /// thread while the polling thread builds streamed packets.
  mutable std::mutex m_lock;
  /// The settings, the stream's count and the random walks: copied whole,
  /// under both locks.
  struct SState {
    /// Time waited before each streamed packet, ms.
    std::uint32_t period = PERIOD_MS;
    /// Set by "N"; the next packet draws bit 8 and clears it.
    int nFlag = 0;
    /// Set by "!": the next packet is the last of the stream.
    int stopRequest = 0;
    /// Packets of a stream ("S"); 0 means no limit. Compared unsigned.
    std::int32_t seriesLength = 0;
    /// Packets built since "*" (or the count that "!" set).
    std::uint32_t seriesCount = 0;
    /// Random walk sent in bytes 6 to 9; its bounds are tested before a step.
    float secondValue = 0.0035f;
    /// Random walk sent in bytes 2 to 5; its bounds are tested after a step.
    float firstValue = 0.01f;
    /// Sent in bytes 10 to 13.
    std::uint32_t statusWord = 0;
  };
  /// The state, under m_lock.
  SState m_state;

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Stop(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Start(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Packet(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome NCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome SeriesLength(const vexa6::simulator::CFrameArgs& args);

  // Builds the packet with m_lock held; true when the stream ends with it.
  bool BuildPacket(unsigned char* buffer);
};
