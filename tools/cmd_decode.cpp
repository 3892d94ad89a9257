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


const char kQueryHelp[] =
    "usage: vexa query SLOT FRAME\n"
    "\n"
    "Sends FRAME to the module in SLOT, reads its reply and prints it as text,\n"
    "as hex and decoded by the module's family. FRAME is text such as '>?0<'\n"
    "or hex bytes such as 'hex:3E3F303C'.\n";

const char kPlotHelp[] =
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

std::string Format(const char* fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

std::string Bad(EDecodeStatus s) { return std::string("not decoded: ") + StatusText(s); }

std::string DescribePower(const SPowerPacket& p) {
  std::string kind = p.kind == EPowerPacketKind::REFERENCE        ? "reference"
                     : p.kind == EPowerPacketKind::MIN_REFLECTION ? "minimum reflection"
                     : p.kind == EPowerPacketKind::OPTICAL_POWER  ? "optical power"
                                                                  : "reading";
  if (p.displayMode >= 0) {
    static const char* const modes[] = {"watts", "dBm", "relative", "test reading"};
    kind += " (" + std::string(modes[p.displayMode]) + ")";
  }
  std::string s = kind + ", channel " + std::to_string(p.channel);
  if (p.kind != EPowerPacketKind::OPTICAL_POWER) s += ", " + Format("%g nm", p.wavelengthNm);
  s += ", \"" + std::string(p.reading.text) + "\" = " + Format("%.6g", p.reading.value);
  if (*p.unit) s += std::string(" ") + p.unit;
  if (p.moduleFlags) s += ", byte 1 flags " + std::to_string(p.moduleFlags);
  if (p.flagged) s += ", flagged";
  return s;
}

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
  return "identity text: " + std::to_string(body.size()) + " characters after the count: " +
         Printable(body);
}

std::string DescribeNumber(EDecodeStatus (*decode)(Bytes, double*), const std::string& reply,
                           const char* what) {
  double v = 0;
  const EDecodeStatus s = decode(reply, &v);
  return std::string(what) + ": " + (s == EDecodeStatus::OK ? Format("%.10g", v) : Bad(s));
}

std::string DescribeMwmPacket(const SMwmPacket& m) {
  float lo = 0, hi = 0;
  if (!m.samples.empty()) {
    const auto [a, b] = std::minmax_element(m.samples.begin(), m.samples.end());
    lo = *a;
    hi = *b;
  }
  char b[256];
  std::snprintf(b, sizeof b,
                "measurement packet: first value %.6g, second value %.6g, status 0x%08x%s%s%s, "
                "%zu samples from %.3g to %.3g",
                m.firstValue, m.secondValue, m.status, (m.status & MWM_BIT_N) ? " [N]" : "",
                (m.status & MWM_BIT_EVENT14) ? " [event 14]" : "",
                (m.status & MWM_BIT_LAST) ? " [last]" : "", m.samples.size(), lo, hi);
  return b;
}

