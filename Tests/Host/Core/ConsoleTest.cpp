/*
 * Exercises console variables through the manager that finds them by name and through the typed
 * objects that own or bind their values. Creating an object registers its name and destroying it
 * removes the name again, which the scoped blocks below rely on. The four variables at the top
 * live as long as the process and keep what a test last set. Tests that depend on a starting value
 * therefore set it first instead of counting on the defaults.
 */
#include "HostCore.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
	// Registered during static initialisation, as a library's own variables are.
	TAutoConsoleVariable<bool> CVarBool(TEXT("HostTest.Bool"), true, TEXT("A bool"));
	TAutoConsoleVariable<int32> CVarInt(TEXT("HostTest.Int"), 7, TEXT("An int"));
	TAutoConsoleVariable<float> CVarFloat(TEXT("HostTest.Float"), 0.5f, TEXT("A float"));
	TAutoConsoleVariable<FString> CVarString(TEXT("HostTest.String"), TEXT("hello"), TEXT("A string"));

	// Looks the name up afresh on each call, so a result reflects what is registered at that
	// moment; null means that the name is not listed.
	IConsoleVariable* Find(const TCHAR* Name)
	{
		return IConsoleManager::Get().FindConsoleVariable(Name);
	}
}

TEST(ConsoleTest, StaticVariablesAreFoundByNameIgnoringCase)
{
	// Pointers are compared, so the manager must hand out the variable itself and not a copy.
	EXPECT_EQ(Find(TEXT("hosttest.bool")), CVarBool.AsVariable());
	EXPECT_EQ(Find(TEXT("HOSTTEST.INT")), CVarInt.AsVariable());
	EXPECT_EQ(Find(TEXT("HostTest.float")), CVarFloat.AsVariable());
	EXPECT_EQ(Find(TEXT("hostTEST.String")), CVarString.AsVariable());
	EXPECT_EQ(Find(TEXT("HostTest.Missing")), nullptr);
	// A registered name followed by more text is a different name, not a match on its beginning.
	EXPECT_EQ(Find(TEXT("HostTest.Int.Longer")), nullptr);
	EXPECT_EQ(CVarInt->GetName().ToUTF8(), "HostTest.Int");
	EXPECT_EQ(CVarInt->GetHelp().ToUTF8(), "An int");
	EXPECT_EQ(CVarInt->GetFlags(), uint32(ECVF_Default));
}

TEST(ConsoleTest, SetFromTextAndReadAsEveryType)
{
	// Text is first parsed as the variable's own type and then converted on reading. The float 2.5
	// reads as int 2, and -0.25 as int 0 but still as true, because the bool looks at the float
	// and not at the truncated int. Text that is no number, such as "on", reads as 0 from a string
	// variable and can still be true. Float 3 prints as "3.0".
	struct { IConsoleVariable* Variable; const TCHAR* Text; bool bBool; int32 Int; float Float; const char* String; } Cases[] = {
		{ CVarBool.AsVariable(), TEXT("false"), false, 0, 0.0f, "false" },
		{ CVarBool.AsVariable(), TEXT("1"), true, 1, 1.0f, "true" },
		{ CVarBool.AsVariable(), TEXT("YES"), true, 1, 1.0f, "true" },
		{ CVarInt.AsVariable(), TEXT("42"), true, 42, 42.0f, "42" },
		{ CVarInt.AsVariable(), TEXT(" -3 "), true, -3, -3.0f, "-3" },
		{ CVarInt.AsVariable(), TEXT("0"), false, 0, 0.0f, "0" },
		{ CVarFloat.AsVariable(), TEXT("2.5"), true, 2, 2.5f, "2.5" },
		{ CVarFloat.AsVariable(), TEXT("-0.25"), true, 0, -0.25f, "-0.25" },
		{ CVarFloat.AsVariable(), TEXT("3"), true, 3, 3.0f, "3.0" },
		{ CVarString.AsVariable(), TEXT("12"), true, 12, 12.0f, "12" },
		{ CVarString.AsVariable(), TEXT("on"), true, 0, 0.0f, "on" },
		{ CVarString.AsVariable(), TEXT(""), false, 0, 0.0f, "" },
	};
	for (const auto& Case : Cases)
	{
		const std::string Label = Case.Variable->GetName().ToUTF8() + " = " + FString(Case.Text).ToUTF8();
		Case.Variable->Set(Case.Text);
		EXPECT_EQ(Case.Variable->GetBool(), Case.bBool) << Label;
		EXPECT_EQ(Case.Variable->GetInt(), Case.Int) << Label;
		EXPECT_EQ(Case.Variable->GetFloat(), Case.Float) << Label;
		EXPECT_EQ(Case.Variable->GetString().ToUTF8(), Case.String) << Label;
	}
	// The table leaves the variables at its last rows, so each gets a new value before the typed
	// getters are compared with it.
	CVarInt->Set(TEXT("9"));
	CVarFloat->Set(TEXT("0.75"));
	CVarString->Set(TEXT("text"));
	CVarBool->Set(TEXT("true"));
	EXPECT_EQ(CVarInt.GetValueOnAnyThread(), 9);
	EXPECT_EQ(CVarFloat.GetValueOnAnyThread(), 0.75f);
	EXPECT_EQ(CVarString.GetValueOnAnyThread().ToUTF8(), "text");
	EXPECT_TRUE(CVarBool.GetValueOnAnyThread());
}

