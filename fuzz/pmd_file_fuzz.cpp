// The loader of stored PMD measurements with any file content: a
// measurement or nothing, never a read past the file or the buffer.

#include <fcntl.h>
#include <unistd.h>

#include "modules/PmdFamily.h"

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  static const std::string path = [] {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return std::string(dir ? dir : "/tmp") + "/SIMPMD.DAT";
  }();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::vector<std::uint16_t> samples;
  if (vexa6::pmd::LoadStoredMeasure(path, &samples) &&
      samples.size() > vexa6::pmd::STORED_MAX_POINTS)
    __builtin_trap();
  return 0;
}
