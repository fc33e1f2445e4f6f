// Pool accounting and injected failures, contiguous memory with device DMA, register access through
// mapped I/O space, and configuration access through the I/O ports.
#include <gtest/gtest.h>
#include <km/test.h>
#include <ntddk.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "plat/pcibus.h"
#include "plat/physmem.h"

namespace {

// Two tags let the tests show that accounting and injected failures keep tags apart.
constexpr ULONG kTag = km::test::Tag("JMHI");
constexpr ULONG kOtherTag = km::test::Tag("MUDE");

class Pool : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Requested failures live outside the fixture, so one left over would make allocations in a
    // later test fail.
    void TearDown() override { km::test::ClearPoolFailures(); }
};

TEST_F(Pool, BlocksAreCountedByTagUntilFreed) {
    EXPECT_EQ(memcmp(&kTag, "JMHI", 4), 0);  // the tag's bytes in memory read J, M, H, I
    // The two blocks under kTag add up to 100 + 28 = 128 bytes. The third has the other tag and
    // must not appear in those figures.
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
    PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, kTag);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(km::test::PoolInUse(kTag).blocks, 2u);
    EXPECT_EQ(km::test::PoolInUse(kTag).bytes, 128u);
    EXPECT_EQ(km::test::PoolBlocks(kTag), (std::vector<size_t>{100, 28}));
    // Only the ExAllocatePool2 block is checked for zeros; ExAllocatePoolWithTag makes no promise
    // about its contents.
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(static_cast<UCHAR*>(b)[i], 0) << "ExAllocatePool2 zero-fills";
    }
    ExFreePoolWithTag(a, kTag);
    // ExFreePool is given no tag, yet the count under kOtherTag must still drop, so the block's
    // own tag has to be remembered from the allocation.
    ExFreePool(c);
    EXPECT_EQ(km::test::PoolInUse(kTag).blocks, 1u);
    EXPECT_EQ(km::test::PoolInUse(kOtherTag).blocks, 0u);
    ExFreePoolWithTag(b, kTag);
    EXPECT_EQ(km::test::PoolInUse(kTag).bytes, 0u);
}

// ExAllocatePool2 needs exactly one pool type. No type and two types both give null, and neither
// call may leave a block in the accounts.
TEST_F(Pool, Pool2RefusesAmbiguousFlags) {
    EXPECT_EQ(ExAllocatePool2(0, 16, kTag), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 16, kTag), nullptr);
    EXPECT_EQ(km::test::PoolInUse(kTag).blocks, 0u);
}

// One failure request and the allocations to try it on. Among allocations that match `tag`, the
// first `skip` succeed, the next `count` fail, and later ones succeed again.
struct Injection {
    const char* name;
    // 0 matches allocations of any tag.
    ULONG tag;
    uint64_t skip;
    uint64_t count;
    // Allocations in order (tag of each) and which of them fail.
    std::vector<ULONG> tags;
    // Runs parallel to `tags`: entry i tells whether allocation i must fail, so both vectors need
    // the same length.
    std::vector<bool> fails;
};

void PrintTo(const Injection& injection, std::ostream* os) {
    *os << injection.name;
}

class PoolInjection : public testing::TestWithParam<Injection> {
  protected:
    void TearDown() override { km::test::ClearPoolFailures(); }
};

TEST_P(PoolInjection, FailsExactlyTheChosenAllocations) {
    const Injection& p = GetParam();
    // The request has to be in place before the first allocation, as it counts matching
    // allocations from here on.
    km::test::FailPoolAllocations(p.tag, p.skip, p.count);
    std::vector<PVOID> blocks;
    uint64_t failures = 0;
    for (size_t i = 0; i < p.tags.size(); ++i) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, p.tags[i]);
        EXPECT_EQ(block == nullptr, p.fails[i]) << "allocation " << i;
        if (block != nullptr) {
            // Freed at once, with the tag it was allocated with, so that no case leaves blocks
            // behind for tests that check the accounts.
            ExFreePoolWithTag(block, p.tags[i]);
        } else {
            failures += 1;
        }
    }
    // The library's own count must agree with the nulls seen here, so a failure that was not asked
    // for or not counted shows up.
    EXPECT_EQ(km::test::PoolFailuresInjected(), failures);
}

