// Window (CMessageWindow) and the posted message it hands out.

#include <pybind11/stl.h>

#include <vexa6/messages.h>

#include <optional>

#include "bindings.h"

namespace vexa6::python {

// MSG is registered as a Python class because several methods hand it out: Window.wait here and
// TestFrame.take_messages in the testing module. Python gets its own copy, so changing a Message
// affects no message still waiting in a window.
void BindWindow(py::module_& m) {
  py::class_<MSG>(m, "Message", "One posted window message.")
      .def(py::init([](HWND hwnd, std::uint32_t message, WPARAM w, LPARAM l) {
             // The values are matched to the members by position, so their order must follow the
             // declaration of MSG.
             return MSG{hwnd, message, w, l};
           }),
           py::arg("hwnd") = 0, py::arg("message") = 0, py::arg("wparam") = 0,
           py::arg("lparam") = 0, "A message with the given fields.")
      .def_readwrite("hwnd", &MSG::hwnd, "The window the message was posted to.")
      .def_readwrite("message", &MSG::message, "Message code, for example WM_MOD_DATA_READY.")
      .def_readwrite("wparam", &MSG::wParam,
                     "First parameter (the number of new bytes for WM_MOD_DATA_READY).")
      .def_readwrite("lparam", &MSG::lParam, "Second parameter.")
      .def("__eq__",
           [](const MSG& a, const MSG& b) {
             // Two messages are equal when all four fields are, which lets a test compare a
             // received message with one it built. Since pybind11 drops the hash of a class that
             // defines only __eq__, messages cannot be dict keys or set members.
             return a.hwnd == b.hwnd && a.message == b.message && a.wParam == b.wParam &&
                    a.lParam == b.lParam;
           })
      .def("__repr__", [](const MSG& msg) {
        // All fields are printed as decimal numbers, for example Message(hwnd=3, message=1024,
        // wparam=2, lparam=0).
        return "Message(hwnd=" + std::to_string(msg.hwnd) +
               ", message=" + std::to_string(msg.message) +
               ", wparam=" + std::to_string(msg.wParam) + ", lparam=" + std::to_string(msg.lParam) +
               ")";
      });

  // Only numbers are passed, so the guard can cover the whole call.
  m.def("post_message", &PostMessage, py::call_guard<py::gil_scoped_release>(), py::arg("window"),
        py::arg("message"), py::arg("wparam") = 0, py::arg("lparam") = 0,
        "Posts a message to a window of any process of the user. Never blocks and reports "
        "nothing: a message to a window that does not exist is dropped.");

  // wait() and fileno() look at the same waiting messages, but only wait() removes one. Code that
  // watches the descriptor must still call wait(0), or it will be woken again for the same
  // message.
  py::class_<CMessageWindow, Holder<CMessageWindow>>(m, "Window", R"doc(
A window that receives posted messages. Give its handle to register_app or
register_shell and take what modules post with wait(), or watch fileno() in
a selector or an asyncio loop (loop.add_reader), or iterate over it with
`async for`. A window that could not be made (no usable runtime folder) has
handle 0, fileno() -1 and never gives a message. One thread at a time may
wait on a window.)doc")
      .def(py::init<>(), "Creates the window in the user's runtime folder.")
      .def_property_readonly("handle", &CMessageWindow::GetHandle,
                             "The window's handle (an HWND), nonzero while it is valid.")
      .def_property_readonly("valid", &CMessageWindow::IsValid, "True when the window was created.")
      .def(
          "wait",
          [](CMessageWindow& w, unsigned timeoutMs) -> std::optional<MSG> {
            // msg has meaning only when got is true; it is not read otherwise.
            MSG msg;
            bool got = false;
            {
              // Without the release, a long wait would stop all other Python threads, including
              // one that was about to post the awaited message. The time-out is unsigned, so a
              // negative number is refused with a TypeError and does not mean waiting forever.
              py::gil_scoped_release release;
              got = w.WaitMessage(msg, timeoutMs);
            }
            if (!got) return std::nullopt;
            return msg;
          },
          py::arg("timeout_ms") = 0,
          "Waits up to timeout_ms (0: just look) for the next message and takes it; None on "
          "time-out or for a window that is not valid. Other Python threads run meanwhile.")
      .def("fileno", &CMessageWindow::GetFd,
           "A file descriptor that is readable while messages wait (-1 when not valid); take "
           "them with wait(0).")
      .def(
          "__aiter__",
          [](py::object self) { return py::module_::import("vexa6._aio").attr("Messages")(self); },
          "An async iterator of the window's messages, through the running loop's add_reader.")
      .def_static(
          "runtime_folder",
          [](bool withReason) -> py::object {
            // Builds Python strings itself and therefore keeps the GIL. The return type is
            // py::object because the result is either a str or a tuple.
            std::string why;
            // The reason is always asked for and dropped when not wanted. It can be filled even
            // though a folder was found, if XDG_RUNTIME_DIR was passed over, so only an empty
            // folder means failure.
            const std::string folder = CMessageWindow::RuntimeFolder(&why);
            if (withReason) return py::make_tuple(ToStr(folder), ToStr(why));
            return ToStr(folder);
          },
          py::arg("with_reason") = false,
          "The folder windows are made in now ('' when none can be used); with_reason=True "
          "gives (folder, why XDG_RUNTIME_DIR was passed over or the folder cannot be used).");
}

}  // namespace vexa6::python
