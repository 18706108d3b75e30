"""The native core, called with CBOR messages: fourteen functions.

A request is one CBOR message, a response another (their keys, types and enums: docs/messages.md).
A failure of the core raises RuntimeError carrying the attributes of `CoreError` below; a malformed
call (an unknown method, message names that are not the method's, bytes that are no such message)
raises ValueError; a wrong argument type raises TypeError, an integer out of range OverflowError.
"""

from typing import TYPE_CHECKING, Literal, Protocol, TypedDict

if TYPE_CHECKING:
    # Names for type checking only: the module has none of them at run time. Import them under
    # `if TYPE_CHECKING:` and name them in quotes (`cast("CoreError", failure)`).

    # The delivery state of a stream read: more may come ("data", "would_block"), or the stream has
    # ended ("eof", "closed"), failed ("failed") or was released ("expired").
    StreamState = Literal["data", "would_block", "eof", "closed", "failed", "expired"]

    class RecordContext(TypedDict):
        """What a failure knows of the merge record it concerns."""

        merge_id: str | None
        schema: str | None
        record_schema_version: int | None
        required_wave: str | None
        legacy_mode: str | None

    class CoreError(Protocol):
        """The shape of a RuntimeError the module raises: a plain RuntimeError carrying these
        attributes (a RuntimeError raised elsewhere has none of them)."""

        code: str  # the error code's name, "GitCommandFailed"
        member_id: str | None
        member_path: str | None
        target_kind: Literal["Root", "Member"] | None
        detail: None
        machine_message: str | None
        record_context: RecordContext | None
        # Only on a failure that has a response envelope: its response meta, as CBOR.
        response_meta_cbor: bytes

def health() -> str: ...
def version() -> str: ...
def provenance() -> str: ...

# The response message, or the core's failure raised. The method's request and response message
# names must be the method's own.
def call(method: str, request_message: str, response_message: str, request_bytes: bytes) -> bytes: ...

# Starts the method as an operation and answers at once with its acceptance (the operation id is
# "op_" and the request id); the outcome is read with operation_result.
def submit(method: str, request_message: str, response_message: str, request_bytes: bytes) -> bytes: ...

# Every event of the operation so far, each one CBOR OperationEvent.
def subscribe_events(operation_id: str) -> list[bytes]: ...

# The events whose sequence is after_sequence or later (inclusive), waiting up to timeout_ms for the
# first one; and whether the operation has finished.
def wait_events(operation_id: str, after_sequence: int, timeout_ms: int) -> tuple[list[bytes], bool]: ...

# The operation's CBOR OperationResult, waiting until it finishes.
def operation_result(operation_id: str) -> bytes: ...

# The operation's CBOR OperationResult, or None while it runs.
def try_operation_result(operation_id: str) -> bytes | None: ...

# The CBOR MergeResponse of a submitted merge, waiting until it finishes.
def merge_operation_response(operation_id: str) -> bytes: ...

# (records, next cursor, state) of a diff output log; timeout_ms None or negative blocks, 0 probes.
def diff_log_read(
    log_id: str,
    stream_id: str,
    cursor: int | None = None,
    max_records: int | None = None,
    max_bytes: int | None = None,
    timeout_ms: int | None = None,
) -> tuple[list[bytes], int, StreamState]: ...

# Ends one reader's stream of a diff output log; releases the log when it was the last. Idempotent.
def diff_log_end_stream(log_id: str, stream_id: str) -> None: ...

# (records, next cursor, state) of a commit-history output.
def log_output_read(
    log_id: str, cursor: int | None = None, max_records: int | None = None
) -> tuple[list[bytes], int, StreamState]: ...

# Releases a commit-history output and its spool. Idempotent.
def log_output_release(log_id: str) -> None: ...
