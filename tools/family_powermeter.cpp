// The power-meter family in the console: the single- and four-channel power
// meters, the CPM meter, the return-loss meter and the PDL meter.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

// Handles five kinds of meter that share a 15-byte reading packet. The stream callbacks fetch
// bytes and cut them into packets, and PrintPacket prints one of them, with a Layout telling it
// what bytes 1 to 3 mean. The PDL meter differs: it streams 75-byte packets, which PrintPdlPacket
// and PdlRecords take apart themselves. For descriptions and records the shared decoders fill
// SPowerPacket. The demos send their settings first and then read or stream, so that the output
// shows the effect.
constexpr unsigned PACKET = 15;
constexpr unsigned STREAM_PACKET = 75;

// What bytes 1 to 3 of a packet mean for a meter.
enum class Layout {
  PLAIN,          // byte 1 is 0; bytes 2 and 3 the wavelength in nm
  CHANNELS,       // byte 1 is the channel times 8
  TENTHS,         // byte 1 is 4 after twelve minutes; the wavelength in tenths of a nm
  OPTICAL_POWER,  // byte 2 is the channel the PDL meter read
  REFLECTION,     // the PDL meter's reflection reading, whatever byte 0 says
};

// Gives 0 beyond the end, so callers can combine bytes without checking the length. The cast keeps
// bytes from 0x80 up from turning negative.
unsigned U(const std::string& bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
}

const char* ModeName(unsigned mode) {
  switch (mode) {
    case 0: return "watts";
    case 1: return "dBm";
    case 2: return "relative";
    case 3: return "test";
    default: return "?";
  }
}

// The reading field "-017.345+00" as a number: the mantissa (blanks hide
// decimal places) times ten to the exponent.
double FieldValue(const std::string& field) {
  // The first eight characters are the mantissa and the next three the exponent, so "-017.345+02"
  // gives -17.345 * 100 = -1734.5. strtod stops at a blank after the digits, so "-017.3  " gives
  // -17.3. The field needs at least eight characters, as substr throws beyond the end.
  const std::string mantissa = field.substr(0, 8);
  const int exponent = std::atoi(field.substr(8, 3).c_str());
  double value = std::strtod(mantissa.c_str(), nullptr);
  // The sign of the exponent decides which loop runs; with an exponent of 0 neither does. An
  // exponent of -03 divides by ten three times.
  for (int i = 0; i < exponent; ++i) value *= 10;
  for (int i = 0; i > exponent; --i) value /= 10;
  return value;
}

// One 15-byte packet on one line.
void PrintPacket(const std::string& p, Layout layout) {
  // The top bit is masked out before the comparison, so 0x81 is treated like 1 and reads as dBm.
  const unsigned head = U(p, 0) & 0x7F;
  const std::string field = p.substr(4, 11);
  std::string kind;
  std::string unit;
  // Byte 0 is tested before the layout, so a reference or minimum reflection packet is named as
  // such even where the layout is REFLECTION. The value of '!' is 0x21, well clear of the display
  // modes 0 to 3.
  if (head == '!') {
    kind = "reference";
    unit = " dBm";
  } else if (head == 0x11) {
    kind = "minimum reflection";
    unit = " dB";
  } else if (layout == Layout::REFLECTION) {
    kind = "reflection";
    unit = " dB";
  } else {
    kind = std::string("reading, ") + ModeName(head);
    unit = head == 0 ? " W" : head == 1 ? " dBm" : head == 2 ? " dB" : "";
  }
  // Big-endian: 06 0E is 1550. For TENTHS the same two bytes count tenths, so 3C 91 is 15505 and
  // prints as 1550.5 nm. OPTICAL_POWER ignores the word and uses byte 2 alone.
  const unsigned word = U(p, 2) << 8 | U(p, 3);
  char where[64] = "";
  switch (layout) {
    case Layout::PLAIN:
    case Layout::REFLECTION: std::snprintf(where, sizeof where, "%u nm", word); break;
    case Layout::CHANNELS:
      // The channel is stored times 8, so a byte of 0x18 is channel 3.
      std::snprintf(where, sizeof where, "channel %u, %u nm", U(p, 1) >> 3, word);
      break;
    case Layout::TENTHS:
      std::snprintf(where, sizeof where, "%.1f nm%s", word / 10.0,
                    U(p, 1) & 4 ? ", after twelve minutes" : "");
      break;
    case Layout::OPTICAL_POWER: std::snprintf(where, sizeof where, "channel %u", U(p, 2)); break;
  }
  std::fprintf(vexa::Out(), "    %-22s %-28s %s = %g%s\n", kind.c_str(), where, field.c_str(),
               FieldValue(field), unit.c_str());
}