std::vector<std::string> Describe(std::uint32_t id, const std::string& frame,
                                  const std::string& reply) {
  std::vector<std::string> out;
  const char letter = frame.size() > 1 ? frame[1] : 0;
  const std::string cmd = frame.substr(1, 2);
  auto power = [&](EWavelengthUnit unit) {
    std::vector<SPowerPacket> packets;
    const EDecodeStatus s = DecodePowerPackets(reply, &packets, unit);
    if (s != EDecodeStatus::OK) return out.push_back("packets: " + Bad(s));
    for (const SPowerPacket& p : packets) out.push_back(DescribePower(p));
  };
  if (reply.empty()) return {"no reply"};
  if (letter == 'i' && id != 285 && id != 321 && id != 322 && id != 351 && id != 4706 &&
      !(id == 352 && frame.size() > 3 && frame[3] == '4')) {
    out.push_back(DescribeCounted(reply));
    return out;
  }
  if ((id >= 1 && id <= 8 && id != 2) || id == 20 || id == 21 || id == 66) {
    if (letter == '?') power(PowerMeterWavelengthUnit(id));
  } else if (id == 286) {
    if (letter == '?') {
      for (std::size_t at = 0; at < reply.size(); at += POWER_PACKET_SIZE) {
        SPowerPacket p;
        const EDecodeStatus s =
            DecodePdlOpticalPower(Bytes(reply).substr(at, POWER_PACKET_SIZE), &p);
        out.push_back(s == EDecodeStatus::OK ? DescribePower(p) : "packet: " + Bad(s));
      }
    }
  } else if (id == 56 || id == 57 || id == 64 || id == 65 || id == 67) {
    if (letter == 'l') out.push_back(DescribeNumber(DecodeFvaWavelength, reply, "wavelength, nm"));
    else if (letter == 'L') {
      SFvaSettings v;
      const EDecodeStatus s = DecodeFvaSettings(reply, &v);
      out.push_back(s != EDecodeStatus::OK
                        ? "settings: " + Bad(s)
                        : Format("wavelength %.1f nm, ", v.wavelengthNm) +
                              Format("attenuation %.3f dB, ", v.attenuationDb) +
                              Format("limits %.3f", v.lowLimitDb) + Format(" to %.3f dB", v.highLimitDb));
    } else if (std::strchr("?ACHa", letter)) {
      out.push_back(DescribeNumber(DecodeFvaAttenuation, reply, "attenuation, dB"));
    }
  } else if (id == 321 || id == 322) {
    if (letter == '?') {
      SWaveReading w;
      const EDecodeStatus s = DecodeWaveReading(reply, &w);
      char b[160];
      std::snprintf(b, sizeof b, "reading: %.3f nm, power %.2f, status 0x%08x", w.wavelengthNm,
                    w.power, w.status);
      out.push_back(s == EDecodeStatus::OK ? std::string(b) : "reading: " + Bad(s));
    } else {
      std::string text;
      const EDecodeStatus s = DecodeLengthByteText(reply, &text);
      out.push_back(s == EDecodeStatus::OK ? "text: " + Printable(text) : "text: " + Bad(s));
    }
  } else if (id == 351 || id == 4706) {
    if (letter == '?') {
      SMwmPacket m;
      const EDecodeStatus s = DecodeMwmPacket(reply, &m);
      out.push_back(s == EDecodeStatus::OK ? DescribeMwmPacket(m) : "packet: " + Bad(s));
    } else if (letter == 'i') {
      SMwmInfo info;
      const EDecodeStatus s = DecodeMwmInfo(reply, &info);
      char b[200];
      std::snprintf(b, sizeof b, "info: %u samples, %g, %g, %g, walk bounds %g to %g, %u",
                    info.sampleCount, info.parameters[0], info.parameters[1], info.parameters[2],
                    info.walkLow, info.walkHigh, info.tail);
      out.push_back(s == EDecodeStatus::OK ? std::string(b) : "info: " + Bad(s));
    } else {
      std::string text;
      const EDecodeStatus s = DecodeMwmText(reply, &text);
      out.push_back(s == EDecodeStatus::OK ? "text: " + Printable(text) : "text: " + Bad(s));
    }
  } else if (id == 285) {
    if (letter == 'i') {
      SPmdSetup s;
      const EDecodeStatus r = DecodePmdSetup(reply, &s);
      if (r != EDecodeStatus::OK) return {"setup block: " + Bad(r)};
      std::string line = "setup block " + std::to_string(s.block) + ": ";
      char b[256];
      switch (s.block) {
        case 0:
          line += "wavelengths";
          for (auto w : s.wavelengthsNm) line += " " + std::to_string(w);
          line += " nm";
          break;
        case 1:
          line += "scanning centers";
          for (auto c : s.centers) line += " " + std::to_string(c);
          break;
        case 4:
          std::snprintf(b, sizeof b,
                        "wavelength %u (%u nm), center %u, scan %u to %u, range %u, %u points, "
                        "DC gain %u",
                        s.scan.wavelengthIndex, s.scan.wavelengthNm, s.scan.center,
                        s.scan.scanStart, s.scan.scanStop, s.scan.range, s.scan.pointCount,
                        s.scan.dcGain);
          line += b;
          break;
        case 6:
          line += "largest scanning center " + std::to_string(s.maxCenter);
          break;
        default:
          line += std::to_string(s.rangeCount) + " ranges, spans";
          for (unsigned i = 0; i < 10; ++i)
            line += " " + std::to_string(s.lowerSpan[i]) + "/" + std::to_string(s.upperSpan[i]);
      }
      out.push_back(line);
    } else if (letter == '$') {
      std::uint32_t n = 0;
      const EDecodeStatus s = DecodePmdCount(reply, &n);
      out.push_back(s == EDecodeStatus::OK ? "point count " + std::to_string(n) : Bad(s));
    } else if (cmd == "FR") {
      out.push_back(DescribeNumber(DecodeDecimalText, reply, "polarization factor"));
    } else if (reply.size() == 1) {
      out.push_back("byte " + std::to_string(static_cast<unsigned char>(reply[0])));
    } else {
      std::vector<std::uint16_t> words;
      const EDecodeStatus s = DecodePmdSamples(reply, &words);
      if (s != EDecodeStatus::OK) return {Bad(s)};
      std::string line = words.size() == 1 ? "value" : std::to_string(words.size()) + " samples:";
      for (std::size_t i = 0; i < words.size() && i < 16; ++i) line += " " + std::to_string(words[i]);
      if (words.size() > 16) line += " ...";
      out.push_back(line);
    }
  } else if (id == 352) {
    if (letter == 'd') out.push_back(DescribeNumber(DecodeSuppPosition, reply, "position"));
    else if (letter == 'a') out.push_back(DescribeNumber(DecodeSuppAText, reply, "a value"));
    else if (letter == 'C') out.push_back(DescribeNumber(DecodeDecimalText, reply, "C reading"));
    else if (letter == 'i') {
      std::array<float, 6> v{};
      const EDecodeStatus s = DecodeSuppCalibration(reply, &v);
      std::string line = "six figures:";
      for (float f : v) line += " " + Format("%g", f);
      out.push_back(s == EDecodeStatus::OK ? line : Bad(s));
    }
  } else if (id == 355 || id == 356) {
    if (cmd == "L?") out.push_back(DescribeNumber(DecodeTmsPosition, reply, "position"));
  }
  if (out.empty()) out.push_back("(no decoder for this reply: see text and hex)");
  return out;
}

