// The I/O trace writer: the operations of CBaseMod and CSimulMod that concern a
// slot, with their arguments and results, and every posted message, one line
// each, into the file that VEXA_TRACE names (see vexa6/trace.h for the user's
// side and the line format).
//
// An operation traces itself with one line at its top and its results
// through VEXA_TRACED at each return:
//
//   int CSimulMod::ReadIO(unsigned slot, unsigned short reg, unsigned char* value) {
//     VEXA_TRACE_SIM(ReadIO, slot, reg, TraceOut(value));
//     ...
//     return VEXA_TRACED(1);
//   }
//
// With the trace off an operation pays one relaxed load: the arguments are
// not even looked at, nothing is formatted and nothing allocated.
//
// Every traced operation has a row in TRACED_OPS (platform/trace_ops.h),
// which names its fields for the reader; the compiler refuses an operation
// whose fields are not as many as its row names, or not given back where
// its row marks them so.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/trace_ops.h"

namespace vexa6::trace {

// Whose operation a line records.
enum class Class : char { Base = 'B', Simulator = 'S' };

// One argument or result of a traced operation. Most are taken when the
// operation starts; the kinds marked "at the end" are read when it returns,
// from the caller's memory that the operation filled.
struct Field {
  enum Kind : unsigned char {
    NUMBER,       // n (signed when negative is set)
    BYTES,        // p, n bytes; p null: absent
    DEREF,        // *p, an unsigned integer of n bytes; p null: absent
    OUT_DEREF,    // as DEREF, at the end
    OUT_REPLY,    // at the end: p, *q bytes (q an unsigned*), when the result is nonzero
    OUT_COUNTED,  // at the end: p, result bytes
    OUT_TEXT,     // at the end: p up to its first zero, at most n bytes, when the result is nonzero
    OUT_BYTES,    // at the end: p, n bytes, when the result is nonzero
    OUT_SLOTS,    // at the end: p, result unsigned numbers
  };
  // No initialisers: an operation keeps room for its fields whether the
  // trace is on or not, and must not pay for clearing it.
  Kind kind;
  bool negative;
  const void* p;
  const void* q;
  std::uint64_t n;

  Field() = default;
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Field(T v)  // NOLINT: numbers are the common case
      : kind(NUMBER),
        negative(std::is_signed_v<T> && v < 0),
        p(nullptr),
        q(nullptr),
        n(static_cast<std::uint64_t>(v)) {}
  Field(Kind k, const void* a, const void* b, std::uint64_t count)
      : kind(k), negative(false), p(a), q(b), n(count) {}
};

// A field taken when the operation starts, and one it gives back: their
// types tell the compiler which is which (a number is taken at the start).
struct InField : Field {
  using Field::Field;
};
struct OutField : Field {
  using Field::Field;
};

/// Bytes the caller passed in (a frame, data to write).
inline InField TraceBytes(const void* bytes, std::uint64_t count) {
  return InField(Field::BYTES, bytes, nullptr, count);
}
/// The number a pointer argument holds when the operation starts.
template <class T>
InField TraceIn(const T* value) {
  static_assert(std::is_unsigned_v<T>);
  return InField(Field::DEREF, value, nullptr, sizeof(T));
}
/// The number the operation leaves behind the pointer.
template <class T>
OutField TraceOut(const T* value) {
  static_assert(std::is_unsigned_v<T>);
  return OutField(Field::OUT_DEREF, value, nullptr, sizeof(T));
}
/// Reply bytes: *length of them in buffer once the operation has succeeded.
inline OutField TraceReply(const char* buffer, const unsigned* length) {
  return OutField(Field::OUT_REPLY, buffer, length, 0);
}
/// As many bytes of buffer as the operation's result counts.
inline OutField TraceCounted(const char* buffer) {
  return OutField(Field::OUT_COUNTED, buffer, nullptr, 0);
}
/// A text the operation wrote, up to its zero byte or max bytes.
inline OutField TraceText(const char* buffer, std::uint64_t max) {
  return OutField(Field::OUT_TEXT, buffer, nullptr, max);
}
/// count bytes the operation wrote into buffer.
inline OutField TraceImage(const char* buffer, std::uint64_t count) {
  return OutField(Field::OUT_BYTES, buffer, nullptr, count);
}
/// The list of slots an operation wrote; the result counts them.
inline OutField TraceSlots(const unsigned* list) {
  return OutField(Field::OUT_SLOTS, list, nullptr, 0);
}

// The types of a traced operation's fields, for the check against its row.
template <class... T>
struct FieldTypes {};
template <class... T>
FieldTypes<std::decay_t<T>...> FieldTypesOf(const T&...);  // in decltype only

template <class... T>
constexpr bool FieldsMatchRow(char cls, const char* name, FieldTypes<T...>) {
  return FieldsMatch(FindOpIndex(cls, name),
                     std::array<bool, sizeof...(T)>{std::is_same_v<T, OutField>...});
}

// 0: VEXA_TRACE not read yet; 1: off; 2: on. Constant-initialised, so that a
// static initialiser of another file may trace.
enum : int { STATE_UNREAD = 0, STATE_OFF = 1, STATE_ON = 2 };
extern std::atomic<int> g_state;

// Reads VEXA_TRACE and opens the file; true when the trace is on.
bool Start();
// True while the calling thread is inside a Quiet scope.
bool IsQuiet();

/// True when lines are written; reads VEXA_TRACE at the first call.
inline bool IsOn() {
  const int state = g_state.load(std::memory_order_relaxed);
  if (state == STATE_OFF) [[likely]]
    return false;
  return Start();
}

/// Re-reads VEXA_TRACE at the next traced call, closing the file in use.
/// For tests only: no other thread may trace meanwhile.
void ResetForTesting();

/// One traced operation: started at its top, its line written when it
/// returns (so an operation it called has its line first, one level deeper).
class COp {
 public:
  explicit COp(const char* name) : m_name(name), m_on(IsOn() && !IsQuiet()) {}
  COp(const COp&) = delete;
  COp& operator=(const COp&) = delete;
  ~COp() {
    if (m_on) [[unlikely]]
      End();
  }

