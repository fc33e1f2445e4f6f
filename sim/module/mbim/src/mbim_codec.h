// Little-endian field access and information-buffer building for the MBIM function. Offsets of
// offset/size pairs are relative to the start of the structure that holds them; variable data
// follows the fixed part, each block padded to a multiple of four bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/mbim/mbim_protocol.h"

namespace sim::mbim {

inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline Uuid GetUuid(const uint8_t* p) {
    Uuid uuid;
    std::memcpy(uuid.data(), p, uuid.size());
    return uuid;
}

// Reads fields of one structure of `size` bytes; every access is bounds-checked.
class InfoReader {
  public:
    InfoReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    bool U32(size_t at, uint32_t* value) const {
        if (at > size_ || size_ - at < 4) {
            return false;
        }
        *value = Get32(data_ + at);
        return true;
    }
    // The offset/size pair at `at`, checked to lie inside the structure. A zero size is valid
    // whatever the offset.
    bool Block(size_t at, size_t* offset, size_t* length) const {
        uint32_t off = 0;
        uint32_t len = 0;
        if (!U32(at, &off) || !U32(at + 4, &len)) {
            return false;
        }
        if (len == 0) {
            *offset = 0;
            *length = 0;
            return true;
        }
        if (off > size_ || size_ - off < len) {
            return false;
        }
        *offset = off;
        *length = len;
        return true;
    }
    InfoReader Sub(size_t offset, size_t length) const { return InfoReader(data_ + offset, length); }
    // UTF-16LE text referenced by the pair at `at`: an even size of at most `max_chars` characters.
    bool Text(size_t at, size_t max_chars, std::u16string* text) const {
        size_t off = 0;
        size_t len = 0;
        if (!Block(at, &off, &len) || len % 2 != 0 || len / 2 > max_chars) {
            return false;
        }
        text->clear();
        for (size_t i = 0; i < len; i += 2) {
            text->push_back(static_cast<char16_t>(data_[off + i] | data_[off + i + 1] << 8));
        }
        return true;
    }
    const uint8_t* data() const { return data_; }

  private:
    const uint8_t* data_;
    size_t size_;
};

// Builds one structure: a zeroed fixed part of `fixed_size` bytes, then referenced blocks.
class InfoBuilder {
  public:
    explicit InfoBuilder(size_t fixed_size) : bytes_(fixed_size, 0) {}

    void U32(size_t at, uint32_t value) { Put32(bytes_.data() + at, value); }
    void U64(size_t at, uint64_t value) {
        U32(at, static_cast<uint32_t>(value));
        U32(at + 4, static_cast<uint32_t>(value >> 32));
    }
    void Bytes(size_t at, const uint8_t* data, size_t length) {
        std::memcpy(bytes_.data() + at, data, length);
    }
    // Appends `block` (padded to four bytes) and writes its offset/size pair at `at`; an empty block
    // gets the pair {0, 0}.
    void Block(size_t at, const std::vector<uint8_t>& block) {
        if (block.empty()) {
            U32(at, 0);
            U32(at + 4, 0);
            return;
        }
        U32(at, static_cast<uint32_t>(bytes_.size()));
        U32(at + 4, static_cast<uint32_t>(block.size()));
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        bytes_.resize((bytes_.size() + 3) & ~size_t{3}, 0);
    }
    void Text(size_t at, std::u16string_view text) {
        std::vector<uint8_t> block;
        block.reserve(text.size() * 2);
        for (char16_t c : text) {
            block.push_back(static_cast<uint8_t>(c));
            block.push_back(static_cast<uint8_t>(c >> 8));
        }
        Block(at, block);
    }
    std::vector<uint8_t> Take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_;
};

// The 16-byte status-style messages: OPEN_DONE, CLOSE_DONE, FUNCTION_ERROR.
inline std::vector<uint8_t> StatusMessage(uint32_t type, uint32_t tid, uint32_t status) {
    std::vector<uint8_t> m(kStatusMsgSize);
    Put32(&m[0], type);
    Put32(&m[4], static_cast<uint32_t>(m.size()));
    Put32(&m[8], tid);
    Put32(&m[12], status);
    return m;
}

// A whole (unfragmented) COMMAND_DONE or INDICATE_STATUS message; `status` is left out of an
// indication. The fragment header reads {1, 0}.
std::vector<uint8_t> ServiceMessage(uint32_t type, uint32_t tid, const Uuid& service, uint32_t cid,
                                    uint32_t status, const std::vector<uint8_t>& information);

// Splits a message with a fragment header into transfers of at most `limit` bytes (limit >= 64).
std::vector<std::vector<uint8_t>> Fragment(const std::vector<uint8_t>& message, uint32_t limit);

}  // namespace sim::mbim
