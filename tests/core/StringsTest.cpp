/*
 * Tests the reference-counted String class, its idle list of handed-out bodies, and the KWCArray
 * container. Copies and assignments of a String share one body, so in-place changes such as
 * ToUpper or SetAt show through every sharer, while assigning a text or concatenating builds a new
 * body. A body whose text was taken through the const char* conversion is not freed with its last
 * owner. Instead it waits on a static idle list until String::OnIdle. The KWCArray tests read
 * m_Size, m_Capacity, m_GrowBy and m_Data directly to check the growth steps.
 */
#include "Common.h"
#include "strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Each test starts and ends with an empty idle list.
class StringTest : public ::testing::Test {
protected:
    void SetUp() override { String::OnIdle(); }
    void TearDown() override { String::OnIdle(); }
};

std::string Text(const String& s)
{
    // Copies the text into a std::string through the const char* conversion, which counts as
    // handing it out, so a body read this way waits on the idle list for OnIdle.
    return static_cast<const char*>(s);
}

TEST_F(StringTest, CopiesShareTheBodyAndSeeInPlaceChanges)
{
    String a("Touch Screen");
    String b(a);
    String c;
    c = b;

    // a, b and c share one body, so uppercasing a changes the other two.
    a.ToUpper();
    EXPECT_EQ(Text(b), "TOUCH SCREEN");
    EXPECT_EQ(Text(c), "TOUCH SCREEN");
    c.ToLower();
    EXPECT_EQ(Text(a), "touch screen");
    b.SetAt(0, 'T');
    EXPECT_EQ(Text(c), "Touch screen");
    // operator[] writes into the shared body just as SetAt does.
    c[1] = 'O';
    EXPECT_EQ(Text(a), "TOuch screen");
    // SetAt returns a String sharing the same body, so the change made through shared reaches a as
    // well.
    String shared = a.SetAt(2, 'U');
    shared.SetAt(3, 'C');
    EXPECT_EQ(Text(a), "TOUCh screen");

    // Assigning a text gives one string a body of its own.
    b = "other";
    EXPECT_EQ(Text(b), "other");
    EXPECT_EQ(Text(a), "TOUCh screen");
    EXPECT_EQ(Text(c), "TOUCh screen");
}

TEST_F(StringTest, InPlaceChangesKeepTheLength)
{
    String s("abc");
    // An embedded zero does not shorten the stored length, so GetLength stays 3.
    s.SetAt(1, '\0');
    EXPECT_EQ(s.GetLength(), 3);
    s.SetAt(3, 'x');    // the terminator is not a position of the text
    s.SetAt(-1, 'x');
    s.SetAt(1000, 'x');
    // Reading 4 bytes shows that the writes at 3, -1 and 1000 were ignored and the terminator was
    // kept.
    EXPECT_EQ(std::string(static_cast<const char*>(s), 4), std::string("a\0c\0", 4));
}

TEST_F(StringTest, ComparisonUsesTheLeftStringsRule)
{
    String sensitive("ABC");
    sensitive.MakeCaseSensitive();
    String insensitive("ABC");
    const String lower("abc");
    String sensitiveLower("abc");
    sensitiveLower.MakeCaseSensitive();

    // Strings compare case-insensitively unless they are made case-sensitive.
    EXPECT_TRUE(String("ABC") == String("abc"));
    EXPECT_FALSE(sensitive == lower);
    EXPECT_TRUE(sensitive != lower);
    EXPECT_TRUE(insensitive == sensitiveLower);  // the right string's rule plays no part
    EXPECT_TRUE(sensitive < lower);              // 'A' sorts below 'a'
    EXPECT_FALSE(insensitive < lower);
    // insensitive equals lower, so <= and >= both hold while < does not.
    EXPECT_TRUE(insensitive <= lower);
    EXPECT_TRUE(insensitive >= lower);
    EXPECT_TRUE(String("b") > String("A"));
    EXPECT_TRUE(sensitive == "ABC");
    EXPECT_TRUE(sensitive != "abc");
    EXPECT_TRUE(insensitive == "abc");

    sensitive.MakeCaseInsensitive();
    EXPECT_TRUE(sensitive == lower);
}

