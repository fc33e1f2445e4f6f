// WDFMEMORY, WDFSTRING, WDFSPINLOCK and WDFWAITLOCK. Memory and locks up to DISPATCH_LEVEL, strings at
// PASSIVE_LEVEL, wait locks at PASSIVE_LEVEL (up to DISPATCH_LEVEL with a zero time-out).
#include "fx_misc.h"

#include "fx_driver.h"

namespace fx {

// Only pool that WdfMemoryCreate allocated is freed here; a preallocated buffer stays with its
// caller. tag_ has to be the tag used for the allocation. Clearing the pointer keeps a second call
// from freeing twice.
void Memory::Dispose() {
    if (owned_ && buffer_ != nullptr) {
        ExFreePoolWithTag(buffer_, tag_);
        buffer_ = nullptr;
    }
}

void String::Set(std::u16string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    // Keep a terminator behind the counted text, as registry strings carry one.
    text_.reserve(text_.size() + 1);
}

// Hands out a pointer into text_, not a copy. The result is valid only until the next Set or the
// end of the object, since the mutex covers just this call.
void String::Get(PUNICODE_STRING out) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = text_.size() * sizeof(WCHAR);
    // UNICODE_STRING counts bytes in a USHORT. 40000 characters would need 80000 bytes, so the
    // reported length is cut to 65532, or 32766 whole characters. The stored text keeps its full
    // length.
    if (bytes > 0xFFFC) {
        bytes = 0xFFFC;
    }
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes);
    // An empty string is reported as length 0 with a null Buffer, so callers must check Length
    // before they read.
    out->Buffer = text_.empty() ? nullptr : text_.data();
}

NTSTATUS WaitLockObject::Acquire(PLONGLONG timeout) {
    // A null time-out waits without limit and passes the wait status through unchanged.
    if (timeout == nullptr) {
        return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
    }
    LARGE_INTEGER due;
    // The kernel's convention applies: negative values are relative and positive ones absolute, in
    // units of 100 ns, so -10000 waits 1 ms. Zero only polls.
    due.QuadPart = *timeout;
    NTSTATUS status = KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, &due);
    // Every other outcome is folded into STATUS_TIMEOUT. NT_SUCCESS accepts that value, so callers
    // must compare with STATUS_SUCCESS to know that they hold the lock.
    return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace fx

using fx::Object;
using fx::Type;

