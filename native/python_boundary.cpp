/*
 * Turns boundary failures into Python exceptions and Python str arguments into C++ text. A failure
 * becomes either a plain exception or a RuntimeError decorated with attributes, and the function
 * returns nullptr with the exception set. References are counted by hand: the small helpers create
 * new ones and pass them to a consumer that releases them.
 */
#include "python_boundary.hpp"

#include <optional>
#include <string>
#include <utility>

#include "cbor/cbor.hpp"
#include "protocol/messages/response_meta.hpp"

namespace qov_core::native {

namespace {

// A RuntimeError whose text is `text`, carrying the fields of `error` as attributes.
PyObject* raise_with_attributes(const std::string& text, const model::ModelError& error);

}  // namespace

PyObject* raise_boundary_error(const BoundaryError& failure) {
    // A model error takes precedence over cls: with one present, the exception is a RuntimeError
    // even if cls is Value.
    if (failure.model) return raise_with_attributes(failure.text, *failure.model);
    if (failure.cls == BoundaryError::Class::Runtime && failure.code) {
        // A code without a model error still gets the attributes; machine_message then repeats the
        // exception's text.
        return raise_with_attributes(failure.text, model::ModelError(*failure.code, failure.text));
    }
    PyObject* cls = failure.cls == BoundaryError::Class::Value ? PyExc_ValueError : PyExc_RuntimeError;
    PyErr_SetString(cls, failure.text.c_str());
    return nullptr;
}

namespace {

PyObject* raise_with_attributes(const std::string& text, const model::ModelError& error) {
    PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
    if (exc == nullptr) return nullptr;

    // Returns a new reference: None for absent text, or null with a Python error set when the
    // bytes are not valid UTF-8.
    auto opt_text = [](const std::optional<std::string>& text) -> PyObject* {
        if (!text) Py_RETURN_NONE;
        return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    };
    // Takes over the reference to value and releases it whether or not the attribute could be set.
    // A null value counts as failure, so a creating call can be nested directly as the argument.
    auto set = [&](const char* name, PyObject* value) {
        if (value == nullptr) return false;
        const int rc = PyObject_SetAttrString(exc, name, value);
        Py_DECREF(value);
        return rc == 0;
    };
    auto record_context = [&]() -> PyObject* {
        if (!error.record_context) Py_RETURN_NONE;
        const auto& ctx = *error.record_context;
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return nullptr;
        std::optional<std::string> wave;
        if (ctx.required_wave) wave = std::string(protocol::enum_name(*ctx.required_wave));
        // None gets an extra reference here because the loop below releases every item, just as it
        // does a new integer.
        PyObject* version = ctx.record_schema_version ? PyLong_FromLongLong(*ctx.record_schema_version)
                                                      : (Py_INCREF(Py_None), Py_None);
        const std::pair<const char*, PyObject*> items[] = {
            {"merge_id", opt_text(ctx.merge_id)},
            {"schema", opt_text(ctx.schema)},
            {"record_schema_version", version},
            {"required_wave", opt_text(wave)},
            {"legacy_mode", opt_text(ctx.legacy_mode)},
        };
        bool ok = true;
        for (const auto& [key, value] : items) {
            // The dict takes its own reference, so the local one is dropped either way. After a
            // failure nothing more is inserted, but the loop must run on to release the remaining
            // items.
            if (ok && (value == nullptr || PyDict_SetItemString(dict, key, value) != 0)) ok = false;
            Py_XDECREF(value);
        }
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
        return dict;
    };

    const std::string code(model::error_code_name(error.code));
    // The chain stops at the first failure, and the values after it are never created, so none of
    // them can leak.
    bool ok = set("code", PyUnicode_FromString(code.c_str())) && set("member_id", opt_text(error.member_id)) &&
              set("member_path", opt_text(error.member_path)) &&
              set("target_kind", opt_text(target_kind_attribute(error))) &&
              set("detail", (Py_INCREF(Py_None), Py_None)) && set("machine_message", opt_text(error.message));
    // Without response meta this attribute is missing rather than None, unlike the others, so
    // Python code must allow for its absence.
    if (ok && error.response_meta) {
        const auto bytes = cbor::encode(error.response_meta->to_cbor());
        ok = set("response_meta_cbor", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<Py_ssize_t>(bytes.size())));
    }
    ok = ok && set("record_context", record_context());
    if (!ok) {
        // Decoration failed: fall back to the plain exception with the same text.
        Py_DECREF(exc);
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    }
    // The error indicator keeps its own reference, so the local one is released next.
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_DECREF(exc);
    return nullptr;
}

}  // namespace

bool text_arg(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, hence the copy into out. Using the size keeps embedded
    // NUL characters; on failure out is left untouched.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace qov_core::native
