#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vexa6::platform {

namespace {

// Windows and locks are reachable by whoever can enter the folder, so only a
// real folder of ours that nobody else may even look into will do. lstat, not
// stat: a symlink planted by someone else must not redirect us.
bool IsPrivateDir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool IsOwnDir(const char* path) {
  struct stat st {};
  if (path == nullptr || path[0] != '/' || lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

std::string RuntimeDir() {
  try {
    std::string dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (IsOwnDir(xdg)) dir = std::string(xdg) + "/vexa6";
    else dir = "/tmp/vexa6-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) == 0) {
      // The umask may have taken bits we need; it can never have added any.
      if (chmod(dir.c_str(), 0700) != 0) return {};
    } else if (errno != EEXIST) {
      return {};
    }
    if (!IsPrivateDir(dir)) return {};
    return dir;
  } catch (...) {
    return {};
  }
}

}  // namespace vexa6::platform
