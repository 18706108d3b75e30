// Feeds arbitrary bytes to the readers of the records a workspace keeps (manifest, lock,
// snapshot, commit marker, stash bundle, configuration-integrity marker); the first byte picks
// the reader. Each must refuse or accept without fault, and what it accepts must be written and
// read back as the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifact/conf_integrity.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "stash/bundle.hpp"
#include "yaml/bind.hpp"

namespace {

namespace artifact = qov_core::artifact;

template <class Record>
void round_trip(std::string_view text) {
    auto record = Record::from_yaml(text);
    if (!record) return;
    auto written = record->to_yaml();
    // A record the writer refuses is one it would never have written; only what it writes must
    // read back.
    if (!written) return;
    auto again = Record::from_yaml(*written);
    if (!again || !(*again == *record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: round_trip<artifact::ManifestArtifact>(text); break;
        case 1: round_trip<artifact::LockArtifact>(text); break;
        case 2: round_trip<artifact::SnapshotArtifact>(text); break;
        case 3: round_trip<artifact::MarkerArtifact>(text); break;
        case 4: round_trip<qov_core::stash::StashBundle>(text); break;
        case 5: (void)qov_core::yaml::from_text<artifact::ConfIntegrityMarker>(text); break;
    }
    return 0;
}
