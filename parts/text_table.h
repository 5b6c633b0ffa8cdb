// SPDX-License-Identifier: MIT
// A set of non-empty texts, each with a value of the caller's, for the
// distinct counts and frequencies over parts: open addressing with linear
// probing, at most half full. The texts are not copied: they stay in the
// tables' stores, which outlive the set. A slot also holds a text's first 8
// bytes, so that shorter texts are told apart without reading the store.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace parts {

// A text of a set, or on its way into one, with a value.
template <class Value> struct text_entry {
    const char *text = nullptr; // null: a free slot
    uint64_t head = 0;          // the first 8 bytes (zero above a shorter text)
    uint64_t hash = 0;
    uint32_t len = 0;
    [[no_unique_address]] Value value{};
};

template <class Value> class text_table {
  public:
    using slot = text_entry<Value>;

    // Fetches the first slot of hash into the cache ahead of its use.
    void prefetch(uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // Room for n texts without growing.
    void reserve(size_t n) {
        size_t cap = MIN_CAP;
        while (cap / 2 < n + 1) cap *= 2;
        if (cap > slots_.size()) rehash(cap);
    }

    // The value of a non-empty text with this head and hash, a new one
    // value-initialised; the flag says it is new.
    std::pair<Value *, bool> insert(std::string_view text, uint64_t head, uint64_t hash) {
        if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? MIN_CAP : 2 * slots_.size());
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            slot &s = slots_[i];
            if (!s.text) {
                s.text = text.data();
                s.head = head;
                s.hash = hash;
                s.len = static_cast<uint32_t>(text.size());
                count_++;
                return {&s.value, true};
            }
            if (s.hash == hash && s.head == head && s.len == text.size() &&
                (s.len <= 8 || std::memcmp(s.text + 8, text.data() + 8, s.len - 8) == 0))
                return {&s.value, false};
        }
    }

    size_t size() const { return count_; }

    // Calls visit(slot) for each text.
    template <class Visit> void each(Visit &&visit) const {
        for (const slot &s : slots_)
            if (s.text) visit(s);
    }

    // Empties the set, keeping its room.
    void reset() {
        if (count_) std::fill(slots_.begin(), slots_.end(), slot{});
        count_ = 0;
    }

    // Empties the set and lets its memory go.
    void clear() {
        std::vector<slot>().swap(slots_);
        count_ = 0;
    }

  private:
    static constexpr size_t MIN_CAP = 16;

    void rehash(size_t cap) {
        std::vector<slot> old(cap);
        old.swap(slots_);
        size_t mask = cap - 1;
        for (const slot &s : old) {
            if (!s.text) continue;
            size_t i = s.hash & mask;
            while (slots_[i].text) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<slot> slots_;
    size_t count_ = 0;
};

} // namespace parts
