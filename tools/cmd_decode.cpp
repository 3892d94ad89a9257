// vexa query and vexa plot: a reply decoded by its module's family, and a
// picture of a sweep, a measurement packet, a PMD scan or a fast power
// meter's acquisition, written as SVG by hand.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {

int QueryCommand(int argc, char** argv);
int PlotCommand(int argc, char** argv);

namespace {

using namespace vexa6::decoders;
using Clock = std::chrono::steady_clock;

const char QUERY_HELP[] =
    "usage: vexa query SLOT FRAME\n"
    "\n"
    "Sends FRAME to the module in SLOT, reads its reply and prints it as text,\n"
    "as hex and decoded by the module's family. FRAME is text such as '>?0<'\n"
    "or hex bytes such as 'hex:3E3F303C'.\n";

const char PLOT_HELP[] =
    "usage: vexa plot SLOT --out FILE.svg [--save RAW]\n"
    "       vexa plot [SLOT] --in RAW [--kind osa|mwm|pmd|fpm] --out FILE.svg\n"
    "\n"
    "Draws an OSA sweep, an MWM packet's samples, a PMD filtered scan or a fast\n"
    "power meter's non-continuous acquisition. With a live module in SLOT the\n"
    "data is acquired as the family's demo does (--save keeps the raw bytes);\n"
    "with --in it is read from RAW, bytes as the module sent them. The kind\n"
    "comes from SLOT's module ID, from --kind, or from the data itself.\n";

int Usage(const char* help) {
  std::fputs(help, stderr);
  return 2;
}

}  // namespace

