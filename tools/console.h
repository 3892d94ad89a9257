// Shared pieces of the vexa program: the module families it knows how to
// show, and small helpers for their demos and streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vexa6/vexa6.h>

namespace vexa {

// A record of streamed values, as vexa stream --format csv and json print
// it: named values, each a number or a text.
struct RecordField {
  std::string name;
  std::string value;
  bool number;
};
using Record = std::vector<RecordField>;

// What vexa plot draws.
enum class EPlotKind { NONE, OSA, MWM, PMD, FPM };

// A frame a user of the family sends often, with what it asks.
struct FamilyCommand {
  const char* label;
  const char* frame;
};

struct FamilyStream {
  const char* label;
  const char* setup;
  const char* start;
};

// A module family as the console shows it. Each family lives in a file of
// its own (tools/family_*.cpp) and has one row in Families(); which module
// IDs belong to it is the library's business (vexa6::ModuleFamily).
struct Family {
  vexa6::EModuleFamily family;
  std::uint32_t demoId;  // the ID that vexa demo lays out
  // The live part of vexa demo for a module of the family in slot.
  void (*demo)(CSimulMod& sim, unsigned slot);
  // Frames that start and end streaming.
  const char* streamStart;
  const char* streamStop;
  // Takes and prints what one WM_MOD_DATA_READY announced (wParam bytes,
  // from the BC buffer or the output FIFO as the family streams); returns
  // the number of packets printed.
  int (*printStream)(CSimulMod& sim, unsigned slot, unsigned announced);
  // The module puts its stream into the output FIFO without announcing it
  // (no WM_MOD_DATA_READY): printStream is called with 0 whenever no
  // message came for a while.
  bool unannounced = false;
  // vexa query: appends the lines that describe the reply of module
  // moduleId to frame; nothing when the family has no decoder for it.
  void (*describe)(std::uint32_t moduleId, const std::string& frame, const std::string& reply,
                   std::vector<std::string>* out) = nullptr;
  // True when the reply to frame, an "i" frame, is a record of the
  // family's own rather than a counted identity text (null: never).
  bool (*ownIdentity)(const std::string& frame) = nullptr;
  // vexa stream --format csv and json: appends the records decoded from
  // one take of the stream; nothing when they do not decode.
  void (*records)(std::uint32_t moduleId, const std::string& bytes,
                  std::vector<Record>* out) = nullptr;
  // A frame whose reply is the take's data when the stream announces no
  // bytes (csv, json and raw), null when there is none.
  const char* takeFrame = nullptr;
  // What vexa plot draws of the family's data.
  EPlotKind plot = EPlotKind::NONE;
  // The frames its demo asks (identity first); vexa panel offers them with
  // streamStart and streamStop.
  std::vector<FamilyCommand> commands = {};
  // Other ways the family streams: setup frames, then start in place of
  // streamStart (vexa stream --setup SETUP --start START).
  std::vector<FamilyStream> streams = {};

  const char* Name() const { return vexa6::FamilyName(family); }
};

const std::vector<Family>& Families();
// The console's family of the module ID, or null.
const Family* FamilyOf(std::uint32_t moduleId);
// The family's name, or "no interpreter".
std::string FamilyName(std::uint32_t moduleId);

// Prints "vexa: message" on the error output; returns 1, the exit status.
int Fail(const std::string& message);
// A command given wrong arguments: "vexa: reason", then that command's
// usage alone, on the error output; returns 2, the exit status.
int UsageFail(const std::string& reason, const std::string& usage);
// Why an argument is refused: "a value must follow" an option of valued
// (null-terminated) given last, else "unknown option", or "unexpected
// argument" for a word.
std::string BadArgument(const char* argument, const char* const* valued);
// A whole number up to max, decimal or 0x hexadecimal, nothing else around it.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out);
// A slot number, 0 to 26.
bool ParseSlot(const char* text, unsigned* slot);
// Reads a whole input file of a command: a regular file, or the standard
// input for "-", of at most maxBytes. Anything else (a folder, a FIFO, a
// device) is refused unread, and a FIFO without a writer does not hold the
// open up. False with the reason in *why.
bool ReadInputFile(const char* name, std::size_t maxBytes, std::string* text, std::string* why);
// 0 when the slot holds a module the console can talk to; otherwise prints
// why not and returns 1.
int CheckModule(CSimulMod& sim, unsigned slot);

// Where the console's commands print: the standard output and error, or
// what a CCommandOutput of the calling thread catches. Each thread has its
// own, so that commands run side by side (vexa panel) keep their texts apart.
std::FILE* Out();
std::FILE* Err();

// While it lives, what the commands of this thread print is kept in memory
// instead (the thread's earlier outputs come back after it).
class CCommandOutput {
 public:
  CCommandOutput();
  ~CCommandOutput();
  CCommandOutput(const CCommandOutput&) = delete;
  CCommandOutput& operator=(const CCommandOutput&) = delete;
  // What was printed so far.
  std::string OutText();
  std::string ErrText();