  bool On() const { return m_on; }
  void Begin(Class cls, std::initializer_list<Field> fields) {
    Begin(cls, fields.begin(), fields.size());
  }
  /// count fields from first; those past MAX_TRACED_FIELDS are left out.
  void Begin(Class cls, const Field* first, std::size_t count);

  /// Records the operation's result and passes it on unchanged.
  template <class T>
  T Result(T value) {
    if (m_on) [[unlikely]] {
      m_result = static_cast<std::int64_t>(value);
      m_hasResult = true;
    }
    return value;
  }

 private:
  void End();

  // Only the first two are set while the trace is off; Begin sets the rest.
  const char* m_name;
  bool m_on;
  bool m_hasResult;
  Class m_class;
  unsigned m_count;
  unsigned m_depth;
  std::int64_t m_result;
  std::uint64_t m_startUs;
  Field m_fields[MAX_TRACED_FIELDS];
};

/// While one lives, operations of the calling thread are not traced (posted
/// messages still are): the polling thread's own calls, a thousand a second,
/// would bury what the application did.
class CQuiet {
 public:
  CQuiet();
  ~CQuiet();
  CQuiet(const CQuiet&) = delete;
  CQuiet& operator=(const CQuiet&) = delete;
};

/// Records a posted message.
void Message(std::uint32_t window, std::uint32_t message, std::uint64_t wParam,
             std::int64_t lParam);

}  // namespace vexa6::trace

// `vexa trace` names the fields from the operation's row of TRACED_OPS.
#define VEXA_TRACE_OP_(cls, op, ...)                                                         \
  static_assert(                                                                             \
      ::vexa6::trace::FieldsMatchRow(static_cast<char>(::vexa6::trace::Class::cls), #op,     \
                                     decltype(::vexa6::trace::FieldTypesOf(__VA_ARGS__)){}), \
      "the fields traced do not match the operation's row of TRACED_OPS");                   \
  ::vexa6::trace::COp vexa_trace_op_(#op);                                                   \
  if (vexa_trace_op_.On()) [[unlikely]]                                                      \
  vexa_trace_op_.Begin(::vexa6::trace::Class::cls, {__VA_ARGS__})

/// Traces an operation of CBaseMod: its name and its arguments.
#define VEXA_TRACE_BASE(op, ...) VEXA_TRACE_OP_(Base, op __VA_OPT__(, ) __VA_ARGS__)
/// Traces an operation of CSimulMod.
#define VEXA_TRACE_SIM(op, ...) VEXA_TRACE_OP_(Simulator, op __VA_OPT__(, ) __VA_ARGS__)
/// The result of the traced operation, passed on unchanged.
#define VEXA_TRACED(value) vexa_trace_op_.Result(value)
/// Traces a posted message.
#define VEXA_TRACE_MESSAGE(window, message, wParam, lParam)                        \
  do {                                                                             \
    if (::vexa6::trace::IsOn()) [[unlikely]]                                       \
      ::vexa6::trace::Message(window, message, static_cast<std::uint64_t>(wParam), \
                              static_cast<std::int64_t>(lParam));                  \
  } while (0)
