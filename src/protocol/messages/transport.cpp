/*
 * Compiles the transport messages' codecs, once for all units.
 */
#include "protocol/messages/transport.hpp"

namespace qov_core::protocol {

QOV_CODECS_transport(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
