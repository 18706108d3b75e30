/*
 * Decides for one tree copy whether cloning is tried and which warning goes with it, then hands
 * the request to the ordinary walk together with the configured calls.
 */
#include "refcopy.hpp"

#include "refcopy_native.hpp"

namespace qov_refcopy {

qov_copy_contract::CopyResult SystemTreeCopier::copy_tree(const qov_copy_contract::CopyRequest& request,
                                                          const qov_copy_contract::Cancellation& cancellation) const {
    ordinary::NativeMode mode;
    if (request.copy_strategy == 1) {
        mode = ordinary::NativeMode{std::nullopt, false};
    } else if (native::probe(request.source, request.destination)) {
        mode = ordinary::NativeMode{qov_copy_contract::cross_device_warning, false};
    } else {
        mode = ordinary::NativeMode{std::nullopt, true};
    }
    return ordinary::copy_tree(request, cancellation, mode, calls_);
}

}  // namespace qov_refcopy
