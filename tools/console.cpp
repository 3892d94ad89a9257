// Helpers shared by the console's families.

#include "console.h"

#include "session.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {

// StreamFor tests this before each wait, so a stream stops through its normal path, with the stop
// frame sent and the window unregistered, rather than being cut off in the middle. It is atomic
// because threads running commands side by side share this one flag, unlike the per-thread
// settings below.
std::atomic<bool> g_interrupted{false};
thread_local EStreamFormat g_streamFormat = EStreamFormat::TEXT;
thread_local bool g_recordTimeOfDay = false;

namespace {

// Null means the process's own stream. A new thread therefore prints to stdout and stderr until it
// creates a CCommandOutput, and a capture on one thread does not touch the others.
thread_local std::FILE* t_out = nullptr;
thread_local std::FILE* t_err = nullptr;

// Whatever waits in the BC buffer and the output FIFO, as bytes: written as
// they are, or decoded into records.
int TakeAll(CSimulMod& sim, unsigned slot, const Family* family) {
  std::string bytes;
  char buf[4096];
  // The BC buffer is emptied first and the output FIFO appended after it, because a family may
  // stream through either one. ReadBC returning 0 marks the end.
  for (unsigned short n; (n = sim.ReadBC(slot, sizeof buf, buf)) > 0;) bytes.append(buf, n);
  bytes += TakeOutput(sim, slot);
  // When neither source held anything, families with a takeFrame are asked for their data
  // directly. This is how raw, CSV and JSON output get values from a stream that announces no
  // bytes.
  if (bytes.empty() && family && family->takeFrame) bytes = Query(sim, slot, family->takeFrame);
  if (bytes.empty()) return 0;
  if (g_streamFormat != EStreamFormat::RAW)
    return PrintRecords(g_streamFormat, slot, sim.GetModuleID(slot), bytes);
  std::fwrite(bytes.data(), 1, bytes.size(), vexa::Out());
  std::fflush(vexa::Out());
  return 1;
}

}  // namespace

std::FILE* Out() { return t_out ? t_out : stdout; }
std::FILE* Err() { return t_err ? t_err : stderr; }

// Remembers the outputs in force before it, so captures can nest: an inner one gives way to the
// outer one when it ends. Create and destroy it on the same thread and in reverse order, since the
// saved pointers go back into that thread's variables.
CCommandOutput::CCommandOutput() : m_oldOut(t_out), m_oldErr(t_err) {
  for (Stream* s : {&m_out, &m_err}) {
    s->file = open_memstream(&s->data, &s->size);
    if (!s->file) {
      // The destructor does not run for a constructor that throws, so the first stream is released
      // by hand if the second cannot be opened. When the first one fails, its file and data are
      // both still null and nothing needs closing.
      if (m_out.file) std::fclose(m_out.file);
      std::free(m_out.data);
      throw std::bad_alloc();
    }
  }
  // Redirected once both streams are open, so a failed construction leaves the thread printing
  // where it did before.
  t_out = m_out.file;
  t_err = m_err.file;
}

// The old outputs return first, so that nothing points at a closed stream. Each file is then
// closed before its buffer is freed, because open_memstream may still write to the buffer and move
// it until fclose.
CCommandOutput::~CCommandOutput() {
  t_out = m_oldOut;
  t_err = m_oldErr;
  for (Stream* s : {&m_out, &m_err}) {
    std::fclose(s->file);
    std::free(s->data);
  }
}

std::string CCommandOutput::Text(Stream& s) {
  // open_memstream brings data and size up to date on a flush or close, so without this the text
  // could miss the latest output. Copying by size also keeps zero bytes that were printed.
  std::fflush(s.file);
  return std::string(s.data ? s.data : "", s.size);
}

std::string CCommandOutput::OutText() { return Text(m_out); }
std::string CCommandOutput::ErrText() { return Text(m_err); }

int PrintTake(CSimulMod& sim, unsigned slot, const Family* family, unsigned announced) {
  // The console's own simulator class is told of the take before any byte is read; for another
  // CSimulMod the cast gives null and this step is skipped.
  if (auto* console = dynamic_cast<CConsoleSim*>(&sim)) console->BeginTake(announced);
  if (g_streamFormat != EStreamFormat::TEXT || !family) return TakeAll(sim, slot, family);
  const int packets = family->printStream(sim, slot, announced);
  // A reader at the other end of a pipe sees each record as it comes.
  std::fflush(vexa::Out());
  return packets;
}

const std::vector<Family>& Families() {
  // Built on the first call from copies of the families' constants. Those are globals of other
  // source files, so a call during static initialisation could copy a family that is not
  // constructed yet. The vector then stays unchanged until exit, which keeps the pointers from
  // FamilyOf valid.
  static const std::vector<Family> families = {
      WAVE_FAMILY, TMS_FAMILY,      MWM_FAMILY,  FVA_FAMILY,  OSA_FAMILY, POLAR_FAMILY, FPM_FAMILY,
      PMD_FAMILY,  PMD_SUPP_FAMILY, PM_1_FAMILY, PM_4_FAMILY, CPM_FAMILY, ORL_FAMILY,   PDL_FAMILY,
  };
  return families;
}