// Prints whole packets only: of 40 bytes, two packets are printed and the last 10 bytes are left
// out.
void PrintPackets(const std::string& data, Layout layout) {
  for (std::size_t at = 0; at + PACKET <= data.size(); at += PACKET)
    PrintPacket(data.substr(at, PACKET), layout);
}

// Big-endian, unlike the floats of the multi-wavelength meters. Bytes beyond the end count as 0
// through U.
float FloatAt(const std::string& p, std::size_t at) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits = bits << 8 | U(p, at + i);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A 75-byte packet of the PDL meter.
void PrintPdlPacket(const std::string& p) {
  if (p.size() < STREAM_PACKET) {
    std::fprintf(vexa::Out(), "    (short packet: %s)\n", Printable(p).c_str());
    return;
  }
  // Measurement packets have "K>" in bytes 1 and 2. Without it the block holds a reflection
  // reading, of which the first 15 bytes are printed and the other 60 ignored.
  if (p[1] != 'K' || p[2] != '>') {
    PrintPacket(p.substr(0, PACKET), Layout::REFLECTION);
    return;
  }
  // Byte 3 carries flags: bit 0 tells CPL from DUT, and 0x10 marks a reference. Byte 4 is 0 in the
  // last packet, and bytes 5 and 6 are the packet number, high byte first.
  const bool cpl = U(p, 3) & 0x01;
  std::fprintf(vexa::Out(), "    %s packet %u%s%s\n", cpl ? "CPL" : "DUT", U(p, 5) << 8 | U(p, 6),
               U(p, 4) == 0 ? ", last" : "", U(p, 3) & 0x10 ? ", reference" : "");
  // The values are four-byte floats from offset 7 on. A CPL packet has 13 of them, the last at 7 +
  // 4 * 12 = 55; a DUT packet has 5, the last at 23.
  if (cpl) {
    std::fprintf(vexa::Out(), "      %.4f | %.4f mean %.4f dev %.5f | %.4f %.4f\n", FloatAt(p, 7),
                 FloatAt(p, 11), FloatAt(p, 15), FloatAt(p, 19), FloatAt(p, 23), FloatAt(p, 27));
    std::fprintf(vexa::Out(), "      %.4f mean %.4f dev %.5f | %.4f %.4f %.4f %.4f\n",
                 FloatAt(p, 31), FloatAt(p, 35), FloatAt(p, 39), FloatAt(p, 43), FloatAt(p, 47),
                 FloatAt(p, 51), FloatAt(p, 55));
  } else {
    std::fprintf(vexa::Out(), "      sample %.4f mean %.4f dev %.5f | %.4f %.4f\n", FloatAt(p, 7),
                 FloatAt(p, 11), FloatAt(p, 15), FloatAt(p, 19), FloatAt(p, 23));
  }
}

// ---- Streams ----

int PrintBC(CSimulMod& sim, unsigned slot, unsigned announced, Layout layout) {
  std::string data(announced, '\0');
  // ReadBC returns how many bytes it delivered, and the buffer is cut to that, so unused zero
  // bytes are not printed as packets. 45 bytes count as 3 packets.
  data.resize(sim.ReadBC(slot, static_cast<unsigned short>(announced), data.data()));
  PrintPackets(data, layout);
  return static_cast<int>(data.size() / PACKET);
}

// The printStream callback has no parameter for a layout, so each layout needs a small function of
// its own around PrintBC.
int PrintPm1Stream(CSimulMod& sim, unsigned slot, unsigned n) {
  return PrintBC(sim, slot, n, Layout::PLAIN);
}
int PrintPm4Stream(CSimulMod& sim, unsigned slot, unsigned n) {
  return PrintBC(sim, slot, n, Layout::CHANNELS);
}
int PrintCpmStream(CSimulMod& sim, unsigned slot, unsigned n) {
  return PrintBC(sim, slot, n, Layout::TENTHS);
}

int PrintPdlStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  // The PDL meter streams into the output FIFO.
  std::string data(announced + 1, '\0');
  // In: the bytes wanted. Out: the bytes read, to which data is cut before it is split.
  unsigned n = announced;
  if (!sim.ReadBytesFromModule(slot, data.data(), &n, 0)) return 0;
  data.resize(n);
  int packets = 0;
  for (std::size_t at = 0; at + STREAM_PACKET <= data.size(); at += STREAM_PACKET, ++packets)
    PrintPdlPacket(data.substr(at, STREAM_PACKET));
  return packets;
}

