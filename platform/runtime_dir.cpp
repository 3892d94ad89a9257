#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa6::platform {

namespace {

// Why a folder will not do, or empty when it will. lstat, not stat: a
// symlink planted by someone else must not redirect us.
std::string Unfit(const std::string& path, bool privateToo) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return path + " is a link";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != geteuid())
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Windows and locks are reachable by whoever can enter the folder, so
  // only one that nobody else may even look into will do.
  if (privateToo && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is open to other users (mode " + mode + ")";
  }
  return {};
}

}  // namespace

std::string RuntimeDir(std::string* why) {
  try {
    std::string note;
    std::string dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (!xdg || !*xdg) note = "XDG_RUNTIME_DIR is not set";
    else if (xdg[0] != '/')
      note = "XDG_RUNTIME_DIR (" + std::string(xdg) + ") is not an absolute path";
    else if (std::string unfit = Unfit(xdg, false); !unfit.empty())
      note = "XDG_RUNTIME_DIR: " + unfit;
    else dir = std::string(xdg) + "/vexa6";
    if (dir.empty()) dir = "/tmp/vexa6-" + std::to_string(geteuid());
    auto refuse = [&](const std::string& reason) {
      if (why) *why = note.empty() ? reason : note + "; " + reason;
      return std::string();
    };
    if (mkdir(dir.c_str(), 0700) == 0) {
      // The umask may have taken bits we need; it can never have added any.
      if (chmod(dir.c_str(), 0700) != 0) return refuse(dir + ": " + std::strerror(errno));
    } else if (errno != EEXIST) {
      return refuse("cannot make " + dir + ": " + std::strerror(errno));
    }
    if (std::string unfit = Unfit(dir, true); !unfit.empty()) return refuse(unfit);
    if (why) *why = note;
    return dir;
  } catch (...) {
    return {};
  }
}

}  // namespace vexa6::platform
