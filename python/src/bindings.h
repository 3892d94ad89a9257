// What the parts of the Python module share: how bytes and texts cross the
// boundary, numpy arrays over decoded samples, and the parts' entry points.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa6::python {

namespace py = pybind11;

/// Bytes given by Python: anything with the buffer protocol (bytes,
/// bytearray, memoryview, a numpy array), copied, so that the call can run
/// without the GIL while the caller's object changes. A str is refused.
struct InBytes {
  std::string data;
  const char* Ptr() const { return data.data(); }
  unsigned Size() const { return static_cast<unsigned>(data.size()); }
};

/// Bytes handed back to Python as a bytes object.
struct OutBytes {
  std::string data;
};

/// A text of the settings store: UTF-8 on the C++ side, str on the Python
/// side, bytes that are not UTF-8 kept as surrogate escapes both ways.
struct Text {
  std::string data;
};

/// Whether the interpreter is shutting down (the GIL must then stay held).
inline bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

/// Deletes a library object without holding the GIL: destructors may wait
/// for a thread (a simulator stops its polling thread), and that wait must
/// not stop every other Python thread.
struct DeleteWithoutGil {
  template <class T>
  void operator()(T* object) const {
    if (object == nullptr) return;
    if (PyGILState_Check() && !Finalizing()) {
      py::gil_scoped_release release;
      delete object;
    } else {
      delete object;
    }
  }
};

template <class T>
using Holder = std::unique_ptr<T, DeleteWithoutGil>;

/// A read-only numpy array over the elements of a vector that owner keeps
/// alive (a decoded record held by a Python object).
template <class T>
py::array_t<T> View(py::handle owner, const T* data, std::size_t count) {
  if (count == 0) return py::array_t<T>(0);
  py::array_t<T> array({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(T))},
                       data, owner);
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

/// A numpy array that takes over the vector's elements without a copy.
template <class T>
py::array_t<T> Own(std::vector<T>&& values) {
  if (values.empty()) return py::array_t<T>(0);
  auto* kept = new std::vector<T>(std::move(values));
  py::capsule owner(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(kept->size())},
                        {static_cast<py::ssize_t>(sizeof(T))}, kept->data(), owner);
}

/// A str from UTF-8 bytes (surrogate escapes for the others).
py::str ToStr(const std::string& text);

void BindFrame(py::module_& m);
void BindWindow(py::module_& m);
void BindSettings(py::module_& m);
void BindDecoders(py::module_& m);
void BindTesting(py::module_& m);
void BindDriver(py::module_& m);
void BindFaults(py::module_& m);

}  // namespace vexa6::python

namespace pybind11::detail {

template <>
struct type_caster<vexa6::python::InBytes> {
  PYBIND11_TYPE_CASTER(vexa6::python::InBytes, const_name("bytes"));
  bool load(handle src, bool) {
    if (!src || PyUnicode_Check(src.ptr())) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      return false;
    }
    value.data.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return true;
  }
};

template <>
struct type_caster<vexa6::python::OutBytes> {
  PYBIND11_TYPE_CASTER(vexa6::python::OutBytes, const_name("bytes"));
  static handle cast(const vexa6::python::OutBytes& src, return_value_policy, handle) {
    return PyBytes_FromStringAndSize(src.data.data(), static_cast<Py_ssize_t>(src.data.size()));
  }
};

template <>
struct type_caster<vexa6::python::Text> {
  PYBIND11_TYPE_CASTER(vexa6::python::Text, const_name("str"));
  bool load(handle src, bool) {
    if (!src || !PyUnicode_Check(src.ptr())) return false;
    PyObject* bytes = PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) {
      PyErr_Clear();
      return false;
    }
    value.data.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
  }
  static handle cast(const vexa6::python::Text& src, return_value_policy, handle) {
    return PyUnicode_DecodeUTF8(src.data.data(), static_cast<Py_ssize_t>(src.data.size()),
                                "surrogateescape");
  }
};

}  // namespace pybind11::detail
