// The extension module `qov._qov_core`: fourteen functions and nothing else. Arguments are
// copied into owned native values before any work; long work and every wait run without the
// interpreter lock.

// Python's header comes first: it sets feature macros the standard headers read.
#include "python_boundary.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "git/libgit2_init.hpp"
#include "operation_reads.hpp"
#include "output_streams.hpp"
#include "process_exit.hpp"
#include "qov_provenance.hpp"

namespace {

using qov_core::native::BoundaryError;
using qov_core::native::raise_boundary_error;
using qov_core::native::text_arg;

// Copies the payload into a new Python bytes object, so the native buffer may be freed as soon as
// this returns. The explicit length keeps zero bytes inside the payload. A null result means the
// Python error is already set, and callers pass it straight on.
PyObject* bytes_of(const qov_core::cbor::Bytes& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// The process working directory as text. Read on every call, before anything else, so a call
// from a removed directory fails the same way whatever it asks; into a buffer on the stack,
// since a small call would otherwise spend a good part of its time on this.
bool current_dir(std::string& out) {
    // getcwd needs room for the terminating zero, so a path of up to 4095 bytes is answered here;
    // a longer one makes it fail and falls through to the slower reading below.
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) {
        out.assign(buffer);
        return true;
    }
    // Longer than the buffer, or failed: the library's reading, which also names the failure.
    std::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing, which matters
    // because a C++ exception must not unwind into the interpreter.
    auto dir = std::filesystem::current_path(ec);
    if (ec) {
        raise_boundary_error(BoundaryError::runtime("current_dir failed: " + ec.message(), qov_core::ErrorCode::IoError));
        return false;
    }
    out = std::move(dir).native();
    return true;
}

// With METH_NOARGS the interpreter has already refused any arguments, so both parameters can stay
// unnamed here and in the next two functions.
PyObject* health(PyObject*, PyObject*) { return PyUnicode_FromString("ok"); }

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("1.0.12"); }

PyObject* provenance(PyObject*, PyObject*) { return PyUnicode_FromString(QOV_PROVENANCE); }

// call and submit take the same four arguments.
bool request_args(PyObject* args, PyObject* kwargs, qov_core::native::dispatch::CallInput& input) {
    // The order must match both the format string and the output pointers below. The closing
    // nullptr is how the parser finds the end of the list.
    static const char* keywords[] = {"method", "request_message", "response_message", "request_bytes", nullptr};
    PyObject *method, *request_message, *response_message, *request_bytes;
    // `U` accepts only str and `S` only bytes, with no conversion, so a bytearray is a TypeError.
    // The four results are borrowed references, kept alive by the caller's arguments, and need no
    // release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUUS", const_cast<char**>(keywords), &method, &request_message,
                                     &response_message, &request_bytes)) {
        return false;
    }
    if (!text_arg(method, input.method) || !text_arg(request_message, input.request_message) ||
        !text_arg(response_message, input.response_message)) {
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(request_bytes, &data, &size) != 0) return false;
    // The bytes are copied because the pointer belongs to the Python object, while the dispatcher
    // runs without the interpreter lock. An empty request gives an equal begin and end, hence an
    // empty vector.
    input.request_bytes.assign(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + size);
    return true;
}

using Dispatcher = qov_core::native::codec::Outcome<qov_core::cbor::Bytes> (*)(
    const qov_core::native::dispatch::CallInput&);

// call and submit: the same arguments and steps; only the dispatcher differs.
PyObject* dispatch_request(PyObject* args, PyObject* kwargs, Dispatcher dispatcher) {
    // All Python objects are turned into this native value while the lock is held. Nothing between
    // the two thread macros below may touch the Python API.
    qov_core::native::dispatch::CallInput input;
    if (!request_args(args, kwargs, input)) return nullptr;
    if (!current_dir(input.invocation_dir)) return nullptr;
    // Declared outside the macros because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes: a variable declared between them would be gone before the
    // answer is read. The optional lets it start empty until the dispatcher has returned.
    std::optional<qov_core::native::codec::Outcome<qov_core::cbor::Bytes>> outcome;
    Py_BEGIN_ALLOW_THREADS
    {
        const qov_core::native::process_exit::WorkInFlight counted;
        outcome.emplace(dispatcher(input));
    }
    // The inner braces end the `counted` object before this line, so its destructor runs while the
    // lock is still released, not after waiting to get it back.
    Py_END_ALLOW_THREADS
    if (!*outcome) return raise_boundary_error(outcome->error());
    // The first star opens the optional, the second the outcome. Both are known to hold a value
    // here, since the failure case has returned above.
    return bytes_of(**outcome);
}

