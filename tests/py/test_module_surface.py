import ast
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap

import cbor2
import pytest

import qov._qov_core as core

FUNCTIONS = [
    ("health", "()"),
    ("version", "()"),
    ("provenance", "()"),
    ("call", "(method, request_message, response_message, request_bytes)"),
    ("submit", "(method, request_message, response_message, request_bytes)"),
    ("subscribe_events", "(operation_id)"),
    ("wait_events", "(operation_id, after_sequence, timeout_ms)"),
    ("operation_result", "(operation_id)"),
    ("try_operation_result", "(operation_id)"),
    ("merge_operation_response", "(operation_id)"),
    ("diff_log_read", "(log_id, stream_id, cursor=None, max_records=None, max_bytes=None, timeout_ms=None)"),
    ("diff_log_end_stream", "(log_id, stream_id)"),
    ("log_output_read", "(log_id, cursor=None, max_records=None)"),
    ("log_output_release", "(log_id)"),
]


def test_exactly_fourteen_functions_with_their_signatures():
    public = sorted(name for name in dir(core) if not name.startswith("__"))
    assert public == sorted(name for name, _ in FUNCTIONS)
    for name, signature in FUNCTIONS:
        assert getattr(core, name).__text_signature__ == signature, name


def test_the_type_stub_declares_every_function_with_its_parameters():
    # The stub the package ships beside the module, as the build lays the package out.
    package = pathlib.Path(core.__file__).parent
    assert (package / "py.typed").is_file()
    stub = ast.parse((package / "_qov_core.pyi").read_text())
    declared = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args
            plain = [a.arg for a in args.args[: len(args.args) - len(args.defaults)]]
            defaulted = [f"{a.arg}={ast.unparse(d)}" for a, d in zip(args.args[len(plain):], args.defaults)]
            assert all(a.annotation is not None for a in args.args) and node.returns is not None, node.name
            declared[node.name] = "(" + ", ".join(plain + defaulted) + ")"
    assert declared == dict(FUNCTIONS)


def test_every_name_the_stub_gives_outside_type_checking_exists_at_run_time():
    # A name only a type checker knows must sit under `if TYPE_CHECKING:`, or a front end that uses it
    # unquoted (`cast(core.CoreError, e)`) type-checks and then fails when it runs.
    stub = ast.parse((pathlib.Path(core.__file__).parent / "_qov_core.pyi").read_text())
    declared, for_type_checking = [], []
    for node in stub.body:
        if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING":
            for_type_checking += [inner.name if isinstance(inner, ast.ClassDef) else ast.unparse(inner.targets[0])
                                  for inner in node.body if isinstance(inner, (ast.ClassDef, ast.Assign))]
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.append(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            declared.append(ast.unparse(node.targets[0] if isinstance(node, ast.Assign) else node.target))
    assert [name for name in declared if not hasattr(core, name)] == []
    assert sorted(for_type_checking) == ["CoreError", "RecordContext", "StreamState"]
    assert [name for name in for_type_checking if hasattr(core, name)] == []


def test_constant_functions():
    for _ in range(2):
        assert core.health() == "ok"
        assert core.version() == "1.0.12"
    line = core.provenance()
    assert line == core.provenance()
    assert re.fullmatch(r"revision=[0-9a-f]{40} dirty=(true|false) source-sha256=[0-9a-f]{64} build=\w+", line), line
    for fn in (core.health, core.version, core.provenance):
        with pytest.raises(TypeError):
            fn(1)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: core.call("ls", "LsRequest", "LsResponse", bytearray(b"")), TypeError),
        (lambda: core.call("ls", "LsRequest", "LsResponse", memoryview(b"")), TypeError),
        (lambda: core.call(b"ls", "LsRequest", "LsResponse", b""), TypeError),
        (lambda: core.call("ls", "LsRequest", "LsResponse"), TypeError),
        (lambda: core.call("ls", "LsRequest", "LsResponse", b"", b""), TypeError),
        (lambda: core.call(method="ls", request_message="x", response_message="y", request_bytes=b"", extra=1), TypeError),
        (lambda: core.wait_events("op_x", 0, -1), OverflowError),
        (lambda: core.wait_events("op_x", 2**63, 0), OverflowError),
        (lambda: core.wait_events("op_x", 0, "1"), TypeError),
        (lambda: core.diff_log_read("l", "s", cursor=-1), OverflowError),
        (lambda: core.diff_log_read("l", "s", max_records=2**32), OverflowError),
        (lambda: core.log_output_read("l", max_records=-1), OverflowError),
        (lambda: core.subscribe_events(1), TypeError),
    ],
)
def test_argument_errors_come_before_any_work(call, error):
    with pytest.raises(error):
        call()


def test_keyword_arguments_are_accepted():
    request = cbor2.dumps({1: "qov.protocol/v0"})
    answer = core.call(
        method="transport_capabilities",
        request_message="TransportCapabilitiesRequest",
        response_message="TransportCapabilitiesResponse",
        request_bytes=request,
    )
    assert answer == bytes([0xA2, 0x01, 0xF5, 0x02, 0xF4])


META = {1: "surface", 2: "qov.protocol/v0", **{key: None for key in range(3, 10)}}
META_WITHOUT_INVOCATION = {key: value for key, value in META.items() if key != 9}