// In "OnlyTheTag" the kTag allocations use up nothing: numbers 1 and 3 fail as the two requested,
// and number 4 succeeds although its tag matches. In "AllFromTheSecond" the first kTag block
// passes, and the huge count makes each later one fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolInjection,
    testing::Values(Injection{"NextOne", 0, 0, 1, {kTag, kTag, kOtherTag}, {true, false, false}},
                    Injection{
                        "ThirdOfAnyTag", 0, 2, 1, {kTag, kOtherTag, kTag, kTag}, {false, false, true, false}},
                    Injection{"OnlyTheTag",
                              kOtherTag,
                              0,
                              2,
                              {kTag, kOtherTag, kTag, kOtherTag, kOtherTag},
                              {false, true, false, true, false}},
                    Injection{"AllFromTheSecond",
                              kTag,
                              1,
                              UINT64_MAX,
                              {kTag, kTag, kTag, kOtherTag},
                              {false, true, true, false}}),
    [](const testing::TestParamInfo<Injection>& info) { return info.param.name; });

TEST_F(Pool, FreeingTwiceIsABugCheck) {
    // The first free is correct and has to pass silently; the second names a block that is no
    // longer allocated.
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePoolWithTag(p, kTag);
            ExFreePoolWithTag(p, kTag);
        },
        "BUGCHECK: ExFreePoolWithTag of .*not an allocated pool block");
}

TEST_F(Pool, FreeingWithAnotherTagIsABugCheck) {
    // The message gives both tags as text, the one passed and the one recorded, so the wrong owner
    // can be found from the output alone.
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePoolWithTag(p, kOtherTag);
        },
        "BUGCHECK: ExFreePoolWithTag of .* with tag 'MUDE', allocated with tag 'JMHI'");
}

TEST_F(Pool, AllocationAboveDispatchIsABugCheck) {
    // Non-paged memory may be allocated up to DISPATCH_LEVEL, so the limit in the message is 2.
    // The next test gets 1 for paged pool.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(5, &old);
            ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
        },
        "BUGCHECK: ExAllocatePoolWithTag called at IRQL 5 \\(maximum 2\\)");
}

TEST_F(Pool, PagedAllocationAtDispatchIsABugCheck) {
    // Paged memory may need a page fault to be served, which cannot happen at DISPATCH_LEVEL. The
    // limit thus depends on the pool type, not only on the routine.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 8, kTag);
        },
        "BUGCHECK: ExAllocatePoolWithTag called at IRQL 2 \\(maximum 1\\)");
}

//
// Contiguous memory and DMA.
//
PHYSICAL_ADDRESS Pa(LONGLONG value) {
    // PHYSICAL_ADDRESS is a LARGE_INTEGER union, so it is filled through a member and not from a
    // plain number.
    PHYSICAL_ADDRESS a;
    a.QuadPart = value;
    return a;
}

TEST(Contiguous, HonoursRangeAndMapsBothWays) {
    // The fault list is shared by the whole process, and this test expects an exact number of
    // faults at the end.
    plat::phys::ClearFaults();
    // Asks for 0x3000 bytes between 4 GiB and 8 GiB - 1. A boundary of 0 means the block may cross
    // any address.
    PVOID v = MmAllocateContiguousMemorySpecifyCache(0x3000, Pa(0x100000000LL), Pa(0x1FFFFFFFFLL), Pa(0),
                                                     MmNonCached);
    ASSERT_NE(v, nullptr);
    PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(v);
    EXPECT_GE(pa.QuadPart, 0x100000000LL);
    // The upper limit is inclusive, so the block's last byte is compared, not the address after
    // it.
    EXPECT_LE(pa.QuadPart + 0x3000 - 1, 0x1FFFFFFFFLL);
    EXPECT_EQ(MmGetVirtualForPhysical(pa), v);
    // An address inside the block must translate too, and keep its distance from the start.
    EXPECT_EQ(MmGetPhysicalAddress(static_cast<UCHAR*>(v) + 0x10).QuadPart, pa.QuadPart + 0x10);
    auto block = plat::phys::FindBlock(static_cast<uint64_t>(pa.QuadPart));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->cache, plat::phys::CacheType::NonCached);

    // The device reaches the block by physical address; outside it, its access is a fault.
    const char message[] = "hello";
    // sizeof(message) is 6 and takes in the terminating zero, so the string comparison on the CPU
    // side finds its end.
    EXPECT_TRUE(
        plat::phys::DmaWrite(static_cast<uint64_t>(pa.QuadPart) + 8, message, sizeof(message), "test"));
    EXPECT_STREQ(static_cast<char*>(v) + 8, "hello");
    char sink[16];
    // Starts 4 bytes before the end and asks for 8, so half of the read lies outside. The access
    // as a whole must be refused.
    EXPECT_FALSE(plat::phys::DmaRead(static_cast<uint64_t>(pa.QuadPart) + 0x3000 - 4, sink, 8, "test"));
    MmFreeContiguousMemory(v);
    // The same address range is now freed memory. The fault must be marked as such, to tell a late
    // device access from one that was never valid.
    EXPECT_FALSE(plat::phys::DmaWrite(static_cast<uint64_t>(pa.QuadPart), message, 1, "test"));
    // Only the two refused accesses count, in the order they were made; the successful write
    // leaves no entry.
    auto faults = plat::phys::Faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_FALSE(faults[0].afterFree);
    EXPECT_TRUE(faults[1].afterFree);
    EXPECT_TRUE(faults[1].write);
}

