#pragma once

#include "model/error_code.hpp"
#include "yaml/bind.hpp"

// Declared in the error code's own namespace, where the typed binding looks for it.
namespace qov_core::model {

// The YAML form of an error code in records: its snake_case name ("io_error"), in code order.
// Makes ErrorCode a word enumeration for the typed YAML binding.
yaml::EnumWords yaml_enum_words(ErrorCode);

}  // namespace qov_core::model
