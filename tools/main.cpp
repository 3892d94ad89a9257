// vexa: the console of the library. Scans the frame, runs the demo, manages
// the simulated modules, sends frames and watches streams.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "console.h"
#include "session.h"

namespace {

int Main(int argc, char** argv) {
  // Whatever an input makes a command attempt, it ends with a message and
  // a failure status, never an abort.
  try {
    vexa::CSession session;
    const int rc = vexa::RunCommand(session, argc - 1, argv + 1);
    // Output lost to a full disk or a closed pipe is a failure, not a
    // success with less data.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return vexa::Fail(std::string("cannot write the output: ") + std::strerror(errno));
    return rc;
  } catch (const std::bad_alloc&) {
    return vexa::Fail("out of memory");
  } catch (const std::exception& e) {
    return vexa::Fail(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  // A command that outlived its wait still runs in a simulator: end without
  // the destructors it may be using.
  if (vexa::CSession::Abandoned()) {
    std::fflush(nullptr);
    _exit(rc);
  }
  return rc;
}
