/*
 * Makes the roads of the local family methods from their table rows.
 */
#include "local_clone/create/create.hpp"
#include "local_clone/handle_local_family/handle_local_family.hpp"
#include "protocol/messages/local_family.hpp"
#include "road.hpp"

namespace qov_core::native::dispatch {

QOV_NATIVE_LOCAL_FAMILY_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
