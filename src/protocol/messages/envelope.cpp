/*
 * Instantiates the codecs for the envelope group, which envelope.hpp only declares.
 */
#include "protocol/messages/envelope.hpp"

namespace qov_core::protocol {

QOV_CODECS_envelope(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