// ---- plot ----

enum class Kind { NONE, OSA, MWM, PMD, FPM };

Kind KindOfModule(std::uint32_t id) {
  if (id == 323 || id == 324) return Kind::OSA;
  if (id == 351 || id == 4706) return Kind::MWM;
  if (id == 285) return Kind::PMD;
  if (id >= 358 && id <= 369) return Kind::FPM;
  return Kind::NONE;
}

bool KindByName(const std::string& name, Kind* kind) {
  static const std::pair<const char*, Kind> names[] = {
      {"osa", Kind::OSA}, {"mwm", Kind::MWM}, {"pmd", Kind::PMD}, {"fpm", Kind::FPM}};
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
    const EDecodeStatus s = size ? DecodeFpmEmission(data.substr(0, size), &e)
                                 : EDecodeStatus::MALFORMED;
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

Kind Detect(const std::string& data) {
  SOsaSweep w;
  SMwmPacket m;
  std::vector<SFpmEmission> e;
  std::string ignored;
  if (DecodeOsaSweep(data, &w) == EDecodeStatus::OK) return Kind::OSA;
  if (DecodeMwmPacket(data, &m) == EDecodeStatus::OK && data.size() > 2 &&
      static_cast<unsigned char>(data[0]) == 0x80)
    return Kind::MWM;
  if (SplitFpm(data, &e, &ignored)) return Kind::FPM;
  return Kind::NONE;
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
  if (y1 - y0 <= 0) y0 -= std::max(std::abs(y0) * 0.1, 1e-12), y1 += std::max(std::abs(y1) * 0.1, 1e-12);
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
  std::snprintf(b, sizeof b, "<text x=\"%g\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n",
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
  std::snprintf(b, sizeof b,
                "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"black\"/>\n"
                "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n"
                "<text x=\"18\" y=\"%g\" text-anchor=\"middle\" transform=\"rotate(-90 18 %g)\">%s</text>\n",
                L, T, W - L - R, H - T - Bm, L + (W - L - R) / 2, H - 22,
                Escape(plot.xLabel).c_str(), T + (H - T - Bm) / 2, T + (H - T - Bm) / 2,
                Escape(plot.yLabel).c_str());
  s += b;
  double legendX = L;  // above the frame, where no curve runs
  for (const Series& series : plot.series) {
    s += "<polyline fill=\"none\" stroke-width=\"1\" stroke=\"" + std::string(series.color) + "\" points=\"";
    for (const auto& [x, y] : series.points) {
      std::snprintf(b, sizeof b, "%.2f,%.2f ", X(x), Y(y));
      s += b;
    }
    s += "\"/>\n";
    if (plot.series.size() > 1) {
      std::snprintf(b, sizeof b, "<text x=\"%g\" y=\"%g\" fill=\"%s\">%s</text>\n", legendX,
                    T - 8, series.color, Escape(series.name).c_str());
      s += b;
      legendX += 110;
    }
  }
  return s + "</svg>\n";
}

const char* const kColors[] = {"#1f5fbf", "#c0392b", "#27ae60", "#8e44ad"};

bool PlotOf(Kind kind, const std::string& data, const std::string& scanBlock, Plot* plot,
            std::string* error) {
  if (kind == Kind::OSA) {
    SOsaSweep w;
    const EDecodeStatus s = DecodeOsaSweep(data, &w);
    if (s != EDecodeStatus::OK) return (*error = std::string("not a sweep: ") + StatusText(s), false);
    Series series{"sweep", kColors[0], {}};
    for (std::size_t i = 0; i < w.samples.size(); ++i)
      series.points.emplace_back(w.WavelengthNm(i), w.samples[i] / 100.0);
    *plot = {"Spectrum analyser sweep, " + std::to_string(w.samples.size()) + " samples",
             "wavelength (nm)", "level (dBm)", {series}};
    return true;
  }
  if (kind == Kind::MWM) {
    SMwmPacket m;
    const EDecodeStatus s = DecodeMwmPacket(data, &m);
    if (s != EDecodeStatus::OK) return (*error = std::string("not a measurement packet: ") + StatusText(s), false);
    Series series{"samples", kColors[0], {}};
    for (std::size_t k = 0; k < m.samples.size(); ++k) series.points.emplace_back(k, m.samples[k]);
    char t[160];
    std::snprintf(t, sizeof t, "Multi-wavelength meter packet (first value %.5g, second %.5g, status 0x%08x)",
                  m.firstValue, m.secondValue, m.status);
    *plot = {t, "sample number", "sample value (module units)", {series}};
    return true;
  }
  if (kind == Kind::PMD) {
    std::vector<std::uint16_t> samples;
    const EDecodeStatus s = DecodePmdSamples(data, &samples);
    if (s != EDecodeStatus::OK || samples.empty())
      return (*error = std::string("not a PMD measurement: ") + (samples.empty() ? "no samples" : StatusText(s)), false);
    SPmdSetup setup;
    const bool axis = !scanBlock.empty() && DecodePmdSetup(scanBlock, &setup) == EDecodeStatus::OK &&
                      setup.block == 4 && setup.scan.scanStop > setup.scan.scanStart;
    Series series{"scan", kColors[0], {}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double x = axis ? setup.scan.scanStart + (setup.scan.scanStop - setup.scan.scanStart) *
                                                         static_cast<double>(i) / (samples.size() - 1)
                            : static_cast<double>(i);
      series.points.emplace_back(x, samples[i] * 100.0 / 65535.0);
    }
    *plot = {"PMD filtered scan, " + std::to_string(samples.size()) + " samples",
             axis ? "motor position (motor units)" : "sample number", "level (% of full scale)",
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
        channels.push_back({"channel " + std::to_string(c + 1), kColors[c % 4], {}});
      for (float v : e.blocks[c].values)
        channels[c].points.emplace_back(channels[c].points.size(), v);
      unit = FpmUnitName(e.blocks[c].unit);
    }
  std::size_t readings = channels.empty() ? 0 : channels[0].points.size();
  *plot = {"Fast power meter acquisition, " + std::to_string(readings) + " readings per channel in " +
               std::to_string(emissions.size()) + " blocks",
           "reading number", unit.empty() ? "power (plain value)" : "power (" + unit + ")", channels};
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
bool Acquire(CSimulMod& sim, unsigned slot, Kind kind, std::string* data, std::string* scanBlock,
             std::string* error) {
  data->clear();
  if (kind == Kind::MWM) {
    *data = Query(sim, slot, ">?<");
    return true;
  }
  CMessageWindow window;
  if (!window.IsValid()) return (*error = "cannot create a message window", false);
  sim.RegisterApp(slot, window.GetHandle());
  if (kind == Kind::PMD) {
    Query(sim, slot, ">CS1<");  // range 1: a scan of about two seconds
    *scanBlock = Query(sim, slot, ">i4<");
  } else if (kind == Kind::FPM) {
    Query(sim, slot, ">S0,,,,160<");  // a block every 62 ms
  }
  sim.CleanFifo(slot);
  if (!sim.EnableInterSrv(slot, nullptr, 0)) {
    sim.UnRegisterApp(slot);
    return (*error = "cannot start interrupt service", false);
  }
  const auto begun = Clock::now();
  bool done = false;
  if (kind == Kind::OSA) {
    Send(sim, slot, ">*1<");
    MSG m;
    while (!done && MsSince(begun) < 10000)
      if (window.WaitMessage(m, 200) && m.message == WM_MOD_DATA_READY) done = true;
    *data = TakeOutput(sim, slot);
  } else if (kind == Kind::PMD) {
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
      const unsigned short got = sim.ReadBC(slot, static_cast<unsigned short>(m.wParam), buf.data());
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
  if (WantsHelp(argc, argv)) return std::fputs(kQueryHelp, stdout), 0;
  if (argc != 2) return Usage(kQueryHelp);
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  std::string frame, error;
  if (!ParseFrame(argv[1], &frame, &error)) return Fail(error);
  CSimulMod sim;
  if (int rc = CheckModule(sim, slot)) return rc;
  const std::uint32_t id = sim.GetModuleID(slot);
  const std::string reply = Query(sim, slot, frame);
  const Family* family = FamilyOf(id);
  std::printf("slot %u, module ID %u (%s), frame %s\n", slot, id, family ? family->name : "hardware",
              Printable(frame).c_str());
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
  if (WantsHelp(argc, argv)) return std::fputs(kPlotHelp, stdout), 0;
  std::string out, in, save;
  Kind kind = Kind::NONE;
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
      return Usage(kPlotHelp);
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
    const Kind moduleKind = KindOfModule(id);
    if (kind == Kind::NONE) kind = moduleKind;
    if (kind == Kind::NONE)
      return Fail("slot " + std::to_string(slot) + ": module ID " + std::to_string(id) +
                  " has nothing to plot (spectrum analysers, multi-wavelength meters, PMD "
                  "analysers and fast power meters have)");
    if (in.empty()) {
      if (kind != moduleKind) return Fail("--kind does not match the module in slot " + std::to_string(slot));
      if (!Acquire(sim, slot, kind, &data, &scanBlock, &error))
        return Fail("slot " + std::to_string(slot) + ": " + error);
      if (!save.empty() && !WriteFile(save, data)) return Fail("cannot write '" + save + "'");
    }
  }
  if (!in.empty()) {
    if (!ReadFile(in, &data)) return Fail("cannot read '" + in + "'");
    if (kind == Kind::NONE) kind = Detect(data);
    if (kind == Kind::NONE)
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
