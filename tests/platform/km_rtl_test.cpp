// Run-time library: GUID text, the UTF-16 and narrow printf forms and safe-string results, version,
// system routines, counted strings, and the checked list operations.
#include <gtest/gtest.h>
#include <km/kernel.h>
#include <km/test.h>
#include <ntddk.h>
#include <ntstrsafe.h>

#include <string>

#include "plat/strings.h"

namespace {

// Comparing as UTF-8 lets GoogleTest print readable text when a check fails. The text must end
// with a zero, as no length is passed.
std::string Narrow(const WCHAR* text) {
    return plat::Utf16ToUtf8(text);
}

TEST(Guid, RoundTripsThroughBracedUpperCaseText) {
    UNICODE_STRING text;
    // The input mixes upper and lower case to show that parsing takes both, while the text made
    // from the GUID below is all upper case.
    RtlInitUnicodeString(&text, u"{8423ee14-80EC-4897-8989-c94826e00455}");
    GUID g{};
    ASSERT_EQ(RtlGUIDFromString(&text, &g), STATUS_SUCCESS);
    EXPECT_EQ(g.Data1, 0x8423EE14u);
    EXPECT_EQ(g.Data2, 0x80EC);
    EXPECT_EQ(g.Data3, 0x4897);
    // The first three groups are numbers, but the last two are plain bytes and stay in the order
    // in which they are written.
    const UCHAR tail[8] = {0x89, 0x89, 0xC9, 0x48, 0x26, 0xE0, 0x04, 0x55};
    EXPECT_EQ(memcmp(g.Data4, tail, 8), 0);

    UNICODE_STRING back{};
    ASSERT_EQ(RtlStringFromGUID(g, &back), STATUS_SUCCESS);
    // Length is in bytes and leaves out the terminator: 38 characters, braces included, make 76.
    EXPECT_EQ(back.Length, 76);
    EXPECT_EQ(plat::Utf16ToUtf8(std::u16string_view(back.Buffer, back.Length / 2)),
              "{8423EE14-80EC-4897-8989-C94826E00455}");
    // Index 38 is just past Length, so the buffer also works as a zero-terminated string.
    EXPECT_EQ(back.Buffer[38], 0);
    EXPECT_GT(km::test::PoolInUse(0).blocks, 0u);
    // RtlStringFromGUID allocated the buffer from pool, so the caller has to release it. Freeing
    // also clears Buffer, which keeps a stale pointer from being used again.
    RtlFreeUnicodeString(&back);
    EXPECT_EQ(back.Buffer, nullptr);
    EXPECT_EQ(km::test::PoolInUse(0).blocks, 0u);
}

TEST(Guid, RejectsTextThatIsNotABracedGuid) {
    const char16_t* bad[] = {
        u"DA07590B-4C4C-47A2-A04C-933F00E7FD54",     // no braces (a brace-less default)
        u"{DA07590B-4C4C-47A2-A04C-933F00E7FD5}",    // short
        u"{DA07590B-4C4C-47A2-A04C-933F00E7FD54 }",  // long
        u"{DA07590B-4C4C-47A2-A04C_933F00E7FD54}",   // wrong separator
        u"{DA07590G-4C4C-47A2-A04C-933F00E7FD54}",   // not hex
        u"",
    };
    for (const char16_t* text : bad) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, text);
        GUID g{};
        // Each kind of bad text gives the same status, so a caller cannot tell them apart. The
        // text is added to the message to show which one failed.
        EXPECT_EQ(RtlGUIDFromString(&s, &g), STATUS_INVALID_PARAMETER) << Narrow(text);
    }
}

// One format call with the text and status it must give. `format` receives the size of the buffer
// in bytes, which the truncation cases ignore in favour of a small size of their own.
struct WideCase {
    const char* name;
    const char16_t* expected;
    NTSTATUS status;
    NTSTATUS (*format)(PWSTR buffer, size_t bytes);
};

void PrintTo(const WideCase& c, std::ostream* os) {
    *os << c.name;
}