bool ParseFrame(const std::string& arg, std::string* frame, std::string* error) {
  if (arg.rfind("hex:", 0) != 0) {
    *frame = arg;
  } else {
    std::string digits;
    for (char c : arg.substr(4)) {
      if (c == ' ' || c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        *error = "bad hex frame '" + arg + "': '" + std::string(1, c) + "' is not a hex digit";
        return false;
      }
      digits += c;
    }
    if (digits.size() % 2) {
      *error = "bad hex frame '" + arg + "': an odd number of hex digits";
      return false;
    }
    frame->clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
      frame->push_back(static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (frame->size() < 3 || frame->front() != '>' || frame->back() != '<') {
    *error = "bad frame '" + Printable(*frame) + "': a frame is '>' letter arguments '<'";
    return false;
  }
  return true;
}

namespace {

// ---- query ----

std::string DescribeCounted(const std::string& reply) {
  std::string body;
  const EDecodeStatus s = DecodeCountedText(reply, &body);
  if (s != EDecodeStatus::OK) {
    std::string line = "identity text: " + Bad(s);
    if (s != EDecodeStatus::MALFORMED)
      line += " (the count announces " + std::to_string(std::atoi(reply.substr(0, 4).c_str())) +
              " characters, " + std::to_string(reply.size() - 4) + " follow)";
    return line;
  }
  return "identity text: " + std::to_string(body.size()) +
         " characters after the count: " + Printable(body);
}

std::vector<std::string> Describe(std::uint32_t id, const std::string& frame,
                                  const std::string& reply) {
  if (reply.empty()) return {"no reply"};
  const Family* family = FamilyOf(id);
  if (Letter(frame) == 'i' && !(family && family->ownIdentity && family->ownIdentity(frame)))
    return {DescribeCounted(reply)};
  std::vector<std::string> out;
  if (family && family->describe) family->describe(id, frame, reply, &out);
  if (out.empty()) out.push_back("(no decoder for this reply: see text and hex)");
  return out;
}

// ---- plot ----

bool KindByName(const std::string& name, EPlotKind* kind) {
  static const std::pair<const char*, EPlotKind> names[] = {{"osa", EPlotKind::OSA},
                                                            {"mwm", EPlotKind::MWM},
                                                            {"pmd", EPlotKind::PMD},
                                                            {"fpm", EPlotKind::FPM}};
  for (const auto& [n, k] : names)
    if (name == n) return (*kind = k, true);
  return false;
}

// Splits saved fast power meter data into its non-continuous emissions.
bool SplitFpm(Bytes data, std::vector<SFpmEmission>* out, std::string* error) {
  out->clear();
  while (!data.empty()) {
    const std::size_t size = FpmNonContinuousSize(data);
    SFpmEmission e;
    const EDecodeStatus s =
        size ? DecodeFpmEmission(data.substr(0, size), &e) : EDecodeStatus::MALFORMED;
    if (s != EDecodeStatus::OK) {
      *error = "emission " + std::to_string(out->size() + 1) + ": " + StatusText(s);
      return false;
    }
    out->push_back(std::move(e));
    data.remove_prefix(size);
    if (out->back().last) break;
  }
  if (out->empty()) *error = "no emissions";
  return !out->empty();
}

EPlotKind Detect(const std::string& data) {
  SOsaSweep w;
  SMwmPacket m;
  std::vector<SFpmEmission> e;
  std::string ignored;
  if (DecodeOsaSweep(data, &w) == EDecodeStatus::OK) return EPlotKind::OSA;
  if (DecodeMwmPacket(data, &m) == EDecodeStatus::OK && data.size() > 2 &&
      static_cast<unsigned char>(data[0]) == 0x80)
    return EPlotKind::MWM;
  if (SplitFpm(data, &e, &ignored)) return EPlotKind::FPM;
  return EPlotKind::NONE;
}

struct Series {
  std::string name;
  const char* color;
  std::vector<std::pair<double, double>> points;
};

struct Plot {
  std::string title, xLabel, yLabel;
  std::vector<Series> series;
};

// Ticks at 1, 2 or 5 times a power of ten, about six across the range.
std::vector<double> Ticks(double lo, double hi) {
  const double raw = (hi - lo) / 6;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  const double step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
  std::vector<double> t;
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9 && t.size() < 50; v += step)
    t.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  return t;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

std::string Svg(const Plot& plot) {
  constexpr double W = 900, H = 520, L = 90, R = 30, T = 50, Bm = 70;
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (const Series& s : plot.series)
    for (const auto& [x, y] : s.points) {
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  if (x0 > x1) x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (x1 - x0 <= 0) x0 -= 0.5, x1 += 0.5;
  if (y1 - y0 <= 0)
    y0 -= std::max(std::abs(y0) * 0.1, 1e-12), y1 += std::max(std::abs(y1) * 0.1, 1e-12);
  const double pad = (y1 - y0) * 0.05;
  y0 -= pad, y1 += pad;
  auto X = [&](double x) { return L + (x - x0) / (x1 - x0) * (W - L - R); };
  auto Y = [&](double y) { return H - Bm - (y - y0) / (y1 - y0) * (H - T - Bm); };
  std::string s;
  char b[512];
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\" font-size=\"13\">\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                W, H, W, H);
  s += b;
  std::snprintf(b, sizeof b,
                "<text x=\"%g\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n",
                W / 2, Escape(plot.title).c_str());
  s += b;
  for (double t : Ticks(x0, x1)) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#ddd\"/>"
                  "<text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">%.6g</text>\n",
                  X(t), T, X(t), H - Bm, X(t), H - Bm + 18, t);
    s += b;
  }
  for (double t : Ticks(y0, y1)) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%.4g</text>\n",
                  L, Y(t), W - R, Y(t), L - 6, Y(t) + 4, t);
    s += b;
  }
  std::snprintf(
      b, sizeof b,
      "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"black\"/>\n"
      "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n"
      "<text x=\"18\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 18 %g)\">%s</text>\n",
      L, T, W - L - R, H - T - Bm, L + (W - L - R) / 2, H - 22, Escape(plot.xLabel).c_str(),
      T + (H - T - Bm) / 2, T + (H - T - Bm) / 2, Escape(plot.yLabel).c_str());
  s += b;
  double legendX = L;  // above the frame, where no curve runs
  for (const Series& series : plot.series) {
    s += "<polyline fill=\"none\" stroke-width=\"1\" stroke=\"" + std::string(series.color) +
         "\" points=\"";
    for (const auto& [x, y] : series.points) {
      std::snprintf(b, sizeof b, "%.2f,%.2f ", X(x), Y(y));
      s += b;
    }
    s += "\"/>\n";
    if (plot.series.size() > 1) {
      std::snprintf(b, sizeof b, "<text x=\"%g\" y=\"%g\" fill=\"%s\">%s</text>\n", legendX, T - 8,
                    series.color, Escape(series.name).c_str());
      s += b;
      legendX += 110;
    }
  }
  return s + "</svg>\n";
}

