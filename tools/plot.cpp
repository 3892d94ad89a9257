// vexa plot: a picture of a sweep, a measurement packet, a PMD scan or a fast
// power meter's acquisition, written as SVG by hand.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "peaks.h"

namespace vexa {

namespace {

using namespace vexa6::decoders;
using Clock = std::chrono::steady_clock;

// Shown on a help request and handed to UsageFail with a bad argument. It describes the saved file
// and how the kind is settled, so it has to change together with SaveLine, ParseSaved and
// PlotCommand.
const char PLOT_HELP[] =
    "usage: vexa plot SLOT --out FILE.svg [--save RAW]\n"
    "       vexa plot [SLOT] --in RAW [--kind osa|mwm|pmd|fpm] --out FILE.svg\n"
    "\n"
    "Draws an OSA sweep with its peaks, an MWM packet's samples with its peaks,\n"
    "a PMD filtered scan or a fast power meter's non-continuous acquisition\n"
    "(a panel per channel, against time). Each plot names the module, the date\n"
    "and time and the settings of the acquisition. With a live module in SLOT\n"
    "the data is acquired as the family's demo does; --save keeps it: one text\n"
    "line naming the kind, module and settings, then the bytes as the module\n"
    "sent them (tail -n +2 RAW gives the bytes alone). --in reads such a file,\n"
    "or bare bytes; the kind comes from the file, from SLOT's module ID, from\n"
    "--kind, or from the data itself. Only SVG is written (rsvg-convert -o\n"
    "FILE.png FILE.svg makes a PNG of it).\n";

// The first line of a file that --save writes; its fields follow, separated
// by tabs, as NAME=VALUE.
constexpr char SAVE_MAGIC[] = "VEXA-PLOT 1";

// Read in both directions by the two functions below. NONE has no row, so a user or a saved file
// cannot ask for it by name.
const std::pair<const char*, EPlotKind> KIND_NAMES[] = {{"osa", EPlotKind::OSA},
                                                        {"mwm", EPlotKind::MWM},
                                                        {"pmd", EPlotKind::PMD},
                                                        {"fpm", EPlotKind::FPM}};

// Leaves *kind untouched when the name is unknown; names must match exactly, in lower case.
bool KindByName(const std::string& name, EPlotKind* kind) {
  for (const auto& [n, k] : KIND_NAMES)
    if (name == n) return (*kind = k, true);
  return false;
}

const char* KindName(EPlotKind kind) {
  for (const auto& [n, k] : KIND_NAMES)
    if (kind == k) return n;
  return "none";
}

// What shaped an acquisition, kept in the saved file's first line and shown
// on the plot.
using Fields = std::map<std::string, std::string>;

// Splits saved fast power meter data into its non-continuous emissions.
bool SplitFpm(Bytes data, std::vector<SFpmEmission>* out, std::string* error) {
  // On failure *out still holds the emissions decoded before the bad one. Data that ends cleanly
  // after an emission is accepted even if none was flagged as the last.
  out->clear();
  while (!data.empty()) {
    // A size of 0 is turned into MALFORMED without calling the decoder. That also guarantees that
    // remove_prefix below takes at least one byte, so the loop ends.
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
    // Bytes after the emission flagged as last are ignored.
    if (out->back().last) break;
  }
  if (out->empty()) *error = "no emissions";
  return !out->empty();
}

// The kind of bare bytes. A PMD scan is any even number of bytes, so it is
// only told by a saved file's first line, a slot or --kind.
EPlotKind Detect(const std::string& data) {
  // The decoders are tried in a fixed order and the first that accepts wins; the decoded results
  // are thrown away, and PlotOf decodes again.
  SOsaSweep w;
  SMwmPacket m;
  std::vector<SFpmEmission> e;
  std::string ignored;
  if (DecodeOsaSweep(data, &w) == EDecodeStatus::OK) return EPlotKind::OSA;
  // Decoding alone is not enough for a guess: more than two bytes and a first byte of 0x80 are
  // asked for as well. With the kind given by other means, PlotOf applies no such test.
  if (DecodeMwmPacket(data, &m) == EDecodeStatus::OK && data.size() > 2 &&
      static_cast<unsigned char>(data[0]) == 0x80)
    return EPlotKind::MWM;
  if (SplitFpm(data, &e, &ignored)) return EPlotKind::FPM;
  return EPlotKind::NONE;
}

// Text fit for the SVG and for one field of the saved line: printable ASCII,
// anything else as '?'.
std::string Clean(const std::string& s) {
  // Works byte by byte, so a UTF-8 character of two bytes becomes two question marks. Tabs and
  // line ends are replaced too, which SaveLine relies on.
  std::string out;
  for (unsigned char c : s) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

// Makes text fit for SVG element content and double-quoted attributes. Cleaning comes first, so
// the entities added here are not themselves altered.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : Clean(s)) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Two lower-case digits per byte, high half first: byte 62 becomes 3e. Binary data can so stand in
// a saved field, where Clean would spoil it.
std::string ToHex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += DIGITS[c >> 4], out += DIGITS[c & 15];
  return out;
}

// The reverse of ToHex, taking lower-case digits only. An empty string succeeds with no bytes, so
// a caller that needs data must test for that itself; after a bad digit *bytes holds the part read
// so far.
bool FromHex(const std::string& hex, std::string* bytes) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  bytes->clear();
  if (hex.size() % 2) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string SaveLine(const Fields& fields) {
  std::string line = SAVE_MAGIC;
  // Clean takes tabs and line ends out of the values, so neither can be mistaken for a separator
  // when the line is read back. Names are written as they are and must hold no tab, line end or
  // '='.
  for (const auto& [name, value] : fields) line += "\t" + name + "=" + Clean(value);
  return line + "\n";
}

// Splits a saved file into its fields and the bytes; false when it has no
// saved line (data is then all bytes).
bool ParseSaved(std::string* data, Fields* fields, std::string* error) {
  // There are three outcomes: false for bare bytes, true with *error empty for a good line, and
  // true with *error set for a damaged one. The caller has to look at both.
  const std::string magic = std::string(SAVE_MAGIC) + "\t";
  if (data->compare(0, magic.size(), magic) != 0) return false;
  const std::size_t end = data->find('\n');
  if (end == std::string::npos) return (*error = "its first line does not end", true);
  std::size_t at = magic.size();
  while (at < end) {
    std::size_t next = data->find('\t', at);
    // A tab beyond the line end belongs to the raw bytes, so the last field stops at the line end
    // instead.
    if (next == std::string::npos || next > end) next = end;
    const std::string field = data->substr(at, next - at);
    // Split at the first '=', so a value may itself contain one. A name given twice keeps its last
    // value.
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos || eq == 0)
      return (*error = "bad field '" + Clean(field) + "' in its first line", true);
    (*fields)[field.substr(0, eq)] = field.substr(eq + 1);
    at = next + 1;
  }
  // The line goes only once all its fields are read; *data then starts at the module's first byte.
  data->erase(0, end + 1);
  return true;
}

// One curve. The points are (x, y) in the units of the axes, and color points to a string that
// must outlive the series, such as an entry of COLORS; it goes into the SVG unescaped.
struct Series {
  std::string name;
  const char* color;
  std::vector<std::pair<double, double>> points;
};

// A point marked on a panel with a label beside it.
struct Mark {
  // In the same units as the series' points; DrawPanel turns them into positions.
  double x, y;
  std::string label;
};

// One frame with its own y axis. The x axis is not kept here, because Svg works out one range for
// all panels of a plot.
struct Panel {
  std::string yLabel;
  std::vector<Series> series;
  std::vector<Mark> marks;
};

// What Svg draws. PlotOf fills in all but the about lines, which PlotCommand adds afterwards.
struct Plot {
  std::string title;
  std::vector<std::string> about;  // module, time, settings: one line each
  std::string xLabel;
  std::vector<Panel> panels;
};

// Ticks at 1, 2 or 5 times a power of ten, about six across the range.
std::vector<double> Ticks(double lo, double hi) {
  // The range must be wider than zero, or the logarithm fails; the callers widen flat ranges
  // first. For 0 to 100, raw is 16.7, p is 10 and the ratio 1.67 picks a step of 20: ticks at 0,
  // 20, 40, 60, 80 and 100.
  const double raw = (hi - lo) / 6;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  const double step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
  std::vector<double> t;
  // The small allowance keeps a last tick that rounding pushed just past hi, and a value within
  // rounding of zero is made exactly zero so that its label reads 0. The cap of 50 also ends the
  // loop if step is too small to change v.
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9 && t.size() < 50; v += step)
    t.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  return t;
}