const Family* FamilyOf(std::uint32_t moduleId) {
  const vexa6::EModuleFamily family = vexa6::ModuleFamily(moduleId);
  for (const Family& f : Families())
    if (f.family == family) return &f;
  return nullptr;
}

std::string FamilyName(std::uint32_t moduleId) {
  const Family* f = FamilyOf(moduleId);
  return f ? f->Name() : "no interpreter";
}

int Fail(const std::string& message) {
  std::fprintf(vexa::Err(), "vexa: %s\n", message.c_str());
  return 1;
}

int UsageFail(const std::string& reason, const std::string& usage) {
  // What the command printed before stays before its error.
  std::fflush(vexa::Out());
  std::fprintf(vexa::Err(), "vexa: %s\n%s", reason.c_str(), usage.c_str());
  return 2;
}

std::string BadArgument(const char* argument, const char* const* valued) {
  const std::string a = argument;
  // rfind limited to position 0 is a "starts with" test. A word such as "x" or a single-dash "-x"
  // is thus an unexpected argument, while "--ms" gets "a value must follow" if valued lists it and
  // "unknown option" if not.
  if (a.rfind("--", 0) != 0) return "unexpected argument '" + a + "'";
  for (; *valued; ++valued)
    if (a == *valued) return "a value must follow '" + a + "'";
  return "unknown option '" + a + "'";
}

// Leaves *out untouched on failure. A leading 0 does not mean octal: "010" is 10, and "0x10" is
// 16. A bare "0x" is refused, because strtoul stops at the x and *end is then not the terminator.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  if (!text || !*text || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  const int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  // strtoul reports overflow through errno alone and does not clear it on success, so an older
  // error would otherwise make a good number fail.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, base);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

bool ParseSlot(const char* text, unsigned* slot) {
  unsigned long v = 0;
  if (!ParseNumber(text, 26, &v)) return false;
  *slot = static_cast<unsigned>(v);
  return true;
}

// On success *text holds the whole input. A refusal before the first read leaves *text as it was,
// and one during reading leaves the part read so far, so callers must go by the result and not by
// the text.
bool ReadInputFile(const char* name, std::size_t maxBytes, std::string* text, std::string* why) {
  const std::string shown = std::strcmp(name, "-") == 0 ? "the standard input" : name;
  const auto tooLarge = [&] {
    *why = shown + " holds more than " + std::to_string(maxBytes >> 20) + " MiB";
    return false;
  };
  int fd = STDIN_FILENO;
  if (std::strcmp(name, "-") != 0) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The kind is checked afterwards on the open
    // descriptor, so the file examined is the same one that is read.
    fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return (*why = "cannot read '" + shown + "': " + std::strerror(errno), false);
    struct stat st;
    const char* kind = nullptr;
    if (fstat(fd, &st) != 0) kind = "not readable";
    else if (S_ISDIR(st.st_mode)) kind = "a folder";
    else if (S_ISFIFO(st.st_mode)) kind = "a FIFO";
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kind = "a device";
    else if (!S_ISREG(st.st_mode)) kind = "not a file";
    // kind is tested first because st is not filled in when fstat fails. A file of exactly
    // maxBytes passes.
    if (kind || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
      close(fd);
      if (!kind) return tooLarge();
      *why = shown + " is " + kind + ", not a regular file (or - for the standard input)";
      return false;
    }
  }
  text->clear();
  char block[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read '" + shown + "': " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // A file may grow while it is read; the standard input may never end.
    if (text->size() + static_cast<std::size_t>(n) > maxBytes) {
      ok = tooLarge();
      break;
    }
    text->append(block, static_cast<std::size_t>(n));
  }
  if (fd != STDIN_FILENO) close(fd);
  return ok;
}

int CheckModule(CSimulMod& sim, unsigned slot) {
  if (!sim.IsModuleDetected(slot)) return Fail("no module in slot " + std::to_string(slot));
  const unsigned short id = sim.GetModuleID(slot);
  // A module without a family is still accepted when the driver type of its slot is 1.
  if (vexa_GetDriverType(slot) != 1 && !FamilyOf(id))
    return Fail("slot " + std::to_string(slot) + ": module ID " + std::to_string(id) +
                " has no interpreter");
  return 0;
}

