// BSTR and SAFEARRAY. A BSTR is preceded by its length in bytes (32 bits) and ends with a NUL that the
// length does not count. A SAFEARRAY descriptor is preceded by a hidden header of this runtime that
// remembers the element type and, for record arrays, how to copy and clear a record; the live
// descriptors are kept in a set so that a stale or foreign pointer is refused by SafeArrayDestroy
// instead of freeing what it does not own.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "oleauto_internal.h"

namespace {

// Allocates, reads and frees length-prefixed strings and typed arrays. Public and internal array
// constructors end in Create, which lays out header and descriptor in one block, zero-fills a
// separate data block and registers the descriptor in a mutex-guarded set. SafeArrayDestroy,
// ArrayVartype and record reads consult that set before they touch the hidden header. The
// descriptor's feature flags decide how an element is copied out and released. A lock count raised
// by SafeArrayAccessData must be brought back to zero before the array can be destroyed.
constexpr uint32_t kMagic = 0x59524153;  // "SARY"

// Sits directly in front of the descriptor in the same allocation, so HeaderOf reaches it by
// subtracting its size. The 16-byte alignment pads the size to a multiple of 16, which keeps the
// descriptor behind it aligned.
struct alignas(16) Hidden {
    uint32_t magic;
    VARTYPE vt;
    plat::com::RecordOps ops;
};
static_assert(sizeof(Hidden) % alignof(SAFEARRAY) == 0, "the descriptor follows the header aligned");

std::mutex g_arrays_mutex;
// Callers must hold g_arrays_mutex while they use the returned set. The set is never deleted, so
// arrays destroyed by static destructors at exit still find it.
std::unordered_set<SAFEARRAY*>& LiveArrays() {
    static auto* set = new std::unordered_set<SAFEARRAY*>;
    return *set;
}

bool IsLive(SAFEARRAY* psa) {
    std::lock_guard lock(g_arrays_mutex);
    return LiveArrays().count(psa) != 0;
}

// Valid only for a descriptor built by Create; for any other pointer the bytes in front are not a
// Hidden. Check IsLive first, since this does no checking itself.
Hidden* HeaderOf(SAFEARRAY* psa) {
    return reinterpret_cast<Hidden*>(reinterpret_cast<char*>(psa) - sizeof(Hidden));
}

// Both outputs are set only on success. The flags matter beyond the size: FADF_BSTR and
// FADF_UNKNOWN make the element owning, so reads duplicate or AddRef it and destruction releases
// it.
bool ElementSize(VARTYPE vt, ULONG* size, USHORT* features) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            *size = 1;
            *features = FADF_HAVEVARTYPE;
            return true;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            *size = 2;
            *features = FADF_HAVEVARTYPE;
            return true;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            *size = 4;
            *features = FADF_HAVEVARTYPE;
            return true;
        case VT_I8:
        case VT_UI8:
            *size = 8;
            *features = FADF_HAVEVARTYPE;
            return true;
        case VT_BSTR:
            *size = sizeof(BSTR);
            *features = FADF_HAVEVARTYPE | FADF_BSTR;
            return true;
        case VT_UNKNOWN:
            *size = sizeof(IUnknown*);
            *features = FADF_HAVEVARTYPE | FADF_UNKNOWN;
            return true;
        // VT_RECORD lands here too, so SafeArrayCreate refuses it; record arrays need the copy and
        // clear functions that CreateRecordVector supplies.
        default:
            return false;
    }
}

// Total element count, or false when it overflows the address space.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
    size_t n = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const size_t c = psa->rgsabound[d].cElements;
        // Dividing tests the product before it can wrap; the zero check avoids dividing by zero,
        // and an empty dimension makes the count 0.
        if (c != 0 && n > std::numeric_limits<size_t>::max() / c) {
            return false;
        }
        n *= c;
    }
    *count = n;
    return true;
}