// Sizes in SVG user units. The frames are WIDTH - LEFT - RIGHT = 780 wide, which is also the
// number of columns a long series is reduced to.
constexpr double WIDTH = 900, LEFT = 90, RIGHT = 30, LINE = 16, PANEL_GAP = 40, BOTTOM = 60;

// One panel: frame, grid, its y axis and label, its series (a min/max band
// and the column means where there are more points than pixels) and marks.
void DrawPanel(const Panel& panel, double x0, double x1, double top, double height,
               bool xTickLabels, std::string* s) {
  // Start values outside real data: if no point moves them, y0 stays above y1 and the range
  // becomes 0 to 1.
  double y0 = 1e300, y1 = -1e300;
  for (const Series& series : panel.series)
    for (const auto& point : series.points)
      y0 = std::min(y0, point.second), y1 = std::max(y1, point.second);
  if (y0 > y1) y0 = 0, y1 = 1;
  // A flat curve would make Y divide by zero. A constant 5 is given the range 4.5 to 5.5, a
  // constant 0 a tiny one around it.
  if (y1 - y0 <= 0)
    y0 -= std::max(std::abs(y0) * 0.1, 1e-12), y1 += std::max(std::abs(y1) * 0.1, 1e-12);
  // More room is left above the curve when there are marks, for their numbers. With marks, 0 to
  // 100 has a pad of 10 and becomes -3.3 to 110.
  const double pad = (y1 - y0) * (panel.marks.empty() ? 0.05 : 0.1);
  y0 -= pad * 0.33, y1 += pad;
  const double plotWidth = WIDTH - LEFT - RIGHT;
  // Relies on x1 being greater than x0, which Svg sees to.
  auto X = [&](double x) { return LEFT + (x - x0) / (x1 - x0) * plotWidth; };
  // SVG counts y downwards, so the lowest value lands at top + height and the highest at top.
  auto Y = [&](double y) { return top + height - (y - y0) / (y1 - y0) * height; };
  char b[512];
  *s += "<g class=\"panel\">\n<g class=\"axis x\">\n";
  for (double t : Ticks(x0, x1)) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", X(t),
                  top, X(t), top + height);
    *s += b;
    // The panels share one x axis, so all draw its grid lines but only the bottom one its numbers.
    if (xTickLabels) {
      std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.6g</text>",
                    X(t), top + height + 18, t);
      *s += b;
    }
    *s += "\n";
  }
  *s += "</g>\n<g class=\"axis y\">\n";
  // Runs over the padded range, so a tick may lie beyond the highest or lowest value.
  for (double t : Ticks(y0, y1)) {
    std::snprintf(b, sizeof b,
                  "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                  "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%.4g</text>\n",
                  LEFT, Y(t), WIDTH - RIGHT, Y(t), LEFT - 6, Y(t) + 4, t);
    *s += b;
  }
  std::snprintf(b, sizeof b,
                "<text class=\"label\" x=\"18\" y=\"%.1f\" text-anchor=\"middle\" "
                "transform=\"rotate(-90 18 %.1f)\">%s</text>\n</g>\n"
                "<rect x=\"%g\" y=\"%.1f\" width=\"%g\" height=\"%.1f\" fill=\"none\" "
                "stroke=\"black\"/>\n",
                top + height / 2, top + height / 2, Escape(panel.yLabel).c_str(), LEFT, top,
                plotWidth, height);
  *s += b;
  double legendX = LEFT;  // above the frame, where no curve runs
  for (const Series& series : panel.series) {
    const std::size_t columns = static_cast<std::size_t>(plotWidth);
    *s += "<g class=\"series\" data-name=\"" + Escape(series.name) + "\">\n";
    // Up to 780 points are drawn one by one; beyond that the curve is reduced, keeping the
    // extremes of each column so that a narrow peak does not vanish in the mean.
    if (series.points.size() > columns) {
      // Per pixel column: the band from lowest to highest, and the mean.
      std::vector<double> low(columns, 1e300), high(columns, -1e300), sum(columns, 0);
      std::vector<std::size_t> count(columns, 0);
      for (const auto& [x, y] : series.points) {
        // A point at x1 has the fraction 1 and would fall in column 780, one past the end, so it
        // is clamped to 779.
        const auto c = std::min(
            columns - 1, static_cast<std::size_t>(std::max(0.0, (x - x0) / (x1 - x0) * columns)));
        low[c] = std::min(low[c], y), high[c] = std::max(high[c], y), sum[c] += y, ++count[c];
      }
      std::string band, mean;
      std::string back;
      for (std::size_t c = 0; c < columns; ++c) {
        // An empty column still holds the 1e300 start values and a count of 0, so it must be left
        // out; the lines then run straight across the gap.
        if (!count[c]) continue;
        // The middle of the column.
        const double px = LEFT + c + 0.5;
        std::snprintf(b, sizeof b, "%.1f,%.2f ", px, Y(high[c]));
        band += b;
        std::snprintf(b, sizeof b, "%.1f,%.2f ", px, Y(low[c]));
        // The lower edge is put together backwards, so that band followed by back goes round the
        // polygon: left to right along the top, then right to left along the bottom.
        back.insert(0, b);
        std::snprintf(b, sizeof b, "%.1f,%.2f ", px, Y(sum[c] / count[c]));
        mean += b;
      }
      *s += "<polygon class=\"envelope\" fill=\"" + std::string(series.color) +
            "\" fill-opacity=\"0.25\" stroke-width=\"0.6\" stroke=\"" + std::string(series.color) +
            "\" points=\"" + band + back + "\"/>\n";
      *s += "<polyline class=\"mean\" fill=\"none\" stroke-width=\"1\" stroke=\"" +
            std::string(series.color) + "\" points=\"" + mean + "\"/>\n";
    } else {
      *s += "<polyline fill=\"none\" stroke-width=\"1\" stroke=\"" + std::string(series.color) +
            "\" points=\"";
      for (const auto& [x, y] : series.points) {
        std::snprintf(b, sizeof b, "%.2f,%.2f ", X(x), Y(y));
        *s += b;
      }
      *s += "\"/>\n";
    }
    std::snprintf(
        b, sizeof b, "<text class=\"legend\" x=\"%g\" y=\"%.1f\" fill=\"%s\">%s</text>\n", legendX,
        top - 6, series.color,
        Escape(series.name + (series.points.size() > columns
                                  ? ": mean of each pixel column, shaded lowest to highest"
                                  : ""))
            .c_str());
    *s += b;
    // A fixed step, whatever the length of the name. PlotOf puts one series in each panel.
    legendX += 200;
    *s += "</g>\n";
  }
  // Each mark is numbered beside its point; the numbers are told in a list
  // at the panel's top right, where labels of close peaks cannot overlap.
  constexpr std::size_t LISTED = 12;
  for (std::size_t k = 0; k < panel.marks.size(); ++k) {
    const Mark& m = panel.marks[k];
    // The number sits 8 units above the point, but no higher than 11 below the top edge, so it
    // stays inside the frame.
    std::snprintf(b, sizeof b,
                  "<g class=\"peak\"><circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"none\" "
                  "stroke=\"#c0392b\" stroke-width=\"1.5\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"11\" "
                  "fill=\"#c0392b\">%zu</text>",
                  X(m.x), Y(m.y), X(m.x), std::max(top + 11, Y(m.y) - 8), k + 1);
    *s += b;
    // Marks past the twelfth keep their circle and number on the curve but get no line in the
    // list.
    if (k < LISTED) {
      std::snprintf(b, sizeof b,
                    "<text class=\"peak-label\" x=\"%g\" y=\"%.1f\" text-anchor=\"end\" "
                    "font-size=\"11\" fill=\"#c0392b\">%zu: %s</text>",
                    WIDTH - RIGHT - 8, top + 16 + 14 * static_cast<double>(k), k + 1,
                    Escape(m.label).c_str());
      *s += b;
    }
    *s += "</g>\n";
  }
  // The list lines are 14 units apart, so this one stands 16 + 14 * 12 = 184 below the top, still
  // inside the smallest panel height of 200. With 15 marks it says "and 3 more".
  if (panel.marks.size() > LISTED) {
    std::snprintf(b, sizeof b,
                  "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\" font-size=\"11\" "
                  "fill=\"#c0392b\">and %zu more</text>\n",
                  WIDTH - RIGHT - 8, top + 16 + 14 * static_cast<double>(LISTED),
                  panel.marks.size() - LISTED);
    *s += b;
  }
  *s += "</g>\n";
}

