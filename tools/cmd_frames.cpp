// The console's commands that talk to one module: send, query, watch and
// stream (with its captures), each against the session's simulator of the
// slot, so that what one command set up the next one finds.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include "capture.h"
#include "console.h"
#include "session.h"

namespace vexa {

// Runs the commands that exchange frames with a module or print its stream. A live command reads
// all its arguments, checks the module, installs the signal handlers and only then talks to the
// slot. Query and stream lend the simulator a pointer to their CCapture and take it back before
// that object is destroyed. Replay works without a module: it loads each take of a parsed file
// into CReplaySim, from which PrintTake reads. The handlers only set g_interrupted, which watch
// polls and stream checks for its exit status.
extern std::atomic<bool> g_interrupted;

namespace {

// A reply past this is summarised on a terminal (--raw prints it whole).
constexpr std::size_t SHOWN_BYTES = 256;
// A capture or a replayed file is at most this large.
constexpr std::size_t MAX_CAPTURE_BYTES = std::size_t{256} << 20;

const char SEND_HELP[] =
    "usage: vexa send SLOT FRAME... [--timeout T] [--raw]\n"
    "\n"
    "Sends each FRAME in turn to the module in SLOT and prints each reply as\n"
    "text and hex. FRAME is text such as '>v<' or bytes such as 'hex:3E763C'.\n"
    "--timeout (default 10s) bounds the wait for each reply; a reply longer\n"
    "than 256 bytes is summarised on a terminal unless --raw.\n";

const char QUERY_HELP[] =
    "usage: vexa query SLOT FRAME... [--timeout T] [--raw] [--save FILE]\n"
    "\n"
    "Sends each FRAME in turn to the module in SLOT, reads its reply and\n"
    "prints it as text, as hex and decoded by the module's family. FRAME is\n"
    "text such as '>?0<' or hex bytes such as 'hex:3E3F303C'. --save keeps\n"
    "the frames and replies in a capture file (vexa stream --replay).\n";

const char WATCH_HELP[] =
    "usage: vexa watch SLOT FRAME [--every T] [--count N] [--timeout T]\n"
    "\n"
    "Sends FRAME every T (default 1s) and prints each reply decoded, with the\n"
    "time of day, until Ctrl-C or N replies.\n";

const char STREAM_HELP[] =
    "usage: vexa stream SLOT [--seconds N] [--packets N] [--format text|csv|json|raw]\n"
    "                   [--setup FRAME...] [--start FRAME] [--save FILE] [--time]\n"
    "                   [--timeout T]\n"
    "       vexa stream [SLOT] --replay FILE [--format ...] [--time]\n"
    "\n"
    "Prints what the module in SLOT streams (default for 5 s), decoded; csv\n"
    "and json give one record a line, raw the bytes as they come. --setup\n"
    "sends frames first (their replies go to the error output); --start\n"
    "starts the stream with FRAME instead of the family's own. --save keeps\n"
    "the bytes in a capture file; --replay decodes a capture instead of a\n"
    "live module. --time adds the time of day (UTC, ISO 8601) to records.\n";

// A signal handler may do very little, so it sets the flag and leaves the ending to the code that
// polls it.
void OnInterrupt(int) { g_interrupted = true; }

// Ctrl-C ends a one-shot command's wait and stream; the shell catches it for
// the whole session.
void CatchInterrupt(CSession& session) {
  if (session.Interactive()) return;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool IsOption(const char* a) { return a[0] == '-' && a[1] == '-'; }

// The slot of argv[0], made the session's current one.
bool TakeSlot(CSession& session, const char* text, unsigned* slot) {
  // A slot that does not parse returns before the assignment, so the session keeps its current
  // one.
  if (!ParseSlot(text, slot)) return false;
  session.currentSlot = static_cast<int>(*slot);
  return true;
}

int BadSlot(const char* text) { return Fail(std::string("bad slot '") + text + "' (0 to 26)"); }

bool TimeoutOption(CSession& session, const char* value) {
  unsigned ms = 0;
  if (!ParseDuration(value, &ms)) return false;
  // Applied to the session as soon as it is read, before the arguments after it are checked.
  session.SetTimeoutMs(ms);
  return true;
}

// Options shared by send and query; frames are the other arguments.
struct FrameArgs {
  unsigned slot = 0;
  std::vector<std::string> frames;
  bool raw = false;
  // Empty means that no capture is written.
  std::string save;
};

// Returns 0 when *out is ready; any other value is the command's exit status, with the error
// already told. With saves false, --save falls through to the option branch and is refused.
int ParseFrameArgs(CSession& session, int argc, char** argv, const char* name, const char* help,
                   bool saves, FrameArgs* out) {
  const std::string needs = std::string(name) + " takes a SLOT and at least one FRAME";
  if (argc < 2) return UsageFail(needs, help);
  if (!TakeSlot(session, argv[0], &out->slot)) return BadSlot(argv[0]);
  static const char* const VALUED[] = {"--timeout", "--save", nullptr};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--timeout" && i + 1 < argc) {
      if (!TimeoutOption(session, argv[++i]))
        return Fail(std::string("bad time '") + argv[i] + "' (such as 5s or 500ms)");
    } else if (a == "--raw") {
      out->raw = true;
    } else if (saves && a == "--save" && i + 1 < argc) {
      out->save = argv[++i];
    } else if (IsOption(argv[i])) {
      return UsageFail(BadArgument(argv[i], saves ? VALUED : VALUED + 1), help);
    } else {
      std::string frame, error;
      // A bad frame ends the parse, so none of the frames is sent when one of them is malformed.
      if (!ParseFrame(a, &frame, &error)) return Fail(error);
      out->frames.push_back(frame);
    }
  }
  if (out->frames.empty()) return UsageFail(needs, help);
  return 0;
}

void PrintReply(const std::string& reply, bool raw) {
  std::fprintf(vexa::Out(), "reply: %zu bytes\n", reply.size());
  if (reply.empty()) return;
  // Only a terminal gets the short form; a pipe or a file gets the whole reply. Of 300 bytes a
  // terminal shows 256 and is told of 44 more.
  const bool cut = !raw && reply.size() > SHOWN_BYTES && isatty(fileno(vexa::Out()));
  const std::string shown = cut ? reply.substr(0, SHOWN_BYTES) : reply;
  std::fprintf(vexa::Out(), "  text: %s\n", Printable(shown).c_str());
  std::fprintf(vexa::Out(), "  hex:\n%s\n", Hex(shown).c_str());
  if (cut)
    std::fprintf(vexa::Out(), "    ... (%zu bytes more; --raw shows them)\n",
                 reply.size() - SHOWN_BYTES);
}

// A simulator that gives back captured bytes instead of a module's.
class CReplaySim : public CSimulMod {
 public:
  explicit CReplaySim(unsigned short id) : m_id(id) {}
  void Load(const std::vector<CaptureRead>& reads) {
    // Bytes of the take before that nobody read are dropped, so that takes do not run together.
    // Order is kept within each buffer but not between them: bc AA, fifo BB, bc CC load as AACC
    // and BB.
    m_bc.clear();
    m_fifo.clear();
    for (const CaptureRead& r : reads) (r.bc ? m_bc : m_fifo) += r.bytes;
  }
  unsigned short ReadBC(unsigned, unsigned short count, char* buffer) override {
    return static_cast<unsigned short>(Serve(&m_bc, buffer, count));
  }
  int ReadBytesFromModule(unsigned, char* buffer, unsigned* length, std::uint32_t) override {
    if (!buffer || !length || !*length) return 0;
    *length = static_cast<unsigned>(Serve(&m_fifo, buffer, *length));
    // The zero goes after the bytes served, so the caller's buffer needs room for one byte more
    // than the length it passes in.
    buffer[*length] = 0;
    return 1;
  }
  int SendModuleCommand(unsigned, const char*, unsigned, std::uint32_t, unsigned char,
                        unsigned char) override {
    // Reports success without doing anything, so that code which sends while it reads can go on
    // during a replay.
    return 1;
  }
  void CleanFifo(unsigned) override {}
  unsigned short GetModuleID(unsigned) override { return m_id; }

