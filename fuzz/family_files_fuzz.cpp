// Feeds arbitrary bytes to the three family-file readers (index, pointer, marker) and to the
// index check the store applies on every read. Each must refuse or accept without fault, and
// whatever it accepts must survive its writer and read back as the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "family_store.hpp"
#include "family_store_format.hpp"
#include "fuzz_target.hpp"

QOV_FUZZ_TARGET(family_files_fuzz) {
    namespace format = qov_family_store::format;
    using qov_family_model::AllocationId;
    using qov_family_model::FamilyId;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto view = qov_family_store::index_from_bytes("/fuzz/.qov/local-family.yml", text)) {
        auto written = format::encode_index(*view);
        if (!written) qov_fuzz::broken("a checked index cannot be written");
        auto back = qov_family_store::index_from_bytes("/fuzz/.qov/local-family.yml", *written);
        if (!back || !(*back == *view)) qov_fuzz::broken("a written index reads back otherwise");
    }
    if (auto pointer = format::decode_pointer(text)) {
        if (auto id = FamilyId::make(pointer->family_id)) {
            auto written = format::encode_pointer(*id, pointer->root_path);
            if (written) {
                auto back = format::decode_pointer(*written);
                if (!back || !(*back == *pointer)) qov_fuzz::broken("a written pointer reads back otherwise");
            }
        }
    }
    if (auto marker = format::decode_marker(text)) {
        auto id = FamilyId::make(marker->family_id);
        auto allocation = AllocationId::make(marker->allocation_id);
        if (id && allocation) {
            auto written = format::encode_marker(*id, *allocation);
            if (written) {
                auto back = format::decode_marker(*written);
                if (!back || !(*back == *marker)) qov_fuzz::broken("a written marker reads back otherwise");
            }
        }
    }
    return 0;
}
