// vexa: the console of the library. Scans the frame, runs the demo, manages
// the simulated modules, sends frames and watches streams.

#include <cstdio>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "console.h"
#include "session.h"

namespace {

int Main(int argc, char** argv) {
  // Whatever an input makes a command attempt, it ends with a message and
  // a failure status, never an abort.
  try {
    vexa::CSession session;
    return vexa::RunCommand(session, argc - 1, argv + 1);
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
