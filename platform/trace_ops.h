// The traced operations and the names of their fields: one table for the
// writer, whose every traced operation the compiler checks against its row
// (VEXA_TRACE_BASE and VEXA_TRACE_SIM in platform/trace.h), and for the
// reader that names the fields of each line (decode/trace_reader.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace vexa6::trace {

// The most fields one operation traces.
inline constexpr std::size_t MAX_TRACED_FIELDS = 6;

// One traced operation: the names of its fields in the order it traces
// them, ">" marking what the operation gives back (read when it returns).
struct OpFields {
  char cls;  // 'B' CBaseMod, 'S' CSimulMod, 0 both
  const char* name;
  const char* fields;
  bool windowResult;  // the result is a window handle
};

// Where the simulator's own overload takes other arguments, it has a row of
// its own before the shared one.
inline constexpr OpFields TRACED_OPS[] = {
    {0, "DetectHardware", "", false},
    {0, "ScanHardware", ">slots", false},
    {0, "IsModuleOn", "slot", false},
    {0, "IsModuleDetected", "slot", false},
    {0, "StartResetModule", "slot", false},
    {0, "StopResetModule", "slot", false},
    {0, "TurnModuleOn", "slot led", false},
    {0, "TurnModuleOff", "slot", false},
    {0, "EnableInterSrv", "slot count", false},
    {0, "DisableInterSrv", "slot", false},
    {0, "WriteIO", "slot reg value", false},
    {0, "ReadIO", "slot reg >value", false},
    {0, "WriteIOWord", "slot reg value", false},
    {0, "ReadIOWord", "slot reg >value", false},
    {0, "ExecSequence", "slot entry", false},
    {0, "EnablePolling", "slot mask timeout expected", false},
    {0, "SendModuleCommand", "slot frame timeout mask expected", false},
    {0, "ReadBytesFromModule", "slot capacity timeout >reply", false},
    {'S', "ReadStringFromModule", "slot capacity >reply", false},
    {0, "ReadStringFromModule", "slot capacity timeout >reply", false},
    {0, "WriteBytesToModule", "slot data", false},
    {'S', "WaitForAvailable", "slot", false},
    {0, "WaitForAvailable", "slot timeout", false},
    {0, "WaitEmptyFifoIn", "slot", false},
    {0, "IsEmptyFifo", "slot", false},
    {0, "CleanFifo", "slot", false},
    {0, "XferOTDRTrace", "slot count first second", false},
    {0, "RegisterApp", "slot window", false},
    {0, "UnRegisterApp", "slot", false},
    {0, "GetModuleWithHandle", "window", false},
    {0, "GetHandleWithModule", "slot", true},
    {'S', "IgnoreFault", "slot text", false},
    {0, "ReadBC", "slot count >data", false},
    {0, "NbBytesBC", "slot", false},
    {0, "CleanBC", "slot", false},
    {0, "GetModuleID", "slot", false},
    {0, "GetModuleVersion", "slot", false},
    {0, "GetModuleSerialNum", "slot length >serial", false},
    {0, "GetModuleAddInfos", "slot length >info", false},
    {0, "GetStandardEEInfos", "slot length >image", false},
    {0, "ReadStandardEeprom", "slot length >image", false},
    {'S', "WriteStandardEeprom", "slot length", false},
    {0, "WriteStandardEeprom", "slot length image", false},
    {0, "ReadExtendedEeprom", "slot length", false},
    {0, "WriteExtendedEeprom", "slot length", false},
    {0, "SetLEDModule", "slot on", false},
};

inline constexpr std::size_t NO_TRACED_OP = std::size(TRACED_OPS);

// The index of the row of operation name of class cls ('B' or 'S'), or
// NO_TRACED_OP. (An index, not a pointer: the sanitizers' pointer checks
// would keep the compiler from checking the call sites.)
constexpr std::size_t FindOpIndex(char cls, std::string_view name) {
  for (std::size_t i = 0; i < NO_TRACED_OP; ++i)
    if ((TRACED_OPS[i].cls == 0 || TRACED_OPS[i].cls == cls) && name == TRACED_OPS[i].name)
      return i;
  return NO_TRACED_OP;
}

// The row of operation name of class cls, or null.
inline const OpFields* FindOp(char cls, std::string_view name) {
  const std::size_t i = FindOpIndex(cls, name);
  return i == NO_TRACED_OP ? nullptr : &TRACED_OPS[i];
}

// True when row op names as many fields as givenBack holds, each marked
// given back where givenBack says so.
template <std::size_t N>
constexpr bool FieldsMatch(std::size_t op, std::array<bool, N> givenBack) {
  if (op >= NO_TRACED_OP || N > MAX_TRACED_FIELDS) return false;
  std::string_view names = TRACED_OPS[op].fields;
  std::size_t n = 0;
  while (!names.empty()) {
    const std::size_t blank = names.find(' ');
    const std::string_view name = names.substr(0, blank);
    if (name.empty() || n == N || (name[0] == '>') != givenBack[n]) return false;
    ++n;
    names = blank == std::string_view::npos ? std::string_view() : names.substr(blank + 1);
  }
  return n == N;
}

}  // namespace vexa6::trace
