// Runtime-internal helpers around BSTRs and SAFEARRAYs for the library's own objects: arrays of
// records (built by the Mobile Broadband objects), the element type of an array, and small RAII
// holders. Thread-safe as the public calls are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <oleauto.h>

namespace plat::com {

// How the elements of a record array are deep-copied (into uninitialised memory) and cleared.
struct RecordOps {
    void (*copy)(void* destination, const void* source);
    void (*clear)(void* element);
};

// A one-dimensional array of `count` records of `size` bytes, lower bound 0, zero-filled; the array
// owns what the records point to and frees it through `ops.clear`. Null when memory runs out.
SAFEARRAY* CreateRecordVector(ULONG count, ULONG size, RecordOps ops);

// Element type of an array of this runtime; false for any other pointer.
bool ArrayVartype(SAFEARRAY* psa, VARTYPE* vt);

// A new VT_UI1 vector holding a copy of the bytes (null when memory runs out).
SAFEARRAY* ByteVector(const uint8_t* data, size_t length);
// The bytes of a one-dimensional array of 1-byte elements; false for anything else.
bool ReadByteVector(SAFEARRAY* psa, std::vector<uint8_t>* out);

BSTR AllocBstr(std::u16string_view text);

// Frees the array when it goes out of scope.
class ArrayHolder {
  public:
    explicit ArrayHolder(SAFEARRAY* psa = nullptr) : psa_(psa) {}
    ~ArrayHolder() { (void)SafeArrayDestroy(psa_); }
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    SAFEARRAY* get() const { return psa_; }

  private:
    SAFEARRAY* psa_;
};

class BstrHolder {
  public:
    explicit BstrHolder(BSTR b = nullptr) : b_(b) {}
    ~BstrHolder() { SysFreeString(b_); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    BSTR get() const { return b_; }

  private:
    BSTR b_;
};

}  // namespace plat::com
