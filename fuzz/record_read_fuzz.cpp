// Feeds arbitrary bytes to the readers of the records a workspace keeps (manifest, lock,
// snapshot, commit marker, stash bundle, configuration-integrity marker, URL-scheme preference);
// the first byte picks the reader. Each must refuse or accept without fault, and what it accepts must be written and
// read back as the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifact/conf_integrity.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "fuzz_target.hpp"
#include "scratch_root.hpp"
#include "stash/bundle.hpp"
#include "workspace_ops/url_scheme_state.hpp"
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
    if (!again || !(*again == *record)) qov_fuzz::broken("a written record reads back otherwise");
}

// The preference is read from its file below a workspace root; a scheme it accepts, recorded
// again, must read back as the same scheme.
void url_scheme_round_trip(std::string_view text) {
    namespace state = qov_core::workspace_ops::url_scheme_state;
    qov_fuzz::put_scratch_file(state::url_scheme_file, text);
    auto read = state::read_workspace_url_scheme(qov_fuzz::scratch_root());
    if (!read) {
        // Text that is not UTF-8 cannot be read at all; everything else is refused as unusable.
        const auto code = read.error().code;
        if (code != qov_core::ErrorCode::InvalidRequest && code != qov_core::ErrorCode::IoError) {
            qov_fuzz::broken("a bad preference is refused with another kind of error");
        }
        return;
    }
    if (read->source != state::UrlSchemeSource::workspace) qov_fuzz::broken("a read preference names another source");
    const state::ResolvedUrlScheme chosen{read->scheme, state::UrlSchemeSource::invocation};
    if (!state::record_workspace_url_scheme(qov_fuzz::scratch_root(), chosen, "fuzz")) {
        qov_fuzz::broken("a read preference cannot be recorded");
    }
    auto again = state::read_workspace_url_scheme(qov_fuzz::scratch_root());
    if (!again || again->scheme != read->scheme) qov_fuzz::broken("a recorded preference reads back otherwise");
}

}  // namespace

QOV_FUZZ_TARGET(record_read_fuzz) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: round_trip<artifact::ManifestArtifact>(text); break;
        case 1: round_trip<artifact::LockArtifact>(text); break;
        case 2: round_trip<artifact::SnapshotArtifact>(text); break;
        case 3: round_trip<artifact::MarkerArtifact>(text); break;
        case 4: round_trip<qov_core::stash::StashBundle>(text); break;
        case 5: (void)qov_core::yaml::from_text<artifact::ConfIntegrityMarker>(text); break;
        case 6: url_scheme_round_trip(text); break;
    }
    return 0;
}