// Builds the descriptor and data; `bounds` first dimension first.
SAFEARRAY* Create(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds, ULONG size, USHORT features,
                  plat::com::RecordOps ops) {
    if (dims < 1 || dims > 64 || bounds == nullptr || size == 0) {
        return nullptr;
    }
    // SAFEARRAY already contains one bound, so only dims - 1 more are added: three dimensions need
    // room for two extra.
    const size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
    void* block = std::calloc(1, sizeof(Hidden) + descriptor);
    if (block == nullptr) {
        return nullptr;
    }
    auto* hidden = static_cast<Hidden*>(block);
    hidden->magic = kMagic;
    hidden->vt = vt;
    hidden->ops = ops;
    auto* psa = reinterpret_cast<SAFEARRAY*>(static_cast<char*>(block) + sizeof(Hidden));
    psa->cDims = static_cast<USHORT>(dims);
    psa->fFeatures = features;
    psa->cbElements = size;
    for (UINT d = 0; d < dims; ++d) {
        // For bounds {2 elements from 0} and {3 elements from 1}, rgsabound[0] holds the 3-element
        // dimension and rgsabound[1] the 2-element one. Every lookup by dimension must undo this
        // reversal.
        psa->rgsabound[dims - 1 - d] = bounds[d];  // stored last dimension first
    }
    size_t count = 0;
    // The element count may fit while the byte size does not, so both are checked;
    // SafeArrayDestroy later relies on this and ignores the result of ElementCount.
    if (!ElementCount(psa, &count) || count > std::numeric_limits<size_t>::max() / size) {
        std::free(block);
        return nullptr;
    }
    // At least one byte, so that the data pointer of an empty array is valid to lock and copy to.
    psa->pvData = std::calloc(count == 0 ? 1 : count, size);
    if (psa->pvData == nullptr) {
        std::free(block);
        return nullptr;
    }
    // Registration comes last, so no failure path above has to take the descriptor out of the set
    // again.
    std::lock_guard lock(g_arrays_mutex);
    LiveArrays().insert(psa);
    return psa;
}

// Offset of an element in elements, or false when an index is outside its dimension's bounds.
bool ElementOffset(const SAFEARRAY* psa, const LONG* indices, size_t* offset) {
    size_t off = 0;
    size_t stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        // Widened to 64 bits because the difference of two LONGs can exceed the LONG range, for
        // instance a large positive index with a negative lower bound.
        const int64_t rel = static_cast<int64_t>(indices[d]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<int64_t>(b.cElements)) {
            return false;
        }
        off += static_cast<size_t>(rel) * stride;
        stride *= b.cElements;
    }
    *offset = off;
    return true;
}

}  // namespace

namespace plat::com {

SAFEARRAY* CreateRecordVector(ULONG count, ULONG size, RecordOps ops) {
    SAFEARRAYBOUND bound{count, 0};
    return Create(VT_RECORD, 1, &bound, size, FADF_RECORD, ops);
}

bool ArrayVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (psa == nullptr || !IsLive(psa)) {
        return false;
    }
    *vt = HeaderOf(psa)->vt;
    return true;
}

SAFEARRAY* ByteVector(const uint8_t* data, size_t length) {
    // Checked before the cast below, which would otherwise silently shorten the length.
    if (length > std::numeric_limits<ULONG>::max()) {
        return nullptr;
    }
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(length));
    // An empty input may come with a null data pointer, which must not reach memcpy.
    if (psa != nullptr && length != 0) {
        std::memcpy(psa->pvData, data, length);
    }
    return psa;
}

bool ReadByteVector(SAFEARRAY* psa, std::vector<uint8_t>* out) {
    if (psa == nullptr || psa->cDims != 1 || psa->cbElements != 1) {
        return false;
    }
    VARTYPE vt = VT_EMPTY;
    // Rejects, for example, a live record array whose records are one byte long. An array not in
    // the live set has no known element type and is judged by its dimension count and element size
    // alone.
    if (ArrayVartype(psa, &vt) && vt != VT_UI1 && vt != VT_I1) {
        return false;
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied while the lock is held, so the result stays valid after the array is
    // destroyed. On every failure path `out` is left untouched.
    out->assign(bytes, bytes + psa->rgsabound[0].cElements);
    (void)SafeArrayUnaccessData(psa);
    return true;
}

BSTR AllocBstr(std::u16string_view text) {
    // Must precede the narrowing to UINT, or an oversized text would pass the callee's check with
    // a truncated length.
    if (text.size() > std::numeric_limits<UINT>::max() / 2 - 8) {
        return nullptr;
    }
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

}  // namespace plat::com

extern "C" {

// Stops at the first NUL; text with embedded NULs has to go through SysAllocStringLen. A null
// input gives null, while an empty string gives a real BSTR of length 0.
BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    while (psz[n] != 0) {
        ++n;
    }
    if (n > std::numeric_limits<UINT>::max() / 2 - 8) {
        return nullptr;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // Keeps the byte length within the 32-bit prefix: the largest accepted length is 2147483639
    // characters, or 4294967278 bytes, with room left for prefix and terminator.
    if (ui > std::numeric_limits<UINT>::max() / 2 - 8) {
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(ui) * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof(prefix));
    BSTR text = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    // A null source yields `ui` zeroed characters for the caller to fill in. It also covers an
    // empty view whose data pointer is null, which still becomes a valid empty BSTR.
    if (strIn != nullptr) {
        std::memcpy(text, strIn, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    text[ui] = 0;
    return text;
}

void STDAPICALLTYPE SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) {
        // The allocation starts at the length prefix, so that address, not the text pointer, goes
        // to free.
        std::free(reinterpret_cast<char*>(bstrString) - sizeof(uint32_t));
    }
}

UINT STDAPICALLTYPE SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) {
        return 0;
    }
    uint32_t prefix = 0;
    // The prefix counts bytes: "abc" stores 6 and yields 3. Embedded NULs are therefore included
    // in the length.
    std::memcpy(&prefix, reinterpret_cast<char*>(pbstr) - sizeof(uint32_t), sizeof(prefix));
    return prefix / sizeof(OLECHAR);
}