PyObject* call(PyObject*, PyObject* args, PyObject* kwargs) {
    return dispatch_request(args, kwargs, qov_core::native::dispatch::call);
}

PyObject* submit(PyObject*, PyObject* args, PyObject* kwargs) {
    return dispatch_request(args, kwargs, qov_core::native::dispatch::submit);
}

// A new list of bytes objects, or nullptr with the Python error set.
PyObject* bytes_list(const std::vector<qov_core::cbor::Bytes>& items) {
    // The list starts with its full length and null slots, so each slot has to be filled before
    // the list is handed to Python code.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = bytes_of(items[i]);
        if (item == nullptr) {
            // Dropping the list also releases the items already stored in it; slots not reached
            // yet are null and are skipped. With three items and a failure at index 1, only item 0
            // is released.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem takes over the reference to `item`, so there is no Py_DECREF after it;
        // adding one would free an object the list still uses.
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// (records, next cursor, state token), or nullptr with the Python error set.
PyObject* stream_batch(const qov_core::native::StreamBatch& batch) {
    PyObject* records = bytes_list(batch.records);
    if (records == nullptr) return nullptr;
    // `N` hands the list's reference to the tuple without adding one, where `O` would leak it. `K`
    // keeps the cursor unsigned, so values from 2^63 upwards don't turn negative. `s#` takes the
    // state's length explicitly and doesn't rely on a terminating zero.
    return Py_BuildValue("(NKs#)", records, static_cast<unsigned long long>(batch.next_cursor), batch.state.data(),
                         static_cast<Py_ssize_t>(batch.state.size()));
}

bool operation_id_arg(PyObject* args, PyObject* kwargs, const char* function, std::string& id) {
    static const char* keywords[] = {"operation_id", nullptr};
    PyObject* text = nullptr;
    // The text after the colon is the function name the parser puts into its error messages, for
    // example "U:operation_result". The string is a named local so that c_str() stays valid during
    // the parse.
    const std::string format = std::string("U:") + function;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &text)) return false;
    return text_arg(text, id);
}

