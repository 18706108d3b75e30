#pragma once

// How a family calls its command handler, and the one stand-in for a handler whose command has
// not landed yet. The stand-in carries the handler's signature, so everything the road does up
// to the call (decoding, backend, operation id, record) is checked against it now; calling it
// answers the plain runtime error "<method> is not built yet", never a success. When the command
// lands, its declaration takes the stand-in's place under the same name and the call site stays.

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "boundary_error.hpp"
#include "codec.hpp"
#include "model/result.hpp"

namespace qov_core::native {

template <class Signature>
struct NotBuilt;

template <class Response, class... Params>
struct NotBuilt<Result<Response>(Params...)> {
    using response_type = Response;
    using function_type = Result<Response>(Params...);
};

template <class T>
inline constexpr bool is_not_built = false;
template <class Signature>
inline constexpr bool is_not_built<NotBuilt<Signature>> = true;

namespace detail {

template <class Handler, class... Args>
struct HandlerResponse {
    using type = typename std::invoke_result_t<const Handler&, Args...>::value_type;
};
template <class Signature, class... Args>
struct HandlerResponse<NotBuilt<Signature>, Args...> {
    using type = typename NotBuilt<Signature>::response_type;
};

}  // namespace detail

// What the shims receive from a handler call: the response, or the failure as it leaves the
// module (a handler's model error keeps its fields).
template <class Handler, class... Args>
using HandlerOutcome = codec::Outcome<typename detail::HandlerResponse<std::remove_cvref_t<Handler>, Args...>::type>;

template <class Handler, class... Args>
HandlerOutcome<Handler, Args...> invoke_handler(std::string_view method, const Handler& handler, Args&&... args) {
    using Bare = std::remove_cvref_t<Handler>;
    if constexpr (is_not_built<Bare>) {
        static_assert(std::is_invocable_r_v<Result<typename Bare::response_type>, typename Bare::function_type*,
                                            Args&&...>,
                      "the road hands this handler what its signature takes");
        return std::unexpected(BoundaryError::runtime(fmt::format("{} is not built yet", method)));
    } else {
        auto response = std::invoke(handler, std::forward<Args>(args)...);
        if (!response) return std::unexpected(BoundaryError::from_model(std::move(response).error()));
        return std::move(*response);
    }
}

}  // namespace qov_core::native
