/*
 * Instantiates the codecs for the operation event and the operation result.
 */
#include "protocol/messages/events.hpp"

namespace qov_core::protocol {

QOV_CODECS_events(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
