// vexa panel: one session of the console (as vexa shell holds it) served
// over HTTP to a page in a browser. Every action of the page is a console
// command run through RunWords with its output caught; streams run on
// threads of their own and hand their records over instead of printing
// them; the browser gets the frame and the streams as server-sent events.
// The panel can reach a real frame: every request carries the run's token
// and comes from the page's own origin.

#include "panel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <vexa6/faults.h>
#include <vexa6/settings.h>

#include "console.h"
#include "session.h"

extern char** environ;

namespace vexa {

extern std::atomic<bool> g_interrupted;

namespace {

constexpr int DEFAULT_PORT = 8466;
constexpr std::size_t MAX_BODY = 64 * 1024;
constexpr std::size_t MAX_FRAME = 4096;
constexpr std::size_t MAX_TEXT = 4096;
// The display rate of a stream: at most this many updates a second a slot.
constexpr auto DISPLAY_PERIOD = std::chrono::milliseconds(50);
constexpr auto FRAME_PERIOD = std::chrono::milliseconds(500);
constexpr auto PING_PERIOD = std::chrono::seconds(15);
// A settings tree deeper than this is cut (a store made by hand could nest
// without end).
constexpr int MAX_TREE_DEPTH = 32;

const char PANEL_HELP[] =
    "usage: vexa panel [--port N] [--bind ADDR] [--no-open] [--token-file FILE] [--insecure]\n"
    "\n"
    "Serves the frame to a browser: every slot at a glance, frames sent and\n"
    "decoded, streams as live charts, the simulated frame and its faults. It\n"
    "prints the address to open (with this run's token) and opens it on a\n"
    "desktop unless --no-open. Binds 127.0.0.1:8466 by default (--port 0: a\n"
    "free port); --bind to another address needs --token-file (the token in\n"
    "its first line, a file only its owner can read) or --insecure. Ctrl-C\n"
    "stops it.\n";

// ---- parsers ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void AppendUtf8(std::uint32_t u, std::string* out) {
  if (u < 0x80) {
    *out += static_cast<char>(u);
  } else if (u < 0x800) {
    *out += static_cast<char>(0xC0 | (u >> 6));
    *out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    *out += static_cast<char>(0xE0 | (u >> 12));
    *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (u >> 18));
    *out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

class CJsonReader {
 public:
  explicit CJsonReader(const std::string& text) : m_s(text) {}

  bool Object(JsonObject* out, std::string* why) {
    out->clear();
    Skip();
    if (!Eat('{')) return Fail("a JSON object must begin with '{'", why);
    Skip();
    if (!Eat('}')) {
      for (;;) {
        Skip();
        std::string key;
        if (Peek() != '"') return Fail("a key expected", why);
        if (!String(&key, why)) return false;
        Skip();
        if (!Eat(':')) return Fail("':' expected after a key", why);
        Skip();
        JsonValue v{};
        if (!Value(&v, why)) return false;
        if (!out->emplace(key, v).second) return Fail("the key '" + key + "' given twice", why);
        Skip();
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return Fail("',' or '}' expected after a value", why);
      }
    }
    Skip();
    if (m_at != m_s.size()) return Fail("text after the object", why);
    return true;
  }

 private:
  bool Fail(const std::string& what, std::string* why) {
    *why = "bad JSON at byte " + std::to_string(m_at) + ": " + what;
    return false;
  }
  char Peek() const { return m_at < m_s.size() ? m_s[m_at] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || m_at >= m_s.size()) return false;
    ++m_at;
    return true;
  }
  void Skip() {
    while (m_at < m_s.size() && IsBlank(m_s[m_at])) ++m_at;
  }
  bool Word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (m_s.compare(m_at, n, w) != 0) return false;
    m_at += n;
    return true;
  }
  bool Hex4(std::uint32_t* u) {
    if (m_s.size() - m_at < 4) return false;
    *u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_s[m_at++];
      *u <<= 4;
      if (c >= '0' && c <= '9') *u |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *u |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *u |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool String(std::string* out, std::string* why) {
    ++m_at;  // the opening quote
    for (;;) {
      if (m_at >= m_s.size()) return Fail("a string without its end", why);
      const auto c = static_cast<unsigned char>(m_s[m_at]);
      if (c == '"') {
        ++m_at;
        return true;
      }
      if (c < 0x20) return Fail("a control character in a string", why);
      if (c == '\\') {
        ++m_at;
        const char e = Peek();
        ++m_at;
        switch (e) {
          case '"': *out += '"'; break;
          case '\\': *out += '\\'; break;
          case '/': *out += '/'; break;
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          case 'u': {
            std::uint32_t u = 0;
            if (!Hex4(&u)) return Fail("\\u without four hexadecimal digits", why);
            if (u >= 0xDC00 && u <= 0xDFFF) return Fail("a lone low surrogate", why);
            if (u >= 0xD800 && u <= 0xDBFF) {
              std::uint32_t low = 0;
              if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return Fail("a high surrogate without its low one", why);
              u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(u, out);
            break;
          }
          default: return Fail("an unknown escape in a string", why);
        }
        continue;
      }
      if (c < 0x80) {
        *out += static_cast<char>(c);
        ++m_at;
        continue;
      }
      // UTF-8: the shortest form of a code point that is no surrogate.
      const int extra = (c & 0xE0) == 0xC0   ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : -1;
      if (extra < 0 || m_s.size() - m_at <= static_cast<std::size_t>(extra))
        return Fail("a string that is not UTF-8", why);
      std::uint32_t u = c & (0x3F >> extra);
      for (int k = 1; k <= extra; ++k) {
        const auto n = static_cast<unsigned char>(m_s[m_at + static_cast<std::size_t>(k)]);
        if ((n & 0xC0) != 0x80) return Fail("a string that is not UTF-8", why);
        u = u << 6 | (n & 0x3F);
      }
      static const std::uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
      if (u < LEAST[extra] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
        return Fail("a string that is not UTF-8", why);
      out->append(m_s, m_at, static_cast<std::size_t>(extra) + 1);
      m_at += static_cast<std::size_t>(extra) + 1;
    }
  }
  bool Digits() {
    const std::size_t from = m_at;
    while (m_at < m_s.size() && m_s[m_at] >= '0' && m_s[m_at] <= '9') ++m_at;
    return m_at > from;
  }
  bool Number(std::string* out, std::string* why) {
    const std::size_t from = m_at;
    Eat('-');
    if (Peek() == '0') ++m_at;
    else if (!Digits()) return Fail("a value expected", why);
    if (Eat('.') && !Digits()) return Fail("no digits after '.'", why);
    if (Peek() == 'e' || Peek() == 'E') {
      ++m_at;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return Fail("no digits in the exponent", why);
    }
    *out = m_s.substr(from, m_at - from);
    return true;
  }
  bool Value(JsonValue* v, std::string* why) {
    const char c = Peek();
    if (c == '"') {
      v->kind = JsonValue::STRING;
      return String(&v->text, why);
    }
    if (c == '{' || c == '[')
      return Fail("a nested object or array (the body is a flat object)", why);
    if (Word("true")) return (*v = {JsonValue::BOOLEAN, "true"}, true);
    if (Word("false")) return (*v = {JsonValue::BOOLEAN, "false"}, true);
    if (Word("null")) return (*v = {JsonValue::NUL, "null"}, true);
    v->kind = JsonValue::NUMBER;
    return Number(&v->text, why);
  }

  const std::string& m_s;
  std::size_t m_at = 0;
};

}  // namespace

bool ParseFlatJson(const std::string& text, JsonObject* out, std::string* why) {
  return CJsonReader(text).Object(out, why);
}

std::string ShellLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    const bool plain = !w.empty() && w.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                         "opqrstuvwxyz0123456789_./:=+,@%-") == std::string::npos;
    if (plain) {
      line += w;
      continue;
    }
    line += '\'';
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.' || name[0] == '-') return false;
  return name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string::npos;
}

