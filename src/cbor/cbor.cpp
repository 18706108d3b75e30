#include "cbor/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "debug_form.hpp"

#include "model/text.hpp"

namespace qov_core::cbor {

namespace {

const char* kind_name(DecodeError::Kind k) {
    switch (k) {
        case DecodeError::Kind::Truncated: return "Truncated";
        case DecodeError::Kind::TrailingBytes: return "TrailingBytes";
        case DecodeError::Kind::InvalidUtf8: return "InvalidUtf8";
        case DecodeError::Kind::UnsupportedInfo: return "UnsupportedInfo";
        case DecodeError::Kind::UnsupportedMajor: return "UnsupportedMajor";
        case DecodeError::Kind::NonIntegerMapKey: return "NonIntegerMapKey";
        case DecodeError::Kind::DuplicateMapKey: return "DuplicateMapKey";
        case DecodeError::Kind::IntOverflow: return "IntOverflow";
        case DecodeError::Kind::NonCanonicalInt: return "NonCanonicalInt";
        case DecodeError::Kind::NegativeMapKey: return "NegativeMapKey";
        case DecodeError::Kind::MissingKey: return "MissingKey";
        case DecodeError::Kind::WrongType: return "WrongType";
        case DecodeError::Kind::UnknownEnum: return "UnknownEnum";
        case DecodeError::Kind::NestingTooDeep: return "NestingTooDeep";
    }
    return "?";
}

}  // namespace

std::string DecodeError::display() const {
    switch (kind) {
        case Kind::Truncated: return "truncated CBOR input";
        case Kind::TrailingBytes: return "trailing bytes after top-level CBOR item";
        case Kind::InvalidUtf8: return "invalid UTF-8 in CBOR text string";
        case Kind::UnsupportedInfo: return fmt::format("unsupported additional-info {}", unsigned_payload);
        case Kind::UnsupportedMajor: return fmt::format("unsupported major type {}", unsigned_payload);
        case Kind::NonIntegerMapKey: return "non-integer map key";
        case Kind::DuplicateMapKey: return fmt::format("duplicate map key {}", signed_payload);
        case Kind::IntOverflow: return "integer out of range for target";
        case Kind::NonCanonicalInt: return fmt::format("non-canonical integer encoding of {}", unsigned_payload);
        case Kind::NegativeMapKey: return fmt::format("negative map key {}", signed_payload);
        case Kind::MissingKey: return fmt::format("missing map key {}", signed_payload);
        case Kind::WrongType: return fmt::format("expected CBOR {}", text_payload);
        case Kind::UnknownEnum: return fmt::format("unknown {} wire value {}", text_payload, signed_payload);
        case Kind::NestingTooDeep:
            return fmt::format("CBOR nesting deeper than {} levels", max_nesting_depth);
    }
    return "?";
}

std::string DecodeError::debug() const {
    const char* name = kind_name(kind);
    switch (kind) {
        case Kind::UnsupportedInfo:
        case Kind::UnsupportedMajor:
        case Kind::NonCanonicalInt: return fmt::format("{}({})", name, unsigned_payload);
        case Kind::DuplicateMapKey:
        case Kind::NegativeMapKey:
        case Kind::MissingKey: return fmt::format("{}({})", name, signed_payload);
        case Kind::WrongType: return fmt::format("{} {{ expected: {} }}", name, debug_quote(text_payload));
        case Kind::UnknownEnum:
            return fmt::format("{} {{ enum_name: {}, value: {} }}", name, debug_quote(text_payload), signed_payload);
        default: return name;
    }
}

bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind == b.kind && a.unsigned_payload == b.unsigned_payload && a.signed_payload == b.signed_payload &&
           std::string_view(a.text_payload) == std::string_view(b.text_payload);
}

const Cbor* Cbor::find(std::int64_t key) const {
    if (const Map* m = get_if<Map>()) {
        for (const auto& [k, v] : *m) {
            if (k == key) return &v;
        }
    }
    return nullptr;
}

std::expected<Bytes, DecodeError> Cbor::try_bytes() const {
    if (const Bytes* b = get_if<Bytes>()) return *b;
    return std::unexpected(DecodeError::wrong_type("bytes"));
}

bool operator==(const Cbor& a, const Cbor& b) {
    if (a.value.index() != b.value.index()) return false;
    // Floats compare by bit pattern so that -0.0, 0.0 and NaNs are told apart exactly.
    if (const double* x = a.get_if<double>()) {
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
    }
    return a.value == b.value;
}