const char* const COLORS[] = {"#1f5fbf", "#c0392b", "#27ae60", "#8e44ad"};

bool PlotOf(EPlotKind kind, const std::string& data, const std::string& scanBlock, Plot* plot,
            std::string* error) {
  if (kind == EPlotKind::OSA) {
    SOsaSweep w;
    const EDecodeStatus s = DecodeOsaSweep(data, &w);
    if (s != EDecodeStatus::OK)
      return (*error = std::string("not a sweep: ") + StatusText(s), false);
    Series series{"sweep", COLORS[0], {}};
    for (std::size_t i = 0; i < w.samples.size(); ++i)
      series.points.emplace_back(w.WavelengthNm(i), w.samples[i] / 100.0);
    *plot = {"Spectrum analyser sweep, " + std::to_string(w.samples.size()) + " samples",
             "wavelength (nm)",
             "level (dBm)",
             {series}};
    return true;
  }
  if (kind == EPlotKind::MWM) {
    SMwmPacket m;
    const EDecodeStatus s = DecodeMwmPacket(data, &m);
    if (s != EDecodeStatus::OK)
      return (*error = std::string("not a measurement packet: ") + StatusText(s), false);
    Series series{"samples", COLORS[0], {}};
    for (std::size_t k = 0; k < m.samples.size(); ++k) series.points.emplace_back(k, m.samples[k]);
    char t[160];
    std::snprintf(t, sizeof t,
                  "Multi-wavelength meter packet (first value %.5g, second %.5g, status 0x%08x)",
                  m.firstValue, m.secondValue, m.status);
    *plot = {t, "sample number", "sample value (module units)", {series}};
    return true;
  }
  if (kind == EPlotKind::PMD) {
    std::vector<std::uint16_t> samples;
    const EDecodeStatus s = DecodePmdSamples(data, &samples);
    if (s != EDecodeStatus::OK || samples.empty())
      return (*error = std::string("not a PMD measurement: ") +
                       (samples.empty() ? "no samples" : StatusText(s)),
              false);
    SPmdSetup setup;
    const bool axis = !scanBlock.empty() &&
                      DecodePmdSetup(scanBlock, &setup) == EDecodeStatus::OK && setup.block == 4 &&
                      setup.scan.scanStop > setup.scan.scanStart;
    Series series{"scan", COLORS[0], {}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double x = axis ? setup.scan.scanStart + (setup.scan.scanStop - setup.scan.scanStart) *
                                                         static_cast<double>(i) /
                                                         (samples.size() - 1)
                            : static_cast<double>(i);
      series.points.emplace_back(x, samples[i] * 100.0 / 65535.0);
    }
    *plot = {"PMD filtered scan, " + std::to_string(samples.size()) + " samples",
             axis ? "motor position (motor units)" : "sample number",
             "level (% of full scale)",
             {series}};
    return true;
  }
  std::vector<SFpmEmission> emissions;
  if (!SplitFpm(data, &emissions, error)) return false;
  std::vector<Series> channels;
  std::string unit;
  for (const SFpmEmission& e : emissions)
    for (std::size_t c = 0; c < e.blocks.size(); ++c) {
      if (channels.size() <= c)
        channels.push_back({"channel " + std::to_string(c + 1), COLORS[c % 4], {}});
      for (float v : e.blocks[c].values)
        channels[c].points.emplace_back(channels[c].points.size(), v);
      unit = FpmUnitName(e.blocks[c].unit);
    }
  std::size_t readings = channels.empty() ? 0 : channels[0].points.size();
  *plot = {"Fast power meter acquisition, " + std::to_string(readings) +
               " readings per channel in " + std::to_string(emissions.size()) + " blocks",
           "reading number", unit.empty() ? "power (plain value)" : "power (" + unit + ")",
           channels};
  return true;
}

