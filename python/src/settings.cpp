// Settings (CSettingsStore): the settings store as Python values.

#include <pybind11/stl.h>

#include <optional>
#include <variant>

#include <vexa6/settings.h>

#include "bindings.h"

namespace vexa6::python {

namespace {

using Value = CSettingsStore::Value;
using Release = py::call_guard<py::gil_scoped_release>;

// A value as Python sees it: str for a string (without its terminating
// zero), int for a 32-bit number, bytes for every other type and for a
// string or number whose data is not of that form.
py::object Plain(const Value& v) {
  // p may be null when data is empty. It is used only together with a length, and that case falls
  // through to the last line, which gives an empty bytes object.
  const char* p = reinterpret_cast<const char*>(v.data.data());
  // The bytes are put together low byte first: 10 27 00 00 gives 0x2710, that is 10000. Each byte
  // is widened to an unsigned 32-bit number before the shift, so FF FF FF FF comes out as
  // 4294967295 and not as -1. A number stored with any other length than four goes on to the bytes
  // case.
  if (v.type == CSettingsStore::TYPE_DWORD && v.data.size() == 4)
    return py::int_(
        static_cast<std::uint32_t>(v.data[0]) | static_cast<std::uint32_t>(v.data[1]) << 8 |
        static_cast<std::uint32_t>(v.data[2]) << 16 | static_cast<std::uint32_t>(v.data[3]) << 24);
  // back() needs a non-empty vector, so the emptiness test must come before it. The data 61 62 00
  // becomes 'ab' and a lone 00 becomes ''; without a final zero the value is given as bytes.
  if (v.type == CSettingsStore::TYPE_STRING && !v.data.empty() && v.data.back() == 0) {
    std::string text(p, v.data.size() - 1);
    // A zero inside the text, as in 61 00 62 00, means the data is not one plain string. The
    // caller then gets all four bytes instead of a str that hides the difference.
    if (text.find('\0') == std::string::npos) return ToStr(text);
  }
  // The full length is passed, so a terminating zero that was cut off for the str attempt is
  // present again here.
  return py::bytes(p, v.data.size());
}

}  // namespace

// Registers two classes: Value as SettingsValue, which get_value and values return, and the store
// itself. Neither gets an init, so Python code cannot construct them; a SettingsValue is a
// snapshot taken from the store, and its fields are read-only.
void BindSettings(py::module_& m) {
  py::class_<Value>(m, "SettingsValue", "One value of a settings key.")
      .def_property_readonly(
          "name", [](const Value& v) { return ToStr(v.name); },
          "The value's name ('' for the key's unnamed value).")
      .def_readonly("type", &Value::type,
                    "The registry type: Settings.TYPE_STRING, TYPE_BINARY, TYPE_DWORD or other.")
      .def_property_readonly(
          "data",
          [](const Value& v) {
            // py::bytes copies the data, and the explicit length keeps zeros inside it. The result
            // therefore stays good after the SettingsValue is gone.
            return py::bytes(reinterpret_cast<const char*>(v.data.data()), v.data.size());
          },
          "The stored bytes (a string's with its terminating zero; a number's, low byte first).")
      .def_property_readonly("value", &Plain,
                             "str for a string, int for a number, bytes for the others.")
      .def("__repr__", [](const Value& v) {
        // Name and value go through Python's own repr, which adds the quotes and escapes control
        // characters; the type is shown as its number.
        return "SettingsValue(name=" + py::repr(ToStr(v.name)).cast<std::string>() +
               ", type=" + std::to_string(v.type) +
               ", value=" + py::repr(Plain(v)).cast<std::string>() + ")";
      });

  py::class_<CSettingsStore> s(m, "Settings", R"doc(
The settings store: the stand-in of the local-machine registry that the
library reads its settings from. Keys are backslash paths
('SOFTWARE\\TARSEK\\SIMULATOR') compared without regard to case. The file
is VEXA_REGISTRY if set, else $XDG_CONFIG_HOME/vexa6/registry.db. Every
method is static and looks at the store anew; failures give None or False
(open_error() tells why a store could not be opened), nothing raises but a
TypeError.)doc");
  s.attr("TYPE_STRING") = CSettingsStore::TYPE_STRING;
  s.attr("TYPE_BINARY") = CSettingsStore::TYPE_BINARY;
  s.attr("TYPE_DWORD") = CSettingsStore::TYPE_DWORD;
  // Release drops the GIL for the C++ call only. pybind11 converts the arguments before it and the
  // result after it, so a function bound this way must not touch Python objects in its body.
  s.def_static("path", &CSettingsStore::Path, Release(), "The path of the store file in use now.")
      .def_static("open_error", &CSettingsStore::OpenError, Release(),
                  "Why this thread's last attempt to open the store failed; '' when it opened.")
      .def_static(
          "get",
          [](const Text& key, const Text& name) -> py::object {
            // This lambda builds a Python object itself, so it cannot take Release as a guard as
            // get_value does. The inner block gives up the GIL for the store access alone and has
            // it back before Plain runs.
            Value v;
            bool found = false;
            {
              py::gil_scoped_release release;
              found = CSettingsStore::GetValue(key.data, name.data, &v);
            }
            return found ? Plain(v) : py::none();
          },
          py::arg("key"), py::arg("name") = Text{},
          "A value: str, int or bytes; None when it or its key is missing.")
      .def_static(
          "get_value",
          [](const Text& key, const Text& name) -> std::optional<Value> {
            // Only C++ data is handled here; the SettingsValue is made from the returned optional
            // once the guard has ended. An empty optional becomes None.
            Value v;
            if (!CSettingsStore::GetValue(key.data, name.data, &v)) return std::nullopt;
            return v;
          },
          Release(), py::arg("key"), py::arg("name") = Text{},
          "A value with its type and bytes (SettingsValue); None when missing.")
      .def_static(
          "set",
          [](const Text& key, const Text& name, std::variant<std::uint32_t, Text, InBytes> value,
             std::optional<std::uint32_t> type) {
            // The arguments are C++ values by now, so the GIL can stay released to the end of the
            // body.
            py::gil_scoped_release release;
            if (auto* number = std::get_if<std::uint32_t>(&value)) {
              // Without a type, an int and a str go to the store's own setters. With one they fall
              // through, and their bytes are laid out by hand below.
              if (!type) return CSettingsStore::SetDword(key.data, name.data, *number);
            } else if (auto* text = std::get_if<Text>(&value)) {
              if (!type) return CSettingsStore::SetString(key.data, name.data, text->data);
            }
            Value v;
            v.name = name.data;
            // The default applies to bytes alone, because an int or a str without a type has
            // already returned.
            v.type = type.value_or(CSettingsStore::TYPE_BINARY);
            if (auto* bytes = std::get_if<InBytes>(&value)) {
              v.data.assign(bytes->data.begin(), bytes->data.end());
            } else if (auto* text = std::get_if<Text>(&value)) {
              // The terminating zero belongs to the stored form: 'ab' is kept as 61 62 00. Under
              // TYPE_STRING, Plain needs that zero to give the text back as a str.
              v.data.assign(text->data.begin(), text->data.end());
              v.data.push_back(0);
            } else {
              const std::uint32_t n = std::get<std::uint32_t>(value);
              // This is the order Plain reads: 258 is stored as 02 01 00 00. Under TYPE_DWORD it
              // comes back as the int 258, under TYPE_BINARY as those four bytes.
              v.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                        static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
            }
            return CSettingsStore::SetValue(key.data, v);
          },
          py::arg("key"), py::arg("name"), py::arg("value"), py::arg("type") = py::none(),
          "Stores a value, creating the key and those above it: an int (0 to 2**32-1) as a "
          "number, a str as a string, bytes as binary data; with type, the value's bytes are "
          "stored under that type. True on success.")
      .def_static(
          "list",
          [](const Text& key) -> std::optional<std::vector<Text>> {
            std::vector<std::string> names;
            // A failed call gives None, while a successful one without names gives an empty list,
            // so callers can tell the two apart.
            if (!CSettingsStore::ListSubkeys(key.data, &names)) return std::nullopt;
            std::vector<Text> out;
            for (auto& n : names) out.push_back(Text{std::move(n)});
            return out;
          },
          Release(), py::arg("key"),
          "The names of the key's direct subkeys; None when the key is missing.")
      .def_static(
          "values",
          [](const Text& key) -> std::optional<std::vector<Value>> {
            std::vector<Value> values;
            if (!CSettingsStore::ListValues(key.data, &values)) return std::nullopt;
            return values;
          },
          Release(), py::arg("key"),
          "The key's values (SettingsValue) in creation order; None when the key is missing.")
      .def_static(
          "delete",
          [](const Text& key, std::optional<Text> name) {
            // The test is whether a name was given, not whether it is empty: '' removes the key's
            // unnamed value, while None removes the key and all below it.
            return name ? CSettingsStore::DeleteValue(key.data, name->data)
                        : CSettingsStore::DeleteKey(key.data);
          },
          Release(), py::arg("key"), py::arg("name") = py::none(),
          "Removes the named value, or without a name the key with everything below it; False "
          "when it was not there.")
      .def_static(
          "export_text",
          [](const Text& key) -> std::optional<Text> {
            std::string text;
            if (!CSettingsStore::ExportText(key.data, &text)) return std::nullopt;
            return Text{std::move(text)};
          },
          Release(), py::arg("key"),
          "The key and everything below it as a registry export file (REGEDIT4, CR LF line "
          "ends); None when the key is missing or the store fails.")
      .def_static(
          "import_text",
          [](std::variant<Text, InBytes> text) {
            // A str and a bytes object both reach ImportText as one string of bytes; the variant
            // belongs to this call and outlives the import.
            const std::string& data = std::holds_alternative<Text>(text)
                                          ? std::get<Text>(text).data
                                          : std::get<InBytes>(text).data;
            std::string error;
            const bool ok = CSettingsStore::ImportText(data, &error);
            // A failed import raises nothing, so the caller has to look at the first item of the
            // pair.
            return std::make_tuple(ok, Text{std::move(error)});
          },
          Release(), py::arg("text"),
          "Applies a registry export file (str, or bytes such as UTF-16 with its byte-order "
          "mark) as one transaction: (True, '') or (False, 'line N: what').");
}

}  // namespace vexa6::python
