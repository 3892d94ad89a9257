// The driver's requests: their codes, and for each what its words mean and
// how many bytes of the caller's memory it carries. The library's
// operations build their blocks from the codes (access/requests.h); the
// recording and the replay of driver exchanges, and `vexa trace`, read the
// rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa6::driver {

enum : std::uint32_t {
  REQ_GET_VERSION = 1,
  REQ_DETECT_HARDWARE = 2,  // also GetDriverFormat
  REQ_SCAN_HARDWARE = 3,
  REQ_POLL_PROCESS_STATE = 4,
  REQ_UNMASK_MODULE_INTER = 5,
  REQ_MASK_MODULE_INTER = 6,
  REQ_SOFT_INT = 7,
  REQ_WAIT_FOR_MILLI = 8,
  REQ_WAIT_FOR_MICRO = 9,
  REQ_WRITE_IO = 10,
  REQ_READ_IO = 11,
  REQ_SYST_IO = 12,
  REQ_READ_RAM = 13,
  REQ_WRITE_DIRECT_IO = 14,
  REQ_READ_DIRECT_IO = 15,
  REQ_EXEC_SEQUENCE = 16,
  REQ_EXEC_SEQUENCE_DATA = 17,  // first exchange of ExecSequence
  REQ_SEND_MODULE_COMMAND = 18,
  REQ_READ_BYTES = 19,
  REQ_READ_STRING = 20,
  REQ_WRITE_BYTES = 21,
  REQ_ENABLE_POLLING = 22,
  REQ_WAIT_EMPTY_FIFO_IN = 23,
  REQ_IS_EMPTY_FIFO = 24,
  REQ_CLEAN_FIFO = 25,
  REQ_WAIT_FOR_AVAILABLE = 26,
  REQ_WRITE_IO_WORD = 27,
  REQ_READ_IO_WORD = 28,
  REQ_XFER_OTDR_TRACE = 29,
  REQ_ENABLE_INTER_SRV = 30,
  REQ_DISABLE_INTER_SRV = 31,
  REQ_READ_BC = 33,
  REQ_NB_BYTES_BC = 34,
  REQ_CLEAN_BC = 35,
  REQ_REGISTER = 36,
  REQ_GET_MODULE_WITH_HANDLE = 37,
  REQ_GET_HANDLE_WITH_MODULE = 38,
  REQ_READ_STANDARD_EEPROM = 39,
  REQ_WRITE_STANDARD_EEPROM = 40,
  REQ_GET_STANDARD_EE_INFOS = 41,
  REQ_GET_MODULE_ID = 42,
  REQ_GET_MODULE_SERIAL_NUM = 43,
  REQ_GET_MODULE_VERSION = 44,
  REQ_GET_MODULE_ADD_INFOS = 45,
  REQ_READ_EXTENDED_EEPROM = 46,
  REQ_WRITE_EXTENDED_EEPROM = 47,
  REQ_TURN_MODULE_ON = 48,
  REQ_TURN_MODULE_OFF = 49,
  REQ_IS_MODULE_ON = 50,
  REQ_IS_MODULE_DETECTED = 51,
  REQ_REBOOT_PROCESSOR = 52,
  REQ_GET_NB_MODULES_DETECTED = 53,
};

inline constexpr std::uint32_t STANDARD_EEPROM_SIZE = 128;
inline constexpr std::uint32_t EXTENDED_EEPROM_SIZE = 2048;

// How many bytes of the caller's memory a request carries, beside word 4
// (the buffer the driver fills) or word 5 (the data the driver reads).
// Only what the request itself fixes counts: where the count's meaning is
// the driver's own (the trace of XferOTDRTrace, the table of
// EnableInterSrv, the output and write data of a sequence), no size is
// known and none of the caller's bytes are taken.
enum class Carried : unsigned char {
  NONE,
  WORD2,         // word 2 as sent
  WORD2_FILLED,  // word 2 as sent, less when the answer's word 2 is smaller
  STANDARD_EEPROM,
  EXTENDED_EEPROM,
  SEQUENCE_TABLE,  // the words its header counts (bits 16 to 31 of word 0)
};

struct RequestInfo {
  std::uint32_t code;
  const char* name;
  // Names of the words sent and answered, 0 to 5, "-" for a word that is
  // not used ("slot" as word 0 marks a request for one slot).
  const char* sent;
  const char* answer;
  Carried buffer;  // word 4
  Carried data;    // word 5
};

