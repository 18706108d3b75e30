"""A short tour of the qov-core module, called as the Python front end calls it: one method name,
the two message names and one CBOR request in, one CBOR response out."""

import cbor2

import qov._qov_core as core


def call(method, request_message, response_message, request):
    return cbor2.loads(core.call(method, request_message, response_message, cbor2.dumps(request)))


print("health:     ", core.health())
print("version:    ", core.version())
print("provenance: ", core.provenance())

caps = call("transport_capabilities", "TransportCapabilitiesRequest", "TransportCapabilitiesResponse",
            {1: "qov.protocol/v0"})
print("transport capabilities: runtime configuration =", caps[1], ", per-operation configuration =", caps[2])

runtime = call("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse",
               {1: 5000, 2: "qov.protocol/v0"})
print("transport time-out now in force:", runtime[1], "ms")

try:
    call("configure_transport_runtime", "TransportRuntimeRequest", "TransportRuntimeResponse",
         {1: 5000, 2: "qov.protocol/v9"})
except RuntimeError as refusal:
    print("a refusal carries its code:", refusal.code, "-", refusal.machine_message)

try:
    core.call("LS", "LsRequest", "LsResponse", b"")
except ValueError as malformed:
    print("a malformed call is a ValueError:", malformed)
