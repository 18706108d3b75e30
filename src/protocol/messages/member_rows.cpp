/*
 * Instantiates the codecs for the records that member rows and progress events carry.
 */
#include "protocol/messages/member_rows.hpp"

namespace qov_core::protocol {

QOV_CODECS_member_rows(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