std::string Svg(const Plot& plot) {
  // The x range is taken over all panels together, so that the same x stands at the same place in
  // each.
  double x0 = 1e300, x1 = -1e300;
  for (const Panel& panel : plot.panels)
    for (const Series& series : panel.series)
      for (const auto& point : series.points)
        x0 = std::min(x0, point.first), x1 = std::max(x1, point.first);
  if (x0 > x1) x0 = 0, x1 = 1;
  // A single x value is widened by half a unit to each side, as DrawPanel divides by the width.
  if (x1 - x0 <= 0) x0 -= 0.5, x1 += 0.5;
  // Four about lines give 40 + 64 + 24 = 128; their baselines run from 50 to 98, and the rest
  // holds the legend just above the first frame.
  const double header = 40 + LINE * static_cast<double>(plot.about.size()) + 24;
  // Counts as one panel even when there are none, which keeps panels - 1 below from wrapping round
  // and the page at a usable height.
  const std::size_t panels = std::max<std::size_t>(1, plot.panels.size());
  const double panelHeight = panels == 1 ? 380 : 200;
  // With two panels and four about lines: 128 + 400 + 40 + 60 = 628.
  const double height = header + panels * panelHeight + (panels - 1) * PANEL_GAP + BOTTOM;
  std::string s;
  char b[512];
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\" font-size=\"13\">\n"
                "<title>%s</title>\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                "<text class=\"title\" x=\"%g\" y=\"28\" text-anchor=\"middle\" "
                "font-size=\"16\">%s</text>\n",
                WIDTH, height, WIDTH, height, Escape(plot.title).c_str(), WIDTH / 2,
                Escape(plot.title).c_str());
  s += b;
  s += "<g class=\"about\" font-size=\"12\" fill=\"#333\">\n";
  for (std::size_t i = 0; i < plot.about.size(); ++i) {
    // Only the opening tag goes through b. The text is joined on as a string, since a line with a
    // file path in it may be longer than the buffer.
    std::snprintf(b, sizeof b, "<text x=\"%g\" y=\"%g\">", LEFT, 50 + LINE * i);
    s += b + Escape(plot.about[i]) + "</text>\n";
  }
  s += "</g>\n";
  for (std::size_t p = 0; p < plot.panels.size(); ++p)
    DrawPanel(plot.panels[p], x0, x1, header + p * (panelHeight + PANEL_GAP), panelHeight,
              p + 1 == plot.panels.size(), &s);
  std::snprintf(b, sizeof b, "<text class=\"label\" x=\"%g\" y=\"%g\" text-anchor=\"middle\">",
                LEFT + (WIDTH - LEFT - RIGHT) / 2, height - 18);
  s += b + Escape(plot.xLabel) + "</text>\n";
  return s + "</svg>\n";
}

