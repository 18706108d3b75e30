#include "operation/par_map.hpp"

#include <algorithm>

#include "git/spare_threads.hpp"

namespace qov_core::operation {

ParallelLimits parallel_limits(const std::optional<protocol::messages::OperationPolicy>& policy) {
    ParallelLimits limits;
    if (!policy) return limits;
    if (policy->concurrency && *policy->concurrency > 0) limits.overall = static_cast<std::size_t>(*policy->concurrency);
    if (policy->max_connections_per_host && *policy->max_connections_per_host > 0) {
        limits.per_host = static_cast<std::size_t>(*policy->max_connections_per_host);
    }
    return limits;
}

std::size_t local_read_workers(const std::optional<protocol::messages::OperationPolicy>& policy) {
    const std::size_t cores = git::usable_cores();
    return std::min(cores, parallel_limits(policy).overall);
}

}  // namespace qov_core::operation
