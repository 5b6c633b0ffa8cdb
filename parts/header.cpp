// SPDX-License-Identifier: MIT
// A file's first record read alone from its start, through the
// decompressor when it is compressed and from a pipe as from a file, so
// that its names cost what the first record costs to read.
#include "decompress.h"
#include "frame.h"
#include "layout.h"
#include "source.h"

#include <string>

using namespace parts;

namespace {

// Pieces read from the content at a time: the amounts the decoding and the
// text stream ask for, so that little is decompressed beyond them.
constexpr uint64_t BLOCK = 4096;

// The content read once from its start. What was read is held, so that the
// first bytes, read for the decoding, are read again as text; the size is
// unknown (the largest one) until the end has been read.
class held_content final : public byte_reader {
  public:
    held_content() = default;
    held_content(const held_content &) = delete;
    held_content &operator=(const held_content &) = delete;
    ~held_content() override { source_close(src_); }

    bool open(const char *path) {
        path_ = path;
        src_ = source_open(path);
        return src_ != nullptr;
    }

    int64_t read_at(uint64_t offset, char *dst, uint64_t n) const override {
        while (held_.size() < offset + n && !ended_)
            if (!pull(offset + n - held_.size())) return -1;
        if (offset >= held_.size()) return 0;
        uint64_t got = held_.size() - offset < n ? held_.size() - offset : n;
        held_.copy(dst, got, offset);
        return static_cast<int64_t>(got);
    }
    uint64_t size() const override { return ended_ ? held_.size() : UINT64_MAX; }
    const char *path() const override { return path_.c_str(); }

  private:
    // Reads up to want more bytes (a read is a cache's fill, so it keeps
    // read_at const). False with the message set.
    bool pull(uint64_t want) const {
        size_t before = held_.size();
        held_.resize(before + (want < BLOCK ? BLOCK : want));
        int64_t got = source_read(src_, reinterpret_cast<unsigned char *>(held_.data() + before),
                                  held_.size() - before);
        held_.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got == 0) ended_ = true;
        return got >= 0;
    }

    byte_source *src_ = nullptr;
    std::string path_;
    mutable std::string held_;
    mutable bool ended_ = false;
};

} // namespace

extern "C" int csvp_read_header(const char *path, const csvp_options *opts, csv_table *out) {
    return entry(-1, [&] {
        if (!out) {
            csv_set_error("out is NULL");
            return -1;
        }
        *out = csv_table{};
        if (!path) {
            csv_set_error("path is NULL");
            return -1;
        }
        csvp_options o;
        held_content content;
        layout lay;
        if (!checked_options(opts, &o) || !content.open(path) ||
            !read_decoding(content, o, &lay.how))
            return -1;
        text_stream stream(content, lay.how, BLOCK);
        if (!read_layout(stream, o, &lay)) return -1;
        *out = lay.names;
        lay.names = csv_table{};
        return 0;
    });
}
