#pragma once

// What a repository made from another on the same machine keeps of its remotes: an address that
// names a place on another host stays; one that names a local path, or carries a password in its
// authority, goes. A prefix and authority scan, no URL parsing: an address that a URL library
// would refuse is still judged by the same rules.

#include <string_view>

namespace qov_repo_factory {

// Yes when the address may stay in a copied repository.
bool origin_is_kept(std::string_view address);

}  // namespace qov_repo_factory