// PlotOf picks a channel's colour by its number modulo four, so a fifth channel has the first
// one's colour again.
const char* const COLORS[] = {"#1f5fbf", "#c0392b", "#27ae60", "#8e44ad"};

// fmt must hold exactly one conversion, for a double; a result longer than 63 characters is cut.
std::string Number(const char* fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// The plot of data of kind; fields tell what shaped it and receive what the
// data itself tells (they go on the plot's settings line).
bool PlotOf(EPlotKind kind, const std::string& data, Fields* fields, Plot* plot,
            std::string* error) {
  // The reference stays good while other fields are looked up below, because inserting into a
  // std::map does not move its elements.
  std::string& settings = (*fields)["settings"];
  // Appends, so the field must be empty on entry or its old text stays in front.
  auto add = [&](const std::string& what) { settings += (settings.empty() ? "" : "; ") + what; };
  if (kind == EPlotKind::OSA) {
    SOsaSweep w;
    const EDecodeStatus s = DecodeOsaSweep(data, &w);
    if (s != EDecodeStatus::OK)
      return (*error = std::string("not a sweep: ") + StatusText(s), false);
    Panel panel{"level (dBm)", {{"sweep", COLORS[0], {}}}, {}};
    // Samples are whole hundredths of a dBm: -2345 is drawn as -23.45.
    for (std::size_t i = 0; i < w.samples.size(); ++i)
      panel.series[0].points.emplace_back(w.WavelengthNm(i), w.samples[i] / 100.0);
    int floor = 0, top = 0;
    // The peaks are sought in the raw samples; the indexes returned serve for both the wavelength
    // and the level of a mark. The two levels handed back are not used.
    for (std::size_t i : SweepPeaks(w.samples, &floor, &top))
      panel.marks.push_back(
          {w.WavelengthNm(i), w.samples[i] / 100.0,
           Number("%.3f nm", w.WavelengthNm(i)) + Number(", %.2f dBm", w.samples[i] / 100.0)});
    add("sweep " + Number("%.3f", w.startNm) + " to " + Number("%.3f nm", w.stopNm) + ", " +
        std::to_string(w.samples.size()) + " samples");
    *plot = {"Spectrum analyser sweep, " + std::to_string(panel.marks.size()) + " peaks",
             {},
             "wavelength (nm)",
             {panel}};
    return true;
  }
  if (kind == EPlotKind::MWM) {
    SMwmPacket m;
    const EDecodeStatus s = DecodeMwmPacket(data, &m);
    if (s != EDecodeStatus::OK)
      return (*error = std::string("not a measurement packet: ") + StatusText(s), false);
    Panel panel{"sample value (module units)", {{"samples", COLORS[0], {}}}, {}};
    // The packet's samples are drawn against their index, and the marks below use the same index
    // as x.
    for (std::size_t k = 0; k < m.samples.size(); ++k)
      panel.series[0].points.emplace_back(k, m.samples[k]);
    const std::vector<std::size_t> peaks = MwmPeaks(m.samples);
    for (std::size_t k = 0; k < peaks.size(); ++k)
      panel.marks.push_back(
          {static_cast<double>(peaks[k]), m.samples[peaks[k]],
           "sample " + std::to_string(peaks[k]) + Number(", %.5g", m.samples[peaks[k]])});
    add("first value " + Number("%.5g", m.firstValue) + ", second value " +
        Number("%.5g", m.secondValue) + ", status " + Hex32(m.status));
    *plot = {"Multi-wavelength meter packet, " + std::to_string(peaks.size()) + " peaks",
             {},
             "sample number",
             {panel}};
    return true;
  }
  if (kind == EPlotKind::PMD) {
    std::vector<std::uint16_t> samples;
    const EDecodeStatus s = DecodePmdSamples(data, &samples);
    // Data that decodes to no samples is refused as well, with a reason of its own.
    if (s != EDecodeStatus::OK || samples.empty())
      return (*error = std::string("not a PMD measurement: ") +
                       (samples.empty() ? "no samples" : StatusText(s)),
              false);
    std::string scanBlock;
    SPmdSetup setup;
    // The motor axis needs the setup that Acquire stored from the module's answer to >i4<:
    // readable hex, not empty, decoding as block 4, and with a stop above its start. If one of
    // these fails, as with bare bytes, the scan is still drawn, against sample numbers.
    const bool axis = FromHex((*fields)["scan_setup"], &scanBlock) && !scanBlock.empty() &&
                      DecodePmdSetup(scanBlock, &setup) == EDecodeStatus::OK && setup.block == 4 &&
                      setup.scan.scanStop > setup.scan.scanStart;
    Panel panel{"level (% of full scale)", {{"scan", COLORS[0], {}}}, {}};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The samples are spread evenly with both ends included: five samples from 1000 to 3000
      // stand at 1000, 1500, 2000, 2500 and 3000.
      const double x = axis ? setup.scan.scanStart + (setup.scan.scanStop - setup.scan.scanStart) *
                                                         static_cast<double>(i) /
                                                         (samples.size() - 1)
                            : static_cast<double>(i);
      // Full scale is the highest 16-bit value: 65535 gives 100 and 13107 gives 20.
      panel.series[0].points.emplace_back(x, samples[i] * 100.0 / 65535.0);
    }
    if (axis)
      add("scan " + std::to_string(setup.scan.scanStart) + " to " +
          std::to_string(setup.scan.scanStop) + " around " + std::to_string(setup.scan.center) +
          ", wavelength " + std::to_string(setup.scan.wavelengthNm) + " nm, range " +
          std::to_string(setup.scan.range) + ", DC gain " + std::to_string(setup.scan.dcGain));
    add(std::to_string(samples.size()) + " samples");
    *plot = {
        "PMD filtered scan", {}, axis ? "motor position (motor units)" : "sample number", {panel}};
    return true;
  }
  // Whatever kind is left comes here, so the caller must have ruled out NONE.
  std::vector<SFpmEmission> emissions;
  if (!SplitFpm(data, &emissions, error)) return false;
  unsigned long periodMs = 0;
  // A time axis needs a saved period that parses and is not 0; bare bytes have none and are drawn
  // against reading numbers.
  const bool timed = ParseNumber((*fields)["period_ms"].c_str(), 100000, &periodMs) && periodMs;
  std::vector<Panel> panels;
  std::vector<std::string> units;
  double block = 0;
  for (const SFpmEmission& e : emissions) {
    for (std::size_t c = 0; c < e.blocks.size(); ++c) {
      // A channel's panel is made when its first block turns up, and its unit is taken from that
      // block. As c rises by one, a single push is enough to make panels[c] exist.
      if (panels.size() <= c) {
        panels.push_back({"", {{"channel " + std::to_string(c + 1), COLORS[c % 4], {}}}, {}});
        units.push_back(FpmUnitName(e.blocks[c].unit));
      }
      const auto& values = e.blocks[c].values;
      std::vector<std::pair<double, double>>& points = panels[c].series[0].points;
      // With a period of 62 ms and four readings, the first block's stand at 0.0155, 0.031, 0.0465
      // and 0.062 s, and the next block starts at 0.0775 s. Without a period, x is the number of
      // points the channel already has.
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The readings of a block spread evenly over the period before it.
        const double x = timed ? (block + (i + 1.0) / values.size()) * periodMs / 1000.0
                               : static_cast<double>(points.size());
        points.emplace_back(x, values[i]);
      }
    }
    // Counted once per emission, outside the channel loop, so that all channels of an emission
    // share the same stretch of time.
    ++block;
  }
  for (std::size_t c = 0; c < panels.size(); ++c) {
    panels[c].yLabel = "channel " + std::to_string(c + 1) + " (" +
                       (units[c].empty() ? std::string("plain value") : units[c]) + ")";
  }
  // The count is taken from channel 1, and is 0 when no emission carried a channel.
  const std::size_t readings = panels.empty() ? 0 : panels[0].series[0].points.size();
  add(std::to_string(panels.size()) + " channels, " + std::to_string(readings) +
      " readings each in " + std::to_string(emissions.size()) + " blocks");
  *plot = {"Fast power meter acquisition",
           {},
           timed ? "time (s), each block's readings spread over the " + std::to_string(periodMs) +
                       " ms between emissions"
                 : "reading number",
           panels};
  return true;
}

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[64];
  // Ends with the offset from UTC, such as +0200, so that a saved time keeps its meaning on a
  // machine in another zone.
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S %z", &tm);
  return b;
}