 private:
  // Gives out at most n bytes from the front and removes them, so the next call goes on where this
  // one stopped. With 5 bytes held, three calls for 3 give 3, 2 and 0.
  static std::size_t Serve(std::string* from, char* to, std::size_t n) {
    n = std::min(n, from->size());
    std::memcpy(to, from->data(), n);
    from->erase(0, n);
    return n;
  }
  unsigned short m_id;
  std::string m_bc, m_fifo;
};

int Replay(const std::string& path, bool haveSlot, unsigned slot) {
  std::string text, why;
  if (!ReadInputFile(path.c_str(), MAX_CAPTURE_BYTES, &text, &why)) return Fail(why);
  Capture capture;
  if (!ParseCapture(text, &capture, &why)) return Fail(path + ": " + why);
  // A slot on the command line is optional with --replay; when given it must agree with the file,
  // which guards against replaying the wrong capture.
  if (haveSlot && slot != capture.slot)
    return Fail(path + ": a capture of slot " + std::to_string(capture.slot) + ", not " +
                std::to_string(slot));
  const Family* family = FamilyOf(capture.id);
  const bool plain = g_streamFormat == EStreamFormat::TEXT;
  std::fprintf(vexa::Err(), "replaying %s: slot %u, module ID %u (%s), %zu takes\n", path.c_str(),
               capture.slot, capture.id, FamilyName(capture.id).c_str(), capture.takes.size());
  // The cast loses nothing: ParseCapture refuses an ID above 65535.
  CReplaySim sim(static_cast<unsigned short>(capture.id));
  int packets = 0;
  for (const CaptureTake& take : capture.takes) {
    sim.Load(take.reads);
    // Set before anything of this take is printed, so that its records can carry the time of the
    // capture instead of the time of the replay.
    g_recordMs = static_cast<long long>(take.ms);
    if (take.hasFrame && plain) {
      std::string reply;
      // Joins both kinds of reads in file order, since a query's reply is decoded as one string
      // whichever buffer its parts came from.
      for (const CaptureRead& r : take.reads) reply += r.bytes;
      std::fprintf(vexa::Out(), "frame %s\n", Printable(take.frame).c_str());
      for (const std::string& line : DescribeReply(capture.id, take.frame, reply))
        std::fprintf(vexa::Out(), "  %s\n", line.c_str());
      ++packets;
    } else if (family || !plain) {
      // Reached with a null family in the formats other than text, so PrintTake must cope with
      // one. In text format a take without a frame is skipped when the module has no family.
      packets += PrintTake(sim, capture.slot, family, take.announced);
    }
    // Once the output has failed, as when a pipe's reader has gone, decoding the remaining takes
    // would serve nobody.
    if (std::ferror(vexa::Out())) break;
  }
  // Back to the value it has outside a replay, so that a later command in the same session does
  // not see the time of the last take.
  g_recordMs = -1;
  if (plain) std::fprintf(vexa::Err(), "%d packets\n", packets);
  return 0;
}

}  // namespace