namespace {

// ---- the panel ----

std::string JsonError(const std::string& why) {
  return "{\"ok\":false,\"error\":" + JsonText(why) + "}";
}

const char* JSON_TYPE = "application/json; charset=utf-8";

void Reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, JSON_TYPE);
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // The length of the token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string PercentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The chart the page draws of a family's stream.
const char* ChartOf(const Family* family) {
  if (!family) return "none";
  switch (family->plot) {
    case EPlotKind::OSA: return "osa";
    case EPlotKind::MWM: return "mwm";
    case EPlotKind::FPM: return "fpm";
    case EPlotKind::PMD: return "pmd";
    case EPlotKind::NONE: break;
  }
  return family->records ? "power" : "none";
}

// A stream of one slot. The simulator streams one module a process (its
// polling thread serves the simulator that started it), so each stream is
// the console's own command in a child process: vexa stream SLOT --format
// json, whose records a reader thread hands over take by take. The latest
// take waits here for the event writers, which never hold the stream up.
class CPanelStream {
 public:
  CPanelStream(unsigned slotNumber, std::string chartName)
      : slot(slotNumber), chart(std::move(chartName)) {}
  // The records of a take, joined once here into the event's list, so that
  // an event writer only takes a pointer under the lock.
  void Take(const std::vector<std::string>& records) {
    auto list = std::make_shared<std::string>();
    for (const std::string& r : records) *list += (list->empty() ? "" : ",") + r;
    std::lock_guard<std::mutex> guard(lock);
    latest = std::move(list);
    ++takes;
  }
  // Ctrl-C to the command, as at the console; nothing once it has ended.
  void Interrupt() {
    std::lock_guard<std::mutex> guard(lock);
    if (pid > 0 && !exited) ::kill(pid, SIGINT);
  }

  const unsigned slot;
  const std::string chart;
  std::mutex lock;
  std::shared_ptr<const std::string> latest;  // under lock: its records, comma-separated
  std::uint64_t takes = 0;                    // under lock
  pid_t pid = -1;                             // under lock
  bool exited = false;  // under lock: the child is no more (its pid may be reused)
  bool done = false;    // under lock
  int rc = 0;
  std::string err;
  std::condition_variable ended;
  std::thread thread;
};

struct Settings {
  std::string host;  // as given to bind
  int port = DEFAULT_PORT;
  bool open = true;
  bool insecure = false;
  std::string tokenFile;
};

class CPanel {
 public:
  CPanel(const Settings& settings, std::string token, std::string pageDir)
      : m_settings(settings), m_token(std::move(token)), m_pageDir(std::move(pageDir)) {}

  int Run();

 private:
  bool Allowed(const httplib::Request& req, httplib::Response& res);
  bool GoodToken(const httplib::Request& req) const;
  bool GoodHost(const std::string& host) const;
  void Routes();
  void ServeFile(const std::string& name, httplib::Response& res);
  void Action(const httplib::Request& req, httplib::Response& res);
  void StartStream(unsigned slot, const std::string& save, const std::vector<std::string>& options,
                   httplib::Response& res);
  void StopStream(unsigned slot, httplib::Response& res);
  void Events(httplib::Response& res);
  std::string FrameJson();
  std::string SlotJson(unsigned slot, bool detail, const bool present[SLOTS]);
  void Present(bool present[SLOTS]);
  std::string SettingsJson(const std::string& key, const std::string& name, int depth);
  void WatchFrame();
  void WaitSignals();
  void OpenBrowser(const std::string& url);
  bool Claim(unsigned slot, std::string* why);
  void Release(unsigned slot);
  void Shutdown(int rc);
  std::shared_ptr<CPanelStream> StreamOf(unsigned slot);
  void ReapStreams(bool all);

