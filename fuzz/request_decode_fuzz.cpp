// Feeds arbitrary bytes to the request readers of every method the module dispatches, the way a
// call reaches them: the CBOR decoder, then the method's request message. The first byte picks
// the method by its row in the method table, the rest is the request. A reader must refuse or
// accept without fault; a request it accepts must be written and read back as the same request,
// and its written form must be a fixed point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "codec.hpp"
#include "fuzz_target.hpp"
#include "methods.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"

namespace {

namespace codec = qov_core::native::codec;
namespace msg = qov_core::protocol::messages;

using Bytes = std::span<const std::uint8_t>;

template <class Request>
void read_request(Bytes bytes, std::string_view label) {
    auto request = codec::decode_message<Request>(bytes, label);
    if (!request) {
        if (request.error().text.empty()) qov_fuzz::broken("a refused request has no reason");
        return;
    }
    auto written = codec::encode_message(*request, label);
    if (!written) qov_fuzz::broken("an accepted request cannot be written");
    auto again = codec::decode_message<Request>(*written, label);
    if (!again) qov_fuzz::broken("a written request does not read back");
    if (!(*again == *request)) qov_fuzz::broken("a written request reads back otherwise");
    auto rewritten = codec::encode_message(*again, label);
    if (!rewritten || *rewritten != *written) qov_fuzz::broken("writing a request is not a fixed point");
}

struct Reader {
    std::string_view label;
    void (*read)(Bytes, std::string_view);
};

// One reader per row of the method table, in its order; two methods may share a request message.
#define QOV_FUZZ_REQUEST_READER(family, name, request, ...) Reader{"decode " #request, &read_request<msg::request>},
constexpr std::array readers{QOV_NATIVE_METHODS(QOV_FUZZ_REQUEST_READER)};
#undef QOV_FUZZ_REQUEST_READER

static_assert(readers.size() == std::tuple_size_v<decltype(qov_core::native::methods)>);

}  // namespace

QOV_FUZZ_TARGET(request_decode_fuzz) {
    if (size == 0) return 0;
    const Reader& reader = readers[data[0] % readers.size()];
    reader.read(Bytes(data + 1, size - 1), reader.label);
    return 0;
}
