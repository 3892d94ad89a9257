// The in-process driver for tests.

#include <utility>

#include <vexa6/driver.h>

// Acts as the driver inside a test: it logs each exchange and lets a handler supplied by the test
// answer it. The setters choose the outcome of Open, Close and Exchange, and the getters return
// copies of the log and the counters. All of this state is shared between threads under m_lock,
// which Exchange releases before it runs the handler.
CFakeDriver::CFakeDriver() = default;
CFakeDriver::~CFakeDriver() = default;

void CFakeDriver::SetPresent(bool present) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_present = present;
}

void CFakeDriver::SetCloseResult(bool ok) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closeOk = ok;
}

void CFakeDriver::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Held by shared pointer so that an Exchange still running the old handler keeps it alive after
  // a replacement.
  m_handler = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

std::vector<CFakeDriver::Record> CFakeDriver::Exchanges() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_log;
}

std::vector<CFakeDriver::Record> CFakeDriver::Exchanges(std::uint32_t code) const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<Record> out;
  for (const Record& r : m_log)
    if (r.code == code) out.push_back(r);
  return out;
}

void CFakeDriver::ClearExchanges() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.clear();
}

int CFakeDriver::OpenCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_opens;
}

int CFakeDriver::CloseCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_closes;
}

bool CFakeDriver::Open() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Refused attempts count too.
  ++m_opens;
  return m_present;
}

bool CFakeDriver::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_closes;
  return m_closeOk;
}

int CFakeDriver::Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    Record rec;
    rec.code = code;
    // Logged before the handler runs, so the log shows a request that is still blocked. The buffer
    // and data are kept as addresses, not contents.
    for (int i = 0; i < 6; ++i) rec.sent.reg[i] = arg.regs[i];
    rec.buffer = arg.buffer;
    rec.data = arg.data;
    m_log.push_back(rec);
    handler = m_handler;
  }
  // Without a handler the exchange succeeds and leaves the block as sent.
  if (!handler) return 1;
  DIOC_REGS regs;
  for (int i = 0; i < 6; ++i) regs.reg[i] = arg.regs[i];
  // The handler runs unlocked: it may block (a slow command) while the
  // polling thread goes on exchanging.
  int result =
      (*handler)(code, regs, reinterpret_cast<void*>(static_cast<std::uintptr_t>(arg.buffer)),
                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>(arg.data)));
  // Copied back whatever the result, so a failing handler can still change the words.
  for (int i = 0; i < 6; ++i) arg.regs[i] = regs.reg[i];
  return result;
}
