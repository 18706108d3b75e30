#pragma once

// What the classifier knows of one catalog bootstrap attempt before it reads the private parent,
// and the record a scratch file of that attempt must hold. The scratch name carries every value
// that varies between attempts of one binding, so a scratch file's whole content follows from its
// name and the binding.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "checked_artifact/catalog/scratch.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::catalog::classifier {

struct CatalogAttemptBindingV1 {
    capability::path::durable::DurablePathV1 private_parent_path;  // relative to the catalog target
    capability::durable_identity::DurableObjectIdentityV1 private_parent_identity;
    scratch::Value32 target_digest{};
    scratch::Value32 recovery_digest{};
    messages::CheckedCatalogRootKind root_kind{};
    messages::CheckedFilesystemProfile profile{};  // the observation's profile byte

    // Nothing when the scratch name belongs to an attempt on another target.
    std::optional<records::CatalogBootstrapRecordV1> record_from_scratch(const scratch::CatalogScratchNameV1& name) const;
    // Whether the record claims this attempt (records::CatalogBootstrapRecordV1::matches_attempt).
    bool claims(const records::CatalogBootstrapRecordV1& record) const;

    friend bool operator==(const CatalogAttemptBindingV1&, const CatalogAttemptBindingV1&) = default;
};

// What one role row says about a bootstrap record.
struct CatalogRecordFactV1 {
    struct Absent {
        friend bool operator==(Absent, Absent) = default;
    };
    // A scratch row that is a regular file with bytes: its name's values and its bytes.
    struct Scratch {
        scratch::CatalogScratchNameV1 name;
        filesystem::Bytes bytes;
        friend bool operator==(const Scratch&, const Scratch&) = default;
    };
    // A record read within its bound that re-encodes to the very bytes read.
    struct Decoded {
        records::CatalogBootstrapRecordV1 record;
        friend bool operator==(const Decoded&, const Decoded&) = default;
    };
    // The row exists but is not a regular file with bytes, or its bytes do not decode.
    struct Unusable {
        friend bool operator==(Unusable, Unusable) = default;
    };
    std::variant<Absent, Scratch, Decoded, Unusable> value;
    friend bool operator==(const CatalogRecordFactV1&, const CatalogRecordFactV1&) = default;
};

// The bytes of a record file: Decoded when they decode within the record bound and re-encode to
// themselves, else Unusable.
CatalogRecordFactV1 decode_record_fact(std::span<const std::uint8_t> bytes);

// What the role rows of one observation of the private parent say, condensed into the facts the
// next edge is chosen on.
struct CatalogAggregateFactsV1 {
    std::vector<CatalogRecordFactV1> scratch_facts;  // one per scratch row, in row order
    CatalogRecordFactV1 active_fact{CatalogRecordFactV1::Absent{}};
    CatalogRecordFactV1 retired_fact{CatalogRecordFactV1::Absent{}};
    // 0 absent, 1 present and to be prepared or rewritten, 2 exact and ready for final
    // publication, 3 unusable.
    std::uint8_t staging_state = 0;
    // 0 absent, 2 completed, 3 unusable.
    std::uint8_t final_state = 0;
    friend bool operator==(const CatalogAggregateFactsV1&, const CatalogAggregateFactsV1&) = default;
};

}  // namespace qov_core::checked_artifact::catalog::classifier
