#pragma once

// How the local commands turn the family store's errors and the family rules' refusals into the
// system's errors, and the refusals every local command shares. Conversion is by variant, never
// by text: several refusal texts share a shape. Every error made here carries only a code and a
// message.

#include <optional>
#include <string_view>

#include "family_model.hpp"
#include "family_store_contract.hpp"
#include "local_disposal.hpp"
#include "model/error.hpp"
#include "workspace_install.hpp"

namespace qov_core::local_clone::errors {

// "local family: {store text}", except a refusal, which keeps its own text.
model::ModelError store(const qov_family_store_contract::StoreError& error);
// "{label}: " before `store`'s message, the same code.
model::ModelError store_in(std::string_view label, const qov_family_store_contract::StoreError& error);
// UnsupportedOperation "{feature} is not supported by this qov-core build".
model::ModelError unsupported(std::string_view feature);
// UnknownLocal for a family merge source that names no ready member; `state` is the row's when
// the name is a member that is not ready.
model::ModelError unknown_local(std::string_view name, std::optional<qov_family_model::RowState> state);

model::ErrorCode code_of(const qov_family_model::transition::Refusal& refusal);
model::ErrorCode code_of(const qov_family_store_contract::StoreError& error);

// The code of a failed install, by the error's variant (and its refusal, port error or copy
// category).
model::ErrorCode install_error_code(const qov_workspace_install::InstallError& error);
model::ErrorCode code_of(const qov_workspace_install::InstallPortError& error);

// The code of a failed disposal, by the error's variant (and its refusal, store or port error).
model::ErrorCode dispose_error_code(const qov_local_disposal::DisposeError& error);

}  // namespace qov_core::local_clone::errors