std::string debug_quote(std::string_view text) { return qov_debug_form::quote(text); }

// ---------------------------------------------------------------- encoding

void head(Bytes& out, std::uint8_t major, std::uint64_t n) {
    const std::size_t at = out.size();
    out.resize(at + head_size(n));
    put_head(out.data() + at, major, n);
}

namespace {

// Round-to-nearest-even conversion of a double to IEEE half precision.
std::uint16_t f64_to_f16_bits(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
    const double a = std::fabs(x);
    if (std::isinf(a)) return sign | 0x7c00;
    if (a == 0.0) return sign;
    int exp = 0;
    const double frac = std::frexp(a, &exp);  // a = frac * 2^exp, frac in [0.5, 1)
    // Half normals: 2^-14 <= a < 65520 (which rounds to infinity at and above).
    int e = exp - 1;  // a = (2*frac) * 2^e, 2*frac in [1,2)
    if (e >= -14) {
        // Normal: mantissa of 10 bits.
        double m = std::ldexp(frac * 2.0 - 1.0, 10);  // in [0, 1024)
        double r = std::nearbyint(m);                 // ties to even under the default rounding mode
        std::uint32_t mant = static_cast<std::uint32_t>(r);
        int biased = e + 15;
        if (mant == 1024) {
            mant = 0;
            ++biased;
        }
        if (biased >= 31) return sign | 0x7c00;
        return static_cast<std::uint16_t>(sign | (biased << 10) | mant);
    }
    // Subnormal: value = mant * 2^-24.
    double m = std::ldexp(a, 24);
    double r = std::nearbyint(m);
    std::uint32_t mant = static_cast<std::uint32_t>(r);
    // mant == 1024 is the smallest normal, which the bit layout expresses directly.
    return static_cast<std::uint16_t>(sign | mant);
}

void enc_float(double x, Bytes& out) {
    if (std::isnan(x)) {
        out.insert(out.end(), {0xf9, 0x7e, 0x00});
        return;
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint16_t h = f64_to_f16_bits(x);
    if (std::bit_cast<std::uint64_t>(f16_bits_to_f64(h)) == bits) {
        out.push_back(0xf9);
        out.push_back(static_cast<std::uint8_t>(h >> 8));
        out.push_back(static_cast<std::uint8_t>(h));
        return;
    }
    const float f = static_cast<float>(x);
    if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == bits) {
        const std::uint32_t fb = std::bit_cast<std::uint32_t>(f);
        out.push_back(0xfa);
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(fb >> (8 * i)));
        return;
    }
    out.push_back(0xfb);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

void enc(const Cbor& value, Bytes& out) {
    switch (value.kind()) {
        case Cbor::Kind::Int: {
            const auto [major, argument] = int_head(*value.get_if<std::int64_t>());
            head(out, major, argument);
            break;
        }
        case Cbor::Kind::Float: enc_float(*value.get_if<double>(), out); break;
        case Cbor::Kind::Bytes: {
            const Bytes& b = *value.get_if<Bytes>();
            head(out, 2, b.size());
            out.insert(out.end(), b.begin(), b.end());
            break;
        }
        case Cbor::Kind::Text: {
            const std::string& s = *value.get_if<std::string>();
            head(out, 3, s.size());
            out.insert(out.end(), s.begin(), s.end());
            break;
        }
        case Cbor::Kind::Array: {
            const Array& a = *value.get_if<Array>();
            head(out, 4, a.size());
            for (const Cbor& item : a) enc(item, out);
            break;
        }
        case Cbor::Kind::Map: {
            const Map& m = *value.get_if<Map>();
            std::vector<const std::pair<std::int64_t, Cbor>*> order;
            order.reserve(m.size());
            for (const auto& entry : m) order.push_back(&entry);
            std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
            head(out, 5, m.size());
            for (const auto* entry : order) {
                head(out, 0, static_cast<std::uint64_t>(entry->first));
                enc(entry->second, out);
            }
            break;
        }
        case Cbor::Kind::Bool: out.push_back(*value.get_if<bool>() ? 0xf5 : 0xf4); break;
        case Cbor::Kind::Null: out.push_back(0xf6); break;
    }
}

Bytes encode(const Cbor& value) {
    Bytes out;
    enc(value, out);
    return out;
}

double f16_bits_to_f64(std::uint16_t bits) {
    const bool negative = (bits & 0x8000) != 0;
    const int e = (bits >> 10) & 0x1f;
    const int f = bits & 0x3ff;
    double v;
    if (e == 0) {
        v = std::ldexp(static_cast<double>(f), -24);
    } else if (e <= 30) {
        v = std::ldexp(1.0 + f / 1024.0, e - 15);
    } else if (f != 0) {
        return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});
    } else {
        v = INFINITY;
    }
    return negative ? -v : v;
}