// ---- Demos ----

void Send(CSimulMod& sim, unsigned slot, const char* frame) {
  // The length comes from strlen, so a frame sent this way cannot contain a zero byte. The mask
  // and expected value that PmdDemo passes in the last arguments are 0 here.
  sim.SendModuleCommand(slot, frame, static_cast<unsigned>(std::strlen(frame)), 0, 0, 0);
}

// Shows the reply twice, as hex and as packets, so a reply too short for a packet is still
// visible.
void ShowReading(CSimulMod& sim, unsigned slot, const char* label, const char* frame,
                 Layout layout) {
  const std::string reply = Query(sim, slot, frame);
  std::fprintf(vexa::Out(), "  %s %s:\n%s\n", label, frame, Hex(reply).c_str());
  PrintPackets(reply, layout);
}

void ShowCommon(CSimulMod& sim, unsigned slot, const char* identity) {
  ShowReply(sim, slot, "identity ", identity);
  ShowReply(sim, slot, "self test", ">t<");
  ShowReply(sim, slot, "version  ", ">v<");
}

// The settings go out before the second reading, and >S00,50< and >F00< before StreamFor, so that
// the stream shows the new interval and the reference packet.
void Pm1Demo(CSimulMod& sim, unsigned slot) {
  ShowCommon(sim, slot, ">i1<");
  ShowReading(sim, slot, "reading", ">?<", Layout::PLAIN);
  Send(sim, slot, ">D00<");
  Send(sim, slot, ">C00,2<");
  Send(sim, slot, ">L00,1550<");
  ShowReading(sim, slot, "after >D00< >C00,2< >L00,1550<", ">?<", Layout::PLAIN);
  Send(sim, slot, ">S00,50<");
  Send(sim, slot, ">F00<");
  std::fprintf(vexa::Out(),
               "  streaming after >S00,50< (every 200 ms) and >F00< (one reference packet):\n");
  StreamFor(sim, slot, PM_1_FAMILY, 900, 6);
}

void Pm4Demo(CSimulMod& sim, unsigned slot) {
  ShowCommon(sim, slot, ">i1<");
  Send(sim, slot, ">D01<");
  Send(sim, slot, ">R02<");
  Send(sim, slot, ">L03,1310<");
  ShowReading(sim, slot, "after >D01< >R02< >L03,1310<", ">?04<", Layout::CHANNELS);
  Send(sim, slot, ">F02<");
  std::fprintf(vexa::Out(), "  streaming (four channels every 400 ms) after >F02<:\n");
  StreamFor(sim, slot, PM_4_FAMILY, 900, 9);
}

void CpmDemo(CSimulMod& sim, unsigned slot) {
  {
    // The first identity text follows the module ID of the registered slot.
    CMessageWindow window;
    // The block limits the life of the window. The slot must be unregistered before the closing
    // brace, or it would keep the handle of a destroyed window while the stream below runs.
    sim.RegisterApp(slot, window.GetHandle());
    ShowCommon(sim, slot, ">i1<");
    sim.UnRegisterApp(slot);
  }
  Send(sim, slot, ">L00,1550.500<");
  ShowReading(sim, slot, "after >L00,1550.500<", ">?<", Layout::TENTHS);
  Send(sim, slot, ">S00,50<");
  Send(sim, slot, ">F00<");
  std::fprintf(vexa::Out(), "  streaming after >S00,50< and >F00<:\n");
  StreamFor(sim, slot, CPM_FAMILY, 700, 5);
}

void OrlDemo(CSimulMod& sim, unsigned slot) {
  ShowCommon(sim, slot, ">i2<");
  ShowReading(sim, slot, "reading", ">?<", Layout::PLAIN);
  Send(sim, slot, ">S00,100<");
  Send(sim, slot, ">O00,+000.500<");
  std::fprintf(vexa::Out(), "  streaming after >S00,100< (two every 200 ms) and >O00,+000.500<:\n");
  StreamFor(sim, slot, ORL_FAMILY, 500, 5);
}

