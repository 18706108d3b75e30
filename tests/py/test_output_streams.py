import pytest

import qov._qov_core as core


def test_unknown_diff_log_is_a_plain_runtime_error():
    with pytest.raises(RuntimeError) as caught:
        core.diff_log_read("difflog_never", "reader", timeout_ms=0)
    assert str(caught.value) == "InvalidRequest: unknown diff output log 'difflog_never'"
    assert not hasattr(caught.value, "code")
    # A negative time-out waits like an absent one; an unknown log still answers at once.
    with pytest.raises(RuntimeError):
        core.diff_log_read(log_id="difflog_never", stream_id="reader", cursor=None, timeout_ms=-1)


def test_ending_and_releasing_unknown_outputs_never_fails():
    assert core.diff_log_end_stream("difflog_never", "reader") is None
    assert core.diff_log_end_stream(log_id="difflog_never", stream_id="reader") is None
    assert core.log_output_release("commitlog_never") is None
    assert core.log_output_release(log_id="commitlog_never") is None


def test_unknown_commit_log_output_carries_the_model_error():
    with pytest.raises(RuntimeError) as caught:
        core.log_output_read("commitlog_never", max_records=5)
    e = caught.value
    assert str(e) == "InvalidRequest: unknown commit-log output log 'commitlog_never'"
    assert e.code == "InvalidRequest"
    assert e.machine_message == "unknown commit-log output log 'commitlog_never'"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: core.diff_log_read("d", "s", cursor=-1), OverflowError),
        (lambda: core.diff_log_read("d", "s", max_records=2**32), OverflowError),
        (lambda: core.diff_log_read("d", "s", max_bytes=2**64), OverflowError),
        (lambda: core.diff_log_read("d", b"s"), TypeError),
        (lambda: core.log_output_read("c", cursor=-1), OverflowError),
        (lambda: core.log_output_read("c", max_records=2**32), OverflowError),
        (lambda: core.log_output_release(1), TypeError),
        (lambda: core.diff_log_end_stream("d"), TypeError),
    ],
)
def test_argument_errors_come_before_any_work(call, error):
    with pytest.raises(error):
        call()
