// The reading settings of a power-meter channel and the size of the
// family's reading packets: what the public headers of CParserPM1,
// CParserPM4, CParserCPM, CParserORL and CParserPDL hold or size by.
#pragma once

namespace vexa6::powermeter {

/// Bytes of a reading packet as it is sent; the builders write a 0 byte
/// after them, so their buffers hold PACKET_SIZE + 1 bytes.
inline constexpr unsigned PACKET_SIZE = 15;

/// Display modes, byte 0 of a reading packet.
enum EDisplayMode : int {
  DISPLAY_WATTS = 0,     ///< command W
  DISPLAY_DBM = 1,       ///< command D
  DISPLAY_RELATIVE = 2,  ///< command R
  DISPLAY_TEST = 3,      ///< command K: a fixed test reading
};

/// What one measuring channel's readings are made from.
struct SReadingSettings {
  int displayMode;   ///< an EDisplayMode
  int resolution;    ///< decimal places shown in dBm and relative readings, 0 to 3
  double reference;  ///< dBm, subtracted in relative readings
  double offset;     ///< dB, added in relative readings
};

}  // namespace vexa6::powermeter
