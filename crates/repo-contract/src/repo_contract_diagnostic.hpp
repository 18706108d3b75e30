#pragma once

// The diagnostic form in which messages show values of this component: the project's debug form
// (`Name { field: value, ... }`, `[a, b]`, `Some(x)` / `None`, quoted texts), with paths quoted
// like texts and object ids in their qualified form ("Sha1:…"), unquoted.

#include <string>
#include <vector>

#include "repo_contract.hpp"

namespace qov_repo_contract {

std::string diagnostic(const ObjectId& id);
std::string diagnostic(const LayoutHazard& hazard);
std::string diagnostic(const std::vector<LayoutHazard>& hazards);
std::string diagnostic(const UnknownReason& reason);
std::string diagnostic(const std::vector<UnknownReason>& reasons);
std::string diagnostic(const RootSource& source);
std::string diagnostic(const ProtectedRoot& root);

}  // namespace qov_repo_contract
