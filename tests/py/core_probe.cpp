// `_qov_core_probe`: a test-only extension module that reaches core readers no method of the
// package calls yet, so the Python tests can see how their failures arrive in Python. Built only
// with the tests, never installed and never part of the package. Failures go out through the same
// conversion the package's module uses.

#include "python_boundary.hpp"

#include <string>
#include <string_view>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/libgit2_init.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"
#include "yaml/strict.hpp"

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

PyObject* refuse(qov_core::ModelError error) {
    return qov_core::native::raise_boundary_error(BoundaryError::from_model(error));
}

// write_merge_preservation_bundle(root, record_text) -> None: the owners of the record (read, not
// validated) planned against the live repositories, then the merge's preservation bundle written
// owner by owner as a preserving abort writes it; or the core's refusal.
PyObject* write_merge_preservation_bundle(PyObject*, PyObject* args) {
    namespace merge = qov_core::workspace_ops::merge;
    PyObject *root_object, *text_object;
    if (!PyArg_ParseTuple(args, "UU:write_merge_preservation_bundle", &root_object, &text_object)) return nullptr;
    std::string root, text;
    if (!qov_core::native::text_arg(root_object, root) || !qov_core::native::text_arg(text_object, text)) return nullptr;
    const auto unreadable = [](std::string detail) {
        return refuse(qov_core::ModelError(qov_core::ErrorCode::MergeRecordUnreadable, std::move(detail)));
    };
    auto tree = qov_core::yaml::parse_strict_yaml(text);
    if (!tree) return unreadable(tree.error().detail);
    auto record = merge::model::v1::read_merge_record_v1(*tree);
    if (!record) return unreadable(record.error().message);

    (void)qov_core::git::ensure_libgit2_initialized();
    const auto git = qov_core::git::Git2Repository::make().with_root_preservation_files(
        qov_core::checked_artifact::entry::root_preservation_files());
    const auto& fs = *qov_core::filesystem::native::NativeFileSystem::shared();
    auto plans = merge::preserve::plan::v1_preservation_owners(fs, git, root, *record);
    if (!plans) return refuse(plans.error());
    for (const auto& plan : *plans) {
        auto written = merge::preserve::checked_bundle::v1_write_bundle_checked(fs, git, root, *record, *plans, plan.owner);
        if (!written) return refuse(written.error());
    }
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"decode_archived", decode_archived, METH_VARARGS, "decode_archived(text, expected_merge_id)\n--\n\n"},
    {"write_merge_preservation_bundle", write_merge_preservation_bundle, METH_VARARGS,
     "write_merge_preservation_bundle(root, record_text)\n--\n\n"},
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
