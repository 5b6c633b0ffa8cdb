// SPDX-License-Identifier: MIT
// A set of non-empty texts, each with a value of the caller's, for the
// distinct counts and frequencies over parts: open addressing with linear
// probing, at most half full. The texts are not copied: they stay in the
// tables' stores, which outlive the set. A slot also holds a text's first 8
// bytes, so that shorter texts are told apart without reading the store.
#ifndef QUENDLE_CSV_PARTS_TEXT_TABLE_H
#define QUENDLE_CSV_PARTS_TEXT_TABLE_H

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace quendle_parts {

template <class Value> class text_table {
  public:
    struct slot {
        const char *text = nullptr; // null: a free slot
        uint64_t head = 0;          // text_head of the text
        uint32_t len = 0, hash = 0;
        Value value{};
    };

    // Fetches the first slot of hash into the cache ahead of its use.
    void prefetch(uint32_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // Room for n texts without growing.
    void reserve(size_t n) {
        size_t cap = MIN_CAP;
        while (cap / 2 < n + 1) cap *= 2;
        if (cap > slots_.size()) rehash(cap);
    }

    // The value of a non-empty text with this hash (the low bits of its
    // 64-bit hash) and head (its first 8 bytes, zero above), a new one value-initialised; the flag says it
    // is new.
    std::pair<Value *, bool> insert(std::string_view text, uint64_t head, uint32_t hash) {
        if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? MIN_CAP : 2 * slots_.size());
        size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            slot &s = slots_[i];
            if (!s.text) {
                s.text = text.data();
                s.head = head;
                s.len = static_cast<uint32_t>(text.size());
                s.hash = hash;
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

} // namespace quendle_parts

#endif
