/*
 * Instantiates the codecs for the local-family requests, rows and response.
 */
#include "protocol/messages/local_family.hpp"

namespace qov_core::protocol {

QOV_CODECS_local_family(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
