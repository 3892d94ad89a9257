// The driver seam for tests: the device the library attaches to
// (SetDriverDevice, LibraryEntry), the scripted CFakeDriver and the
// CReplayDriver that answers from a recording.

#include <pybind11/stl.h>

#include <optional>

#include <vexa6/driver.h>

#include "bindings.h"

namespace vexa6::python {

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// Copies the words, so the list given to Python is independent of the block and changing it does
// not alter the record.
std::vector<std::uint32_t> Words(const DIOC_REGS& regs) {
  return std::vector<std::uint32_t>(regs.reg, regs.reg + 6);
}

// A Python handler of a CFakeDriver, called on whichever library thread
// made the request (the driver polling thread too), so it takes the GIL
// itself. An exception in it is printed and fails the request.
CFakeDriver::Handler PythonHandler(py::function fn) {
  // The handler may be copied and dropped on threads that do not hold the GIL. Copying a
  // shared_ptr changes only its own atomic count, while copying a py::function would change a
  // Python reference count. The last copy can go on any thread, so the deleter takes the GIL
  // itself.
  auto shared = std::shared_ptr<py::function>(new py::function(std::move(fn)), [](py::function* f) {
    // The function object is left undeleted on purpose here: taking the GIL while the interpreter
    // shuts down can hang or end the thread.
    if (Finalizing()) return;  // the interpreter no longer takes references back
    py::gil_scoped_acquire gil;
    delete f;
  });
  return [shared](std::uint32_t code, DIOC_REGS& regs, void*, const void*) -> int {
    // Fails the request without touching Python once the interpreter is shutting down.
    if (Finalizing()) return 0;
    // Taken outside the try block so that the GIL is still held in the catch blocks, which call
    // into Python and destroy the caught exception.
    py::gil_scoped_acquire gil;
    try {
      // Python gets a copy of the words, so the handler's changes reach the block only through the
      // loop that copies them back.
      py::list words;
      for (std::uint32_t w : regs.reg) words.append(w);
      py::object result = (*shared)(code, words);
      // The handler can append to the list or delete from it. The length is checked before any
      // word is copied back, so a list of the wrong length leaves the block as it was.
      if (words.size() != 6) throw py::type_error("the handler must leave regs six words long");
      // Each word must be an integer from 0 to 0xFFFFFFFF; the cast throws for -1 or 0x100000000,
      // and the request then fails through the catch blocks.
      for (std::size_t i = 0; i < 6; ++i) regs.reg[i] = words[i].cast<std::uint32_t>();
      // A handler that only edits the list returns None, which counts as success. Any other result
      // has to convert to int and is passed on as it is, so True gives 1 and False 0.
      return result.is_none() ? 1 : result.cast<int>();
    } catch (py::error_already_set& e) {
      // The exception must not leave the lambda, since its caller is library code, perhaps on a
      // thread with no Python frame to receive it. This catch has to come first because
      // error_already_set is itself a std::exception.
      e.discard_as_unraisable("vexa6.FakeDriver handler");
    } catch (const std::exception& e) {
      // The type_error above and a failed cast are C++ exceptions with no Python error set yet, so
      // one is set here for the report to print.
      PyErr_SetString(PyExc_TypeError, e.what());
      PyErr_WriteUnraisable(nullptr);
    }
    return 0;
  };
}

// The library detached from its device and attached to the given one.
using Device = std::optional<std::shared_ptr<CDriverDevice>>;

// The order matters: the detach closes the old device while it is still the one in use, and only
// then does the attach open the new one. The result of the detach is not looked at, so a failed
// close does not stop the switch.
int UseDriver(Device device) {
  LibraryEntry(DLL_PROCESS_DETACH);
  SetDriverDevice(device ? std::move(*device) : nullptr);
  LibraryEntry(DLL_PROCESS_ATTACH);
  return IsDriverPresent();
}

}  // namespace