@pytest.mark.parametrize(
    "method, request_name, response_name, payload, text",
    [
        ("LS", "LsRequest", "LsResponse", b"", "unsupported qov-core method: LS"),
        ("ls ", "LsRequest", "LsResponse", b"", "unsupported qov-core method: ls "),
        ("", "LsRequest", "LsResponse", b"", "unsupported qov-core method: "),
        ("push", "PushRequest", "pushResponse", b"", "push returns PushResponse, got pushResponse"),
        ("push", "pushRequest", "pushResponse", b"\xff", "push expects PushRequest, got pushRequest"),
        ("resolve_forall_targets", "ResolveForallTargetsRequest", "LsResponse", b"",
         "resolve_forall_targets expects LsRequest, got ResolveForallTargetsRequest"),
        ("diff", "DiffRequest", "DiffResponse", b"", "diff returns DiffManifestResponse, got DiffResponse"),
        ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"",
         "decode CBOR failed"),
        ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"\xa0\x00",
         "decode CBOR failed"),
        ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"\x62a",
         "decode CBOR failed"),
        ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"\x80",
         'decode TransportCapabilitiesRequest failed: WrongType { expected: "map" }'),
        ("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"\xa0",
         "decode TransportCapabilitiesRequest failed: MissingKey(1) at protocol_version: key 1 of "
         "TransportCapabilitiesRequest"),
        # A refused field is named by its way down from the request, and a key of the meta as the meta's.
        ("status", "StatusRequest", "StatusResponse", cbor2.dumps({1: META_WITHOUT_INVOCATION, 2: None, 3: None,
                                                                    4: None, 5: None}),
         "decode StatusRequest failed: MissingKey(9) at meta.invocation: key 9 of the request meta (RequestMeta)"),
        ("status", "StatusRequest", "StatusResponse", cbor2.dumps({1: {**META, 1: None}, 2: None, 3: None, 4: None,
                                                                    5: None}),
         'decode StatusRequest failed: WrongType { expected: "text" } at meta.request_id: key 1 of the request meta '
         '(RequestMeta)'),
        ("stage", "StageRequest", "StageResponse", cbor2.dumps({1: META, 2: "/", 3: ["a", 7], 4: None}),
         'decode StageRequest failed: WrongType { expected: "text" } at pathspecs[1]: key 3 of StageRequest'),
        ("materialize", "MaterializeRequest", "MaterializeResponse", cbor2.dumps({1: META, 2: {2: None, 3: None}}),
         "decode MaterializeRequest failed: MissingKey(1) at target.kind: key 1 of MaterializeTarget"),
        ("status", "StatusRequest", "StatusResponse", cbor2.dumps({1: META, 2: 7, 3: None, 4: None, 5: None}),
         'decode StatusRequest failed: UnknownEnum { enum_name: "StatusMode", value: 7 } at mode: key 2 of '
         'StatusRequest'),
    ],
)
def test_malformed_calls_raise_value_error(method, request_name, response_name, payload, text):
    with pytest.raises(ValueError) as caught:
        core.call(method, request_name, response_name, payload)
    assert str(caught.value) == text


def test_local_family_answers_with_its_own_model_error():
    meta = {1: "surface", 2: "qov.protocol/v0", **{key: None for key in range(3, 10)}}
    meta[4] = {1: True, 2: [], 3: [], 4: [], 5: []}
    request = cbor2.dumps({1: meta, 2: 0, 3: None, 4: None, 5: []})
    with pytest.raises(RuntimeError) as caught:
        core.call("local_family", "LocalFamilyRequest", "LocalFamilyResponse", request)
    assert caught.value.code == "InvalidRequest"
    assert caught.value.machine_message == (
        "local operations address a whole workspace and do not accept target selection")


def test_model_error_attributes():
    request = cbor2.dumps({1: 100, 2: "qov.protocol/v1"})
    with pytest.raises(RuntimeError) as caught:
        core.call("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse", request)
    e = caught.value
    assert str(e) == "UnsupportedOperation: unsupported protocol version for transport runtime"
    assert e.code == "UnsupportedOperation"
    assert e.machine_message == "unsupported protocol version for transport runtime"
    assert (e.member_id, e.member_path, e.target_kind, e.detail, e.record_context) == (None,) * 5
    assert not hasattr(e, "response_meta_cbor")


def run_child(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True, text=True,
                          timeout=60)


def test_transport_runtime_through_call_in_its_own_process():
    # The time-out is process-wide, so this runs where nothing else shares it.
    child = run_child(
        """
        import cbor2, qov._qov_core as core
        args = ("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse")
        print(core.call(*args, cbor2.dumps({1: 5000, 2: "qov.protocol/v0"})).hex())
        try:
            core.call(*args, cbor2.dumps({1: -1, 2: "qov.protocol/v0"}))
        except RuntimeError as e:
            print(e.code)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["a1011913 88".replace(" ", ""), "InvalidRequest"]


def test_call_from_a_deleted_working_directory():
    child = run_child(
        """
        import os, tempfile, qov._qov_core as core
        d = tempfile.mkdtemp()
        os.chdir(d)
        os.rmdir(d)
        try:
            core.call("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse", b"")
        except RuntimeError as e:
            print(str(e))
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("current_dir failed: "), child.stdout