  Settings m_settings;
  std::string m_token;
  std::string m_pageDir;
  std::string m_shownHost;  // the host of the printed address
  int m_port = 0;
  bool m_loopback = true;
  bool m_wildcard = false;  // bound to every address of the machine
  CSession m_session{true};
  httplib::Server m_server;

  // Guards what follows, with m_changed to wake the event writers.
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopping = false;
  int m_rc = 0;
  std::string m_frame;  // the last /api/frame
  std::uint64_t m_frameVersion = 0;
  bool m_busy[SLOTS] = {};  // a query or a stream holds the slot
  std::shared_ptr<CPanelStream> m_streams[SLOTS];
  std::deque<std::pair<std::uint64_t, std::string>> m_stopped;  // numbered "stopped" events
  std::uint64_t m_stoppedCount = 0;
  // Every stream begun and not yet joined; owns them (their threads hold
  // plain pointers).
  std::vector<std::shared_ptr<CPanelStream>> m_all;
  std::atomic<bool> m_listenReturned{false};
  // xdg-open while it runs (-1 after), and the thread that waits for it.
  std::atomic<pid_t> m_opener{-1};
  std::atomic<bool> m_openerEnded{false};
  std::thread m_openerThread;
  // The frame's simulator answers one caller at a time.
  std::mutex m_scanLock;
};

bool CPanel::GoodToken(const httplib::Request& req) const {
  std::string given;
  if (req.has_param("token")) given = req.get_param_value("token");
  else if (req.has_header("X-Vexa-Token")) given = req.get_header_value("X-Vexa-Token");
  else if (req.has_header("Cookie")) {
    const std::string cookies = "; " + req.get_header_value("Cookie");
    const std::size_t at = cookies.find("; vexa_token=");
    if (at != std::string::npos) {
      const std::size_t from = at + 13;
      given = cookies.substr(from, cookies.find(';', from) - from);
    }
  }
  return ConstantTimeEqual(given, m_token);
}

bool CPanel::GoodHost(const std::string& host) const {
  const std::string port = ":" + std::to_string(m_port);
  if (host.size() <= port.size() || host.compare(host.size() - port.size(), port.size(), port) != 0)
    return false;
  const std::string name = host.substr(0, host.size() - port.size());
  if (name == m_shownHost) return true;
  if (m_loopback) return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
  // Bound to every address, the panel is reached by any of this machine's:
  // an address given as digits names no site (a page of another site that
  // rebinds its own name to this machine sends that name), and neither
  // does this machine's own name.
  char self[256] = {};
  if (gethostname(self, sizeof self - 1) == 0 && name == self) return true;
  if (!m_wildcard) return false;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
         inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
}

bool CPanel::Allowed(const httplib::Request& req, httplib::Response& res) {
  if (!GoodToken(req)) {
    Reply(res, 403, JsonError("a missing or wrong token: open the address vexa panel printed"));
    return false;
  }
  const std::string host = req.get_header_value("Host");
  if (!GoodHost(host)) {
    Reply(res, 403, JsonError("the Host header does not name this panel"));
    return false;
  }
  const bool hasOrigin = req.has_header("Origin");
  if (hasOrigin && req.get_header_value("Origin") != "http://" + host) {
    Reply(res, 403, JsonError("a request from a foreign origin"));
    return false;
  }
  // A form of another site can post with no Origin on old browsers; a page
  // of our own always sends one, a script sends the header.
  if (req.method != "GET" && req.method != "HEAD" && !hasOrigin &&
      !req.has_header("X-Vexa-Token")) {
    Reply(res, 403,
          JsonError("a request that changes state needs an Origin or X-Vexa-Token header"));
    return false;
  }
  return true;
}

void CPanel::ServeFile(const std::string& name, httplib::Response& res) {
  std::string text, why;
  const std::string path = m_pageDir + "/" + name;
  if (!ReadInputFile(path.c_str(), std::size_t{16} << 20, &text, &why)) {
    Reply(res, 404, JsonError("no page file " + name));
    return;
  }
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  const char* type = ext == "html"  ? "text/html; charset=utf-8"
                     : ext == "js"  ? "text/javascript; charset=utf-8"
                     : ext == "css" ? "text/css; charset=utf-8"
                     : ext == "svg" ? "image/svg+xml"
                     : ext == "png" ? "image/png"
                                    : "application/octet-stream";
  res.set_content(text, type);
}

std::shared_ptr<CPanelStream> CPanel::StreamOf(unsigned slot) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_streams[slot];
}

// The scan says what the frame lists; a simulated module unplugged by a
// fault is absent from it. Under m_scanLock.
void CPanel::Present(bool present[SLOTS]) {
  unsigned list[SLOTS] = {};
  const unsigned found = m_session.Frame().ScanHardware(list);
  for (unsigned slot = 0; slot < SLOTS; ++slot) present[slot] = false;
  for (unsigned i = 0; i < found && i < SLOTS; ++i)
    if (list[i] < SLOTS) present[list[i]] = true;
}

// Under m_scanLock.
std::string CPanel::SlotJson(unsigned slot, bool detail, const bool present[SLOTS]) {
  CConsoleSim& sim = m_session.Frame();
  std::string out =
      "{\"slot\":" + std::to_string(slot) + ",\"present\":" + (present[slot] ? "true" : "false");
  if (!present[slot]) return out + "}";
  const ModuleFacts f = Facts(sim, slot);
  std::string facts = FactsJson(f);  // {"slot":..,"id":..,...}
  facts = facts.substr(facts.find(",\"id\""));
  facts.pop_back();
  out += facts;
  out += std::string(",\"detected\":") + (sim.IsModuleDetected(slot) ? "true" : "false");
  out += std::string(",\"on\":") + (sim.IsModuleOn(slot) ? "true" : "false");
  out += ",\"fault\":" + JsonText(f.real ? std::string() : GetSimulatedFault(slot));
  out += std::string(",\"streaming\":") + (StreamOf(slot) ? "true" : "false");
  if (detail) {
    out += ",\"eeprom_hex\":" + EepromJson(sim, slot);
    const Family* family = FamilyOf(f.id);
    out += ",\"chart\":" + JsonText(ChartOf(family)) + ",\"commands\":[";
    if (family) {
      std::string list;
      for (const FamilyCommand& c : family->commands)
        list += (list.empty() ? "" : ",") + std::string("{\"label\":") + JsonText(c.label) +
                ",\"frame\":" + JsonText(c.frame) + "}";
      list += (list.empty() ? "" : ",") + std::string("{\"label\":\"stream start\",\"frame\":") +
              JsonText(family->streamStart) +
              "},{\"label\":\"stream stop\",\"frame\":" + JsonText(family->streamStop) + "}";
      // Streams of another start: the page runs them as its stream, with
      // their setup.
      for (const FamilyStream& other : family->streams)
        list += ",{\"label\":" + JsonText(other.label) + ",\"frame\":" + JsonText(other.start) +
                ",\"setup\":" + JsonText(other.setup) + ",\"start\":" + JsonText(other.start) + "}";
      out += list;
    }
    out += "]";
  }
  return out + "}";
}