void BindDriver(py::module_& m) {
  m.attr("DLL_PROCESS_DETACH") = DLL_PROCESS_DETACH;
  m.attr("DLL_PROCESS_ATTACH") = DLL_PROCESS_ATTACH;

  // The shared_ptr holder lets the library and Python own a device together, so it lives on when
  // the Python variable goes. The class has no constructor for Python and must be registered
  // before FakeDriver and ReplayDriver, which name it as their base.
  py::class_<CDriverDevice, std::shared_ptr<CDriverDevice>>(
      m, "DriverDevice",
      "A device that takes the library's driver requests: FakeDriver or ReplayDriver. Give "
      "one to use_driver (or set_driver_device).");

  // Release drops the GIL only while the function runs, after the arguments are converted. A
  // handler on another thread needs the GIL to finish, so a call that waited for it with the GIL
  // held would deadlock. Functions bound this way must not touch Python objects.
  m.def(
      "set_driver_device",
      [](Device device) { SetDriverDevice(device ? std::move(*device) : nullptr); }, Release(),
      py::arg("device"),
      "Makes the next process attach (library_entry(DLL_PROCESS_ATTACH)) open the device "
      "instead of the character device; None goes back to the character device.");
  m.def("library_entry", &LibraryEntry, Release(), py::arg("reason"),
        "The library entry: DLL_PROCESS_ATTACH opens the device once (1), DLL_PROCESS_DETACH "
        "closes an opened device (1, or 0 when the close failed).");
  m.def("is_driver_present", &IsDriverPresent, Release(),
        "1 while the process attach opened the device.");
  m.def("use_driver", &UseDriver, Release(), py::arg("device"),
        "Detaches the library from its device and attaches it to the given one (None: the "
        "character device again): set_driver_device between two library_entry calls. "
        "Objects made before keep the device they copied. Returns is_driver_present().");

  py::class_<CFakeDriver::Record>(m, "FakeExchange", "One exchange a FakeDriver recorded.")
      .def_readonly("code", &CFakeDriver::Record::code, "The request code.")
      .def_property_readonly(
          "sent", [](const CFakeDriver::Record& r) { return Words(r.sent); },
          "The six words of the block as the library sent it.")
      .def_readonly("buffer", &CFakeDriver::Record::buffer,
                    "Full address beside word 4 (0 if none).")
      .def_readonly("data", &CFakeDriver::Record::data, "Full address beside word 5 (0 if none).")
      .def("__repr__", [](const CFakeDriver::Record& r) {
        return "FakeExchange(code=" + std::to_string(r.code) + ")";
      });

  py::class_<CFakeDriver, CDriverDevice, std::shared_ptr<CFakeDriver>>(m, "FakeDriver", R"doc(
An in-process driver for tests: it records every exchange and answers through
a handler, so that driver presence, every answer word and every failure can be
scripted. Install it with use_driver(fake).

The handler is called as handler(code, regs) with regs a list of the block's
six words; it answers by changing regs in place and returns 1 (or None) for
success, 0 for failure. It runs on the thread that made the request; an
exception in it is printed and fails the request. The caller's buffers are not
reachable from Python.)doc")
      .def(py::init<>(), "A present driver whose every exchange succeeds unchanged.")
      .def("set_present", &CFakeDriver::SetPresent, Release(), py::arg("present"),
           "Whether open succeeds (default True: the driver is present).")
      .def("set_close_result", &CFakeDriver::SetCloseResult, Release(), py::arg("ok"),
           "Whether close succeeds (default True).")
      .def(
          "set_handler",
          [](CFakeDriver& fake, std::optional<py::function> fn) {
            // No Release guard on this binding: wrapping the Python function needs the GIL. It is
            // let go just for the SetHandler call, and the old handler's deleter takes it back by
            // itself if it needs to.
            CFakeDriver::Handler handler = fn ? PythonHandler(std::move(*fn)) : nullptr;
            py::gil_scoped_release release;
            fake.SetHandler(std::move(handler));
          },
          py::arg("handler").none(true),
          "The handler that answers every exchange (see the class); None restores the "
          "default.")
      .def(
          "exchanges",
          [](const CFakeDriver& fake, std::optional<std::uint32_t> code) {
            // Runs without the GIL and returns C++ records; the Python list is built from them
            // after the guard has ended.
            return code ? fake.Exchanges(*code) : fake.Exchanges();
          },
          Release(), py::arg("code") = py::none(),
          "Every exchange so far, oldest first; with a code, those with that request code.")
      .def("clear_exchanges", &CFakeDriver::ClearExchanges, Release(),
           "Forgets the recorded exchanges.")
      .def("open_count", &CFakeDriver::OpenCount, Release(), "Number of open calls so far.")
      .def("close_count", &CFakeDriver::CloseCount, Release(), "Number of close calls so far.");

  py::class_<CReplayDriver::Divergence>(m, "Divergence",
                                        "One exchange that the recording did not foresee.")
      .def_property_readonly(
          "thread", [](const CReplayDriver::Divergence& d) { return ToStr(d.thread); },
          "'P' (the driver polling thread), 'T1', ... as the recording names it.")
      .def_readonly("code", &CReplayDriver::Divergence::code, "The request code that came.")
      .def_readonly("line", &CReplayDriver::Divergence::line,
                    "Line of the exchange expected; 0 for none.")
      .def_property_readonly(
          "text", [](const CReplayDriver::Divergence& d) { return ToStr(d.text); },
          "Which request, what was expected, what came.")
      .def("__repr__", [](const CReplayDriver::Divergence& d) {
        return "Divergence(thread=" + d.thread + ", code=" + std::to_string(d.code) +
               ", line=" + std::to_string(d.line) + ")";
      });

  py::class_<CReplayDriver, CDriverDevice, std::shared_ptr<CReplayDriver>> replay(m, "ReplayDriver",
                                                                                  R"doc(
A driver that answers from a recording of driver exchanges (written by a
process run with VEXA_RECORD=FILE), so that a session seen on a real frame
runs again without the hardware: use_driver(ReplayDriver("bug.rec")).

Each exchange is matched against the recording, by default with the next
recorded exchange of the same thread (ReplayMatch.IN_ORDER_PER_THREAD), or
with the next one of the same request code and slot whatever its thread
(BY_CODE_AND_SLOT), and answered as recorded. Anything else is a divergence:
the request fails, the recording is not advanced, divergences() lists it and
the first of each thread goes to standard error unless set_reporting(False).)doc");
  py::enum_<CReplayDriver::Match>(m, "ReplayMatch",
                                  "How a ReplayDriver finds an exchange's recorded counterpart.")
      .value("IN_ORDER_PER_THREAD", CReplayDriver::Match::IN_ORDER_PER_THREAD)
      .value("BY_CODE_AND_SLOT", CReplayDriver::Match::BY_CODE_AND_SLOT);
  // The methods are added only now, through the named variable, because the constructor's default
  // for match is a ReplayMatch value and that enum has to be registered first.
  replay
      .def(py::init<std::string, CReplayDriver::Match>(), py::arg("path"),
           py::arg("match") = CReplayDriver::Match::IN_ORDER_PER_THREAD,
           "Reads nothing yet: the recording is read when the library attaches (or by open).")
      .def("open", &CReplayDriver::Open, Release(),
           "Reads the recording: False when it cannot be read or is not a recording this "
           "library reads (error() says why).")
      .def(
          "error", [](const CReplayDriver& r) { return ToStr(r.Error()); },
          "Why open failed, or what it left out (a cut last line); '' otherwise.")
      .def("divergences", &CReplayDriver::Divergences, Release(),
           "The divergences so far, oldest first (the first 1000).")
      .def("remaining", &CReplayDriver::Remaining, Release(),
           "Recorded exchanges not answered yet.")
      .def("set_reporting", &CReplayDriver::SetReporting, Release(), py::arg("on"),
           "Whether the first divergence of each thread goes to standard error (default True).");
}

}  // namespace vexa6::python
