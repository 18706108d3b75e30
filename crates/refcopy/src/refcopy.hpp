#pragma once

// The system's tree copier: a copy-on-write clone of every regular file where the filesystem
// allows it, an ordinary copy otherwise (see refcopy_ordinary.hpp for the walk and what a failure
// leaves). Copy strategy 1 never tries cloning; any other value tries it unless the source and
// the destination lie on different devices, which the report's first warning then says.

#include "copy_contract.hpp"
#include "refcopy_ordinary.hpp"

namespace qov_refcopy {

class SystemTreeCopier final : public qov_copy_contract::TreeCopier {
  public:
    SystemTreeCopier() = default;
    // Copies with other calls in place of the system's, for tests.
    explicit SystemTreeCopier(ordinary::Calls calls) : calls_(calls) {}

    qov_copy_contract::CopyResult copy_tree(const qov_copy_contract::CopyRequest& request,
                                            const qov_copy_contract::Cancellation& cancellation) const override;

  private:
    ordinary::Calls calls_;
};

}  // namespace qov_refcopy
