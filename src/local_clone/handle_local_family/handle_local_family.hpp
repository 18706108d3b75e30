#pragma once

// The local_family command: lists a workspace's local family, disposes of one member clone
// (keeping or deleting its directory) or disbands the family. It checks the request before any
// family file is read, emits exactly "operation started" and "operation finished" around
// everything after its operation was built, and writes nothing itself: listing takes no lock, and
// disposal and disband change the family under its lock.

#include "model/result.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/local_family.hpp"

namespace qov_core::local_clone {

Result<protocol::messages::LocalFamilyResponse> handle_local_family(const operation::Operation& operation,
                                                                    protocol::messages::LocalFamilyRequest request);

}  // namespace qov_core::local_clone