std::string CPanel::FrameJson() {
  std::lock_guard<std::mutex> guard(m_scanLock);
  bool present[SLOTS];
  Present(present);
  std::string out = "{\"slots\":[";
  for (unsigned slot = 0; slot < SLOTS; ++slot)
    out += (slot ? "," : "") + SlotJson(slot, false, present);
  out += "],\"driver\":{\"path\":" + JsonText(DriverPath()) +
         ",\"present\":" + (IsDriverPresent() ? "true" : "false") +
         "},\"settings\":{\"path\":" + JsonText(CSettingsStore::Path()) + "}}";
  return out;
}

std::string CPanel::SettingsJson(const std::string& key, const std::string& name, int depth) {
  std::vector<CSettingsStore::Value> values;
  std::vector<std::string> subkeys;
  CSettingsStore::ListValues(key, &values);
  CSettingsStore::ListSubkeys(key, &subkeys);
  std::string out = "{\"name\":" + JsonText(name) + ",\"path\":" + JsonText(key) + ",\"values\":[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + ValueJson(values[i]);
  out += "],\"subkeys\":[";
  if (depth < MAX_TREE_DEPTH)
    for (std::size_t i = 0; i < subkeys.size(); ++i)
      out += (i ? "," : "") + SettingsJson(key + "\\" + subkeys[i], subkeys[i], depth + 1);
  return out + "]}";
}

bool CPanel::Claim(unsigned slot, std::string* why) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_streams[slot]) {
    *why = "slot " + std::to_string(slot) + " is streaming: stop its stream first";
    return false;
  }
  if (m_busy[slot]) {
    *why = "slot " + std::to_string(slot) + " is busy with another command";
    return false;
  }
  m_busy[slot] = true;
  return true;
}

void CPanel::Release(unsigned slot) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_busy[slot] = false;
}

// A whole number of the body within max: a JSON number or a text of digits.
bool NumberField(const JsonObject& body, const char* name, unsigned long max, unsigned long* out,
                 std::string* why) {
  const auto it = body.find(name);
  if (it == body.end()) return (*why = std::string("\"") + name + "\" is missing", false);
  const JsonValue& v = it->second;
  if ((v.kind != JsonValue::NUMBER && v.kind != JsonValue::STRING) || v.text.empty() ||
      v.text.size() > 10 || v.text.find_first_not_of("0123456789") != std::string::npos ||
      !ParseNumber(v.text.c_str(), max, out))
    return (*why = std::string("bad \"") + name + "\": a whole number from 0 to " +
                   std::to_string(max) + " expected",
            false);
  return true;
}

bool TextField(const JsonObject& body, const char* name, std::size_t max, std::string* out,
               std::string* why) {
  const auto it = body.find(name);
  if (it == body.end() || it->second.kind != JsonValue::STRING)
    return (*why = std::string("\"") + name + "\" must be a text", false);
  const std::string& t = it->second.text;
  if (t.size() > max)
    return (*why = std::string("\"") + name + "\" is longer than " + std::to_string(max) + " bytes",
            false);
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F)
      return (*why = std::string("\"") + name + "\" holds a control character", false);
  *out = t;
  return true;
}

std::string ActionReply(int rc, const std::vector<std::string>& words, const std::string& out,
                        const std::string& err) {
  return std::string("{\"ok\":") + (rc == 0 ? "true" : "false") + ",\"rc\":" + std::to_string(rc) +
         ",\"line\":" + JsonText(ShellLine(words)) + ",\"out\":" + JsonText(out) +
         ",\"err\":" + JsonText(err) + "}";
}