// ---------------------------------------------------------------- decoding

namespace {


class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

    // Decodes one item into `out`, in place, so that nested values are built where they end up
    // rather than moved up through every level.
    std::expected<void, DecodeError> item(std::size_t& pos, std::size_t depth, Cbor& out) {
        const std::size_t n = in_.size();
        if (pos >= n) return fail(DecodeError::Kind::Truncated);
        const std::uint8_t initial = in_[pos++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1f;

        if (major == 6) return std::unexpected(DecodeError::unsupported_major(6));
        if (major == 7) {
            auto value = simple_or_float(pos, info);
            if (!value) return std::unexpected(value.error());
            out = std::move(*value);
            return {};
        }

        std::uint64_t arg = 0;
        if (info <= 23) {
            arg = info;
        } else if (info <= 27) {
            const std::size_t width = std::size_t{1} << (info - 24);
            if (n - pos < width) return fail(DecodeError::Kind::Truncated);
            for (std::size_t i = 0; i < width; ++i) arg = (arg << 8) | in_[pos + i];
            pos += width;
            static constexpr std::uint64_t floor[] = {24, 0x100, 0x10000, 0x100000000ULL};
            if (arg < floor[info - 24]) return std::unexpected(DecodeError::non_canonical_int(arg));
        } else {
            return std::unexpected(DecodeError::unsupported_info(info));
        }

        switch (major) {
            case 0:
                if (arg > static_cast<std::uint64_t>(INT64_MAX)) return fail(DecodeError::Kind::IntOverflow);
                out.value.emplace<std::int64_t>(static_cast<std::int64_t>(arg));
                return {};
            case 1:
                if (arg > static_cast<std::uint64_t>(INT64_MAX)) return fail(DecodeError::Kind::IntOverflow);
                out.value.emplace<std::int64_t>(static_cast<std::int64_t>(~arg));
                return {};
            case 2:
            case 3: {
                if (arg > n - pos) return fail(DecodeError::Kind::Truncated);
                const std::uint8_t* start = in_.data() + pos;
                pos += static_cast<std::size_t>(arg);
                if (major == 2) {
                    out.value.emplace<Bytes>(start, start + arg);
                    return {};
                }
                const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(arg));
                if (!model::is_valid_utf8(text)) return fail(DecodeError::Kind::InvalidUtf8);
                out.value.emplace<std::string>(text);
                return {};
            }
            case 4: {
                if (depth >= max_nesting_depth) return fail(DecodeError::Kind::NestingTooDeep);
                Array& items = out.value.emplace<Array>();
                items.reserve(reservable(arg, n - pos));
                for (std::uint64_t i = 0; i < arg; ++i) {
                    if (auto done = item(pos, depth + 1, items.emplace_back()); !done) return done;
                }
                return {};
            }
            default: {  // 5
                if (depth >= max_nesting_depth) return fail(DecodeError::Kind::NestingTooDeep);
                Map& entries = out.value.emplace<Map>();
                entries.reserve(reservable(arg, (n - pos) / 2));
                // Message keys are small: those below 64 are checked in a bit set; a set is only
                // made for larger ones, which keeps long maps of large keys linear.
                std::uint64_t small_keys = 0;
                std::unordered_set<std::int64_t> large_keys;
                Cbor key;
                for (std::uint64_t i = 0; i < arg; ++i) {
                    if (auto done = item(pos, depth + 1, key); !done) return done;
                    auto& entry = entries.emplace_back();
                    if (auto done = item(pos, depth + 1, entry.second); !done) return done;
                    const std::int64_t* k = key.get_if<std::int64_t>();
                    if (k == nullptr) return fail(DecodeError::Kind::NonIntegerMapKey);
                    if (*k < 0) return std::unexpected(DecodeError::negative_map_key(*k));
                    const bool duplicate = *k < 64 ? std::exchange(small_keys, small_keys | std::uint64_t{1} << *k) >> *k & 1U
                                                   : !large_keys.insert(*k).second;
                    if (duplicate) return std::unexpected(DecodeError::duplicate_map_key(*k));
                    entry.first = *k;
                }
                return {};
            }
        }
    }