TEST(Contiguous, BoundaryAndImpossibleRanges) {
    PVOID v = MmAllocateContiguousMemorySpecifyCache(0x2000, Pa(0), Pa(0x7FFFFFFFFFLL), Pa(0x4000), MmCached);
    ASSERT_NE(v, nullptr);
    LONGLONG pa = MmGetPhysicalAddress(v).QuadPart;
    // Dividing by the boundary gives the number of the 0x4000 window, which must be the same for
    // the first and last byte. A block at 0x3000 would end at 0x4FFF and give 0 and 1.
    EXPECT_EQ(pa / 0x4000, (pa + 0x2000 - 1) / 0x4000);  // does not cross the boundary
    EXPECT_EQ(plat::phys::FindBlock(static_cast<uint64_t>(pa))->cache, plat::phys::CacheType::Cached);
    MmFreeContiguousMemory(v);
    // The range 0x5000 to 0x5FFF holds only 0x1000 bytes, so a block of 0x2000 cannot fit and the
    // result is null. A size of zero is refused in the same way below.
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x2000, Pa(0x5000), Pa(0x5FFF), Pa(0), MmCached),
              nullptr);
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0, Pa(0), Pa(0x7FFFFFFFFFLL), Pa(0), MmCached), nullptr);
}

TEST(Contiguous, FreeingUnknownMemoryIsABugCheck) {
    // This test has no fixture to set the style for it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static char notContiguous[64];
            MmFreeContiguousMemory(notContiguous);
        },
        "BUGCHECK: MmFreeContiguousMemory of .* not a contiguous allocation");
}

//
// Registers and ports.
//
class FakeFunction : public plat::pci::Function {
  public:
    // One register access as the model saw it, so that tests can check offset, width and order as
    // well as values.
    struct Access {
        bool write;
        unsigned bar;
        uint64_t offset;
        unsigned width;
        uint64_t value;
    };

    // Answers only the identity: the full dword at offset 0, or its upper half as a 2-byte read at
    // offset 2. Any other offset or width reads 0.
    uint32_t ConfigRead(uint32_t offset, unsigned width) override {
        uint32_t dword0 = 0xABCD1234;  // device 0xABCD, vendor 0x1234
        return offset == 0 && width == 4 ? dword0 : offset == 2 && width == 2 ? 0xABCD : 0;
    }
    void ConfigWrite(uint32_t, unsigned, uint32_t) override {}
    uint64_t BarRead(unsigned bar, uint64_t offset, unsigned width) override {
        std::lock_guard<std::mutex> guard(lock);
        // An offset that was never written is created here and reads 0. Values are kept by exact
        // offset, so an 8-byte write at 0x58 would not be seen by a read at 0x5C.
        uint64_t value = registers[offset];
        if (width == 4) {
            value &= 0xFFFFFFFF;
        }
        // The value is logged after masking, so the log holds what the caller received.
        accesses.push_back({false, bar, offset, width, value});
        return value;
    }
    void BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) override {
        std::lock_guard<std::mutex> guard(lock);
        registers[offset] = value;
        accesses.push_back({true, bar, offset, width, value});
    }
    // Only BAR 0 exists, with one page of registers; size 0 marks the others as unused.
    uint64_t BarSize(unsigned bar) const override { return bar == 0 ? 0x1000 : 0; }
    unsigned MsiMessages() const override { return 1; }

    // Held by BarRead and BarWrite while they touch both containers below, so that a value and its
    // log entry belong together.
    std::mutex lock;
    std::map<uint64_t, uint64_t> registers;
    std::vector<Access> accesses;
};

class Registers : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        function = std::make_shared<FakeFunction>();
        // The function must be on the bus before its BAR address is asked for. The tests map that
        // address, so a zero ends the set-up at once.
        plat::pci::Attach(address, function);
        bar = plat::pci::BarPhysical(address, 0);
        ASSERT_NE(bar, 0u);
    }
    // In the test that removes the function itself, this is a second Detach of the same address.
    void TearDown() override { plat::pci::Detach(address); }

    // Device 3 on bus 0, function 0. The port test builds its configuration address from the same
    // numbers.
    plat::pci::Address address{0, 3, 0};
    // Shared with the bus, so a test can still look at the registers and the log after the
    // function was detached.
    std::shared_ptr<FakeFunction> function;
    uint64_t bar = 0;
};