// Streams twice in different modes. The first stream brings a measurement packet with "K>"; after
// >m1< the packets are reflection readings, which PrintPdlPacket passes on to PrintPacket.
void PdlDemo(CSimulMod& sim, unsigned slot) {
  ShowCommon(sim, slot, ">i2<");
  ShowReading(sim, slot, "optical power", ">?2<", Layout::OPTICAL_POWER);
  Send(sim, slot, ">P00,2<");
  Send(sim, slot, ">M00,1<");
  std::fprintf(vexa::Out(), "  a one-packet DUT acquisition after >P00,2< >M00,1< (2 s):\n");
  StreamFor(sim, slot, PDL_FAMILY, 2600, 1);
  Send(sim, slot, ">m1<");
  Send(sim, slot, ">S00,50<");
  Send(sim, slot, ">O00,+001.000<");
  std::fprintf(vexa::Out(), "  reflection mode after >m1< >S00,50< >O00,+001.000<:\n");
  StreamFor(sim, slot, PDL_FAMILY, 700, 4);
}

// ---- Replies and records ----

std::string DescribePower(const SPowerPacket& p) {
  std::string kind = p.kind == EPowerPacketKind::REFERENCE        ? "reference"
                     : p.kind == EPowerPacketKind::MIN_REFLECTION ? "minimum reflection"
                     : p.kind == EPowerPacketKind::OPTICAL_POWER  ? "optical power"
                                                                  : "reading";
  // A negative mode means that the packet has none. Other values index the four names, so they
  // must lie between 0 and 3.
  if (p.displayMode >= 0) {
    static const char* const modes[] = {"watts", "dBm", "relative", "test reading"};
    kind += " (" + std::string(modes[p.displayMode]) + ")";
  }
  std::string s = kind + ", channel " + std::to_string(p.channel);
  // An optical power packet names a channel where the others have a wavelength, so no wavelength
  // is given for it.
  if (p.kind != EPowerPacketKind::OPTICAL_POWER) s += ", " + Format("%g nm", p.wavelengthNm);
  s += ", \"" + std::string(p.reading.text) + "\" = " + Format("%.6g", p.reading.value);
  // unit is a C string that may be empty but must not be null.
  if (*p.unit) s += std::string(" ") + p.unit;
  if (p.moduleFlags) s += ", byte 1 flags " + std::to_string(p.moduleFlags);
  if (p.flagged) s += ", flagged";
  return s;
}

void DescribeMeter(std::uint32_t id, const std::string& frame, const std::string& reply,
                   std::vector<std::string>* out) {
  if (Letter(frame) != '?') return;
  std::vector<SPowerPacket> packets;
  // The module id decides the unit of the wavelength, as the CPM meter sends tenths of a nanometre
  // where the others send whole ones. If decoding fails, the whole reply gives one error line.
  const EDecodeStatus s = DecodePowerPackets(reply, &packets, PowerMeterWavelengthUnit(id));
  if (s != EDecodeStatus::OK) return out->push_back("packets: " + Bad(s));
  for (const SPowerPacket& p : packets) out->push_back(DescribePower(p));
}

void DescribePdl(std::uint32_t, const std::string& frame, const std::string& reply,
                 std::vector<std::string>* out) {
  if (Letter(frame) != '?') return;
  // Unlike DescribeMeter, this decodes packet by packet, so a bad one gives its own error line and
  // the rest are still described. The last piece may be shorter than a packet.
  for (std::size_t at = 0; at < reply.size(); at += POWER_PACKET_SIZE) {
    SPowerPacket p;
    const EDecodeStatus s = DecodePdlOpticalPower(Bytes(reply).substr(at, POWER_PACKET_SIZE), &p);
    out->push_back(s == EDecodeStatus::OK ? DescribePower(p) : "packet: " + Bad(s));
  }
}

const char* PacketKind(const SPowerPacket& p) {
  switch (p.kind) {
    case EPowerPacketKind::READING: return "reading";
    case EPowerPacketKind::REFERENCE: return "reference";
    case EPowerPacketKind::MIN_REFLECTION: return "minimum reflection";
    case EPowerPacketKind::OPTICAL_POWER: return "optical power";
    default: return "other";
  }
}

// The unit becomes part of the column name, so a dBm reading goes into "reading_dBm" and one
// without a unit into "reading". Records from one stream can therefore differ in their columns.
// Bytes that do not decode give no records.
void MeterRecords(std::uint32_t id, const std::string& bytes, std::vector<Record>* out) {
  std::vector<SPowerPacket> packets;
  if (DecodePowerPackets(bytes, &packets, PowerMeterWavelengthUnit(id)) != EDecodeStatus::OK)
    return;
  // The reading as a number, its unit in the column's name.
  for (const SPowerPacket& p : packets)
    out->push_back({{"kind", PacketKind(p), false},
                    {"channel", std::to_string(p.channel), true},
                    {"display_mode", std::to_string(p.displayMode), true},
                    {"wavelength_nm", Format("%.1f", p.wavelengthNm), true},
                    {*p.unit ? std::string("reading_") + p.unit : std::string("reading"),
                     Format("%.10g", p.reading.value), true}});
}

}  // namespace