void CPanel::Action(const httplib::Request& req, httplib::Response& res) {
  JsonObject body;
  std::string why;
  if (!ParseFlatJson(req.body, &body, &why)) return Reply(res, 400, JsonError(why));
  std::string action;
  if (!TextField(body, "action", 64, &action, &why)) return Reply(res, 400, JsonError(why));
  unsigned long slot = 0, id = 0;
  std::vector<std::string> words{"vexa"};
  bool claims = false;
  if (action == "query") {
    std::string text, frame;
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why) ||
        !TextField(body, "frame", MAX_FRAME, &text, &why))
      return Reply(res, 400, JsonError(why));
    if (!ParseFrame(text, &frame, &why)) return Reply(res, 400, JsonError(why));
    if (frame.size() > MAX_FRAME)
      return Reply(res, 400, JsonError("a frame is at most 4096 bytes"));
    words.insert(words.end(), {"query", std::to_string(slot), text});
    claims = true;
  } else if (action == "sim-add") {
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why) ||
        !NumberField(body, "id", 0xFFFF, &id, &why))
      return Reply(res, 400, JsonError(why));
    words.insert(words.end(), {"sim", "add", std::to_string(slot), std::to_string(id)});
  } else if (action == "sim-remove") {
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why)) return Reply(res, 400, JsonError(why));
    words.insert(words.end(), {"sim", "remove", std::to_string(slot)});
  } else if (action == "sim-ai") {
    std::string text;
    if (!NumberField(body, "id", 0xFFFF, &id, &why) ||
        !TextField(body, "text", MAX_TEXT, &text, &why))
      return Reply(res, 400, JsonError(why));
    words.insert(words.end(), {"sim", "ai", std::to_string(id), text});
  } else if (action == "fault") {
    std::string text;
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why) ||
        !TextField(body, "text", MAX_TEXT, &text, &why))
      return Reply(res, 400, JsonError(why));
    if (text.find_first_not_of(' ') == std::string::npos)
      return Reply(res, 400, JsonError("\"text\" names no fault (clear removes them)"));
    words.insert(words.end(), {"sim", "fault", std::to_string(slot), text});
  } else if (action == "stream-start") {
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why)) return Reply(res, 400, JsonError(why));
    std::string save;
    if (body.count("save") && body.at("save").kind != JsonValue::NUL) {
      if (!TextField(body, "save", 100, &save, &why)) return Reply(res, 400, JsonError(why));
      if (!save.empty() && !SafeFileName(save))
        return Reply(res, 400,
                     JsonError("bad \"save\": a file name of letters, digits, '.', '_' and '-' "
                               "(at most 100, not beginning with '.' or '-')"));
      struct stat st {};
      if (!save.empty() && ::lstat(save.c_str(), &st) == 0)
        return Reply(res, 400, JsonError("'" + save + "' exists: the panel overwrites no file"));
    }
    // A stream of another start (a family's "streams"): its setup frame and
    // start frame, checked as a query's frame is.
    std::vector<std::string> frames;
    for (const char* name : {"setup", "start"}) {
      if (!body.count(name) || body.at(name).kind == JsonValue::NUL) continue;
      std::string text, frame;
      if (!TextField(body, name, MAX_FRAME, &text, &why)) return Reply(res, 400, JsonError(why));
      if (text.empty()) continue;
      // The command would read it as an option.
      if (text[0] == '-')
        return Reply(res, 400,
                     JsonError(std::string("bad \"") + name + "\": a frame such as >*2<"));
      if (!ParseFrame(text, &frame, &why)) return Reply(res, 400, JsonError(why));
      frames.insert(frames.end(), {std::string("--") + name, text});
    }
    return StartStream(static_cast<unsigned>(slot), save, frames, res);
  } else if (action == "stream-stop") {
    if (!NumberField(body, "slot", SLOTS - 1, &slot, &why)) return Reply(res, 400, JsonError(why));
    return StopStream(static_cast<unsigned>(slot), res);
  } else {
    return Reply(res, 400, JsonError("unknown action '" + Printable(action) + "'"));
  }
  if (claims && !Claim(static_cast<unsigned>(slot), &why)) return Reply(res, 409, JsonError(why));
  int rc = 0;
  std::string out, err;
  {
    CCommandOutput output;
    rc = RunWords(m_session, std::vector<std::string>(words.begin() + 1, words.end()));
    out = output.OutText();
    err = output.ErrText();
  }
  if (claims) Release(static_cast<unsigned>(slot));
  Reply(res, 200, ActionReply(rc, words, out, err));
  // What the action changed reaches the pages at once.
  m_changed.notify_all();
}

// The time of a record line as vexa stream --format json begins it; -1 for
// a line that is no record.
long long RecordTime(const std::string& line) {
  static const char HEAD[] = "{\"time_ms\":";
  if (line.compare(0, sizeof HEAD - 1, HEAD) != 0) return -1;
  long long ms = 0;
  std::size_t i = sizeof HEAD - 1;
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return -1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && ms < (1LL << 50); ++i)
    ms = ms * 10 + (line[i] - '0');
  return ms;
}

// A child's error output kept for the "stopped" event, at most this much.
constexpr std::size_t MAX_ERR = 64 * 1024;
// A record line longer than this is dropped (a sweep is a few hundred KB).
constexpr std::size_t MAX_LINE = std::size_t{16} << 20;

// Reads the child's output until it ends: records grouped into takes (the
// command prints the records of a take together, all with its time), the
// error output kept. Then reaps the child: its status.
// How long the stream command is quiet after the last record of a take
// before the take counts as whole (it prints a take at once and then waits
// for the module's next).
constexpr int TAKE_QUIET_MS = 20;