TEST_F(Registers, AccessesReachTheDeviceModelSynchronously) {
    auto* base = static_cast<UCHAR*>(MmMapIoSpace(Pa(static_cast<LONGLONG>(bar)), 0x1000, MmNonCached));
    ASSERT_NE(base, nullptr);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x38), 0x200);
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x58), 0x1122334455667788ULL);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x38)), 0x200u);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x58)), 0x1122334455667788ULL);
    // Two writes and two reads give four entries in call order. The checks run right after the
    // calls, with no waiting, so each access must have reached the model before its call returned.
    ASSERT_EQ(function->accesses.size(), 4u);
    EXPECT_TRUE(function->accesses[0].write);
    EXPECT_EQ(function->accesses[0].offset, 0x38u);
    EXPECT_EQ(function->accesses[0].width, 4u);
    EXPECT_EQ(function->accesses[1].width, 8u);
    // A narrow read takes its byte from the dword the model decodes.
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x39), 0x02);
    // The read at 0x39 arrives as a 4-byte read at 0x38. That dword holds 0x00000200, and its
    // second-lowest byte is the 0x02 expected above.
    EXPECT_EQ(function->accesses.back().offset, 0x38u);
    EXPECT_EQ(function->accesses.back().width, 4u);
    MmUnmapIoSpace(base, 0x1000);
}

TEST_F(Registers, MappingKeepsThePageOffset) {
    auto* reg =
        static_cast<volatile ULONG*>(MmMapIoSpace(Pa(static_cast<LONGLONG>(bar + 0x48)), 4, MmNonCached));
    ASSERT_NE(reg, nullptr);
    // The physical address is 0x48 bytes into a page. Mapping works in whole pages, so the
    // returned pointer has to carry the same offset in its low 12 bits.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reg) & 0xFFF, 0x48u);
    // Set directly in the model, without a register write, so the read can only get the 5 from
    // there.
    function->registers[0x48] = 0x5;
    EXPECT_EQ(READ_REGISTER_ULONG(reg), 0x5u);
    MmUnmapIoSpace(const_cast<ULONG*>(reg), 4);
}

TEST_F(Registers, AFunctionThatLeftTheBusReadsAllOnes) {
    auto* base = static_cast<UCHAR*>(MmMapIoSpace(Pa(static_cast<LONGLONG>(bar)), 0x1000, MmNonCached));
    // The mapping stays while the device goes away, as on a surprise removal. A read that no
    // device answers gives all ones on PCI, which drivers use to notice the loss.
    plat::pci::Detach(address);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x48)), 0xFFFFFFFFu);
    MmUnmapIoSpace(base, 0x1000);
}

TEST_F(Registers, PlainDereferenceOfAMappedRegisterCrashes) {
    // Mapped registers are not ordinary memory here. Code has to use READ_REGISTER_ULONG and its
    // relatives, which pass the access to the device model; a plain dereference ends the process.
    EXPECT_DEATH(
        {
            auto* reg = static_cast<volatile ULONG*>(
                MmMapIoSpace(Pa(static_cast<LONGLONG>(bar)), 0x1000, MmNonCached));
            ULONG value = *reg;
            std::printf("read %u\n", value);
        },
        "");
}

TEST_F(Registers, RegisterAccessOutsideMappedSpaceIsABugCheck) {
    // Offset 0x100 is the first byte after the mapping but still well inside the 0x1000-byte BAR.
    // The check therefore goes by what was mapped, not by the size of the BAR.
    EXPECT_DEATH(
        {
            auto* base =
                static_cast<UCHAR*>(MmMapIoSpace(Pa(static_cast<LONGLONG>(bar)), 0x100, MmNonCached));
            READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x100));
        },
        "BUGCHECK: READ_REGISTER_ULONG at .*: not inside mapped I/O space");
}

TEST_F(Registers, ConfigurationMechanismOneThroughPorts) {
    // Bit 31 enables the access, the bus starts at bit 16, the device at bit 11 and the function
    // at bit 8. For device 3 this gives 0x80001800, with register 0 in the low bits.
    ULONG cf8 = 0x80000000u | (0u << 16) | (3u << 11) | (0u << 8);
    // The port routines take a pointer type, but the value is a port number and no memory address.
    // 0xCF8 selects the configuration register, and 0xCFC then reads it.
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCF8)), cf8);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCFC))), 0xABCD1234u);
    // No function is attached as device 4, so the data port reads all ones, the usual sign of an
    // empty slot.
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCF8)),
                     0x80000000u | (4u << 11));  // empty slot
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCFC))), 0xFFFFFFFFu);
}

}  // namespace
