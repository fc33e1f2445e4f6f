// OLE Automation strings and arrays: BSTR (length-prefixed UTF-16 strings), VARIANT_BOOL, VARTYPE and
// SAFEARRAY with the calls that the Mobile Broadband API's users make. x64 Windows layouts.
//
// Arrays keep their descriptor as Windows does (bounds stored last dimension first, so that
// SafeArrayGetLBound(psa, 1, ...) reads the first dimension); the element type is remembered beside
// the descriptor. Arrays of BSTR and IUnknown pointers own their elements: SafeArrayGetElement hands
// out a copy (a new BSTR, an added reference) and SafeArrayDestroy frees them. Any thread may call
// these functions; one array must not be used by two threads at once.
#pragma once

#include <objbase.h>

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;

typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef unsigned short VARTYPE;
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
};

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;
static_assert(sizeof(SAFEARRAYBOUND) == 8, "SAFEARRAYBOUND is 8 bytes");
static_assert(sizeof(SAFEARRAY) == 32, "SAFEARRAY is 32 bytes on x64");

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200

#ifndef DISP_E_BADVARTYPE
#define DISP_E_BADVARTYPE PLAT_HR(0x80020008u)
#endif
#ifndef DISP_E_BADINDEX
#define DISP_E_BADINDEX PLAT_HR(0x8002000Bu)
#endif
#ifndef DISP_E_ARRAYISLOCKED
#define DISP_E_ARRAYISLOCKED PLAT_HR(0x8002000Du)
#endif

extern "C" {
// A new BSTR holding a copy of the NUL-terminated text; null for a null text or when memory runs out.
BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz);
// A new BSTR of `ui` characters copied from `strIn` (zero-filled when strIn is null), NUL-terminated.
BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Frees a BSTR; null is allowed.
void STDAPICALLTYPE SysFreeString(BSTR bstrString);
// Characters in the BSTR, from its length prefix (embedded NULs count); 0 for null.
UINT STDAPICALLTYPE SysStringLen(BSTR pbstr);

// A new array of `cDims` dimensions (1 to 64) of the element type: VT_I1, VT_UI1, VT_I2, VT_UI2,
// VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_BOOL, VT_ERROR, VT_BSTR or VT_UNKNOWN. Elements
// are zeroed. Null for another type, a bad dimension count or a size that overflows.
SAFEARRAY* STDAPICALLTYPE SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* STDAPICALLTYPE SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the array and its elements. DISP_E_ARRAYISLOCKED while data access is outstanding,
// E_INVALIDARG for a pointer that is not a live array of this runtime. Null is allowed.
HRESULT STDAPICALLTYPE SafeArrayDestroy(SAFEARRAY* psa);
// Locks the array and returns its data; each success must be balanced by SafeArrayUnaccessData.
HRESULT STDAPICALLTYPE SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
// E_UNEXPECTED when the array is not locked.
HRESULT STDAPICALLTYPE SafeArrayUnaccessData(SAFEARRAY* psa);
// Bounds of dimension nDim (1 = the first); DISP_E_BADINDEX for a dimension out of range.
HRESULT STDAPICALLTYPE SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT STDAPICALLTYPE SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Copies one element, indices given first dimension first, into `pv`: a new BSTR, an added
// reference or a deep copy of a record, which the caller then owns. DISP_E_BADINDEX for an index
// outside the bounds.
HRESULT STDAPICALLTYPE SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
}
