/*
 * Compiles the status messages' codecs, once for all units.
 */
#include "protocol/messages/status.hpp"

namespace qov_core::protocol {

QOV_CODECS_status(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