// The PDL meter's measurement packets, their values in the order of its
// text form; reflection packets as the meter's readings.
void PdlRecords(std::uint32_t id, const std::string& bytes, std::vector<Record>* out) {
  // Takes whole 75-byte packets and leaves an incomplete one at the end unread.
  for (std::size_t at = 0; at + STREAM_PACKET <= bytes.size(); at += STREAM_PACKET) {
    const std::string p = bytes.substr(at, STREAM_PACKET);
    if (p[1] != 'K' || p[2] != '>') {
      // A reflection packet is an ordinary 15-byte reading at the start of the block, so only that
      // part goes to MeterRecords.
      MeterRecords(id, p.substr(0, PACKET), out);
      continue;
    }
    const bool cpl = U(p, 3) & 0x01;
    Record r = {{"kind", cpl ? "CPL" : "DUT", false},
                {"packet", std::to_string(U(p, 5) << 8 | U(p, 6)), true},
                {"last", U(p, 4) == 0 ? "true" : "false", true},
                {"reference", U(p, 3) & 0x10 ? "true" : "false", true}};
    static const char* const DUT_NAMES[] = {"sample", "mean", "deviation", "value_4", "value_5"};
    // The counts match those in PrintPdlPacket and must change together with them. DUT_NAMES has
    // one name for each of the 5 DUT values, while the 13 CPL values are only numbered.
    const int values = cpl ? 13 : 5;
    for (int v = 0; v < values; ++v)
      r.push_back({cpl ? "value_" + std::to_string(v + 1) : DUT_NAMES[v],
                   Format("%.9g", FloatAt(p, 7 + 4 * v)), true});
    out->push_back(std::move(r));
  }
}

// The demos above stream through these objects before they are defined, which works because they
// are declared beforehand and used only when a demo runs.
const Family PM_1_FAMILY = {
    .family = vexa6::EModuleFamily::POWER_METER,
    .demoId = 1,
    .demo = Pm1Demo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintPm1Stream,
    .describe = DescribeMeter,
    .records = MeterRecords,
    .commands = {
        {"identity", ">i1<"}, {"self test", ">t<"}, {"version", ">v<"}, {"reading", ">?<"}}};
const Family PM_4_FAMILY = {
    .family = vexa6::EModuleFamily::FOUR_CHANNEL_POWER_METER,
    .demoId = 5,
    .demo = Pm4Demo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintPm4Stream,
    .describe = DescribeMeter,
    .records = MeterRecords,
    .commands = {
        {"identity", ">i1<"}, {"self test", ">t<"}, {"version", ">v<"}, {"channel 4", ">?04<"}}};
const Family CPM_FAMILY = {
    .family = vexa6::EModuleFamily::CPM_POWER_METER,
    .demoId = 20,
    .demo = CpmDemo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintCpmStream,
    .describe = DescribeMeter,
    .records = MeterRecords,
    .commands = {
        {"identity", ">i1<"}, {"self test", ">t<"}, {"version", ">v<"}, {"reading", ">?<"}}};
// Shares PrintPm1Stream with the single-channel meter, since its packets use the PLAIN layout too.
const Family ORL_FAMILY = {
    .family = vexa6::EModuleFamily::RETURN_LOSS_METER,
    .demoId = 66,
    .demo = OrlDemo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintPm1Stream,
    .describe = DescribeMeter,
    .records = MeterRecords,
    .commands = {
        {"identity", ">i2<"}, {"self test", ">t<"}, {"version", ">v<"}, {"reading", ">?<"}}};
// The one meter here with its own describe and records functions, because its stream packets and
// its >?2< reply differ from the common readings.
const Family PDL_FAMILY = {
    .family = vexa6::EModuleFamily::PDL_METER,
    .demoId = 286,
    .demo = PdlDemo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintPdlStream,
    .describe = DescribePdl,
    .records = PdlRecords,
    .commands = {
        {"identity", ">i2<"}, {"self test", ">t<"}, {"version", ">v<"}, {"optical power", ">?2<"}}};

}  // namespace vexa