// The module's part of the fields.
void DescribeModule(CSimulMod& sim, unsigned slot, Fields* fields) {
  const std::uint32_t id = sim.GetModuleID(slot);
  // Zeroed, and passed on as one byte shorter than it is, so the text stays terminated even if all
  // of that is filled.
  char serial[64] = {};
  // A failed read empties the buffer, which makes the field "unknown" below.
  if (!sim.GetModuleSerialNum(slot, serial, sizeof serial - 1)) serial[0] = 0;
  (*fields)["slot"] = std::to_string(slot);
  (*fields)["id"] = std::to_string(id);
  (*fields)["family"] = FamilyName(id);
  (*fields)["serial"] = serial[0] ? serial : "unknown";
}

std::vector<std::string> About(const Fields& f, const std::string& in) {
  // A lookup that adds nothing to the map; a missing field and an empty one both read "unknown".
  auto get = [&](const char* name) {
    const auto it = f.find(name);
    return it == f.end() || it->second.empty() ? std::string("unknown") : it->second;
  };
  std::vector<std::string> about;
  // Only a live acquisition or a saved first line sets this field. Bare bytes read along with a
  // SLOT still count as from an unknown module.
  if (f.count("slot"))
    about.push_back("slot " + get("slot") + ", module ID " + get("id") + " (" + get("family") +
                    "), serial number " + get("serial"));
  else about.push_back("module unknown (bare bytes)");
  about.push_back("acquired " + get("time") + (in.empty() ? "" : ", plotted from " + in));
  if (f.count("frames")) about.push_back("sent: " + get("frames"));
  about.push_back("settings: " + get("settings"));
  return about;
}

