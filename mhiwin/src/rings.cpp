// Ring arithmetic and the decimal parser shared by every engine file. Pure computations on host
// copies of the context elements: any IRQL, no locks (the caller holds the ring's lock).
#include "mhi_hw.h"

ULONG MhiRingOccupancy(ULONG64 RingBase, ULONG64 WritePointer, ULONG64 ReadPointer, ULONG Size) {
    ULONG writeIndex = MhiRingIndex(RingBase, WritePointer);
    ULONG readIndex = MhiRingIndex(RingBase, ReadPointer);
    if (Size == 0) {
        return MHI_RING_FULL;
    }
    if (writeIndex == readIndex) {
        return MHI_RING_EMPTY;
    }
    // One element stays unused, so that equal indices can only mean empty: with Size 8, write
    // index 7 and read index 0 already count as full.
    if ((writeIndex + 1) % Size == readIndex) {
        return MHI_RING_FULL;
    }
    return MHI_RING_PARTIAL;
}

ULONG MhiRingFreeCount(const MHI_RING_CONTEXT* Context) {
    ULONG writeIndex = MhiRingIndex(Context->RingBase, Context->WritePointer);
    ULONG readIndex = MhiRingIndex(Context->RingBase, Context->ReadPointer);
    // Adding the ring size before subtracting keeps the unsigned sum from wrapping: with 8
    // elements, read 2 and write 5 give (2 + 8 - 5 - 1) % 8 = 4. An empty ring gives one less than
    // its size.
    return (readIndex + MHI_RING_ELEMENTS - writeIndex - 1) % MHI_RING_ELEMENTS;
}

VOID MhiRingResetPointers(PMHI_RING_CONTEXT Context) {
    Context->ReadPointer = Context->RingBase;
    Context->WritePointer = Context->RingBase;
}

bool MhiRingPointerOutstanding(ULONG64 RingBase, ULONG64 ReadPointer, ULONG64 WritePointer, ULONG64 Pointer) {
    if (!MhiRingPointerValid(RingBase, Pointer)) {
        return false;
    }
    if (ReadPointer == WritePointer) {
        return false;
    }
    if (ReadPointer < WritePointer) {
        return Pointer >= ReadPointer && Pointer < WritePointer;
    }
    // Here the span has wrapped: in a ring of 8 with read at 6 and write at 2, elements 6, 7, 0
    // and 1 are outstanding.
    return Pointer >= ReadPointer || Pointer < WritePointer;
}

ULONG MhiParseDecimal(const CHAR* Text, SIZE_T Length) {
    ULONG64 value = 0;
    if (Text == NULL) {
        return 0;
    }
    for (SIZE_T i = 0; i < Length; i++) {
        CHAR c = Text[i];
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (ULONG64)(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow; 4294967296 yields
        // 0xFFFFFFFF.
        if (value > 0xFFFFFFFFull) {
            return 0xFFFFFFFF;
        }
    }
    return (ULONG)value;
}
