"""Refusals of the archived merge-record reader as Python sees them: the error's fields and its
record compatibility context, through the conversion every extension module raises with."""

import pytest

import _qov_core_probe as probe

UNREADABLE = "archived merge record 'mrg_01' is unreadable: archive envelope or terminal state is contradictory"


@pytest.mark.parametrize(
    "text, code, message, context",
    [
        pytest.param(
            "schema: qov.merge-operation/v2\nrecord_schema_version: 2\nmerge_id: mrg_01\n",
            "UnsupportedRecordVersion",
            "merge record 'mrg_01' uses schema 'qov.merge-operation/v2' version 2, which requires A2 (v2 branch "
            "lifecycle); use a compatible newer QOV",
            {"merge_id": "mrg_01", "schema": "qov.merge-operation/v2", "record_schema_version": 2,
             "required_wave": "A2", "legacy_mode": None},
            id="later_version_carries_its_context"),
        pytest.param(
            "schema: [unclosed\n", "ArchivedRecordUnreadable", UNREADABLE, None, id="unreadable_header_has_none"),
    ],
)
def test_refusal_reaches_python_with_its_record_context(text, code, message, context):
    with pytest.raises(RuntimeError) as caught:
        probe.decode_archived(text, "mrg_01")
    e = caught.value
    assert type(e) is RuntimeError
    assert str(e) == f"{code}: {message}"
    assert e.code == code
    assert e.machine_message == message
    assert e.record_context == context
    if context is not None:
        # A plain dict of exactly these keys, so callers can read it without the package's types.
        assert type(e.record_context) is dict and list(e.record_context) == list(context)
    assert (e.member_id, e.member_path, e.target_kind, e.detail) == (None,) * 4