bool ReadFile(const std::string& path, std::string* data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  std::size_t n;
  data->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Send(CSimulMod& sim, unsigned slot, const std::string& frame, unsigned char mask = 0,
          unsigned char expected = 0) {
  sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, mask, expected);
}

// Drives a live module as its family's demo does; the raw bytes, or an
// error. scanBlock receives the PMD analyser's scan setup.
bool Acquire(CSimulMod& sim, unsigned slot, EPlotKind kind, std::string* data,
             std::string* scanBlock, std::string* error) {
  data->clear();
  if (kind == EPlotKind::MWM) {
    *data = Query(sim, slot, ">?<");
    return true;
  }
  CMessageWindow window;
  if (!window.IsValid()) return (*error = "cannot create a message window", false);
  sim.RegisterApp(slot, window.GetHandle());
  if (kind == EPlotKind::PMD) {
    Query(sim, slot, ">CS1<");  // range 1: a scan of about two seconds
    *scanBlock = Query(sim, slot, ">i4<");
  } else if (kind == EPlotKind::FPM) {
    Query(sim, slot, ">S0,,,,160<");  // a block every 62 ms
  }
  sim.CleanFifo(slot);
  if (!sim.EnableInterSrv(slot, nullptr, 0)) {
    sim.UnRegisterApp(slot);
    return (*error = "cannot start interrupt service", false);
  }
  const auto begun = Clock::now();
  bool done = false;
  if (kind == EPlotKind::OSA) {
    Send(sim, slot, ">*1<");
    MSG m;
    while (!done && MsSince(begun) < 10000)
      if (window.WaitMessage(m, 200) && m.message == WM_MOD_DATA_READY) done = true;
    *data = TakeOutput(sim, slot);
  } else if (kind == EPlotKind::PMD) {
    Send(sim, slot, ">*<", 0x14, 0);
    MSG m;
    while (!done && MsSince(begun) < 15000) {
      if (window.WaitMessage(m, 5) && m.message == WM_MOD_CMD_DONE) done = true;
      *data += TakeOutput(sim, slot);
    }
    *data += TakeOutput(sim, slot);
  } else {
    Send(sim, slot, ">*2<");
    MSG m;
    std::vector<char> buf(65536);
    while (!done && MsSince(begun) < 20000) {
      if (!window.WaitMessage(m, 200) || m.message != WM_MOD_DATA_READY) continue;
      const unsigned short got =
          sim.ReadBC(slot, static_cast<unsigned short>(m.wParam), buf.data());
      const std::string e(buf.data(), got);
      *data += e;
      SFpmEmission decoded;
      done = DecodeFpmEmission(e, &decoded) == EDecodeStatus::OK && decoded.last;
    }
    if (!done) Send(sim, slot, ">!<");
  }
  sim.DisableInterSrv(slot);
  sim.UnRegisterApp(slot);
  if (!done) return (*error = "the module sent no complete data within the time allowed", false);
  return true;
}

}  // namespace

int QueryCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(QUERY_HELP, stdout), 0;
  if (argc != 2) return Usage(QUERY_HELP);
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  std::string frame, error;
  if (!ParseFrame(argv[1], &frame, &error)) return Fail(error);
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const std::uint32_t id = sim.GetModuleID(slot);
  const std::string reply = Query(sim, slot, frame);
  const Family* family = FamilyOf(id);
  std::printf("slot %u, module ID %u (%s), frame %s\n", slot, id,
              family ? family->Name() : "hardware", Printable(frame).c_str());
  std::printf("reply: %zu bytes\n", reply.size());
  if (!reply.empty()) {
    std::printf("  text: %s\n", Printable(reply).c_str());
    std::printf("  hex:\n%s\n", Hex(reply.size() > 256 ? reply.substr(0, 256) : reply).c_str());
    if (reply.size() > 256) std::printf("    ... (%zu bytes more)\n", reply.size() - 256);
  }
  std::printf("decoded:\n");
  for (const std::string& line : Describe(id, frame, reply)) std::printf("  %s\n", line.c_str());
  return 0;
}

int PlotCommand(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(PLOT_HELP, stdout), 0;
  std::string out, in, save;
  EPlotKind kind = EPlotKind::NONE;
  bool haveSlot = false;
  unsigned slot = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--out" && value) out = argv[++i];
    else if (a == "--in" && value) in = argv[++i];
    else if (a == "--save" && value) save = argv[++i];
    else if (a == "--kind" && value) {
      if (!KindByName(argv[++i], &kind))
        return Fail(std::string("bad kind '") + argv[i] + "' (osa, mwm, pmd or fpm)");
    } else if (!haveSlot && a.rfind("--", 0) != 0) {
      if (!ParseSlot(argv[i], &slot)) return Fail("bad slot '" + a + "' (0 to 26)");
      haveSlot = true;
    } else {
      return Usage(PLOT_HELP);
    }
  }
  if (out.empty()) return Fail("plot needs --out FILE.svg");
  if (!haveSlot && in.empty()) return Fail("plot needs a SLOT or --in FILE");
  if (!in.empty() && !save.empty()) return Fail("--save goes with a live module, not with --in");

  std::string data, scanBlock, error;
  if (haveSlot) {
    CSimulMod sim;
    if (in.empty()) {
      if (int rc = CheckModule(sim, slot)) return rc;
    }
    const std::uint32_t id = sim.GetModuleID(slot);
    const Family* family = FamilyOf(id);
    const EPlotKind moduleKind = family ? family->plot : EPlotKind::NONE;
    if (kind == EPlotKind::NONE) kind = moduleKind;
    if (kind == EPlotKind::NONE)
      return Fail("slot " + std::to_string(slot) + ": module ID " + std::to_string(id) +
                  " has nothing to plot (spectrum analysers, multi-wavelength meters, PMD "
                  "analysers and fast power meters have)");
    if (in.empty()) {
      if (kind != moduleKind)
        return Fail("--kind does not match the module in slot " + std::to_string(slot));
      if (!Acquire(sim, slot, kind, &data, &scanBlock, &error))
        return Fail("slot " + std::to_string(slot) + ": " + error);
      if (!save.empty() && !WriteFile(save, data)) return Fail("cannot write '" + save + "'");
    }
  }
  if (!in.empty()) {
    if (!ReadFile(in, &data)) return Fail("cannot read '" + in + "'");
    if (kind == EPlotKind::NONE) kind = Detect(data);
    if (kind == EPlotKind::NONE)
      return Fail(in + ": not a sweep, a measurement packet or an acquisition; give --kind");
  }
  Plot plot;
  if (!PlotOf(kind, data, scanBlock, &plot, &error))
    return Fail((in.empty() ? "slot " + std::to_string(slot) : in) + ": " + error);
  if (!WriteFile(out, Svg(plot))) return Fail("cannot write '" + out + "'");
  std::printf("%s: %s\n", out.c_str(), plot.title.c_str());
  return 0;
}

}  // namespace vexa
