// The clients of a page by address: an open-addressing index whose slots keep
// a short address (every IPv4 one, the short IPv6 ones) beside its hash and
// position, so that finding a client reads one slot and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace reqwatch {

class ClientIndex {
  public:
    // The longest address a slot keeps; a longer one is compared through
    // the caller's list.
    static constexpr std::size_t keptLength = 19;

    void reserve(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        if (capacity > slots_.size()) {
            rebuild(capacity);
        }
    }

    // Asks the memory for the slot where a lookup of `hash` starts, so that
    // a lookup a little later finds it at hand.
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        }
    }

    // The position stored for `address`, or -1. `addressOf(position)` is
    // the address of a stored position, asked for long addresses only.
    template <typename AddressOf>
    std::int64_t find(std::string_view address, std::uint64_t hash, AddressOf&& addressOf) const {
        if (size_ == 0) {
            return -1;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.position == 0) {
                return -1;
            }
            if (slot.hash == hash && slot.length == lengthMark(address)) {
                const std::size_t position = slot.position - 1;
                if (slot.length != longMark
                        ? std::memcmp(slot.text, address.data(), address.size()) == 0
                        : addressOf(position) == address) {
                    return static_cast<std::int64_t>(position);
                }
            }
        }
    }

    // Adds a position for an address that is not stored yet.
    void insert(std::string_view address, std::uint64_t hash, std::size_t position) {
        if ((size_ + 1) * 2 > slots_.size()) {
            rebuild(slots_.empty() ? 16 : slots_.size() * 2);
        }
        Slot slot;
        slot.hash = hash;
        slot.position = static_cast<std::uint32_t>(position + 1);
        slot.length = lengthMark(address);
        if (slot.length != longMark) {
            std::memcpy(slot.text, address.data(), address.size());
        }
        place(slot);
        ++size_;
    }

  private:
    // The length a slot records: that of a kept address, else longMark.
    static constexpr std::uint8_t longMark = 0xff;
    static std::uint8_t lengthMark(std::string_view address) {
        return address.size() <= keptLength ? static_cast<std::uint8_t>(address.size()) : longMark;
    }

    // Two to a cache line.
    struct alignas(32) Slot {
        std::uint64_t hash = 0;
        std::uint32_t position = 0;  // one more than the position; 0 for an empty slot
        std::uint8_t length = 0;
        char text[keptLength];
    };
    static_assert(sizeof(Slot) == 32);

    void place(const Slot& slot) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = slot.hash & mask;
        while (slots_[at].position != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = slot;
    }

    void rebuild(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.position != 0) {
                place(slot);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace reqwatch
