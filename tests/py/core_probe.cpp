// `_qov_core_probe`: a test-only extension module that reaches core readers no method of the
// package calls yet, so the Python tests can see how their failures arrive in Python. Built only
// with the tests, never installed and never part of the package. Failures go out through the same
// conversion the package's module uses.

#include "python_boundary.hpp"

#include <string>
#include <string_view>

#include "workspace_ops/merge/record_wire/archive/archive.hpp"

namespace {

using qov_core::native::BoundaryError;

// decode_archived(text, expected_merge_id) -> the record's schema version, or the core's refusal.
PyObject* decode_archived(PyObject*, PyObject* args) {
    PyObject *text_object, *id_object;
    if (!PyArg_ParseTuple(args, "UU:decode_archived", &text_object, &id_object)) return nullptr;
    std::string text, id;
    if (!qov_core::native::text_arg(text_object, text) || !qov_core::native::text_arg(id_object, id)) return nullptr;
    auto decoded = qov_core::workspace_ops::merge::record_wire::archive::decode_archived(text, id);
    if (!decoded) return qov_core::native::raise_boundary_error(BoundaryError::from_model(decoded.error()));
    return PyLong_FromLongLong(decoded->projection.record_schema_version);
}

PyMethodDef functions[] = {
    {"decode_archived", decode_archived, METH_VARARGS, "decode_archived(text, expected_merge_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) { return PyModule_AddFunctions(module, functions); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qov_core_probe", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qov_core_probe() { return PyModuleDef_Init(&module_def); }