int FollowChild(CPanelStream* stream, int outFd, int errFd) {
  std::string pending, err;
  std::vector<std::string> take;
  long long takeTime = -1;
  const auto flush = [&] {
    if (!take.empty()) stream->Take(take);
    take.clear();
    takeTime = -1;
  };
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[65536];
  int open = 2;
  while (open > 0) {
    // A take is the records of one time: it ends when a record of another
    // time comes, or when the command has been quiet for a while. The ends
    // of reads say nothing: a sweep of a few hundred KB comes through the
    // pipe in many.
    const int ready = ::poll(fds, 2, take.empty() ? -1 : TAKE_QUIET_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      flush();
      continue;
    }
    for (pollfd& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      if (f.fd == errFd) {
        err.append(buf, static_cast<std::size_t>(std::min<std::size_t>(
                            static_cast<std::size_t>(n), MAX_ERR - std::min(MAX_ERR, err.size()))));
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string line = pending.substr(start, end - start);
        const long long ms = RecordTime(line);
        if (ms < 0) continue;
        if (ms != takeTime) flush();
        takeTime = ms;
        take.push_back(std::move(line));
      }
      pending.erase(0, start);
      if (pending.size() > MAX_LINE) pending.clear();
    }
  }
  flush();
  pid_t pid;
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    pid = stream->pid;
  }
  siginfo_t info{};
  // Waited for without reaping, so that an interrupt never reaches a reused pid.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> guard(stream->lock);
    stream->exited = true;
    stream->err = err;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status)
                           : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void CPanel::StartStream(unsigned slot, const std::string& save,
                         const std::vector<std::string>& options, httplib::Response& res) {
  std::vector<std::string> words{"vexa",      "stream", std::to_string(slot), "--format", "json",
                                 "--seconds", "86400"};
  words.insert(words.end(), options.begin(), options.end());
  if (!save.empty()) words.insert(words.end(), {"--save", save});
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> guard(m_scanLock);
    id = m_session.Frame().GetModuleID(slot);
  }
  auto stream = std::make_shared<CPanelStream>(slot, ChartOf(FamilyOf(id)));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return Reply(res, 503, JsonError("the panel is stopping"));
    if (m_streams[slot] || m_busy[slot])
      return Reply(
          res, 409,
          JsonError("slot " + std::to_string(slot) +
                    (m_streams[slot] ? " is streaming already" : " is busy with another command")));
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return Reply(res, 500, JsonError(std::strerror(errno)));
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return Reply(res, 500, JsonError(std::strerror(errno)));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only what is safe between fork and exec in a process of threads.
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &dfl, nullptr);
      // The stream ends with the panel, however the panel ends.
      prctl(PR_SET_PDEATHSIG, SIGINT);
      if (::getppid() != parent) _exit(130);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
          ::dup2(errPipe[1], STDERR_FILENO) < 0)
        _exit(127);
      // Nothing else of the panel's (its sockets above all) stays open.
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      ::execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      return Reply(res, 500,
                   JsonError(std::string("cannot start the stream: ") + std::strerror(errno)));
    }
    stream->pid = pid;
    m_streams[slot] = stream;
    m_all.push_back(stream);
    // Made under the lock: a shutdown that joins the streams finds it.
    stream->thread =
        std::thread([this, stream = stream.get(), outFd = outPipe[0], errFd = errPipe[0]] {
          const int rc = FollowChild(stream, outFd, errFd);
          std::string err;
          {
            std::lock_guard<std::mutex> streamGuard(stream->lock);
            stream->rc = rc;
            stream->done = true;
            err = stream->err;
          }
          stream->ended.notify_all();
          std::lock_guard<std::mutex> panelGuard(m_lock);
          if (m_streams[stream->slot].get() == stream) m_streams[stream->slot].reset();
          m_stopped.emplace_back(++m_stoppedCount, "{\"slot\":" + std::to_string(stream->slot) +
                                                       ",\"rc\":" + std::to_string(rc) +
                                                       ",\"err\":" + JsonText(err) + "}");
          while (m_stopped.size() > 64) m_stopped.pop_front();
          m_changed.notify_all();
        });
  }
  // A stream that cannot begin (no module, no window) ends at once: its
  // reason is the reply.
  std::unique_lock<std::mutex> guard(stream->lock);
  const bool done =
      stream->ended.wait_for(guard, std::chrono::milliseconds(500), [&] { return stream->done; });
  const int rc = done ? stream->rc : 0;
  const std::string err = done ? stream->err : std::string();
  guard.unlock();
  Reply(res, 200, ActionReply(rc, words, "", err));
  m_changed.notify_all();
}

void CPanel::StopStream(unsigned slot, httplib::Response& res) {
  const std::vector<std::string> line{"#", "Ctrl-C", "ends", "vexa", "stream"};
  const std::shared_ptr<CPanelStream> stream = StreamOf(slot);
  if (!stream)
    return Reply(
        res, 200,
        ActionReply(1, line, "", "vexa: slot " + std::to_string(slot) + " is not streaming\n"));
  stream->Interrupt();
  std::unique_lock<std::mutex> guard(stream->lock);
  const bool done =
      stream->ended.wait_for(guard, std::chrono::seconds(30), [&] { return stream->done; });
  guard.unlock();
  // The stop itself succeeded when the command ended; how it ended (130, as
  // after a Ctrl-C at the console) is in the "stopped" event.
  std::string reply =
      ActionReply(done ? 0 : 1, line, "", done ? "" : "vexa: the stream has not ended yet\n");
  // The console's line a user types is the Ctrl-C itself: say so.
  const std::size_t at = reply.find(",\"line\":");
  const std::size_t end = reply.find(",\"out\":");
  reply.replace(at, end - at, ",\"line\":\"# Ctrl-C ends vexa stream\"");
  Reply(res, 200, reply);
}