// An int argument that must fit an unsigned 64-bit value (OverflowError otherwise).
bool u64_arg(PyObject* object, std::uint64_t& out) {
    // Only int and its subclasses pass, so True counts as 1, while a float or an object that
    // merely offers __index__ is a TypeError.
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    out = PyLong_AsUnsignedLongLong(object);
    // All bits set is both the error return and a legal value. 18446744073709551615 itself leaves
    // no Python error pending and is accepted; 2^64 or a negative number sets OverflowError and is
    // refused.
    return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

bool optional_u64_arg(PyObject* object, std::optional<std::uint64_t>& out, std::uint64_t max) {
    // A null pointer means the argument was left out, and None means it was passed as such. Both
    // succeed and leave `out` as it was, so callers pass in an empty optional to see absence.
    if (object == nullptr || object == Py_None) return true;
    std::uint64_t value = 0;
    if (!u64_arg(object, value)) return false;
    // `max` is inclusive: with UINT32_MAX, 4294967295 is accepted and 4294967296 raises
    // OverflowError. The later casts to 32 bits rely on this check to lose nothing.
    if (value > max) {
        PyErr_SetString(PyExc_OverflowError, "integer out of range");
        return false;
    }
    out = value;
    return true;
}

bool optional_i64_arg(PyObject* object, std::optional<std::int64_t>& out) {
    if (object == nullptr || object == Py_None) return true;
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    const long long value = PyLong_AsLongLong(object);
    // -1 is also a valid argument, so it counts as a failure only when the conversion left an
    // error pending.
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Returns the encoded events as a list of bytes objects, or raises the failure that the read
// reported.
PyObject* subscribe_events(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string id;
    if (!operation_id_arg(args, kwargs, "subscribe_events", id)) return nullptr;
    // Short locks only: the interpreter lock stays held.
    auto events = qov_core::native::operation_reads::subscribe_events(id);
    if (!events) return raise_boundary_error(events.error());
    return bytes_list(*events);
}

PyObject* wait_events(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operation_id", "after_sequence", "timeout_ms", nullptr};
    PyObject* text = nullptr;
    long long after_sequence = 0;
    PyObject* timeout = nullptr;
    // `L` checks the sequence against the signed 64-bit range. The time-out is taken as a plain
    // object and converted by u64_arg, because the parser's own unsigned format `K` doesn't check
    // for overflow.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ULO:wait_events", const_cast<char**>(keywords), &text,
                                     &after_sequence, &timeout)) {
        return nullptr;
    }
    std::string id;
    std::uint64_t timeout_ms = 0;
    // The time-out is mandatory here and has no "wait for ever" form: None is a TypeError and a
    // negative number an OverflowError, unlike in diff_log_read.
    if (!text_arg(text, id) || !u64_arg(timeout, timeout_ms)) return nullptr;
    // Starts as a failure so that the variable can be declared before the lock is released; the
    // assignment below replaces it. The other waiting functions use the same pattern.
    qov_core::native::codec::Outcome<qov_core::native::operation_reads::EncodedEvents> batch =
        std::unexpected(BoundaryError::runtime("wait_events did not run"));
    Py_BEGIN_ALLOW_THREADS
    batch = qov_core::native::operation_reads::wait_events(id, after_sequence, timeout_ms);
    Py_END_ALLOW_THREADS
    if (!batch) return raise_boundary_error(batch.error());
    PyObject* events = bytes_list(batch->events);
    if (events == nullptr) return nullptr;
    // `N` gives the list away, while `O` adds its own reference to the shared True or False
    // object, which this function doesn't own.
    return Py_BuildValue("(NO)", events, batch->finished ? Py_True : Py_False);
}

PyObject* operation_result(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string id;
    if (!operation_id_arg(args, kwargs, "operation_result", id)) return nullptr;
    // A submitted operation may take long: wait without the interpreter lock.
    qov_core::native::codec::Outcome<qov_core::cbor::Bytes> result =
        std::unexpected(BoundaryError::runtime("operation_result did not run"));
    // `id` is an owned copy of the text, so the wait uses no Python memory. The failure is raised
    // only after the lock is back, since setting a Python error requires it.
    Py_BEGIN_ALLOW_THREADS
    result = qov_core::native::operation_reads::operation_result(id);
    Py_END_ALLOW_THREADS
    if (!result) return raise_boundary_error(result.error());
    return bytes_of(*result);
}

PyObject* try_operation_result(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string id;
    if (!operation_id_arg(args, kwargs, "try_operation_result", id)) return nullptr;
    auto result = qov_core::native::operation_reads::try_operation_result(id);
    if (!result) return raise_boundary_error(result.error());
    // There are three cases: a failure was raised above, an empty optional becomes None, and a
    // held value becomes bytes. The outer test alone can't tell the last two apart.
    if (!*result) Py_RETURN_NONE;
    return bytes_of(**result);
}

PyObject* merge_operation_response(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string id;
    if (!operation_id_arg(args, kwargs, "merge_operation_response", id)) return nullptr;
    qov_core::native::codec::Outcome<qov_core::cbor::Bytes> response =
        std::unexpected(BoundaryError::runtime("merge_operation_response did not run"));
    // Same order as in operation_result: native copy first, lock released for the read, and the
    // result turned into a Python object only once the lock is held again.
    Py_BEGIN_ALLOW_THREADS
    response = qov_core::native::operation_reads::merge_operation_response(id);
    Py_END_ALLOW_THREADS
    if (!response) return raise_boundary_error(response.error());
    return bytes_of(*response);
}

