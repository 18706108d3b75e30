#pragma once

// Push plans: one user-level refspec turned into concrete "[+]{object id}:{destination}" pairs,
// decided against the local references and, for short destinations, against what the remote
// advertises. A plan captures object ids, so pushing it later pushes what was planned even if a
// local branch has moved since.

#include <string>

#include "git/backend.hpp"
#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git::push_plan {

// The refusal of every refspec that does not name concrete sources and destinations.
inline constexpr std::string_view unresolvable_refspec =
    "push refspec cannot resolve to concrete source objects and destination refs";

// Plans a push of `refspec` to the named remote (its push URL when it has one). ":" pushes the
// local branches the remote also has; a "*" pattern maps every matching local reference; any
// other refspec names one source revision (empty: a deletion) and one destination, a short
// destination being completed from the advertisement or from the kind of the source reference.
// Reading the advertisement records one transport attempt.
Result<GitPreparedPush> prepare(const Git2Repository& git, const Path& repo, const std::string& remote,
                                const std::string& refspec);

}  // namespace qov_core::git::push_plan