bool ReadFile(const std::string& path, std::string* data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  std::size_t n;
  data->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, n);
  // fread returns 0 both at the end of the file and on an error; this tells them apart. After an
  // error *data may hold a part of the file.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It is called
  // before ok is looked at, so the file is closed after a short write too.
  return std::fclose(f) == 0 && ok;
}

long long MsSince(Clock::time_point t) {
  // Measured on the steady clock, so setting the system time does not stretch or cut the waits in
  // Acquire.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reports nothing back; in Acquire a command without effect shows itself when the wait for its
// messages runs out.
void Send(CSimulMod& sim, unsigned slot, const std::string& frame, unsigned char mask = 0,
          unsigned char expected = 0) {
  sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, mask, expected);
}

// Drives a live module as its family's demo does; the raw bytes, or an
// error. fields receive the frames sent and what they set.
bool Acquire(CSimulMod& sim, unsigned slot, EPlotKind kind, std::string* data, Fields* fields,
             std::string* error) {
  data->clear();
  // A packet is the answer to a single query, so no window or interrupt service is needed. The
  // answer is passed on unchecked; PlotOf decides whether it is a packet.
  if (kind == EPlotKind::MWM) {
    (*fields)["frames"] = ">?< (one measurement packet)";
    *data = Query(sim, slot, ">?<");
    return true;
  }
  // The other kinds announce their data by messages, which need a window to arrive at; it lives
  // until this function returns.
  CMessageWindow window;
  if (!window.IsValid()) return (*error = NoWindowReason(), false);
  sim.RegisterApp(slot, window.GetHandle());
  if (kind == EPlotKind::PMD) {
    Query(sim, slot, ">CS1<");
    (*fields)["frames"] = ">CS1< (range 1), >*< (a filtered scan)";
    (*fields)["scan_setup"] = ToHex(Query(sim, slot, ">i4<"));
  } else if (kind == EPlotKind::FPM) {
    Query(sim, slot, ">S0,,,,160<");
    (*fields)["frames"] = ">S0,,,,160< (16 emissions a second), >*2< (non-continuous)";
    // The period that code gives: 1000 / 16 Hz, truncated.
    (*fields)["period_ms"] = "62";
  } else {
    (*fields)["frames"] = ">*1< (one sweep)";
  }
  // Done after the set-up queries and before the measurement is started, so that nothing left over
  // from them is read as measured data.
  sim.CleanFifo(slot);
  // If this fails only the registration has to be undone. Past this point no branch may return
  // early, or the service would stay on and the slot registered.
  if (!sim.EnableInterSrv(slot, nullptr, 0)) {
    sim.UnRegisterApp(slot);
    return (*error = "cannot start interrupt service", false);
  }
  const auto begun = Clock::now();
  bool done = false;
  if (kind == EPlotKind::OSA) {
    Send(sim, slot, ">*1<");
    MSG m;
    // Waits in slices of 200 ms, so the limit of 10 s is checked even when no message comes;
    // messages of other kinds are passed over.
    while (!done && MsSince(begun) < 10000)
      if (window.WaitMessage(m, 200) && m.message == WM_MOD_DATA_READY) done = true;
    *data = TakeOutput(sim, slot);
  } else if (kind == EPlotKind::PMD) {
    Send(sim, slot, ">*<", 0x14, 0);
    MSG m;
    // The output is collected while the scan runs, which is why each wait is as short as 5 ms. The
    // end is told by the command-done message, not by data being ready, and the read after the
    // loop fetches what came in after the last pass.
    while (!done && MsSince(begun) < 15000) {
      if (window.WaitMessage(m, 5) && m.message == WM_MOD_CMD_DONE) done = true;
      *data += TakeOutput(sim, slot);
    }
    *data += TakeOutput(sim, slot);
  } else {
    Send(sim, slot, ">*2<");
    MSG m;
    // ReadBC's count is kept in an unsigned short, at most 65535, so the buffer can hold as much
    // as it can report.
    std::vector<char> buf(65536);
    while (!done && MsSince(begun) < 20000) {
      // A wait that ran out and a message of another kind both lead back to the time check.
      if (!window.WaitMessage(m, 200) || m.message != WM_MOD_DATA_READY) continue;
      const unsigned short got =
          sim.ReadBC(slot, static_cast<unsigned short>(m.wParam), buf.data());
      const std::string e(buf.data(), got);
      *data += e;
      // Decoded only to see whether this is the last emission. One that does not decode is kept in
      // *data and the loop goes on; PlotOf will report it.
      SFpmEmission decoded;
      done = DecodeFpmEmission(e, &decoded) == EDecodeStatus::OK && decoded.last;
    }
    // Goes out only when the last emission did not come in time, while the service is still on.
    if (!done) Send(sim, slot, ">!<");
  }
  // Undoes the set-up in reverse order, whether or not the data was complete.
  sim.DisableInterSrv(slot);
  sim.UnRegisterApp(slot);
  // *data may hold a part by now, but the caller neither saves nor draws it after a false.
  if (!done) return (*error = "the module sent no complete data within the time allowed", false);
  return true;
}

