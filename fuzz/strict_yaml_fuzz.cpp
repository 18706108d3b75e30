// Feeds arbitrary bytes to the strict record reader. It must refuse or accept without fault,
// and whatever it accepts must survive the writer and read back as the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "yaml/emit.hpp"
#include "yaml/strict.hpp"

QOV_FUZZ_TARGET(strict_yaml_fuzz) {
    namespace yaml = qov_core::yaml;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = yaml::parse_strict_yaml(text);
    if (!value) return 0;
    auto written = yaml::emit(*value);
    if (!written) return 0;  // a tag the writer cannot carry, such as one directly inside another
    auto back = yaml::parse_strict_yaml(*written);
    if (!back || !(*back == *value)) qov_fuzz::broken("a written value reads back otherwise");
    return 0;
}
