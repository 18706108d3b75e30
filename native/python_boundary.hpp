#pragma once

// How the package's extension modules meet the interpreter: the stable ABI they are compiled
// against (the wheel's tag must name the same version) and the one conversion of a boundary
// failure into the Python exception a caller catches. Every module that raises a core failure
// raises it through raise_boundary_error, so the attributes a caller reads never drift apart.

#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x030A0000
#include <Python.h>

#include <string>

#include "boundary_error.hpp"

namespace qov_core::native {

// Sets the Python exception for a failure (ValueError or RuntimeError; a model error's fields as
// attributes: code, member_id, member_path, target_kind, detail, machine_message,
// response_meta_cbor when present, record_context) and returns nullptr for the caller to return.
// Needs the interpreter lock.
PyObject* raise_boundary_error(const BoundaryError& failure);

// A str argument as UTF-8 text; false with the Python exception set when it cannot be encoded.
bool text_arg(PyObject* object, std::string& out);

}  // namespace qov_core::native
