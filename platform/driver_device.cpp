// The module-manager driver as a character device.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <vexa6/driver.h>

CDriverDevice::~CDriverDevice() = default;

CCharDriverDevice::CCharDriverDevice() = default;

CCharDriverDevice::~CCharDriverDevice() {
  if (m_fd >= 0) ::close(m_fd);
}

bool CCharDriverDevice::Open() {
  if (m_fd >= 0) return true;
  const char* path = std::getenv(VEXA6_DRIVER_ENV);
  if (!path || !*path) path = VEXA6_DRIVER_DEFAULT_PATH;
  // Read access is all the exchange needs; the device must already exist.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // A regular file or a terminal at that path is not the driver, and an
  // ioctl on it could mean something else entirely.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Any character device opens (/dev/null, a terminal); the driver is the
  // one that answers.
  m_fd = fd;
  vexa6_ioctl_arg probe{};
  if (Exchange(VEXA6_DRIVER_PROBE_REQUEST, probe) != 1) {
    m_fd = -1;
    ::close(fd);
    return false;
  }
  return true;
}

bool CCharDriverDevice::Close() {
  if (m_fd < 0) return true;
  int fd = m_fd;
  m_fd = -1;
  return ::close(fd) == 0;
}

int CCharDriverDevice::Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) {
  if (m_fd < 0) return 0;
  int r;
  do {
    r = ::ioctl(m_fd, static_cast<unsigned long>(code), &arg);
  } while (r < 0 && errno == EINTR);
  return r == 0 ? 1 : 0;
}