TEST(ConsoleTest, TextThatIsNotANumberKeepsTheValueAndIsLogged)
{
	CVarInt->Set(TEXT("5"));
	CVarFloat->Set(TEXT("1.5"));
	FLogCapture Log;
	// An int variable refuses "3.5" instead of cutting it to 3, and 99999999999 does not fit in
	// int32.
	for (const TCHAR* Text : { TEXT("abc"), TEXT("12abc"), TEXT("3.5"), TEXT(""), TEXT("99999999999") })
	{
		CVarInt->Set(Text);
		EXPECT_EQ(CVarInt.GetValueOnAnyThread(), 5) << FString(Text).ToUTF8();
	}
	for (const TCHAR* Text : { TEXT("nan"), TEXT("1.5x"), TEXT("inf"), TEXT("") })
	{
		CVarFloat->Set(Text);
		EXPECT_EQ(CVarFloat.GetValueOnAnyThread(), 1.5f) << FString(Text).ToUTF8();
	}
	// Five refused ints and four refused floats, with one log line each.
	EXPECT_EQ(Log.Count(TEXT("is not a valid value")), 9) << Log.Dump();
}

TEST(ConsoleTest, BoundVariablesReadAndWriteTheirTarget)
{
	// The targets are declared outside the block so that they outlive the references bound to
	// them.
	int32 Count = 5;
	bool bEnabled = false;
	FString Mode(TEXT("fast"));
	{
		FAutoConsoleVariableRef CountRef(TEXT("HostTest.BoundCount"), Count, TEXT("Bound int"));
		FAutoConsoleVariableRef EnabledRef(TEXT("HostTest.BoundEnabled"), bEnabled, TEXT("Bound bool"));
		FAutoConsoleVariableRef ModeRef(TEXT("HostTest.BoundMode"), Mode, TEXT("Bound string"));
		IConsoleVariable* Variable = Find(TEXT("hosttest.boundcount"));
		ASSERT_EQ(Variable, CountRef.AsVariable());
		EXPECT_EQ(Variable->GetInt(), 5);
		// Written directly, past the console: the 9 read back shows that the variable keeps no
		// copy of its own.
		Count = 9;
		EXPECT_EQ(Variable->GetInt(), 9);
		Variable->Set(TEXT("11"));
		EXPECT_EQ(Count, 11);

		Find(TEXT("HOSTTEST.BOUNDENABLED"))->Set(TEXT("true"));
		EXPECT_TRUE(bEnabled);
		Find(TEXT("HostTest.BoundMode"))->Set(TEXT("slow"));
		EXPECT_EQ(Mode.ToUTF8(), "slow");
		EXPECT_EQ(ModeRef->GetHelp().ToUTF8(), "Bound string");
	}
	// Unregistered with their objects; the targets are no longer touched.
	EXPECT_EQ(Find(TEXT("HostTest.BoundCount")), nullptr);
	EXPECT_EQ(Find(TEXT("HostTest.BoundMode")), nullptr);
	EXPECT_EQ(Count, 11);
}

TEST(ConsoleTest, ASecondRegistrationOfANameKeepsTheFirst)
{
	CVarInt->Set(TEXT("7"));
	FLogCapture Log;
	{
		// Differs from the first name only in case, which is enough to clash. The loser is not
		// listed but still works as a variable of its own: setting it to 101 leaves the first at
		// 7.
		TAutoConsoleVariable<int32> Duplicate(TEXT("hosttest.INT"), 100, TEXT("Another int"));
		EXPECT_TRUE(Log.Contains(TEXT("already registered"))) << Log.Dump();
		EXPECT_EQ(Find(TEXT("HostTest.Int")), CVarInt.AsVariable());
		Duplicate->Set(TEXT("101"));
		EXPECT_EQ(Duplicate.GetValueOnAnyThread(), 101);
		EXPECT_EQ(CVarInt.GetValueOnAnyThread(), 7);
	}
	EXPECT_EQ(Find(TEXT("HostTest.Int")), CVarInt.AsVariable());  // the duplicate's end leaves it listed

	{
		TAutoConsoleVariable<float> Scoped(TEXT("HostTest.Scoped"), 1.0f, TEXT(""));
		EXPECT_NE(Find(TEXT("HostTest.Scoped")), nullptr);
	}
	EXPECT_EQ(Find(TEXT("HostTest.Scoped")), nullptr);
	// A name becomes free once its owner is destroyed, so registering it again is no duplicate.
	TAutoConsoleVariable<float> Again(TEXT("HostTest.Scoped"), 2.0f, TEXT(""));
	EXPECT_EQ(Find(TEXT("HostTest.Scoped")), Again.AsVariable());
}

TEST(ConsoleTest, OwnedValuesMayBeSetAndReadOnDifferentThreads)
{
	// Both variables need one of the expected values before the thread starts, since the reader
	// may run before the first write and would otherwise meet a value left by an earlier test.
	CVarString->Set(TEXT("even"));
	CVarInt->Set(TEXT("2"));
	std::thread Writer([] {
		for (int32 Index = 0; Index < 2000; ++Index)
		{
			// The two texts differ in length and storage, so a read that mixed old and new state
			// would match neither.
			CVarString->Set(Index % 2 ? TEXT("odd value that is long enough to allocate") : TEXT("even"));
			CVarInt->Set(Index % 2 ? TEXT("1") : TEXT("2"));
		}
	});
	for (int32 Index = 0; Index < 2000; ++Index)
	{
		const FString Value = CVarString.GetValueOnAnyThread();
		ASSERT_TRUE(Value == TEXT("even") || Value == TEXT("odd value that is long enough to allocate")) << Value.ToUTF8();
		// The text and the number are checked separately: the writer sets them in two steps, so
		// "even" may be seen together with 1.
		const int32 Int = CVarInt.GetValueOnAnyThread();
		ASSERT_TRUE(Int == 1 || Int == 2) << Int;
	}
	Writer.join();
}
