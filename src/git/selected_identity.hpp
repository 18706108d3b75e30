#pragma once

#include <filesystem>

#include "protocol/generated/response_meta.hpp"

namespace qov_core::git {

// The SSH key file chosen for one remote and where the choice came from. The source is never
// `Ambient`: an ambient choice is the absence of a selected identity.
struct SelectedIdentity {
    std::filesystem::path path;
    protocol::generated::TransportSelectionSource source = protocol::generated::TransportSelectionSource::InvocationDefault;

    friend bool operator==(const SelectedIdentity&, const SelectedIdentity&) = default;
};

}  // namespace qov_core::git