PyObject* diff_log_read(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"log_id", "stream_id", "cursor", "max_records", "max_bytes", "timeout_ms", nullptr};
    // The parser leaves the variables of omitted optional arguments untouched, so those four must
    // start as nullptr. The two required ones are set whenever parsing succeeds.
    PyObject *log_id, *stream_id, *cursor = nullptr, *max_records = nullptr, *max_bytes = nullptr, *timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|OOOO:diff_log_read", const_cast<char**>(keywords), &log_id,
                                     &stream_id, &cursor, &max_records, &max_bytes, &timeout)) {
        return nullptr;
    }
    std::optional<std::uint64_t> c, r, b;
    std::optional<std::int64_t> t;
    std::string log, stream;
    // Evaluation stops at the first failing conversion, which has already set the Python error, so
    // a later one can't run with an error pending.
    if (!optional_u64_arg(cursor, c, UINT64_MAX) || !optional_u64_arg(max_records, r, UINT32_MAX) ||
        !optional_u64_arg(max_bytes, b, UINT64_MAX) || !optional_i64_arg(timeout, t) || !text_arg(log_id, log) ||
        !text_arg(stream_id, stream)) {
        return nullptr;
    }
    // A negative time-out waits like an absent one.
    std::optional<std::uint64_t> timeout_ms;
    // An absent value tells the read to use no time limit, and zero stays a real value: 250 is
    // passed as 250, 0 as 0, and both -5 and None as absent.
    if (t && *t >= 0) timeout_ms = static_cast<std::uint64_t>(*t);
    std::optional<std::uint32_t> records;
    if (r) records = static_cast<std::uint32_t>(*r);
    qov_core::native::codec::Outcome<qov_core::native::StreamBatch> batch =
        std::unexpected(BoundaryError::runtime("diff_log_read did not run"));
    Py_BEGIN_ALLOW_THREADS
    batch = qov_core::native::diff_logs::read(log, stream, c, records, b, timeout_ms);
    Py_END_ALLOW_THREADS
    if (!batch) return raise_boundary_error(batch.error());
    return stream_batch(*batch);
}

PyObject* diff_log_end_stream(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"log_id", "stream_id", nullptr};
    PyObject *log_id, *stream_id;
    // No `|` in the format, so both ids are required; the call names one reader's stream, not the
    // whole log.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:diff_log_end_stream", const_cast<char**>(keywords), &log_id,
                                     &stream_id)) {
        return nullptr;
    }
    std::string log, stream;
    if (!text_arg(log_id, log) || !text_arg(stream_id, stream)) return nullptr;
    // Short locks only, and no holder of them waits for the interpreter lock.
    qov_core::native::diff_logs::end_stream(log, stream);
    Py_RETURN_NONE;
}

PyObject* log_output_read(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"log_id", "cursor", "max_records", nullptr};
    PyObject *log_id, *cursor = nullptr, *max_records = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:log_output_read", const_cast<char**>(keywords), &log_id,
                                     &cursor, &max_records)) {
        return nullptr;
    }
    std::optional<std::uint64_t> c, r;
    std::string log;
    // Cursor and record limit follow the same rules as in diff_log_read: omitted and None are
    // equal, and a limit above UINT32_MAX raises OverflowError instead of being cut down.
    if (!optional_u64_arg(cursor, c, UINT64_MAX) || !optional_u64_arg(max_records, r, UINT32_MAX) ||
        !text_arg(log_id, log)) {
        return nullptr;
    }
    std::optional<std::uint32_t> records;
    if (r) records = static_cast<std::uint32_t>(*r);
    qov_core::native::codec::Outcome<qov_core::native::StreamBatch> batch =
        std::unexpected(BoundaryError::runtime("log_output_read did not run"));
    Py_BEGIN_ALLOW_THREADS
    batch = qov_core::native::log_outputs::read(log, c, records);
    Py_END_ALLOW_THREADS
    if (!batch) return raise_boundary_error(batch.error());
    // Gives the same three-part tuple as diff_log_read, so a Python caller can resume either kind
    // of output from the returned cursor.
    return stream_batch(*batch);
}

PyObject* log_output_release(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"log_id", nullptr};
    PyObject* log_id;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:log_output_release", const_cast<char**>(keywords), &log_id)) {
        return nullptr;
    }
    std::string log;
    if (!text_arg(log_id, log)) return nullptr;
    // No outcome is looked at, so the caller gets None without learning whether the id was known.
    qov_core::native::log_outputs::release(log);
    Py_RETURN_NONE;
}