bool EndsWithSvg(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  // PLOT.SVG is accepted.
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".svg";
}

}  // namespace

int PlotCommand(CSimulMod& sim, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(PLOT_HELP, vexa::Out()), 0;
  std::string out, in, save;
  EPlotKind kind = EPlotKind::NONE;
  bool haveSlot = false;
  unsigned slot = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value matches below only if another word follows; as the last word it
    // falls through to the final branch, which says that a value must follow.
    const bool value = i + 1 < argc;
    if (a == "--out" && value) out = argv[++i];
    else if (a == "--in" && value) in = argv[++i];
    else if (a == "--save" && value) save = argv[++i];
    else if (a == "--kind" && value) {
      if (!KindByName(argv[++i], &kind))
        return Fail(std::string("bad kind '") + argv[i] + "' (osa, mwm, pmd or fpm)");
    } else if (!haveSlot && a.rfind("--", 0) != 0) {
      // The first word without leading dashes is the slot; a second one is reported as an unknown
      // argument.
      if (!ParseSlot(argv[i], &slot)) return Fail("bad slot '" + a + "' (0 to 26)");
      haveSlot = true;
    } else {
      return UsageFail(
          std::string("plot: ") +
              (a.rfind("--", 0) == 0 && !value ? "a value must follow" : "unknown argument") +
              " '" + a + "'",
          PLOT_HELP);
    }
  }
  if (out.empty()) return Fail("plot needs --out FILE.svg");
  // The file names are checked before the module is touched, so that a mistake in them does not
  // cost an acquisition.
  if (!EndsWithSvg(out))
    return Fail("'" + out +
                "': plot writes SVG only; name it FILE.svg (rsvg-convert makes a PNG of it)");
  if (!haveSlot && in.empty()) return Fail("plot needs a SLOT or --in FILE");
  if (!in.empty() && !save.empty()) return Fail("--save goes with a live module, not with --in");

  std::string data, error;
  Fields fields;
  if (haveSlot) {
    // Only a live acquisition needs a module that passes CheckModule. With --in the slot merely
    // helps to settle the kind.
    if (in.empty()) {
      if (int rc = CheckModule(sim, slot)) return rc;
    }
    const std::uint32_t id = sim.GetModuleID(slot);
    const Family* family = FamilyOf(id);
    const EPlotKind moduleKind = family ? family->plot : EPlotKind::NONE;
    // --kind goes before the module's own kind. With --in the two may differ; a live module must
    // match, as checked below.
    if (kind == EPlotKind::NONE) kind = moduleKind;
    if (kind == EPlotKind::NONE && in.empty())
      return Fail("slot " + std::to_string(slot) + ": module ID " + std::to_string(id) +
                  " has nothing to plot (spectrum analysers, multi-wavelength meters, PMD "
                  "analysers and fast power meters have)");
    if (in.empty()) {
      if (kind != moduleKind)
        return Fail("--kind does not match the module in slot " + std::to_string(slot));
      DescribeModule(sim, slot, &fields);
      fields["kind"] = KindName(kind);
      fields["time"] = LocalTime();
      if (!Acquire(sim, slot, kind, &data, &fields, &error))
        return Fail("slot " + std::to_string(slot) + ": " + error);
      // Written before the data is decoded, so the raw bytes are kept even if PlotOf then refuses
      // them. The settings are not in the line yet; PlotOf works them out from the data each time.
      if (!save.empty() && !WriteFile(save, SaveLine(fields) + data))
        return Fail("cannot write '" + save + "'");
    }
  }
  if (!in.empty()) {
    if (!ReadFile(in, &data)) return Fail("cannot read '" + in + "'");
    Fields saved;
    // error is still empty here, because with --in nothing was acquired, so text in it now comes
    // from ParseSaved.
    if (ParseSaved(&data, &saved, &error)) {
      if (!error.empty()) return Fail(in + ": " + error);
      EPlotKind savedKind = EPlotKind::NONE;
      if (!KindByName(saved["kind"], &savedKind))
        return Fail(in + ": its first line names no kind");
      // A kind from --kind or from the slot's module must agree with the file; it does not
      // override it.
      if (kind != EPlotKind::NONE && kind != savedKind)
        return Fail(in + ": holds " + std::string(KindName(savedKind)) + " data, not " +
                    KindName(kind));
      kind = savedKind;
      fields = saved;
      // PlotOf appends to this field, so settings carried in by the file would otherwise stand in
      // front of the new ones.
      fields["settings"].clear();
    }
    // The last resort, for bare bytes with no kind from --kind or a slot.
    if (kind == EPlotKind::NONE) kind = Detect(data);
    if (kind == EPlotKind::NONE)
      return Fail(in + ": not a sweep, a measurement packet or an acquisition; give --kind");
  }
  Plot plot;
  // By now kind is not NONE: a live slot without one was refused above, and so was a file.
  if (!PlotOf(kind, data, &fields, &plot, &error))
    return Fail((in.empty() ? "slot " + std::to_string(slot) : in) + ": " + error);
  // Has to follow PlotOf, which fills in the settings line.
  plot.about = About(fields, in);
  if (!WriteFile(out, Svg(plot))) return Fail("cannot write '" + out + "'");
  std::fprintf(vexa::Out(), "%s: %s\n", out.c_str(), plot.title.c_str());
  return 0;
}

}  // namespace vexa