// In these wide forms %s and %ws take wide text, %S and %hs narrow text. The two truncation cases
// still return usable text: 16 bytes hold eight characters, which leaves "abcdefg" and the
// terminator.
const WideCase kWideCases[] = {
    {"WideStringAndDecimal", u"\\Device\\MBIMUDEClient7", STATUS_SUCCESS,
     [](PWSTR b, size_t n) { return RtlStringCbPrintfW(b, n, u"%ws%d", u"\\Device\\MBIMUDEClient", 7); }},
    {"PlainSIsWideInWideForms", u"DA07590B\\JX_UDE", STATUS_SUCCESS,
     [](PWSTR b, size_t n) { return RtlStringCbPrintfW(b, n, u"%s\\%s", u"DA07590B", u"JX_UDE"); }},
    {"CapitalSIsNarrow", u"narrow hs narrow S", STATUS_SUCCESS,
     [](PWSTR b, size_t n) { return RtlStringCbPrintfW(b, n, u"%hs hs %S S", "narrow", "narrow"); }},
    {"PaddedDecimal", u"TARVELL_MHI_CHILD_NODE_00", STATUS_SUCCESS,
     [](PWSTR b, size_t n) { return RtlStringCbPrintfW(b, n, u"%s_%02d", u"TARVELL_MHI_CHILD_NODE", 0); }},
    {"LongIsThirtyTwoBits", u"-1 4294967295 ffffffff", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // On Windows a long has 32 bits, so %ld, %lu and %lx must read 32-bit arguments even
         // where the host's long is wider.
         return RtlStringCbPrintfW(b, n, u"%ld %lu %lx", -1, 0xFFFFFFFFu, 0xFFFFFFFFu);
     }},
    {"SixtyFourBitForms", u"0x1122334455667788 18446744073709551615 -5", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // I64 is the Microsoft prefix for 64-bit values and means the same as ll. The # flag puts
         // 0x in front of the hex digits.
         return RtlStringCbPrintfW(b, n, u"%#I64x %llu %I64d", 0x1122334455667788ULL, ~0ULL, -5LL);
     }},
    {"PointerIsSixteenUpperHexDigits", u"00000000DEADBEEF", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // %p prints all 16 digits in upper case, with leading zeros and no 0x, unlike many other
         // C libraries.
         return RtlStringCbPrintfW(b, n, u"%p", reinterpret_cast<void*>(0xDEADBEEFULL));
     }},
    {"FlagsWidthPrecision", u"[  +42][-7   ][0x00ff][  abc][0012]", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // Width pads and precision cuts: %5.3s takes "abc" from "abcdef" and pads it to five
         // places, and %.4u turns 12 into 0012 by setting a minimum number of digits.
         return RtlStringCbPrintfW(b, n, u"[%+5d][%-5d][0x%04x][%5.3s][%.4u]", 42, -7, 255, u"abcdef", 12u);
     }},
    {"CharactersAndPercent", u"A b 100%", STATUS_SUCCESS,
     [](PWSTR b, size_t n) { return RtlStringCbPrintfW(b, n, u"%c %C %d%%", u'A', 'b', 100); }},
    {"CountedUnicodeString", u"<counted>", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // %wZ takes a pointer to a UNICODE_STRING and not to its characters.
         UNICODE_STRING s;
         RtlInitUnicodeString(&s, u"counted");
         return RtlStringCbPrintfW(b, n, u"<%wZ>", &s);
     }},
    {"NullStrings", u"(null) (null)", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // The casts give the null arguments the pointer types that the two formats expect. Null
         // strings print as text instead of being dereferenced.
         return RtlStringCbPrintfW(b, n, u"%ws %hs", static_cast<PCWSTR>(nullptr),
                                   static_cast<PCSTR>(nullptr));
     }},
    {"NonAsciiSurvives", u"\u00e9t\u00e9 \u20ac", STATUS_SUCCESS,
     [](PWSTR b, size_t n) {
         // The narrow argument is the euro sign as three UTF-8 bytes, which must come out as one
         // UTF-16 character.
         return RtlStringCbPrintfW(b, n, u"%ws %hs", u"\u00e9t\u00e9", "\xe2\x82\xac");
     }},
    {"TruncatedToTheBuffer", u"abcdefg", STATUS_BUFFER_OVERFLOW,
     [](PWSTR b, size_t) { return RtlStringCbPrintfW(b, 16, u"%ws", u"abcdefghijkl"); }},
    {"CchFormCountsCharacters", u"abc", STATUS_BUFFER_OVERFLOW,
     [](PWSTR b, size_t) { return RtlStringCchPrintfW(b, 4, u"%ws", u"abcdef"); }},
};

class WidePrintf : public testing::TestWithParam<WideCase> {};

TEST_P(WidePrintf, FormatsLikeWindows) {
    WCHAR buffer[128];
    // Filled with a visible character and no zero, so that output without a terminator cannot pass
    // by luck.
    for (auto& c : buffer) {
        c = u'#';
    }
    NTSTATUS status = GetParam().format(buffer, sizeof(buffer));
    // The text is checked for the overflow cases too, because a truncated result must still be
    // written and terminated.
    EXPECT_EQ(Narrow(buffer), Narrow(GetParam().expected));
    EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Forms, WidePrintf, testing::ValuesIn(kWideCases),
                         [](const testing::TestParamInfo<WideCase>& info) { return info.param.name; });

