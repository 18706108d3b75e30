#pragma once

// A forward-only reader of encoded items for callers that know the shape they expect and want
// each value moved straight into their own types, without the value tree in between.
//
// It accepts an item only where the tree decoder (cbor.hpp) would accept it and read the same
// value: shortest heads, strict UTF-8 texts, the nesting bound, lengths within the input, map keys
// that are non-negative integers. It names no failure: `false` says only that the input is not
// what the caller expected here, and the caller then asks the tree decoder for the verdict and its
// text. After a `false` the reader's position is unspecified.
//
// The short forms that make up most of a message (small heads, ASCII texts) are decided inline;
// long heads and texts beyond ASCII take the out-of-line paths.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "model/text.hpp"

namespace qov_core::cbor {

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> input)
        : begin_(input.data()), pos_(input.data()), end_(input.data() + input.size()), reserve_allowance_(input.size()) {}

    bool at_end() const { return pos_ == end_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // How many of `declared` elements, each taking at least `least` bytes, a list may reserve room for
    // before they are read. All reservations of one input draw on one allowance of its size: a valid
    // input never needs more, and a declared count, however large and however the lists nest, never
    // makes a reservation larger than one the input could fill.
    std::size_t reservable(std::uint64_t declared, std::size_t least) {
        const std::uint64_t count = std::min<std::uint64_t>(declared, reserve_allowance_ / least);
        reserve_allowance_ -= static_cast<std::size_t>(count) * least;
        return static_cast<std::size_t>(count);
    }

    [[gnu::always_inline]] bool int64(std::int64_t& out) {
        if (pos_ == end_) return false;
        const std::uint8_t major = *pos_ >> 5;
        std::uint64_t argument = 0;
        if (major > 1 || !head(major, argument) || argument > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(major == 0 ? argument : ~argument);
        return true;
    }

    [[gnu::always_inline]] bool boolean(bool& out) {
        if (pos_ == end_ || (*pos_ | 1) != 0xf5) return false;
        out = *pos_++ == 0xf5;
        return true;
    }

    // Takes a null if one comes next; otherwise leaves the position as it was.
    [[gnu::always_inline]] bool null() {
        if (pos_ == end_ || *pos_ != 0xf6) return false;
        ++pos_;
        return true;
    }

    [[gnu::always_inline]] bool text(std::string& out) { return short_ascii_text(out) || any_text(out); }

    // Any text, kept out of line so that the short path's callers stay small.
    [[gnu::noinline]] bool any_text(std::string& out) {
        std::uint64_t length = 0;
        if (!head(3, length) || length > remaining()) return false;
        const std::size_t size = static_cast<std::size_t>(length);
        if (!is_ascii(pos_, size) && !model::is_valid_utf8(std::string_view(as_chars(pos_), size))) return false;
        // Not assign(): its general replace path is a call that costs more than the copy. The size
        // is our own: GCC 12 hands the operation the grown capacity in place of the size asked for.
        const std::uint8_t* from = pos_;
        out.resize_and_overwrite(size, [from, size](char* to, std::size_t) {
            std::memcpy(to, from, size);
            return size;
        });
        pos_ += size;
        return true;
    }

    bool bytes(Bytes& out) {
        std::uint64_t length = 0;
        if (!head(2, length) || length > remaining()) return false;
        out.assign(pos_, pos_ + length);
        pos_ += length;
        return true;
    }

    // The head of an array or a map at `depth` below the top-level item; its items follow.
    [[gnu::always_inline]] bool array(std::uint64_t& count, std::size_t depth) {
        return depth < max_nesting_depth && head(4, count);
    }
    [[gnu::always_inline]] bool map(std::uint64_t& count, std::size_t depth) {
        return depth < max_nesting_depth && head(5, count);
    }

    [[gnu::always_inline]] bool map_key(std::uint64_t& out) {
        return head(0, out) && out <= static_cast<std::uint64_t>(INT64_MAX);
    }

    // Takes the map key `key` (below 256) if it comes next; otherwise leaves the position as it was.
    [[gnu::always_inline]] bool take_key(std::uint8_t key) {
        if (key < 24) {
            if (pos_ == end_ || *pos_ != key) return false;
            ++pos_;
            return true;
        }
        if (remaining() < 2 || pos_[0] != 0x18 || pos_[1] != key) return false;
        pos_ += 2;
        return true;
    }

    // Any item, built as a value tree, for fields that carry one and for entries nobody reads.
    bool value(Cbor& out, std::size_t depth) {
        std::size_t pos = static_cast<std::size_t>(pos_ - begin_);
        if (!decode_item(std::span(begin_, end_), pos, depth, out)) return false;
        pos_ = begin_ + pos;
        return true;
    }

  private:
    // Most texts of a message are ASCII and shorter than a string's inline buffer (15 characters):
    // with 16 bytes after the one-byte head, two word loads check them and one fixed-size copy
    // takes them, with no call. Anything else is left to the general path, position unchanged.
    [[gnu::always_inline]] bool short_ascii_text(std::string& out) {
        if constexpr (std::endian::native != std::endian::little) {
            return false;
        } else {
            if (remaining() <= 16) return false;
            const std::size_t size = static_cast<std::size_t>(*pos_) - 0x60;  // major 3, argument < 16
            if (size >= 16) return false;
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            std::memcpy(&low, pos_ + 1, sizeof low);
            std::memcpy(&high, pos_ + 9, sizeof high);
            // Only the text's own bytes count; what follows it belongs to the next items.
            const std::uint64_t low_mask = size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
            const std::uint64_t high_mask = size <= 8 ? 0 : (std::uint64_t{1} << (8 * (size - 8))) - 1;
            if ((((low & low_mask) | (high & high_mask)) & 0x8080808080808080ULL) != 0) return false;
            // Strings hold 15 characters without allocating; the general path takes any other.
            if (out.capacity() < 15) return false;
            const std::uint8_t* from = pos_ + 1;
            out.resize_and_overwrite(15, [from, size](char* to, std::size_t) {
                std::memcpy(to, from, 15);
                return size;
            });
            pos_ += 1 + size;
            return true;
        }
    }

    static const char* as_chars(const std::uint8_t* at) { return reinterpret_cast<const char*>(at); }

    [[gnu::always_inline]] static bool is_ascii(const std::uint8_t* at, std::size_t size) {
        std::uint64_t high = 0;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at + i, sizeof word);
            high |= word;
        }
        for (; i < size; ++i) high |= at[i];
        return (high & 0x8080808080808080ULL) == 0;
    }

    // The head of an item of this major type, whose argument is written in the fewest bytes.
    [[gnu::always_inline]] bool head(std::uint8_t major, std::uint64_t& argument) {
        if (pos_ == end_ || *pos_ >> 5 != major) return false;
        const std::uint8_t info = *pos_ & 0x1f;
        if (info < 24) {
            ++pos_;
            argument = info;
            return true;
        }
        return long_head(argument);
    }

    // A head whose argument follows in 1, 2, 4 or 8 bytes.
    bool long_head(std::uint64_t& argument) {
        const std::uint8_t info = *pos_++ & 0x1f;
        const std::size_t width = info <= 27 ? std::size_t{1} << (info - 24) : 0;
        if (width == 0 || remaining() < width) return false;
        std::uint64_t value = 0;
        switch (width) {
            case 1: value = pos_[0]; break;
            case 2: value = big_endian<std::uint16_t>(pos_); break;
            case 4: value = big_endian<std::uint32_t>(pos_); break;
            default: value = big_endian<std::uint64_t>(pos_); break;
        }
        pos_ += width;
        static constexpr std::uint64_t floor[] = {24, 0x100, 0, 0x10000, 0, 0, 0, 0x100000000ULL};
        if (value < floor[width - 1]) return false;
        argument = value;
        return true;
    }

    template <class Word>
    static Word big_endian(const std::uint8_t* at) {
        Word word = 0;
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
        return word;
    }

    const std::uint8_t* begin_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::size_t reserve_allowance_;
};

}  // namespace qov_core::cbor