SAFEARRAY* STDAPICALLTYPE SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    ULONG size = 0;
    USHORT features = 0;
    if (!ElementSize(vt, &size, &features)) {
        return nullptr;
    }
    return Create(vt, cDims, rgsabound, size, features, plat::com::RecordOps{});
}

SAFEARRAY* STDAPICALLTYPE SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

// On success, releases what the elements own, then the data and the descriptor block. A locked
// array stays registered and intact, so the call can be repeated after unlocking.
HRESULT STDAPICALLTYPE SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return S_OK;
    }
    {
        std::lock_guard lock(g_arrays_mutex);
        // Looks up the pointer value alone, so a stale pointer is turned away before anything
        // behind it is read.
        auto it = LiveArrays().find(psa);
        if (it == LiveArrays().end()) {
            return E_INVALIDARG;
        }
        if (psa->cLocks != 0) {
            return DISP_E_ARRAYISLOCKED;
        }
        // Removing the entry under the mutex lets just one caller go on to free the array. The
        // elements are cleared after the mutex is released, because Release or ops.clear may run
        // code that calls back into these functions and the mutex is not recursive.
        LiveArrays().erase(it);
    }
    size_t count = 0;
    (void)ElementCount(psa, &count);  // checked when the array was made
    Hidden* hidden = HeaderOf(psa);
    char* data = static_cast<char*>(psa->pvData);
    // Treats all dimensions as one flat run. Elements never filled in are still zero from calloc,
    // and null strings and interfaces are skipped.
    for (size_t i = 0; i < count; ++i) {
        void* element = data + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            SysFreeString(*static_cast<BSTR*>(element));
        } else if (psa->fFeatures & FADF_UNKNOWN) {
            if (IUnknown* unknown = *static_cast<IUnknown**>(element)) {
                unknown->Release();
            }
        } else if ((psa->fFeatures & FADF_RECORD) && hidden->ops.clear != nullptr) {
            hidden->ops.clear(element);
        }
    }
    std::free(psa->pvData);
    std::free(hidden);
    return S_OK;
}

HRESULT STDAPICALLTYPE SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    // Each successful call needs a matching SafeArrayUnaccessData; until then SafeArrayDestroy
    // answers DISP_E_ARRAYISLOCKED.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT STDAPICALLTYPE SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    if (psa->cLocks == 0) {
        return E_UNEXPECTED;
    }
    --psa->cLocks;
    return S_OK;
}

// nDim counts from 1, first dimension first, while the bounds are stored reversed: with two
// dimensions, nDim 1 reads rgsabound[1].
HRESULT STDAPICALLTYPE SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim < 1 || nDim > psa->cDims) {
        return DISP_E_BADINDEX;
    }
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

// The upper bound is inclusive: 3 elements from 0 give 2, and an empty dimension gives one less
// than its lower bound.
HRESULT STDAPICALLTYPE SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim < 1 || nDim > psa->cDims) {
        return DISP_E_BADINDEX;
    }
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

// Hands the caller an independent copy: a new BSTR to free, an added interface reference to
// release, or a record copied through ops.copy. Whatever `pv` held before is overwritten without
// being released.
HRESULT STDAPICALLTYPE SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    size_t offset = 0;
    if (!ElementOffset(psa, rgIndices, &offset)) {
        return DISP_E_BADINDEX;
    }
    const char* element = static_cast<const char*>(psa->pvData) + offset * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR source = *reinterpret_cast<const BSTR*>(element);
        BSTR copy = nullptr;
        // A null element stays null and counts as success, so only a failed copy of a real string
        // reports E_OUTOFMEMORY.
        if (source != nullptr) {
            copy = SysAllocStringLen(source, SysStringLen(source));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        *static_cast<BSTR*>(pv) = copy;
    } else if (psa->fFeatures & FADF_UNKNOWN) {
        IUnknown* unknown = *reinterpret_cast<IUnknown* const*>(element);
        if (unknown != nullptr) {
            unknown->AddRef();
        }
        *static_cast<IUnknown**>(pv) = unknown;
    } else if (psa->fFeatures & FADF_RECORD) {
        // The copy function lives in the hidden header, so the array must be known as live before
        // that header is read; the other element kinds need only the descriptor.
        if (!IsLive(psa) || HeaderOf(psa)->ops.copy == nullptr) {
            return E_INVALIDARG;
        }
        HeaderOf(psa)->ops.copy(pv, element);
    } else {
        std::memcpy(pv, element, psa->cbElements);
    }
    return S_OK;
}

}  // extern "C"