// The time in milliseconds of the take being replayed, or -1 when no replay is running. Each
// thread has its own.
thread_local long long g_recordMs = -1;

int SendCommand(CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(SEND_HELP, vexa::Out()), 0;
  FrameArgs args;
  if (int rc = ParseFrameArgs(session, argc, argv, "send", SEND_HELP, false, &args)) return rc;
  CConsoleSim& sim = session.Sim(args.slot);
  if (int rc = CheckModule(sim, args.slot)) return rc;
  CatchInterrupt(session);
  for (const std::string& frame : args.frames) {
    std::string reply, why;
    // The first exchange that fails ends the command; the frames after it are not sent.
    if (!session.Exchange(args.slot, frame, &reply, &why)) return Fail(why);
    if (args.frames.size() > 1) std::fprintf(vexa::Out(), "frame %s\n", Printable(frame).c_str());
    PrintReply(reply, args.raw);
    // Each reply goes out before the next wait begins, so a reader on a pipe sees it at once.
    std::fflush(vexa::Out());
  }
  return 0;
}

int QueryCommand(CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(QUERY_HELP, vexa::Out()), 0;
  FrameArgs args;
  if (int rc = ParseFrameArgs(session, argc, argv, "query", QUERY_HELP, true, &args)) return rc;
  if (int rc = CheckModule(session.Sim(args.slot), args.slot)) return rc;
  const std::uint32_t id = session.Sim(args.slot).GetModuleID(args.slot);
  const Family* family = FamilyOf(id);
  std::unique_ptr<CCapture> capture;
  if (!args.save.empty()) {
    // Opened before any frame is sent, so a path that cannot be written is reported while the
    // module is still untouched.
    capture = std::make_unique<CCapture>(args.save, args.slot, id);
    if (!capture->Ok()) return Fail("cannot write '" + args.save + "'");
  }
  CatchInterrupt(session);
  for (const std::string& frame : args.frames) {
    std::string reply, why;
    // Exchange may give the slot a fresh simulator: take it each time.
    session.Sim(args.slot).capture = capture.get();
    const bool ok = session.Exchange(args.slot, frame, &reply, &why);
    // Detached before ok is looked at: the simulator belongs to the session and outlives this
    // function, and a return with the pointer still set would leave it pointing at a destroyed
    // capture.
    session.Sim(args.slot).capture = nullptr;
    if (!ok) return Fail(why);
    std::fprintf(vexa::Out(), "slot %u, module ID %u (%s), frame %s\n", args.slot, id,
                 family ? family->Name() : "hardware", Printable(frame).c_str());
    PrintReply(reply, args.raw);
    std::fprintf(vexa::Out(), "decoded:\n");
    for (const std::string& line : DescribeReply(id, frame, reply))
      std::fprintf(vexa::Out(), "  %s\n", line.c_str());
    std::fflush(vexa::Out());
  }
  // Closed here and not left to the destructor, which could not report a write that failed.
  if (capture && !capture->Close()) return Fail("cannot write '" + args.save + "'");
  return 0;
}