std::string TakeOutput(CSimulMod& sim, unsigned slot) {
  std::string out;
  char buf[4097];
  for (;;) {
    // Set again on each pass, since the call overwrites n with the count it read. A failed read
    // ends the loop just as an empty FIFO does, so callers cannot tell the two apart from the
    // result.
    unsigned n = sizeof buf - 1;
    if (!sim.ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

std::string Query(CSimulMod& sim, unsigned slot, const std::string& frame) {
  // Clears what earlier commands left in the FIFO, which would otherwise be returned as the start
  // of this reply. It also means that unread stream output in the FIFO is lost by a Query.
  sim.CleanFifo(slot);
  sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0, 0);
  return TakeOutput(sim, slot);
}

// Returns the byte count of the valid sequence starting at s[at], or 0 when there is none. ASCII
// gives 0 too, so callers handle it before. For C3 A9 the lead byte gives 3, and 3 << 6 | 0x29 is
// 0xE9, so the result is 2. E0 80 80 decodes to 0, below 0x800, and is refused.
std::size_t Utf8Length(const std::string& s, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char d = static_cast<unsigned char>(s[at + i]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  // Overlong forms, surrogates, past the last code point, and the C1
  // controls, which terminals obey as escape sequences.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
    return 0;
  return n;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = c >= 0x80 ? Utf8Length(bytes, i) : 0) {
      out.append(bytes, i, n);
      // The loop adds the last step itself, hence n - 1.
      i += n - 1;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = c >= 0x80 ? Utf8Length(s, i) : 0) {
      out.append(s, i, n);
      i += n - 1;
    } else {
      // Controls, and bytes that are no UTF-8, as the code point of the byte:
      // the text stays valid JSON.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
  return out + "\"";
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(bytes[i]));
    // A line break comes before bytes 16, 32 and so on, but not before the first, so 17 bytes make
    // two lines and the text ends without a newline.
    if (i % 16 == 0) out += i ? "\n    " : "    ";
    else out += ' ';
    out += hex;
  }
  return out;
}

void ShowReply(CSimulMod& sim, unsigned slot, const char* label, const std::string& frame) {
  std::fprintf(vexa::Out(), "  %s: %s\n", label, Printable(Query(sim, slot, frame)).c_str());
}

std::string NoWindowReason() {
  std::string why;
  const std::string folder = CMessageWindow::RuntimeFolder(&why);
  if (folder.empty()) return "no message window can be made: " + why;
  return "no message window can be made in " + folder + (why.empty() ? "" : " (" + why + ")");
}

// Setup goes window, registration, interrupt service, start frame, so that no announcement comes
// before there is a window to receive it; the end undoes this in reverse. The limits are tested
// between takes, so a take that prints several packets can pass maxPackets.
int StreamFor(CSimulMod& sim, unsigned slot, const Family& family, unsigned ms, int maxPackets,
              bool (*ended)()) {
  CMessageWindow window;
  if (!window.IsValid()) {
    Fail(NoWindowReason());
    return -1;
  }
  sim.RegisterApp(slot, window.GetHandle());
  if (!sim.EnableInterSrv(slot, nullptr, 0)) {
    sim.UnRegisterApp(slot);
    Fail("cannot start interrupt service");
    return -1;
  }
  const std::string start = family.streamStart;
  sim.SendModuleCommand(slot, start.data(), static_cast<unsigned>(start.size()), 0, 0, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int packets = 0;
  while (!g_interrupted.load() && (maxPackets <= 0 || packets < maxPackets) &&
         !(ended && ended())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MSG m;
    // Short waits, so that Ctrl-C is seen promptly.
    if (!window.WaitMessage(m, static_cast<unsigned>(left < 100 ? left : 100))) {
      // A wait without a message is the one occasion to look at a family that does not announce
      // its data; 0 stands for an unknown byte count.
      if (family.unannounced) packets += PrintTake(sim, slot, &family, 0);
      continue;
    }
    if (m.message == WM_MOD_DATA_READY)
      packets += PrintTake(sim, slot, &family, static_cast<unsigned>(m.wParam));
  }
  const std::string stop = family.streamStop;
  sim.SendModuleCommand(slot, stop.data(), static_cast<unsigned>(stop.size()), 0, 0, 0);
  sim.DisableInterSrv(slot);
  sim.UnRegisterApp(slot);
  return packets;
}

std::string TimeOfDayUtc() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same now as the seconds, so both parts describe one instant.
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return b;
}

char Letter(const std::string& frame) { return frame.size() > 1 ? frame[1] : 0; }

// fmt must hold exactly one conversion, and it must take a double. The result is cut at 63
// characters.
std::string Format(const char* fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string Bad(vexa6::decoders::EDecodeStatus s) {
  return std::string("not decoded: ") + vexa6::decoders::StatusText(s);
}

std::string DescribeNumber(vexa6::decoders::EDecodeStatus (*decode)(vexa6::decoders::Bytes,
                                                                    double*),
                           const std::string& reply, const char* what) {
  double v = 0;
  const vexa6::decoders::EDecodeStatus s = decode(reply, &v);
  return std::string(what) + ": " +
         (s == vexa6::decoders::EDecodeStatus::OK ? Format("%.10g", v) : Bad(s));
}

std::string DescribeText(vexa6::decoders::EDecodeStatus (*decode)(vexa6::decoders::Bytes,
                                                                  std::string*),
                         const std::string& reply) {
  std::string text;
  const vexa6::decoders::EDecodeStatus s = decode(reply, &text);
  return "text: " + (s == vexa6::decoders::EDecodeStatus::OK ? Printable(text) : Bad(s));
}

bool AlwaysOwnIdentity(const std::string&) { return true; }

}  // namespace vexa
