// SPDX-License-Identifier: MIT
// Distinct texts counted over parts: each part's texts of a column spread
// into buckets by the top bits of their hashes, and each bucket then merged
// over all parts on a thread of its own, in pieces whose sets stay in the
// cache.
#pragma once

#include "merge_common.h"
#include "text_table.h"

#include <algorithm>

namespace parts {

// The bits of a hash that choose a text's bucket, for a column of `rows`
// texts counted by `workers` threads: about four buckets per worker, so
// that their counts share out, but none for a few thousand texts.
inline int bucket_bits(int workers, int64_t rows) {
    int bits = 0;
    while (bits < 8 && (1 << bits) < 4 * workers && (rows >> bits) > 4096) bits++;
    return bits;
}

// The texts of one column of one part, bound for 2^bits buckets. While
// they are few they are gathered in a set, which keeps a SetValue for each
// distinct text; once the set would outgrow the cache it is spilled into
// the buckets, and every later text is appended to its bucket as it comes,
// with an EntryValue, for the merge to tell equal ones apart. EntryValue is
// made from a SetValue when the set spills.
template <class SetValue, class EntryValue> class part_texts {
  public:
    using entry = text_entry<EntryValue>;

    // For a part of at most `cells` texts.
    part_texts(int bits, int64_t cells)
        : bits_(bits), cells_(static_cast<uint64_t>(cells)), buckets_(size_t{1} << bits) {}

    // Whether the next text goes into the set: false once it has spilled,
    // which it does here when it is full.
    bool in_set() {
        seen_++;
        if (!spilled_ && set_.size() >= SET_MOST) spill();
        return !spilled_;
    }

    text_table<SetValue> &set() { return set_; }

    // Fetches what the text of h will touch into the cache.
    void prefetch(const hashed_cell &h) const {
        if (!spilled_) set_.prefetch(h.hash);
    }

    // Appends a text, after the set has spilled; its value.
    EntryValue *append(const hashed_cell &h) {
        std::vector<entry> &b = buckets_[bucket_of(h.hash)];
        b.push_back({h.text.data(), h.head, h.hash, static_cast<uint32_t>(h.text.size()), {}});
        return &b.back().value;
    }

    // Puts what the set holds into the buckets, once the part is walked.
    void finish() {
        distinct_ = !spilled_;
        if (!spilled_) spill();
    }

    const std::vector<entry> &bucket(size_t b) const { return buckets_[b]; }
    // Whether each bucket holds distinct texts (the set never spilled).
    bool distinct() const { return distinct_; }
    void release(size_t b) { std::vector<entry>().swap(buckets_[b]); }

  private:
    // The texts a set holds at most, about 320 KiB of slots.
    static constexpr size_t SET_MOST = 4096;

    size_t bucket_of(uint64_t hash) const { return bits_ ? hash >> (64 - bits_) : 0; }

    // Moves the set's texts into the buckets, each given room for its share
    // of the texts still to come, so that it never grows by copying.
    void spill() {
        size_t share = (set_.size() + (cells_ - seen_ + 1)) >> bits_;
        for (std::vector<entry> &b : buckets_) b.reserve(share + share / 8 + 16);
        set_.each([&](const text_entry<SetValue> &s) {
            buckets_[bucket_of(s.hash)].push_back(
                {s.text, s.head, s.hash, s.len, EntryValue(s.value)});
        });
        set_.clear();
        spilled_ = true;
    }

    int bits_;
    uint64_t cells_, seen_ = 0;
    bool spilled_ = false, distinct_ = false;
    text_table<SetValue> set_;
    std::vector<std::vector<entry>> buckets_;
};

// Merges bucket b of the column's part_texts of every part (parts[p] for
// p in [0, n)), whose buckets took the top `bits` bits of the hashes: each
// distinct text's entries are combined, in part order, by
// merge(value, entry value, first) into one value, and visit(entry) is
// called once for each distinct text with its combined value. The bucket's
// entries are spread by the next bits of their hashes into pieces of a few
// thousand, each merged in a set that stays in the cache.
template <class Texts, class Merge, class Visit>
void merge_bucket(Texts *const *parts, int n, int bits, size_t b, Merge &&merge, Visit &&visit) {
    using entry = typename Texts::entry;
    using value_type = decltype(entry::value);
    constexpr size_t PIECE_ENTRIES = 4096;
    size_t total = 0;
    int holding = 0, holder = 0;
    for (int p = 0; p < n; p++) {
        size_t size = parts[p]->bucket(b).size();
        total += size;
        if (size) holding++, holder = p;
    }
    // Distinct texts of one part alone need no merge.
    if (holding == 1 && parts[holder]->distinct()) {
        for (const entry &e : parts[holder]->bucket(b)) visit(e);
        parts[holder]->release(b);
        return;
    }
    text_table<value_type> set;
    auto add = [&](const entry &e) {
        auto [value, added] = set.insert(std::string_view(e.text, e.len), e.head, e.hash);
        merge(*value, e.value, added);
    };
    int piece_bits = 0;
    while (piece_bits < 12 && (total >> piece_bits) > PIECE_ENTRIES) piece_bits++;
    if (piece_bits == 0) {
        set.reserve(total);
        for (int p = 0; p < n; p++) {
            for (const entry &e : parts[p]->bucket(b)) add(e);
            parts[p]->release(b);
        }
        set.each(visit);
        return;
    }
    auto piece_of = [&](uint64_t hash) {
        return piece_bits ? (hash << bits) >> (64 - piece_bits) : 0;
    };
    // The entries in order of their pieces, part order kept within each.
    std::vector<size_t> starts((size_t{1} << piece_bits) + 1, 0);
    for (int p = 0; p < n; p++)
        for (const entry &e : parts[p]->bucket(b)) starts[piece_of(e.hash) + 1]++;
    for (size_t i = 1; i < starts.size(); i++) starts[i] += starts[i - 1];
    std::vector<entry> sorted(total);
    std::vector<size_t> at(starts.begin(), starts.end() - 1);
    for (int p = 0; p < n; p++) {
        for (const entry &e : parts[p]->bucket(b)) sorted[at[piece_of(e.hash)]++] = e;
        parts[p]->release(b);
    }
    for (size_t piece = 0; piece + 1 < starts.size(); piece++) {
        set.reserve(starts[piece + 1] - starts[piece]);
        for (size_t i = starts[piece]; i < starts[piece + 1]; i++) add(sorted[i]);
        set.each(visit);
        set.reset();
    }
}

} // namespace parts