int WatchCommand(CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(WATCH_HELP, vexa::Out()), 0;
  if (argc < 2) return UsageFail("watch takes a SLOT and a FRAME", WATCH_HELP);
  static const char* const VALUED[] = {"--every", "--count", "--timeout", nullptr};
  unsigned slot = 0, every = 1000;
  // 0 means no limit. It can only come from leaving --count out, as an explicit 0 is refused
  // below.
  unsigned long count = 0;
  std::string frame, error;
  if (!TakeSlot(session, argv[0], &slot)) return BadSlot(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--every" && i + 1 < argc) {
      if (!ParseDuration(argv[++i], &every))
        return Fail(std::string("bad time '") + argv[i] + "' (such as 1s or 200ms)");
    } else if (a == "--count" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 1000000, &count) || count == 0)
        return Fail(std::string("bad count '") + argv[i] + "'");
    } else if (a == "--timeout" && i + 1 < argc) {
      if (!TimeoutOption(session, argv[++i]))
        return Fail(std::string("bad time '") + argv[i] + "' (such as 5s or 500ms)");
    } else if (IsOption(argv[i])) {
      return UsageFail(BadArgument(argv[i], VALUED), WATCH_HELP);
    } else if (!frame.empty()) {
      return UsageFail("watch takes one FRAME (query takes several)", WATCH_HELP);
    } else if (!ParseFrame(a, &frame, &error)) {
      return Fail(error);
    }
  }
  if (frame.empty()) return UsageFail("watch takes a SLOT and a FRAME", WATCH_HELP);
  if (int rc = CheckModule(session.Sim(slot), slot)) return rc;
  const std::uint32_t id = session.Sim(slot).GetModuleID(slot);
  CatchInterrupt(session);
  // Due times are kept on the steady clock, so a change of the system time neither stalls the loop
  // nor makes it rush.
  auto next = std::chrono::steady_clock::now();
  for (unsigned long n = 0; !g_interrupted.load() && (count == 0 || n < count); ++n) {
    std::string reply, why;
    if (!session.Exchange(slot, frame, &reply, &why)) {
      // Ctrl-C during the wait for a reply is the normal way to end a watch, so it leads to status
      // 0 and not to an error.
      if (g_interrupted.load()) break;
      return Fail(why);
    }
    const std::vector<std::string> lines = DescribeReply(id, frame, reply);
    std::fprintf(vexa::Out(), "%s", TimeOfDayUtc().c_str());
    for (const std::string& line : lines) std::fprintf(vexa::Out(), "  %s", line.c_str());
    std::fprintf(vexa::Out(), "\n");
    // Without this test a watch with no count would go on sending frames after its reader had
    // gone.
    if (std::fflush(vexa::Out()) != 0) return Fail("cannot write the output");
    // Counted from the last due time and not from the reply, so the period does not drift: at 1 s,
    // a reply that took 300 ms is followed by a wait of 700 ms. After an exchange longer than the
    // period, the next frames go out without a pause until the schedule is met again.
    next += std::chrono::milliseconds(every);
    while (!g_interrupted.load() && std::chrono::steady_clock::now() < next) usleep(20000);
  }
  return 0;
}