  private:
    static std::unexpected<DecodeError> fail(DecodeError::Kind k) { return std::unexpected(DecodeError::simple(k)); }

    std::expected<Cbor, DecodeError> simple_or_float(std::size_t& pos, std::uint8_t info) {
        const std::size_t n = in_.size();
        switch (info) {
            case 20: return Cbor(false);
            case 21: return Cbor(true);
            case 22: return Cbor(Null{});
            case 25: {
                if (n - pos < 2) return fail(DecodeError::Kind::Truncated);
                const std::uint16_t h = static_cast<std::uint16_t>((in_[pos] << 8) | in_[pos + 1]);
                pos += 2;
                return Cbor(f16_bits_to_f64(h));
            }
            case 26: {
                if (n - pos < 4) return fail(DecodeError::Kind::Truncated);
                std::uint32_t b = 0;
                for (int i = 0; i < 4; ++i) b = (b << 8) | in_[pos + i];
                pos += 4;
                return Cbor(static_cast<double>(std::bit_cast<float>(b)));
            }
            case 27: {
                if (n - pos < 8) return fail(DecodeError::Kind::Truncated);
                std::uint64_t b = 0;
                for (int i = 0; i < 8; ++i) b = (b << 8) | in_[pos + i];
                pos += 8;
                return Cbor(std::bit_cast<double>(b));
            }
            default: return std::unexpected(DecodeError::unsupported_info(info));
        }
    }

    // How many of `declared` elements to reserve, when at most `room` can still follow. Every
    // element takes at least one byte, so one decode never holds more elements than the input has
    // bytes; the reservations of all levels together share that one allowance. (Bounding each
    // level by the bytes left alone lets nested containers that declare huge counts each claim the
    // same rest of the input: a megabyte could reserve gigabytes.)
    std::size_t reservable(std::uint64_t declared, std::size_t room) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>({declared, room, reserve_allowance_}));
        reserve_allowance_ -= count;
        return count;
    }

    std::span<const std::uint8_t> in_;
    std::size_t reserve_allowance_ = in_.size();
};

}  // namespace

std::expected<Decoded, DecodeError> dec(std::span<const std::uint8_t> input, std::size_t start) {
    Decoder d(input);
    std::size_t pos = start;
    Decoded decoded{Cbor(), start};
    if (auto done = d.item(pos, 0, decoded.value); !done) return std::unexpected(done.error());
    decoded.end = pos;
    return decoded;
}

std::expected<void, DecodeError> decode_item(std::span<const std::uint8_t> input, std::size_t& pos, std::size_t depth,
                                             Cbor& out) {
    return Decoder(input).item(pos, depth, out);
}

std::expected<Cbor, DecodeError> try_decode(std::span<const std::uint8_t> input) {
    auto d = dec(input, 0);
    if (!d) return std::unexpected(d.error());
    if (d->end != input.size()) return std::unexpected(DecodeError::simple(DecodeError::Kind::TrailingBytes));
    return std::move(d->value);
}

std::expected<Cbor, std::string> decode(std::span<const std::uint8_t> input) {
    auto v = try_decode(input);
    if (!v) return std::unexpected("cbor decode: " + v.error().display());
    return std::move(*v);
}

std::string debug_string(const Cbor& value) {
    switch (value.kind()) {
        case Cbor::Kind::Int: return fmt::format("Int({})", *value.get_if<std::int64_t>());
        case Cbor::Kind::Float: return fmt::format("Float({})", *value.get_if<double>());
        case Cbor::Kind::Bytes: {
            std::string out = "Bytes([";
            const Bytes& b = *value.get_if<Bytes>();
            for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", b[i]);
            return out + "])";
        }
        case Cbor::Kind::Text: return fmt::format("Text({})", debug_quote(*value.get_if<std::string>()));
        case Cbor::Kind::Array: {
            std::string out = "Array([";
            const Array& a = *value.get_if<Array>();
            for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + debug_string(a[i]);
            return out + "])";
        }
        case Cbor::Kind::Map: {
            std::string out = "Map([";
            const Map& m = *value.get_if<Map>();
            for (std::size_t i = 0; i < m.size(); ++i) {
                out += fmt::format("{}({}, {})", i ? ", " : "", m[i].first, debug_string(m[i].second));
            }
            return out + "])";
        }
        case Cbor::Kind::Bool: return fmt::format("Bool({})", *value.get_if<bool>());
        case Cbor::Kind::Null: return "Null";
    }
    return "?";
}

}  // namespace qov_core::cbor