TEST(SafeStrings, NarrowPrintfUsesNarrowDefaults) {
    char buffer[64];
    // The meaning of %s and %S is swapped against the wide forms: here %s is narrow and %S is
    // wide.
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof(buffer), "%s/%S/%u/%02X", "n", u"w", 3u, 0xAu),
              STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "n/w/3/0A");
}

TEST(SafeStrings, BadArgumentsAndFormats) {
    WCHAR buffer[8] = u"xyz";
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 0, u"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], u'x');  // a zero-sized destination is not touched
    EXPECT_EQ(RtlStringCbPrintfW(buffer, 1, u"abc"), STATUS_INVALID_PARAMETER);  // not one whole character
    int written = 0;
    // %n would store a number through an argument, so it is refused. The destination is usable
    // this time, so it is left as an empty string, where the zero-sized one above kept its text.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%n", &written), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%y"), STATUS_INVALID_PARAMETER);
}

TEST(SafeStrings, CopyCatAndLength) {
    WCHAR buffer[8];
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatW(buffer, sizeof(buffer), u"def"), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(buffer), "abcdef");
    // Six characters are in place and the buffer holds seven plus the terminator, so only "g" of
    // "ghij" fits. The shortened text stays in the buffer along with the overflow status.
    EXPECT_EQ(RtlStringCchCatW(buffer, 8, u"ghij"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Narrow(buffer), "abcdefg");
    size_t bytes = 0;
    EXPECT_EQ(RtlStringCbLengthW(buffer, sizeof(buffer), &bytes), STATUS_SUCCESS);
    // Seven characters of two bytes each, without the terminator.
    EXPECT_EQ(bytes, 14u);
    // The terminator is at index 7, outside the seven characters that may be searched. This form
    // counts characters, although the result goes into `bytes`, and a failure sets it to 0.
    EXPECT_EQ(RtlStringCchLengthW(buffer, 7, &bytes), STATUS_INVALID_PARAMETER);  // no terminator within 7
    EXPECT_EQ(bytes, 0u);
    // The limit of 3 includes the terminator, so two characters are copied.
    EXPECT_EQ(RtlStringCchCopyW(buffer, 3, u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Narrow(buffer), "ab");
    char narrow[4];
    EXPECT_EQ(RtlStringCbCopyA(narrow, sizeof(narrow), "abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "abc");
}

TEST(Version, DefaultAndConfigured) {
    RTL_OSVERSIONINFOW info{};
    // The caller states which structure it passes through its size, so this must be set before the
    // call.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(info.dwPlatformId, 2u);

    km::test::SetOsVersion(6, 1, 7601);
    // The longer structure starts with the same fields, which makes the cast valid. Its size tells
    // RtlGetVersion to fill wProductType as well.
    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    // The configured version applies to the whole process, so it is put back for the tests that
    // follow.
    km::test::ResetOsVersion();

    // 100 is the size of neither structure, and the call must refuse it instead of guessing how
    // much it may write.
    info.dwOSVersionInfoSize = 100;
    EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlGetVersion(nullptr), STATUS_INVALID_PARAMETER);
}

// Does nothing, since the test only compares its address.
VOID FakeDirectedPowerDown(PVOID) {}

TEST(SystemRoutines, RegisteredRoutineCanBeSwitchedAbsent) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"KeWaitForSingleObject");
    // Looking up a known name must give the very function that a direct call would reach.
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&KeWaitForSingleObject));
    RtlInitUnicodeString(&name, u"NoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);

    // Registered under a narrow name but looked up through a UNICODE_STRING. Drivers use such
    // lookups for routines that not every Windows release has.
    km::RegisterSystemRoutine("PoFxCompleteDirectedPowerDown",
                              reinterpret_cast<void*>(&FakeDirectedPowerDown));
    RtlInitUnicodeString(&name, u"PoFxCompleteDirectedPowerDown");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&FakeDirectedPowerDown));
    // Hides the routine without removing its registration, so switching it back on needs no new
    // address. A driver's fallback path can be tested this way.
    km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", false);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", true);
    EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
}

TEST(Random, StaysBelowMaxLongAndAdvancesTheSeed) {
    ULONG seed = 0x12345678;
    ULONG first = RtlRandomEx(&seed);
    // The returned number is also the next seed, so the loop below continues the same sequence.
    EXPECT_EQ(seed, first);
    // A second copy of the starting value, as the first call has already changed `seed`.
    ULONG again = 0x12345678;
    EXPECT_EQ(RtlRandomEx(&again), first);  // deterministic for a seed
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(RtlRandomEx(&seed), static_cast<ULONG>(MAXLONG));
    }
}

