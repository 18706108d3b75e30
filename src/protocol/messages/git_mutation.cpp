/*
 * Instantiates the codecs for the tag, stage, commit, push, pull, stash and branch messages.
 */
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::protocol {

QOV_CODECS_git_mutation(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