inline constexpr RequestInfo REQUESTS[] = {
    {REQ_GET_VERSION, "GetVersion", "", "version", Carried::NONE, Carried::NONE},
    {REQ_DETECT_HARDWARE, "DetectHardware", "", "format type", Carried::NONE, Carried::NONE},
    {REQ_SCAN_HARDWARE, "ScanHardware", "", "format slots", Carried::NONE, Carried::NONE},
    {REQ_POLL_PROCESS_STATE, "PollProcessState", "", "", Carried::NONE, Carried::NONE},
    {REQ_UNMASK_MODULE_INTER, "UnMaskModuleInter", "", "", Carried::NONE, Carried::NONE},
    {REQ_MASK_MODULE_INTER, "MaskModuleInter", "", "", Carried::NONE, Carried::NONE},
    {REQ_SOFT_INT, "SoftInt", "ax bx r2 r3 - interrupt", "ax bx r2 r3", Carried::NONE,
     Carried::NONE},
    {REQ_WAIT_FOR_MILLI, "WaitForMilli", "ms", "", Carried::NONE, Carried::NONE},
    {REQ_WAIT_FOR_MICRO, "WaitForMicro", "us", "", Carried::NONE, Carried::NONE},
    {REQ_WRITE_IO, "WriteIO", "slot value - reg", "", Carried::NONE, Carried::NONE},
    {REQ_READ_IO, "ReadIO", "slot - - reg", "value", Carried::NONE, Carried::NONE},
    {REQ_SYST_IO, "SystIO", "value write - reg", "value", Carried::NONE, Carried::NONE},
    {REQ_READ_RAM, "ReadRAM", "- - length - buffer address", "- - copied", Carried::WORD2_FILLED,
     Carried::NONE},
    {REQ_WRITE_DIRECT_IO, "WriteDirectIO", "value - - port", "", Carried::NONE, Carried::NONE},
    {REQ_READ_DIRECT_IO, "ReadDirectIO", "- - - port", "value", Carried::NONE, Carried::NONE},
    {REQ_EXEC_SEQUENCE, "ExecSequence", "slot entry - - output table", "", Carried::NONE,
     Carried::SEQUENCE_TABLE},
    {REQ_EXEC_SEQUENCE_DATA, "ExecSequenceData", "slot - - - - data", "", Carried::NONE,
     Carried::NONE},
    {REQ_SEND_MODULE_COMMAND, "SendModuleCommand", "slot mask length timeout expected frame", "",
     Carried::NONE, Carried::WORD2},
    {REQ_READ_BYTES, "ReadBytesFromModule", "slot - capacity timeout reply", "- - count",
     Carried::WORD2_FILLED, Carried::NONE},
    {REQ_READ_STRING, "ReadStringFromModule", "slot - capacity timeout reply", "- - count",
     Carried::WORD2_FILLED, Carried::NONE},
    {REQ_WRITE_BYTES, "WriteBytesToModule", "slot - length - - data", "", Carried::NONE,
     Carried::WORD2},
    {REQ_ENABLE_POLLING, "EnablePolling", "slot mask - timeout expected", "", Carried::NONE,
     Carried::NONE},
    {REQ_WAIT_EMPTY_FIFO_IN, "WaitEmptyFifoIn", "slot", "", Carried::NONE, Carried::NONE},
    {REQ_IS_EMPTY_FIFO, "IsEmptyFifo", "slot", "empty", Carried::NONE, Carried::NONE},
    {REQ_CLEAN_FIFO, "CleanFifo", "slot", "", Carried::NONE, Carried::NONE},
    {REQ_WAIT_FOR_AVAILABLE, "WaitForAvailable", "slot - - timeout", "", Carried::NONE,
     Carried::NONE},
    {REQ_WRITE_IO_WORD, "WriteIOWord", "slot value - reg", "", Carried::NONE, Carried::NONE},
    {REQ_READ_IO_WORD, "ReadIOWord", "slot - - reg", "value", Carried::NONE, Carried::NONE},
    {REQ_XFER_OTDR_TRACE, "XferOTDRTrace", "slot second count first trace", "", Carried::NONE,
     Carried::NONE},
    {REQ_ENABLE_INTER_SRV, "EnableInterSrv", "slot - count - - table", "", Carried::NONE,
     Carried::NONE},
    {REQ_DISABLE_INTER_SRV, "DisableInterSrv", "slot", "", Carried::NONE, Carried::NONE},
    {REQ_READ_BC, "ReadBC", "slot - count - data", "- - taken", Carried::WORD2_FILLED,
     Carried::NONE},
    {REQ_NB_BYTES_BC, "NbBytesBC", "slot", "count", Carried::NONE, Carried::NONE},
    {REQ_CLEAN_BC, "CleanBC", "slot", "", Carried::NONE, Carried::NONE},
    {REQ_REGISTER, "Register", "slot window", "", Carried::NONE, Carried::NONE},
    {REQ_GET_MODULE_WITH_HANDLE, "GetModuleWithHandle", "window", "slot", Carried::NONE,
     Carried::NONE},
    {REQ_GET_HANDLE_WITH_MODULE, "GetHandleWithModule", "slot", "window", Carried::NONE,
     Carried::NONE},
    {REQ_READ_STANDARD_EEPROM, "ReadStandardEeprom", "slot - - - image", "ok",
     Carried::STANDARD_EEPROM, Carried::NONE},
    {REQ_WRITE_STANDARD_EEPROM, "WriteStandardEeprom", "slot - - - - image", "", Carried::NONE,
     Carried::STANDARD_EEPROM},
    {REQ_GET_STANDARD_EE_INFOS, "GetStandardEEInfos", "slot - length - image", "", Carried::WORD2,
     Carried::NONE},
    {REQ_GET_MODULE_ID, "GetModuleID", "slot", "- id", Carried::NONE, Carried::NONE},
    {REQ_GET_MODULE_SERIAL_NUM, "GetModuleSerialNum", "slot - length - serial", "", Carried::WORD2,
     Carried::NONE},
    {REQ_GET_MODULE_VERSION, "GetModuleVersion", "slot", "- version", Carried::NONE, Carried::NONE},
    {REQ_GET_MODULE_ADD_INFOS, "GetModuleAddInfos", "slot - length - info", "", Carried::WORD2,
     Carried::NONE},
    {REQ_READ_EXTENDED_EEPROM, "ReadExtendedEeprom", "slot - - - image", "ok",
     Carried::EXTENDED_EEPROM, Carried::NONE},
    {REQ_WRITE_EXTENDED_EEPROM, "WriteExtendedEeprom", "slot - length - - image", "", Carried::NONE,
     Carried::WORD2},
    {REQ_TURN_MODULE_ON, "TurnModuleOn", "slot otdr", "", Carried::NONE, Carried::NONE},
    {REQ_TURN_MODULE_OFF, "TurnModuleOff", "slot otdr", "", Carried::NONE, Carried::NONE},
    {REQ_IS_MODULE_ON, "IsModuleOn", "slot", "on", Carried::NONE, Carried::NONE},
    {REQ_IS_MODULE_DETECTED, "IsModuleDetected", "slot", "detected", Carried::NONE, Carried::NONE},
    {REQ_REBOOT_PROCESSOR, "RebootProcessor", "", "", Carried::NONE, Carried::NONE},
    {REQ_GET_NB_MODULES_DETECTED, "GetNbModulesDetected", "", "count", Carried::NONE,
     Carried::NONE},
};

// The row of a request code, or null for a code the driver does not take.
const RequestInfo* FindRequest(std::uint32_t code);

// True when the request names one slot in word 0.
bool IsSlotRequest(const RequestInfo& info);

// The name of word `word` in a row's list of names ("" when it has none or
// "-").
const char* WordName(const char* names, unsigned word, char* scratch, std::size_t size);

// Bytes of the caller's buffer (word 4) that the driver leaves filled: what
// the request says the caller gave, less where the answer counts fewer.
std::uint64_t BufferBytes(std::uint32_t code, const std::uint32_t* sent,
                          const std::uint32_t* answer);

// Bytes of the caller's data (word 5) that the request hands to the driver.
// data is that memory: a sequence table is as long as its first word says
// (the library checks the table before it sends it).
std::uint64_t DataBytes(std::uint32_t code, const std::uint32_t* sent, const void* data);

}  // namespace vexa6::driver