int StreamCommand(CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(STREAM_HELP, vexa::Out()), 0;
  unsigned slot = 0;
  bool haveSlot = false, stamp = false;
  unsigned long seconds = 5, packets = 0;
  EStreamFormat format = EStreamFormat::TEXT;
  std::vector<std::string> setup;
  std::string save, replay, start;
  static const char* const VALUED[] = {"--seconds", "--packets", "--format", "--timeout",
                                       "--save",    "--replay",  "--start",  nullptr};
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches none of its branches and ends in the
    // usage error at the bottom.
    const bool value = i + 1 < argc;
    if (a == "--seconds" && value) {
      if (!ParseNumber(argv[++i], 86400, &seconds) || seconds == 0)
        return Fail(std::string("bad number of seconds '") + argv[i] + "'");
    } else if (a == "--packets" && value) {
      if (!ParseNumber(argv[++i], 1000000, &packets) || packets == 0)
        return Fail(std::string("bad number of packets '") + argv[i] + "'");
    } else if (a == "--format" && value) {
      const std::string name = argv[++i];
      if (name == "text") format = EStreamFormat::TEXT;
      else if (name == "raw") format = EStreamFormat::RAW;
      else if (name == "csv") format = EStreamFormat::CSV;
      else if (name == "json") format = EStreamFormat::JSON;
      else return Fail("unknown format '" + name + "' (text, csv, json or raw)");
    } else if (a == "--timeout" && value) {
      if (!TimeoutOption(session, argv[++i]))
        return Fail(std::string("bad time '") + argv[i] + "' (such as 5s or 500ms)");
    } else if (a == "--save" && value) {
      save = argv[++i];
    } else if (a == "--start" && value) {
      std::string error;
      if (!ParseFrame(argv[++i], &start, &error)) return Fail(error);
      // The frame is handed on below as a C string through streamStart, where a NUL byte would cut
      // it short.
      if (start.find('\0') != std::string::npos)
        return Fail("--start takes a frame without NUL bytes");
    } else if (a == "--replay" && value) {
      replay = argv[++i];
    } else if (a == "--time") {
      stamp = true;
    } else if (a == "--setup") {
      const int first = i + 1;
      // Takes every argument up to the next one that begins with "--". A slot written after the
      // setup frames would be read as a frame, which is why it has to come first.
      while (i + 1 < argc && !IsOption(argv[i + 1])) {
        std::string frame, error;
        if (!ParseFrame(argv[++i], &frame, &error)) return Fail(error);
        setup.push_back(frame);
      }
      // i still stands on --setup, one before first, when the loop took no frame.
      if (i < first) return Fail("--setup needs at least one frame");
    } else if (!haveSlot && i == 0 && !IsOption(argv[i])) {
      if (!TakeSlot(session, argv[i], &slot)) return BadSlot(argv[i]);
      haveSlot = true;
    } else {
      return UsageFail(BadArgument(argv[i], VALUED), STREAM_HELP);
    }
  }
  // Set on every run, before the ways part: Replay reads g_streamFormat, and a choice made by an
  // earlier command in the session must not linger.
  g_streamFormat = format;
  g_recordTimeOfDay = stamp;
  if (!replay.empty()) {
    if (!setup.empty() || !save.empty() || !start.empty())
      return Fail("--replay takes no --setup, --start or --save: it talks to no module");
    if (stamp) return Fail("--replay takes no --time: a capture keeps no time of day");
    return Replay(replay, haveSlot, slot);
  }
  if (!haveSlot) return UsageFail("stream needs a SLOT (or --replay FILE)", STREAM_HELP);
  CConsoleSim& checked = session.Sim(slot);
  if (int rc = CheckModule(checked, slot)) return rc;
  // The ID is read before the setup frames, and it fixes both the family and the module line of a
  // saved capture.
  const std::uint32_t id = checked.GetModuleID(slot);
  const Family* family = FamilyOf(id);
  if (!family)
    return Fail("slot " + std::to_string(slot) + ": the console cannot decode this module");
  // A copy, so that --start changes this run only and not the family's shared entry. Its
  // streamStart then points into start, which has to stay alive and unchanged until the last use
  // of family below.
  Family started = *family;
  if (!start.empty()) started.streamStart = start.c_str();
  family = &started;
  CatchInterrupt(session);
  for (const std::string& frame : setup) {
    std::string reply, why;
    if (!session.Exchange(slot, frame, &reply, &why)) return Fail(why);
    // Setup replies go to the error output, so that the standard output holds nothing but the
    // stream, which matters for csv, json and raw.
    std::fprintf(vexa::Err(), "setup %s: %s\n", Printable(frame).c_str(),
                 reply.empty() ? "no reply" : Printable(reply).c_str());
  }
  // Asked for again, as an Exchange for a setup frame may have given the slot another simulator
  // than the one checked above.
  CConsoleSim& sim = session.Sim(slot);
  std::unique_ptr<CCapture> capture;
  if (!save.empty()) {
    capture = std::make_unique<CCapture>(save, slot, id);
    if (!capture->Ok()) return Fail("cannot write '" + save + "'");
    // Attached only after the setup exchanges, so their replies are not part of the capture.
    sim.capture = capture.get();
  }
  const bool plain = format == EStreamFormat::TEXT;
  std::fprintf(vexa::Err(), "streaming slot %u (%s) for %lu s, Ctrl-C stops\n", slot,
               family->Name(), seconds);
  // The product fits: 86400 seconds, the most accepted, are 86400000 ms. Packets is 0 when no
  // number was asked for.
  const int got = StreamFor(sim, slot, *family, static_cast<unsigned>(seconds * 1000),
                            static_cast<int>(packets));
  // Cleared before any of the returns below, because sim outlives the capture.
  sim.capture = nullptr;
  if (capture && !capture->Close()) return Fail("cannot write '" + save + "'");
  // Streaming could not be set up: the reason is told.
  if (got < 0) return 1;
  // fflush reports what was still buffered, ferror a write that failed earlier in the stream;
  // either means that the output is incomplete.
  if (std::fflush(vexa::Out()) != 0 || std::ferror(vexa::Out()))
    return Fail("cannot write the output");
  if (got == 0)
    std::fprintf(
        vexa::Err(),
        "nothing arrived in %lu s: this module may stream nothing on %s, or only at a slower\n"
        "period; interrupt service and the window were set up by vexa itself\n",
        seconds, family->streamStart);
  else if (plain) std::fprintf(vexa::Err(), "%d packets\n", got);
  // Stopped before the time or the packets asked for: the data is not
  // what the command line said, and a script must see it.
  if (g_interrupted.load() && (packets == 0 || got < static_cast<int>(packets))) {
    std::fprintf(vexa::Err(), "vexa: interrupted\n");
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. With --packets 10, an
    // interrupt after 7 packets ends here, while one that comes after all 10 still gives 0.
    return 130;
  }
  return 0;
}

}  // namespace vexa