TEST_F(StringTest, CopiesCompareCaseInsensitivelyAssignmentKeepsOwnRule)
{
    String sensitive("Name");
    sensitive.MakeCaseSensitive();

    // A copy does not take over the sensitive rule; it compares case-insensitively.
    String copy(sensitive);
    EXPECT_TRUE(copy == "NAME");

    String assigned("x");
    // Assignment keeps the target's own rule, here the default case-insensitive one.
    assigned = sensitive;
    EXPECT_TRUE(assigned == "NAME");

    String target("x");
    target.MakeCaseSensitive();
    // target keeps the case-sensitive rule it was given before the assignment, so "NAME" no longer
    // matches.
    target = String("Name");
    EXPECT_FALSE(target == "NAME");
}

TEST_F(StringTest, SubstringsAndNumbers)
{
    const String s("abcdef");
    // A start at or past the length gives an empty text, and a count of -1 or one past the end
    // stops at the end, so Mid(2, 100) of "abcdef" is "cdef". IToStringX gives upper-case hex of
    // the 32-bit pattern, so -1 gives "FFFFFFFF".
    const struct {
        String result;
        const char* expected;
    } cases[] = {
        {s.Mid(7, -1), ""},     {s.Mid(6, -1), ""},      {s.Mid(2, 100), "cdef"},
        {s.Mid(0, -1), "abcdef"}, {s.Mid(1, 2), "bc"},   {s.Mid(3, 0), ""},
        {String("abc").Left(10), "abc"}, {s.Left(2), "ab"}, {s.Left(0), ""},
        {s.Right(2), "ef"},     {s.Right(0), ""},        {s.Right(10), "abcdef"},
        {String::IToString(-5), "-5"}, {String::IToString(0), "0"},
        {String::IToString(2147483647), "2147483647"},
        {String::IToStringX(255), "FF"}, {String::IToStringX(-1), "FFFFFFFF"},
        {String::IToStringX(0), "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.result), c.expected);
        // The stored length must match the clamped text, not the count that was asked for.
        EXPECT_EQ(c.result.GetLength(), static_cast<int>(std::string(c.expected).size()));
    }
}

TEST_F(StringTest, ConcatenationBuildsNewBodies)
{
    String a("ab");
    String shared(a);
    // += builds a new body for a, so shared keeps "ab".
    a += String("cd");
    EXPECT_EQ(Text(a), "abcd");
    EXPECT_EQ(Text(shared), "ab");

    // Appending a string to itself must read the old body while the new one is built.
    a += a;
    EXPECT_EQ(Text(a), "abcdabcd");
    EXPECT_EQ(a.GetLength(), 8);

    EXPECT_EQ(Text(shared + String("!")), "ab!");
    EXPECT_EQ(Text("<" + shared), "<ab");
    EXPECT_TRUE(String().IsEmpty());
    EXPECT_FALSE(shared.IsEmpty());
}

TEST_F(StringTest, LongTextsKeepEveryCharacter)
{
    // Longer than a 16-bit count: a settings line may hold 65,534 characters.
    const std::string line(65534, 'v');
    String value(line.c_str());
    EXPECT_EQ(value.GetLength(), 65534);
    EXPECT_EQ(Text(value), line);

    // 2 * 65534 = 131068 and 4 * 65534 = 262136 characters must all come through.
    String doubled = value + value;
    EXPECT_EQ(doubled.GetLength(), 2 * 65534);
    EXPECT_EQ(Text(doubled.Right(3)), "vvv");
    doubled += doubled;
    EXPECT_EQ(doubled.GetLength(), 4 * 65534);
    EXPECT_EQ(Text(doubled.Mid(4 * 65534 - 1, -1)), "v");
}

TEST_F(StringTest, HandedOutTextStaysReadableUntilOnIdle)
{
    const char* text;
    {
        String s("still here");
        // The conversion hands the text out, so leaving the scope moves the body to the idle list
        // instead of freeing it.
        text = s;
    }
    EXPECT_STREQ(text, "still here");  // freed only by OnIdle
    EXPECT_EQ(String::IdleListSize(), 1);

    {
        String s("never taken");
        EXPECT_EQ(s.GetLength(), 11);
    }
    EXPECT_EQ(String::IdleListSize(), 1);  // freed at once

    // Comparing, concatenating and reading through Text() hand nothing
    // out: no pointer leaves them.
    {
        String a("compared");
        String b("other");
        EXPECT_FALSE(a == b);
        EXPECT_TRUE(a < b);
        EXPECT_FALSE(a == "other");
        String sum = a + b;
        sum += a;
        String prefixed = "pre" + sum;
        EXPECT_STREQ(prefixed.Text(), "precomparedothercompared");
    }
    EXPECT_EQ(String::IdleListSize(), 1);

    // A pointer taken from a temporary stays readable too.
    const char* built = String("built") + String(" and taken");
    EXPECT_STREQ(built, "built and taken");
    EXPECT_EQ(String::IdleListSize(), 2);

    String::OnIdle();
    EXPECT_EQ(String::IdleListSize(), 0);
}

TEST_F(StringTest, IdleListGrowsByBlocksAndIsReleasedWhenLarge)
{
    auto dropHandedOut = [](int count) {
        for (int i = 0; i < count; ++i) {
            String s("x");
            // Taking the pointer marks the body as handed out, so each destroyed s adds one entry
            // to the idle list.
            static_cast<void>(static_cast<const char*>(s));
        }
    };

    // Start from a released list: one that has outgrown a block is freed.
    dropHandedOut(1025);
    String::OnIdle();
    // OnIdle releases a list that has grown past one block of 1024 entries, leaving capacity 0.
    ASSERT_EQ(String::IdleListCapacity(), 0);

    dropHandedOut(1);
    EXPECT_EQ(String::IdleListCapacity(), 1024);
    dropHandedOut(1023);
    EXPECT_EQ(String::IdleListCapacity(), 1024);
    String::OnIdle();
    EXPECT_EQ(String::IdleListSize(), 0);
    EXPECT_EQ(String::IdleListCapacity(), 1024);  // kept for reuse

    // 1025 entries pass one block, so the capacity goes to 2048.
    dropHandedOut(1025);
    EXPECT_EQ(String::IdleListSize(), 1025);
    EXPECT_EQ(String::IdleListCapacity(), 2048);
    // Beyond that it doubles, so deferring at the record rate costs no more
    // than a constant per text.
    dropHandedOut(1024);
    // 1025 + 1024 = 2049 entries exceed 2048, so the capacity doubles to 4096.
    EXPECT_EQ(String::IdleListCapacity(), 4096);
    String::OnIdle();
    EXPECT_EQ(String::IdleListSize(), 0);
    EXPECT_EQ(String::IdleListCapacity(), 0);
}

TEST_F(StringTest, OnIdleFreesEveryBodyItHolds)
{
    // Handed-out bodies on the idle list: the first, the second, and lists
    // that grew past one block and past two.
    for (int handedOut : {1, 2, 1025, 2049}) {
        // LiveBodies counts bodies still allocated, so before + handedOut shows each taken body is
        // held once and each untaken body is freed at once.
        const long before = String::LiveBodies();
        for (int i = 0; i < handedOut; ++i) {
            String taken(String::IToString(i));
            String copy(taken);  // a shared body is deferred once, by its last owner
            static_cast<void>(static_cast<const char*>(copy));
            String untaken("never handed out");
        }
        EXPECT_EQ(String::IdleListSize(), handedOut);
        EXPECT_EQ(String::LiveBodies(), before + handedOut) << handedOut;
        String::OnIdle();
        EXPECT_EQ(String::LiveBodies(), before) << handedOut << " handed out";
    }
}

TEST_F(StringTest, CountsAndIdleListHoldAcrossThreads)
{
    String shared("shared by every thread");
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread copies and assigns the shared body, raising and lowering its count at the
        // same time as the others.
        threads.emplace_back([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                String copy(shared);
                String other;
                other = copy;
                String built = copy.Left(6);  // a new body, handed out
                EXPECT_STREQ(static_cast<const char*>(built), "shared");
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Every built body reached the list exactly once.
    EXPECT_EQ(String::IdleListSize(), kThreads * kRounds);
    String::OnIdle();

    // The shared body is back to one owner: dropping it now puts it on the list.
    {
        // Empty drops shared's hold, so last is the sole owner, and taking its pointer puts the
        // body on the list when last goes.
        String last(shared);
        shared.Empty();
        static_cast<void>(static_cast<const char*>(last));
    }
    // Exactly one entry shows the count came back to one after 20,000 rounds of copying.
    EXPECT_EQ(String::IdleListSize(), 1);
}

TEST_F(StringTest, EmptiedStringReadsAsEmptyText)
{
    String s("x");
    s.Empty();
    EXPECT_EQ(s.GetLength(), 0);
    // An emptied string still converts to a readable empty text.
    EXPECT_STREQ(static_cast<const char*>(s), "");
    s = "again";
    EXPECT_EQ(Text(s), "again");
}

TEST_F(StringTest, AssigningItsOwnTextIsSafe)
{
    String s("self");
    s = &s[0];  // the text of the body being replaced
    EXPECT_EQ(Text(s), "self");
    // The conversion hands out the current body's text, and the assignment must read it before
    // that body is let go.
    s = static_cast<const char*>(s);
    EXPECT_EQ(Text(s), "self");
}

TEST_F(StringTest, SpliceAtTokenReplacesTheFirstExactMatch)
{
    // Only the first occurrence is replaced, and matching is case-exact, so "x" does not find "X".
    // An empty token matches at position 0, so the replacement goes in front. Without a match the
    // text comes back unchanged.
    const struct {
        const char* text;
        const char* token;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b-c"}, {"a-b-c", "x", "+", "a-b-c"},
        {"abc", "", ">", ">abc"},     {"aXa", "x", "y", "aXa"},
        {"key=%1", "%1", "value", "key=value"}, {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(SpliceAtToken(c.text, c.token, c.replacement)), c.expected);
}

TEST_F(StringTest, OutputDebugStringWithIntFormatsOneNumber)
{
    testing::internal::CaptureStdout();
    // -2147483647 - 1 writes the lowest int without an out-of-range literal. The output goes to
    // stdout, which is captured here.
    OutputDebugStringWithInt("count %d\n", -2147483647 - 1);
    OutputDebugStringWithInt("mask 0x%x\n", 0x203);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "count -2147483648\nmask 0x203\n");
}

// KWCArray

TEST(KWCArrayTest, CapacityGrowsByTheStepRule)
{
    // The capacities match a step of size/8 with a floor of 4: +4 up to 41, then 41/8 = 5 gives
    // 46, 51/8 = 6 gives 57, 57/8 = 7 gives 64, and 72/8 = 9 gives 81. The first allocation is
    // exactly 1.
    const int expected[] = {1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51, 57, 64, 72, 81};
    KWCArray<unsigned long, unsigned long const&> array;
    std::vector<int> capacities;
    for (unsigned long i = 0; i < 81; ++i) {
        // Each append at m_Size grows the size by one, and a capacity is recorded only when it
        // changes.
        array.SetAtGrow(array.m_Size, i);
        if (capacities.empty() || capacities.back() != array.m_Capacity)
            capacities.push_back(array.m_Capacity);
    }
    EXPECT_EQ(capacities, std::vector<int>(std::begin(expected), std::end(expected)));
    for (int i = 0; i < array.m_Size; ++i)
        EXPECT_EQ(array.m_Data[i], static_cast<unsigned long>(i));
}

TEST(KWCArrayTest, StepIsCappedAndExplicitStepsApply)
{
    KWCArray<int, int const&> array;
    // The step would be 10000/8 = 1250, capped at 1024, so 10001 elements get capacity 11024.
    array.SetSize(10000);
    array.SetSize(10001);
    EXPECT_EQ(array.m_Capacity, 10000 + 1024);

    // SetSize(0, 8) frees the storage and sets an explicit step of 8.
    array.SetSize(0, 8);
    EXPECT_EQ(array.m_Data, nullptr);
    EXPECT_EQ(array.m_Capacity, 0);
    EXPECT_EQ(array.m_GrowBy, 8);
    std::vector<int> capacities;
    for (int i = 0; i < 20; ++i) {
        array.SetAtGrow(i, i);
        if (capacities.empty() || capacities.back() != array.m_Capacity)
            capacities.push_back(array.m_Capacity);
    }
    // The first allocation is exactly 1, and after it the explicit step of 8 applies.
    EXPECT_EQ(capacities, (std::vector<int>{1, 9, 17, 25}));

    array.SetSize(40);  // larger than capacity + step
    EXPECT_EQ(array.m_Capacity, 40);
}

TEST(KWCArrayTest, SetAtGrowFillsTheGapWithEmptyElements)
{
    KWCArray<String, String> texts;
    // Setting index 3 in an empty array allocates exactly 4 and fills indices 0 to 2 with empty
    // Strings.
    texts.SetAtGrow(3, String("fourth"));
    ASSERT_EQ(texts.m_Size, 4);
    EXPECT_EQ(texts.m_Capacity, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(texts.m_Data[i].IsEmpty());
    EXPECT_EQ(Text(texts.m_Data[3]), "fourth");
    texts.SetAtGrow(1, String("second"));
    EXPECT_EQ(texts.m_Size, 4);
    EXPECT_EQ(Text(texts.m_Data[1]), "second");

    KWCArray<unsigned long, unsigned long const&> numbers;
    numbers.SetAtGrow(2, 7);
    // A numeric gap is filled with zeros.
    EXPECT_EQ(numbers.m_Data[0], 0u);
    EXPECT_EQ(numbers.m_Data[1], 0u);
    // Capacity equals size, so the next append reallocates while its argument still refers into
    // the old storage. The value must be read before that storage is freed.
    ASSERT_EQ(numbers.m_Capacity, numbers.m_Size);
    numbers.SetAtGrow(numbers.m_Size, numbers.m_Data[2]);  // a value in the storage that grows
    EXPECT_EQ(numbers.m_Data[3], 7u);
}

TEST(KWCArrayTest, ElementsShareTheAssignedBodyAndCompareCaseInsensitively)
{
    String sensitive("Value");
    sensitive.MakeCaseSensitive();
    KWCArray<String, String> texts;
    // Stored by assignment, so the element shares sensitive's body but compares under its own
    // case-insensitive rule.
    texts.SetAtGrow(0, sensitive);
    sensitive.ToUpper();
    EXPECT_EQ(Text(texts.m_Data[0]), "VALUE");
    EXPECT_TRUE(texts.m_Data[0] == "value");
}

TEST(KWCArrayTest, ShrinkingDestroysDroppedStringsGrowingAgainGivesEmptyOnes)
{
    String::OnIdle();
    KWCArray<String, String> texts;
    for (int i = 0; i < 6; ++i)
        texts.SetAtGrow(i, String::IToString(i));
    // Handing out two elements' texts makes their destruction in the shrink visible on the idle
    // list.
    static_cast<void>(static_cast<const char*>(texts.m_Data[4]));
    static_cast<void>(static_cast<const char*>(texts.m_Data[5]));
    const int capacity = texts.m_Capacity;

    texts.SetSize(3);
    EXPECT_EQ(String::IdleListSize(), 2);  // the two handed-out elements were destroyed
    // Shrinking keeps the capacity.
    EXPECT_EQ(texts.m_Capacity, capacity);

    // Growing again within capacity gives fresh empty Strings, not the old values.
    texts.SetSize(6);
    EXPECT_EQ(texts.m_Capacity, capacity);
    EXPECT_EQ(Text(texts.m_Data[2]), "2");
    for (int i = 3; i < 6; ++i)
        EXPECT_TRUE(texts.m_Data[i].IsEmpty());
    String::OnIdle();
}

TEST(KWCArrayTest, GrowingKeepsStringsAndTheirCounts)
{
    KWCArray<String, String> texts;
    String outside("kept");
    // Reallocations move the elements, yet element 0 still shares outside's body, as the ToUpper
    // below shows.
    texts.SetAtGrow(0, outside);
    for (int i = 1; i < 100; ++i)
        texts.SetAtGrow(i, String::IToString(i));
    outside.ToUpper();
    EXPECT_EQ(Text(texts.m_Data[0]), "KEPT");
    EXPECT_EQ(Text(texts.m_Data[99]), "99");
    // Without the fixture, OnIdle is called here to free the bodies that Text() handed out.
    String::OnIdle();
}

TEST(KWCArrayTest, RemoveAtMovesTheRestDown)
{
    int p = 1, q = 2, r = 3;
    KWCArray<int*, int*&> pointers;
    int* values[] = {&p, &q, &r};
    for (int* value : values)
        pointers.SetAtGrow(pointers.m_Size, value);
    const int capacity = pointers.m_Capacity;

    // Removing at 0 shifts the later elements down one place, and the capacity stays as it was.
    pointers.RemoveAt(0, 1);
    ASSERT_EQ(pointers.m_Size, 2);
    EXPECT_EQ(pointers.m_Data[0], &q);
    EXPECT_EQ(pointers.m_Data[1], &r);

    pointers.RemoveAt(1, 1);
    EXPECT_EQ(pointers.m_Size, 1);
    EXPECT_EQ(pointers.m_Data[0], &q);
    EXPECT_EQ(pointers.m_Capacity, capacity);
}

static_assert(!std::is_copy_constructible<KWCArray<String, String>>::value,
              "a copy would share the storage and free it twice");
static_assert(!std::is_copy_assignable<KWCArray<String, String>>::value,
              "a copy would share the storage and free it twice");

}  // namespace