void CPanel::Events(httplib::Response& res) {
  struct Reader {
    std::uint64_t frameVersion = ~std::uint64_t{0};
    std::uint64_t stoppedSeen = 0;
    std::chrono::steady_clock::time_point lastPing = std::chrono::steady_clock::now();
    std::uint64_t takesSeen[SLOTS] = {};
    std::uint64_t shown[SLOTS] = {};
    std::uint64_t firstTake[SLOTS] = {};
    std::chrono::steady_clock::time_point lastShown[SLOTS] = {};
    const CPanelStream* stream[SLOTS] = {};
  };
  auto reader = std::make_shared<Reader>();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    reader->stoppedSeen = m_stoppedCount;
  }
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream", [this, reader](std::size_t, httplib::DataSink& sink) {
        std::string out;
        std::shared_ptr<CPanelStream> streams[SLOTS];
        {
          std::unique_lock<std::mutex> guard(m_lock);
          // Wakes at the display rate while something streams, else on a
          // change of the frame or at the next ping.
          bool any = false;
          for (const auto& s : m_streams) any = any || s;
          m_changed.wait_for(guard, any ? DISPLAY_PERIOD : std::chrono::milliseconds(1000), [&] {
            return m_stopping || m_frameVersion != reader->frameVersion ||
                   m_stoppedCount != reader->stoppedSeen;
          });
          if (m_stopping) return false;
          if (m_frameVersion != reader->frameVersion) {
            reader->frameVersion = m_frameVersion;
            out += "event: frame\ndata: " + m_frame + "\n\n";
          }
          for (const auto& [n, json] : m_stopped)
            if (n > reader->stoppedSeen) out += "event: stopped\ndata: " + json + "\n\n";
          reader->stoppedSeen = m_stoppedCount;
          for (unsigned slot = 0; slot < SLOTS; ++slot) streams[slot] = m_streams[slot];
        }
        const auto now = std::chrono::steady_clock::now();
        for (unsigned slot = 0; slot < SLOTS; ++slot) {
          CPanelStream* s = streams[slot].get();
          if (!s) continue;
          if (reader->stream[slot] != s) {
            reader->stream[slot] = s;
            reader->takesSeen[slot] = 0;
            reader->shown[slot] = 0;
            reader->lastShown[slot] = {};
          }
          if (now - reader->lastShown[slot] < DISPLAY_PERIOD) continue;
          std::shared_ptr<const std::string> records;
          std::uint64_t takes = 0;
          {
            std::lock_guard<std::mutex> guard(s->lock);
            takes = s->takes;
            if (takes == reader->takesSeen[slot]) continue;
            records = s->latest;
          }
          reader->takesSeen[slot] = takes;
          reader->lastShown[slot] = now;
          const std::uint64_t shown = ++reader->shown[slot];
          out += "event: stream\ndata: {\"slot\":" + std::to_string(slot) +
                 ",\"chart\":" + JsonText(s->chart) + ",\"records\":[" + *records +
                 "],\"takes\":" + std::to_string(takes) + ",\"shown\":" + std::to_string(shown) +
                 ",\"dropped\":" + std::to_string(takes - shown) + "}\n\n";
        }
        if (now - reader->lastPing >= PING_PERIOD) {
          reader->lastPing = now;
          out += ": ping\n\n";
        }
        if (out.empty()) return true;
        return sink.write(out.data(), out.size());
      });
}

void CPanel::Routes() {
  m_server.set_payload_max_length(MAX_BODY);
  m_server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy", "default-src 'self'"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
  m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  m_server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(JsonError(res.status == 413   ? "the body is larger than 64 KiB"
                                : res.status == 404 ? "no such page"
                                                    : "the request was refused"),
                      JSON_TYPE);
  });
  m_server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Reply(res, 500, JsonError("the panel failed on this request"));
      });
  m_server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    ServeFile("index.html", res);
    if (req.has_param("token") && res.status != 404)
      res.set_header("Set-Cookie", "vexa_token=" + m_token + "; Path=/; HttpOnly; SameSite=Strict");
  });
  m_server.Get(R"(/([A-Za-z0-9_-]+\.(html|js|css|svg|png)))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 ServeFile(req.matches[1], res);
               });
  m_server.Get("/api/frame", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, FrameJson());
  });
  m_server.Get(R"(/api/slot/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string text = req.matches[1];
    unsigned slot = 0;
    if (text.find_first_not_of("0123456789") != std::string::npos ||
        !ParseSlot(text.c_str(), &slot))
      return Reply(res, 404, JsonError("no slot '" + Printable(text) + "' (0 to 26)"));
    std::lock_guard<std::mutex> guard(m_scanLock);
    bool present[SLOTS];
    Present(present);
    Reply(res, 200, SlotJson(slot, true, present));
  });
  m_server.Get("/api/settings", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, SettingsJson("SOFTWARE\\TARSEK", "TARSEK", 0));
  });
  m_server.Get("/api/events",
               [this](const httplib::Request&, httplib::Response& res) { Events(res); });
  m_server.Post("/api/action",
                [this](const httplib::Request& req, httplib::Response& res) { Action(req, res); });
}

void CPanel::WatchFrame() {
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_stopping) {
    guard.unlock();
    const std::string frame = FrameJson();
    guard.lock();
    if (frame != m_frame) {
      m_frame = frame;
      ++m_frameVersion;
      m_changed.notify_all();
    }
    // Actions wake it too: their effect shows without waiting.
    m_changed.wait_for(guard, FRAME_PERIOD);
    guard.unlock();
    ReapStreams(false);
    guard.lock();
  }
  guard.unlock();
  // A stop asked for before the server ran would be lost: it is asked
  // again until the server has returned.
  while (!m_listenReturned) {
    m_server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CPanel::ReapStreams(bool all) {
  std::vector<std::shared_ptr<CPanelStream>> ended;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_all.begin(); it != m_all.end();) {
      bool done = all;
      if (!done) {
        std::lock_guard<std::mutex> streamGuard((*it)->lock);
        done = (*it)->done;
      }
      if (done) {
        ended.push_back(*it);
        it = m_all.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended)
    if (s->thread.joinable()) s->thread.join();
}

void CPanel::Shutdown(int rc) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_stopping) m_rc = rc;
    m_stopping = true;
    for (auto& s : m_all) s->Interrupt();
  }
  // Waits of commands end too.
  g_interrupted = true;
  m_changed.notify_all();
}

// The signals that stop the panel: Ctrl-C, a kill, and SIGUSR1, which the
// panel sends itself when it stops on its own.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

void CPanel::WaitSignals() {
  const sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
  if (sig == SIGUSR1) return;  // the panel stops by itself
  g_interrupted = true;
  std::fprintf(Err(), "vexa: panel stopped\n");
  Shutdown(0);
}

void CPanel::OpenBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's chatter stays out of the panel's output, and it gets none
  // of the panel's sockets (a browser holding the listening one would keep
  // the port after the panel).
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Nor the signals the panel keeps to one thread, nor its ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int err =
      posix_spawnp(&pid, "xdg-open", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    Fail(std::string("cannot open a browser: xdg-open: ") + std::strerror(err) +
         " (--no-open serves without one)");
    return Shutdown(1);
  }
  m_opener = pid;
  m_openerThread = std::thread([this, pid] {
    // Waited for without reaping first, so that the end's kill never reaches
    // a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_opener = -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (!m_openerEnded)
        Fail("cannot open a browser: xdg-open failed (--no-open serves without one)");
      Shutdown(1);
    }
  });
}

