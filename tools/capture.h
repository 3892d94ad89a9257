// What a simulated module sent, saved by vexa stream --save and vexa query
// --save and read back by vexa stream --replay. The file is text, one item a
// line, so that two captures can be compared with diff:
//
//   vexa-capture 1              the format and its version
//   module SLOT ID              the slot and module ID the bytes came from
//   frame HEX                   a frame sent by vexa query; the take that
//                               follows is its reply
//   take MS ANNOUNCED           one take of the stream: the milliseconds since
//                               the start and the bytes the module announced
//   bc HEX                      bytes read from the unsolicited-data buffer
//   fifo HEX                    bytes read from the output FIFO
//
// HEX is two digits a byte, nothing between them. Lines end with a line
// feed; empty lines and lines beginning with '#' are skipped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vexa {

struct CaptureRead {
  bool bc;  // from the BC buffer, else from the output FIFO
  std::string bytes;
};

struct CaptureTake {
  unsigned long long ms = 0;
  unsigned announced = 0;
  bool hasFrame = false;  // a query's reply
  std::string frame;
  std::vector<CaptureRead> reads;
};

struct Capture {
  unsigned slot = 0;
  std::uint32_t id = 0;
  std::vector<CaptureTake> takes;
};

// Reads a capture file's text. False with the reason (and its line) in
// *error.
bool ParseCapture(const std::string& text, Capture* out, std::string* error);

// Writes a capture as it is taken, a line at a time, so that what was
// taken before an interruption is kept.
class CCapture {
 public:
  // Opens (truncates) path; Ok() tells whether it could.
  CCapture(const std::string& path, unsigned slot, std::uint32_t id);
  ~CCapture();
  CCapture(const CCapture&) = delete;
  CCapture& operator=(const CCapture&) = delete;
  bool Ok() const { return m_file && !m_failed; }
  // Closes the file; false when anything could not be written.
  bool Close();
  void Frame(const std::string& frame);
  void Take(unsigned announced);
  void Read(bool bc, const char* bytes, std::size_t n);

 private:
  void Line(const std::string& line);
  std::FILE* m_file;
  bool m_failed = false;
  bool m_inTake = false;
  unsigned long long m_begun;
};

}  // namespace vexa