 private:
  struct Stream {
    std::FILE* file = nullptr;
    char* data = nullptr;
    std::size_t size = 0;
  };
  static std::string Text(Stream& s);
  Stream m_out, m_err;
  std::FILE* m_oldOut;
  std::FILE* m_oldErr;
};

// How vexa stream prints: the family's own text, the bytes as they come,
// or decoded values as CSV or one JSON object per line. These describe the
// stream command running on the thread.
enum class EStreamFormat { TEXT, RAW, CSV, JSON };
extern thread_local EStreamFormat g_streamFormat;
// Records carry the time of day (vexa stream --time).
extern thread_local bool g_recordTimeOfDay;
// The time of the take being printed in milliseconds since the stream began
// (a replayed one); -1: the time it is printed.
extern thread_local long long g_recordMs;

// Prints one take of a module's stream (announced bytes, 0 when the family
// does not announce) in g_streamFormat; returns the packets printed. A null
// family prints the bytes undecoded.
int PrintTake(CSimulMod& sim, unsigned slot, const Family* family, unsigned announced);

// Prints the values decoded from one take of a module's stream as CSV or
// JSON lines; returns 1 when it printed anything.
int PrintRecords(EStreamFormat format, unsigned slot, std::uint32_t moduleId,
                 const std::string& bytes);

// A frame argument: "hex:3E3F3C" (blanks and colons allowed between the
// bytes) or the text itself, which must be '>' letter arguments '<'. False
// with the reason in *error.
bool ParseFrame(const std::string& arg, std::string* frame, std::string* error);

// What scan and info tell of a module.
struct ModuleFacts {
  unsigned slot;
  unsigned short id, version;
  bool real;
  bool haveSerial, haveInfo;
  std::string serial, info;
};
ModuleFacts Facts(CSimulMod& sim, unsigned slot);
// The facts as vexa scan --json gives them.
std::string FactsJson(const ModuleFacts& f);
// The module's standard EEPROM image as vexa info --json gives it: 256 hex
// digits in quotes, or null when the module gives none.
std::string EepromJson(CSimulMod& sim, unsigned slot);
void PrintModule(const ModuleFacts& f);
// The driver's device file.
std::string DriverPath();
// A settings value as vexa reg list --json gives it.
std::string ValueJson(const CSettingsStore::Value& v);

// The commands that live in files of their own.
int PlotCommand(CSimulMod& sim, int argc, char** argv);
int TraceCommand(int argc, char** argv);
// vexa sim fault [SLOT [clear | FAULT...]]
int SimFaultCommand(int argc, char** argv);

// The output FIFO read empty.
std::string TakeOutput(CSimulMod& sim, unsigned slot);
// True when the arguments ask for --help (or -h).
bool WantsHelp(int argc, char** argv);
// Sends frame and returns the reply bytes (the output FIFO read empty).
std::string Query(CSimulMod& sim, unsigned slot, const std::string& frame);
// The bytes as printable text: ASCII and valid UTF-8 as they are, other
// bytes (controls among them) as \xNN, so nothing reaches a terminal as a
// control sequence.
std::string Printable(const std::string& bytes);
// A JSON string of the text; bytes that are no UTF-8 as \u00XX.
std::string JsonText(const std::string& s);
// The bytes in hexadecimal, 16 to a line, indented.
std::string Hex(const std::string& bytes);
// Prints "  label: reply" with the reply as text.
void ShowReply(CSimulMod& sim, unsigned slot, const char* label, const std::string& frame);
// Why no message window could be made, naming the runtime folder.
std::string NoWindowReason();
// Streams from slot for about ms milliseconds (interrupt service on, the
// family's start frame, then its stop frame), or until maxPackets were
// printed (0: no limit) or ended says so; returns the packets printed, or
// -1 (with the reason printed) when streaming could not be set up.
int StreamFor(CSimulMod& sim, unsigned slot, const Family& family, unsigned ms, int maxPackets,
              bool (*ended)() = nullptr);

// ---- Decoding helpers of the families ----

// The time of day, UTC, ISO 8601 to the millisecond.
std::string TimeOfDayUtc();
// The letter of a frame: the byte after '>'.
char Letter(const std::string& frame);
// v as printf prints it with fmt.
std::string Format(const char* fmt, double v);
// A 32-bit status word, "0x%08x".
std::string Hex32(std::uint32_t v);
// "not decoded: " and why.
std::string Bad(vexa6::decoders::EDecodeStatus s);
// "what: value" of a number reply, or why it did not decode.
std::string DescribeNumber(vexa6::decoders::EDecodeStatus (*decode)(vexa6::decoders::Bytes,
                                                                    double*),
                           const std::string& reply, const char* what);
// "text: " and the text of a text reply, or why it did not decode.
std::string DescribeText(vexa6::decoders::EDecodeStatus (*decode)(vexa6::decoders::Bytes,
                                                                  std::string*),
                         const std::string& reply);
// True: every "i" reply of the family is its own record.
bool AlwaysOwnIdentity(const std::string& frame);

// Families, one function each.
extern const Family WAVE_FAMILY;
extern const Family TMS_FAMILY;
extern const Family MWM_FAMILY;
extern const Family FVA_FAMILY;
extern const Family OSA_FAMILY;
extern const Family POLAR_FAMILY;
extern const Family FPM_FAMILY;
extern const Family PMD_FAMILY;
extern const Family PMD_SUPP_FAMILY;
extern const Family PM_1_FAMILY;
extern const Family PM_4_FAMILY;
extern const Family CPM_FAMILY;
extern const Family ORL_FAMILY;
extern const Family PDL_FAMILY;

}  // namespace vexa