TEST(CountedStrings, InitCopyCompare) {
    UNICODE_STRING a;
    RtlInitUnicodeString(&a, u"Tarvell");
    // Seven characters make 14 bytes; MaximumLength adds two for the terminator.
    EXPECT_EQ(a.Length, 14);
    EXPECT_EQ(a.MaximumLength, 16);
    WCHAR storage[4];
    UNICODE_STRING small{0, sizeof(storage), storage};
    // The destination holds 8 bytes, so only "Tarv" is copied, without a terminator. Code that
    // uses it must go by Length.
    RtlCopyUnicodeString(&small, &a);
    EXPECT_EQ(small.Length, 8);  // truncated to the destination, no terminator room
    UNICODE_STRING b;
    RtlInitUnicodeString(&b, u"TARVELL");
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    // The first letters are equal; then 'a' (0x61) is greater than 'A' (0x41), so the result is
    // positive.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    // The macro takes its sizes from the literal itself, so it works on an array and not on a
    // pointer.
    UNICODE_STRING constant = RTL_CONSTANT_STRING(u"abc");
    EXPECT_EQ(constant.Length, 6);
    EXPECT_EQ(constant.MaximumLength, 8);
    const UCHAR x[4] = {1, 2, 3, 4}, y[4] = {1, 2, 9, 4};
    // Returns the number of equal bytes before the first difference, not a sign as memcmp does.
    // Bytes 0 and 1 match and byte 2 differs, so the result is 2.
    EXPECT_EQ(RtlCompareMemory(x, y, 4), 2u);
}

//
// Lists.
//
struct Item {
    int value;
    // Placed after `value`, so its offset is not zero and CONTAINING_RECORD has real work to do.
    LIST_ENTRY link;
};

TEST(Lists, InsertRemoveAndContainingRecord) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item items[3] = {{1, {}}, {2, {}}, {3, {}}};
    // The items go in as 2 at the tail, 1 at the head and 3 at the tail, which must give the order
    // 1, 2, 3.
    InsertTailList(&head, &items[1].link);
    InsertHeadList(&head, &items[0].link);
    InsertTailList(&head, &items[2].link);
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3);
    // RemoveEntryList returns whether the list became empty, not whether the removal worked.
    EXPECT_TRUE(RemoveEntryList(&items[1].link));  // the list is empty afterwards
    EXPECT_TRUE(IsListEmpty(&head));
}

void BreakNeighbourThenRemove() {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}};
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    // b should point back at a. Removing a checks that its next entry points back at it, finds the
    // head there and stops before any link is changed.
    b.link.Blink = &head;  // a stray write
    RemoveEntryList(&a.link);
}

void BreakTailThenInsert() {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}};
    InsertTailList(&head, &a.link);
    // Inserting at the tail checks that the last entry's Flink is the head. The null fails that
    // check before b is linked in.
    a.link.Flink = nullptr;  // the tail no longer points back at the head
    InsertTailList(&head, &b.link);
}

void RemoveStaleEntry() {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}};
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    RemoveEntryList(&a.link);
    RemoveEntryList(&b.link);
    InsertTailList(&head, &b.link);
    // Removal does not clear an entry's links, so a still points forward to b. After b went in
    // again its Blink is the head and not a, and the check finds the mismatch.
    RemoveEntryList(&a.link);  // a's links are stale
}

class ListCorruption : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ListCorruption, FailsFastInsteadOfCorruptingFurther) {
    // Each helper damages a list on its own stack in a child process, so nothing carries over to
    // the next check. The first check holds the full message; the others need only the part that
    // names the cause.
    EXPECT_DEATH(BreakNeighbourThenRemove(),
                 "BUGCHECK: KERNEL_SECURITY_CHECK_FAILURE: fail-fast code 3 \\(corrupted LIST_ENTRY\\)");
    EXPECT_DEATH(BreakTailThenInsert(), "corrupted LIST_ENTRY");
    EXPECT_DEATH(RemoveStaleEntry(), "corrupted LIST_ENTRY");
}

TEST(Assertions, FailureStopsDebugBuilds) {
#if DBG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message repeats the source text of the condition, and the plus sign is escaped because
    // the expected text is a regular expression.
    EXPECT_DEATH(NT_ASSERT(1 + 1 == 3), "BUGCHECK: assertion failed: 1 \\+ 1 == 3");
#else
    // A false condition on purpose: if the macro still evaluated and acted on it in this build,
    // the process would stop before SUCCEED().
    NT_ASSERT(1 + 1 == 3);  // compiled out
    SUCCEED();
#endif
}

}  // namespace
