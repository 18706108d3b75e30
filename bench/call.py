"""The round trip of a small `call` from Python: a transport-capabilities request of a few bytes
through argument parsing, dispatch, decoding, the handler and encoding, back to a bytes object.
Prints microseconds per call (best of several runs), beside a bare call into the module for scale."""

import os
import pathlib
import sys
import time

build = pathlib.Path(os.environ.get("QOV_BUILD_DIR", "build")).resolve()
sys.path.insert(0, str(build / "python"))
import cbor2  # noqa: E402

import qov._qov_core as core  # noqa: E402

CALLS = int(os.environ.get("QOV_BENCH_CALLS", "200000"))
ROUNDS = int(os.environ.get("QOV_BENCH_ROUNDS", "5"))
CORES = os.cpu_count() or 1


def per_call(fn):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / CALLS * 1e6


def main():
    request = cbor2.dumps({1: "qov.protocol/v0"})
    answer = cbor2.loads(core.call("transport_capabilities", "TransportCapabilitiesRequest",
                                   "TransportCapabilitiesResponse", request))
    assert answer == {1: True, 2: False}, answer
    call = core.call
    t_call = per_call(lambda: call("transport_capabilities", "TransportCapabilitiesRequest",
                                   "TransportCapabilitiesResponse", request))
    t_bare = per_call(core.health)
    print(f"call: {CORES} cores, load {os.getloadavg()[0]:.1f}, best of {ROUNDS} x {CALLS} calls")
    print(f"call round trip (transport_capabilities): {t_call:.2f} us; bare module call health(): {t_bare:.2f} us")


if __name__ == "__main__":
    main()