// Why a listening socket cannot be had, told by trying one.
std::string BindReason(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return "not a numeric address";
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string why = "the server could not start";
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 1) != 0)
    why = std::strerror(errno);
  close(fd);
  return why;
}

int CPanel::Run() {
  // The signals go to one thread that stops the server; every other thread
  // (the server's, the streams') keeps them blocked.
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A browser that goes away mid-write is no reason to end.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string& host = m_settings.host;
  m_shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    m_loopback = (ntohl(v4.s_addr) >> 24) == 127;
    m_wildcard = v4.s_addr == htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    m_loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    m_wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
    m_server.set_address_family(AF_INET6);
  } else {
    return Fail("bad address '" + host + "' for --bind (a numeric IPv4 or IPv6 address)");
  }
  if (!m_loopback && m_settings.tokenFile.empty() && !m_settings.insecure)
    return Fail("--bind " + host +
                " serves the panel beyond this machine: give --token-file FILE (or --insecure "
                "to serve with a token made for this run)");
  if (!m_loopback)
    std::fprintf(Err(),
                 "vexa: warning: the panel on %s is reached over plain HTTP: its traffic, the "
                 "token with it, is not encrypted\n",
                 host.c_str());

  Routes();
  // The library's own default shares the port (SO_REUSEPORT): a second
  // process, another user's among them, could then take the page's
  // requests, token and all. An address is reused only after a stop.
  m_server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // One thread a request; each open page holds one for its events.
  m_server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int port = m_settings.port;
  bool bound = false;
  if (port == 0) {
    port = m_server.bind_to_any_port(host);
    bound = port > 0;
  } else {
    bound = m_server.bind_to_port(host, port);
  }
  if (!bound)
    return Fail("cannot listen on " + m_shownHost + ":" + std::to_string(m_settings.port) + ": " +
                BindReason(host, m_settings.port));
  m_port = port;
  m_frame = FrameJson();
  const std::string url =
      "http://" + m_shownHost + ":" + std::to_string(port) + "/?token=" + PercentEncoded(m_token);
  std::fprintf(stdout, "panel: %s\n", url.c_str());
  std::fflush(stdout);

  std::thread signals([this] { WaitSignals(); });
  std::thread watcher([this] { WatchFrame(); });
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (m_settings.open && ((display && *display) || (wayland && *wayland))) OpenBrowser(url);
  else std::fprintf(Err(), "open the address above in a browser\n");

  m_server.listen_after_bind();
  m_listenReturned = true;
  Shutdown(0);
  watcher.join();
  // Ends the signal thread when the panel stopped by itself.
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  // Every stream's thread is joined before the session goes.
  ReapStreams(true);
  // An xdg-open that still runs is ended: the panel is gone.
  if (m_openerThread.joinable()) {
    m_openerEnded = true;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const pid_t opener = m_opener;
      if (opener > 0) ::kill(opener, SIGTERM);
    }
    m_openerThread.join();
  }
  std::lock_guard<std::mutex> guard(m_lock);
  return m_rc;
}

bool ReadTokenFile(const std::string& path, std::string* token) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Fail("cannot read the token file '" + path + "': " + std::strerror(errno)), false;
  if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH))
    return Fail("the token file '" + path + "' may be read or written by others: chmod 600 it"),
           false;
  std::string text, why;
  if (!ReadInputFile(path.c_str(), 4096, &text, &why)) return Fail(why), false;
  const std::string line = text.substr(0, text.find('\n'));
  std::string t = line;
  if (!t.empty() && t.back() == '\r') t.pop_back();
  bool good = t.size() >= 16 && t.size() <= 256;
  for (unsigned char c : t)
    // Printable, no blank, and nothing that would end a cookie or a header.
    good = good && c > 0x20 && c < 0x7F && c != ';' && c != ',' && c != '"' && c != '\\';
  if (!good)
    return Fail("the token file '" + path +
                "' must begin with a line of 16 to 256 printable characters without blanks, "
                "';', ',', '\"' or '\\'"),
           false;
  *token = t;
  return true;
}

bool RandomToken(std::string* token) {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
  }
  token->clear();
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    *token += two;
  }
  return true;
}

// Where the page's files are: installed beside the program, else the
// source tree's.
std::string PageFolder() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    const std::string installed = dir + "/../share/vexa6/panel";
    struct stat st {};
    if (::stat((installed + "/index.html").c_str(), &st) == 0) return installed;
  }
  return VEXA_PANEL_SOURCE_DIR;
}

}  // namespace

int PanelCommand(CSession& session, int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(PANEL_HELP, Out()), 0;
  if (session.Interactive()) return Fail("the panel runs on its own: vexa panel");
  static const char* const VALUED[] = {"--port", "--bind", "--token-file", nullptr};
  Settings settings;
  settings.host = "127.0.0.1";
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--port" && value) {
      unsigned long port = 0;
      if (!ParseNumber(argv[++i], 65535, &port))
        return Fail(std::string("bad port '") + argv[i] + "' (0 to 65535)");
      settings.port = static_cast<int>(port);
    } else if (a == "--bind" && value) {
      settings.host = argv[++i];
      if (settings.host == "localhost") settings.host = "127.0.0.1";
    } else if (a == "--token-file" && value) {
      settings.tokenFile = argv[++i];
    } else if (a == "--no-open") {
      settings.open = false;
    } else if (a == "--insecure") {
      settings.insecure = true;
    } else {
      return UsageFail(BadArgument(argv[i], VALUED), PANEL_HELP);
    }
  }
  std::string token;
  if (!settings.tokenFile.empty()) {
    if (!ReadTokenFile(settings.tokenFile, &token)) return 1;
  } else if (!RandomToken(&token)) {
    return Fail(std::string("cannot make a token: ") + std::strerror(errno));
  }
  CPanel panel(settings, token, PageFolder());
  return panel.Run();
}

}  // namespace vexa
