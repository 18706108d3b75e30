/*
 * Instantiates the codecs that the header declares for the catalog messages.
 */
#include "checked_artifact/messages/catalog.hpp"

namespace qov_core::protocol {
QOV_CODECS_checked_catalog(QOV_INSTANTIATE_CODEC)
}  // namespace qov_core::protocol