extern "C" {

NTSTATUS NTAPI WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                               size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer) {
    FX_CALLER_SCOPE();
    // The low bit of POOL_TYPE tells paged from nonpaged pool. PagedPool (1) limits the caller to
    // APC_LEVEL, while NonPagedPoolNx (512) has the bit clear and allows DISPATCH_LEVEL.
    km::RequireIrqlAtMost((PoolType & 1) == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, "WdfMemoryCreate");
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    if (Buffer != nullptr) {
        *Buffer = nullptr;
    }
    if (BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!fx::AttributesValid(Attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Object* parent = Attributes != nullptr && Attributes->ParentObject != nullptr
                         ? Object::FromHandle(Attributes->ParentObject, "WdfMemoryCreate")
                         : nullptr;
    ULONG tag = PoolTag;
    // A zero tag is replaced in steps: the parent's driver supplies its tag, without a parent the
    // current driver does, and the constant serves when there is no driver.
    if (tag == 0) {
        fx::Driver* driver = parent != nullptr ? parent->driver() : fx::CurrentDriver();
        tag = driver != nullptr ? driver->poolTag() : 0x72447846;  // "FxDr"
    }
    void* buffer = ExAllocatePoolWithTag(PoolType, BufferSize, tag);
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here the Memory object owns the buffer and remembers the resolved tag. If Init fails,
    // Delete() is enough, because Dispose frees the pool; a separate free would release it twice.
    auto* memory = new fx::Memory(buffer, BufferSize, tag, true);
    NTSTATUS status = memory->Init(parent, Attributes);
    if (!NT_SUCCESS(status)) {
        memory->Delete();
        return status;
    }
    *Memory = static_cast<WDFMEMORY>(memory->handle());
    if (Buffer != nullptr) {
        *Buffer = buffer;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                           WDFMEMORY* Memory) {
    FX_CALLER_SCOPE();
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfMemoryCreatePreallocated");
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    if (Buffer == nullptr || BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!fx::AttributesValid(Attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Object* parent = Attributes != nullptr && Attributes->ParentObject != nullptr
                         ? Object::FromHandle(Attributes->ParentObject, "WdfMemoryCreatePreallocated")
                         : nullptr;
    // The false flag marks the buffer as not owned, so the tag of 0 is never used. The caller must
    // keep the buffer alive as long as the memory object is in use.
    auto* memory = new fx::Memory(Buffer, BufferSize, 0, false);
    NTSTATUS status = memory->Init(parent, Attributes);
    if (!NT_SUCCESS(status)) {
        memory->Delete();
        return status;
    }
    *Memory = static_cast<WDFMEMORY>(memory->handle());
    return STATUS_SUCCESS;
}

PVOID NTAPI WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    auto* memory = Object::From<fx::Memory>(Memory, Type::Memory, "WdfMemoryGetBuffer");
    if (BufferSize != nullptr) {
        *BufferSize = memory->size();
    }
    return memory->buffer();
}

NTSTATUS NTAPI WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                     size_t NumBytesToCopyTo) {
    auto* memory = Object::From<fx::Memory>(SourceMemory, Type::Memory, "WdfMemoryCopyToBuffer");
    // The offset is tested first, so the subtraction cannot wrap, as adding offset and length
    // could. With a size of 16 and an offset of 12, up to 4 bytes may be copied; an offset of 16
    // allows only a copy of zero bytes.
    if (Buffer == nullptr || SourceOffset > memory->size() ||
        NumBytesToCopyTo > memory->size() - SourceOffset) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    memcpy(Buffer, static_cast<char*>(memory->buffer()) + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                       size_t NumBytesToCopyFrom) {
    auto* memory = Object::From<fx::Memory>(DestinationMemory, Type::Memory, "WdfMemoryCopyFromBuffer");
    // The same bounds rule as in WdfMemoryCopyToBuffer, applied to the destination, so a refused
    // copy leaves the memory object untouched.
    if (Buffer == nullptr || DestinationOffset > memory->size() ||
        NumBytesToCopyFrom > memory->size() - DestinationOffset) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // memcpy requires that Buffer does not overlap the target range, which matters if a caller
    // passes a pointer obtained from WdfMemoryGetBuffer.
    memcpy(static_cast<char*>(memory->buffer()) + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes,
                               WDFSTRING* String) {
    FX_CALLER_SCOPE();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfStringCreate");
    if (String == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *String = nullptr;
    if (!fx::AttributesValid(StringAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Length counts bytes of two-byte characters, so 3 is rejected. A null Buffer is accepted only
    // with Length 0, and a null UnicodeString skips these checks altogether.
    if (UnicodeString != nullptr &&
        (UnicodeString->Length % 2 != 0 || UnicodeString->Length > UnicodeString->MaximumLength ||
         (UnicodeString->Length > 0 && UnicodeString->Buffer == nullptr))) {
        return STATUS_INVALID_PARAMETER;
    }
    Object* parent = StringAttributes != nullptr && StringAttributes->ParentObject != nullptr
                         ? Object::FromHandle(StringAttributes->ParentObject, "WdfStringCreate")
                         : nullptr;
    auto* string = new fx::String;
    NTSTATUS status = string->Init(parent, StringAttributes);
    if (!NT_SUCCESS(status)) {
        string->Delete();
        return status;
    }
    // The text is filled in before the handle is handed out, so the caller never sees the string
    // without it.
    string->Set(fx::ToU16(UnicodeString));
    *String = static_cast<WDFSTRING>(string->handle());
    return STATUS_SUCCESS;
}

VOID NTAPI WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfStringGetUnicodeString");
    Object::From<fx::String>(String, Type::String, "WdfStringGetUnicodeString")->Get(UnicodeString);
}

NTSTATUS NTAPI WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
    FX_CALLER_SCOPE();
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfSpinLockCreate");
    if (SpinLock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *SpinLock = nullptr;
    if (!fx::AttributesValid(SpinLockAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Object* parent = SpinLockAttributes != nullptr && SpinLockAttributes->ParentObject != nullptr
                         ? Object::FromHandle(SpinLockAttributes->ParentObject, "WdfSpinLockCreate")
                         : nullptr;
    auto* lock = new fx::SpinLockObject;
    NTSTATUS status = lock->Init(parent, SpinLockAttributes);
    if (!NT_SUCCESS(status)) {
        // The output handle was cleared above and stays null on this path, so the caller has
        // nothing to delete.
        lock->Delete();
        return status;
    }
    *SpinLock = static_cast<WDFSPINLOCK>(lock->handle());
    return STATUS_SUCCESS;
}

VOID NTAPI WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfSpinLockAcquire");
    Object::From<fx::SpinLockObject>(SpinLock, Type::SpinLock, "WdfSpinLockAcquire")->Acquire();
}

VOID NTAPI WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
    // A spin lock is held at DISPATCH_LEVEL, so any other IRQL here means the caller changed the
    // level or does not hold the lock.
    km::RequireIrqlExactly(DISPATCH_LEVEL, "WdfSpinLockRelease");
    Object::From<fx::SpinLockObject>(SpinLock, Type::SpinLock, "WdfSpinLockRelease")->Release();
}

NTSTATUS NTAPI WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
    FX_CALLER_SCOPE();
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWaitLockCreate");
    if (Lock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Lock = nullptr;
    if (!fx::AttributesValid(LockAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    Object* parent = LockAttributes != nullptr && LockAttributes->ParentObject != nullptr
                         ? Object::FromHandle(LockAttributes->ParentObject, "WdfWaitLockCreate")
                         : nullptr;
    auto* lock = new fx::WaitLockObject;
    NTSTATUS status = lock->Init(parent, LockAttributes);
    if (!NT_SUCCESS(status)) {
        lock->Delete();
        return status;
    }
    *Lock = static_cast<WDFWAITLOCK>(lock->handle());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
    // Only a zero time-out is sure not to block, and blocking is forbidden at DISPATCH_LEVEL. A
    // null pointer means an unlimited wait, so it falls under the PASSIVE_LEVEL limit.
    km::RequireIrqlAtMost(Timeout != nullptr && *Timeout == 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL,
                          "WdfWaitLockAcquire");
    return Object::From<fx::WaitLockObject>(Lock, Type::WaitLock, "WdfWaitLockAcquire")->Acquire(Timeout);
}

VOID NTAPI WdfWaitLockRelease(WDFWAITLOCK Lock) {
    // The limit is DISPATCH_LEVEL because a lock taken there with a zero time-out must also be
    // released there.
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWaitLockRelease");
    Object::From<fx::WaitLockObject>(Lock, Type::WaitLock, "WdfWaitLockRelease")->Release();
}

}  // extern "C"
