/*
 * Instantiates the codecs for the workspace, membership, snapshot and listing messages.
 */
#include "protocol/messages/lifecycle.hpp"

namespace qov_core::protocol {

QOV_CODECS_lifecycle(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
