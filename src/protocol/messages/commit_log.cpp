/*
 * Expands the header's message list with QOV_INSTANTIATE_CODEC to compile the codecs.
 */
#include "protocol/messages/commit_log.hpp"

namespace qov_core::protocol {

QOV_CODECS_commit_log(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
