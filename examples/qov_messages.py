"""Protocol messages by field name. The module speaks CBOR maps with integer keys (key n is a message's
n-th field) and enums as integers; this helper turns a message written with field and value names into
that form and back, from the catalogue that scripts/message_reference generates (qov_catalog.py), so
that a front end reads `row["branch"]` where the wire says `row[9]`."""

import cbor2

from qov_catalog import ENUMS, MESSAGES, METHODS

_ENUM_NAMES = {enum: {number: name for name, number in values.items()} for enum, values in ENUMS.items()}


def encode(message, fields):
    """The wire form of `message` from a dict of field names. An absent optional field is null, an absent
    list is empty; a nested message is a dict of its own field names, an enum value its name (or number)."""
    known = {name for name, *_ in MESSAGES[message]}
    unknown = set(fields) - known
    if unknown:
        raise KeyError(f"{message} has no field {', '.join(sorted(unknown))}")
    wire = {}
    for key, (name, kind, is_list, optional) in enumerate(MESSAGES[message], start=1):
        value = fields.get(name)
        if value is None and is_list and not optional:
            value = []
        if value is None and not optional:
            raise KeyError(f"{message} needs its field {name}")
        wire[key] = None if value is None else _encode_value(kind, is_list, value)
    return wire


def _encode_value(kind, is_list, value):
    if is_list:
        return [_encode_value(kind, False, item) for item in value]
    if kind in MESSAGES:
        return encode(kind, value)
    if kind in ENUMS and isinstance(value, str):
        return ENUMS[kind][value]
    return value


def decode(message, wire):
    """The dict of field names of a `message` read from its wire form; enum values by name."""
    return {name: _decode_value(kind, is_list, wire.get(key))
            for key, (name, kind, is_list, _) in enumerate(MESSAGES[message], start=1)}


def _decode_value(kind, is_list, value):
    if value is None:
        return None
    if is_list:
        return [_decode_value(kind, False, item) for item in value]
    if kind in MESSAGES:
        return decode(kind, value)
    if kind in ENUMS:
        return _ENUM_NAMES[kind].get(value, value)
    return value


def request(method, fields):
    """The names and CBOR bytes `call` and `submit` take for `method` with a request of these fields."""
    request_message, response_message, _ = METHODS[method]
    return method, request_message, response_message, cbor2.dumps(encode(request_message, fields))


def response(method, answer):
    """The response of `method`, by field names, from the bytes `call` answered."""
    return decode(METHODS[method][1], cbor2.loads(answer))
