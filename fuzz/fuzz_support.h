// What every fuzz target shares: a scratch settings file, a test clock so
// that the commands' sleeps cost nothing, and a reader of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <vexa6/vexa6.h>

namespace fuzz {

inline void SetUpProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  static char dir[] = "/tmp/vexa6-fuzz-XXXXXX";
  if (mkdtemp(dir)) {
    setenv("VEXA_REGISTRY", (std::string(dir) + "/registry.db").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    // A run that ends without a finding leaves nothing behind.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
  }
  setenv("VEXA_DRIVER", "/nonexistent", 1);
  SetClock(std::make_shared<CTestClock>());
}

// Takes bytes from the front of the input; past its end it gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_pos >= m_size; }
  std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t Long() { return Word() | (static_cast<std::uint32_t>(Word()) << 16); }
  // Up to max bytes, the length taken from the input, in an allocation of
  // exactly that size so that the sanitizer sees any read past it.
  std::unique_ptr<char[]> Bytes(std::size_t max, std::size_t* length) {
    std::size_t n = Byte();
    if (n > max) n = max;
    if (n > m_size - std::min(m_pos, m_size)) n = m_size - std::min(m_pos, m_size);
    auto out = std::make_unique<char[]>(n ? n : 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(m_data[m_pos++]);
    *length = n;
    return out;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace fuzz