// Expands to two initialisers, the function pointer and its flags. These functions take three
// parameters but the table's type has two, so METH_KEYWORDS must stay with the cast: it makes the
// interpreter call them with the third. The step through `void (*)()` avoids the compiler's
// warning about mismatched function types.
#define QOV_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

// The interpreter keeps pointers to these rows, so the table needs static storage. The part of
// each string before "--" becomes the signature that inspect shows and the rest the docstring. It
// is only text: a changed keyword or default must be changed in the function's own parsing too.
// The null row ends the table.
PyMethodDef functions[] = {
    {"health", health, METH_NOARGS, "health()\n--\n\n"},
    {"version", version, METH_NOARGS, "version()\n--\n\n"},
    {"provenance", provenance, METH_NOARGS, "provenance()\n--\n\n"},
    {"call", QOV_KW(call), "call(method, request_message, response_message, request_bytes)\n--\n\n"},
    {"submit", QOV_KW(submit), "submit(method, request_message, response_message, request_bytes)\n--\n\n"},
    {"subscribe_events", QOV_KW(subscribe_events), "subscribe_events(operation_id)\n--\n\n"},
    {"wait_events", QOV_KW(wait_events), "wait_events(operation_id, after_sequence, timeout_ms)\n--\n\n"},
    {"operation_result", QOV_KW(operation_result), "operation_result(operation_id)\n--\n\n"},
    {"try_operation_result", QOV_KW(try_operation_result), "try_operation_result(operation_id)\n--\n\n"},
    {"merge_operation_response", QOV_KW(merge_operation_response), "merge_operation_response(operation_id)\n--\n\n"},
    {"diff_log_read", QOV_KW(diff_log_read),
     "diff_log_read(log_id, stream_id, cursor=None, max_records=None, max_bytes=None, timeout_ms=None)\n--\n\n"
     "Blocking read of a diff output log made by a diff call. It releases the interpreter lock, because a\n"
     "held read waits until the producer adds data, seals or closes the log. Returns the records (opaque\n"
     "payloads), the resume cursor and the delivery state token (\"data\", \"would_block\", \"eof\", \"closed\",\n"
     "\"failed\", \"expired\"). A null cursor reads from the first record; a null or negative timeout_ms\n"
     "blocks and 0 probes."},
    {"diff_log_end_stream", QOV_KW(diff_log_end_stream),
     "diff_log_end_stream(log_id, stream_id)\n--\n\n"
     "End one reader's stream: drops its held read and lets the producer stop when it was the last reader.\n"
     "Idempotent: an unknown or released log id is a no-op, so a cancel or close path never fails."},
    {"log_output_read", QOV_KW(log_output_read),
     "log_output_read(log_id, cursor=None, max_records=None)\n--\n\n"
     "Read one bounded batch from the commit-history output spool."},
    {"log_output_release", QOV_KW(log_output_release),
     "log_output_release(log_id)\n--\n\n"
     "Idempotently release a commit-history output and its anonymous spool."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once the module object exists. Returning -1 with a Python error set makes the import fail;
// PyModule_AddFunctions follows the same convention, so its result is returned directly. The
// functions are added last, after the Git set-up and the exit guard.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "_qov_core must be initialised with a module");
        return -1;
    }
    // The Git library and what it initialises are set up here, on the importing thread, before any
    // operation thread exists. A failure is not the import's: the first call that needs Git
    // reports it.
    (void)qov_core::git::ensure_libgit2_initialized();
    qov_core::native::process_exit::install_exit_guard();
    return PyModule_AddFunctions(module, functions);
}

// The zero entry ends the list. Without the exec slot the module would import but have none of its
// functions.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The method table is null here because exec_module adds the functions. The size of 0 says the
// module keeps no per-module state; a negative size isn't allowed with slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qov_core", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the import system then creates the module and
// runs the exec slot. The name must be PyInit_ followed by the module's last name part, so
// `_qov_core` gives the double underscore.
PyMODINIT_FUNC PyInit__qov_core() { return PyModuleDef_Init(&module_def); }
