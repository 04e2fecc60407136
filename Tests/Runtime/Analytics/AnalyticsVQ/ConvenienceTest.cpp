// The convenience operations of the provider interface: the exact payload text each one records,
// and that each passes on through virtual calls, so an override of one operation receives the
// calls that forward to it.
#include "ProviderTestSupport.h"

#include <limits>
#include <string>
#include <vector>

namespace
{
	// Attributes is appended as raw JSON, unescaped, so it must bring its own leading comma: "Age"
	// with ,"Age":-3 gives {"EventName":"Age","DateOffset":"+00:00:00.000","Age":-3}. The date
	// offset is a constant here, so a match needs the provider to report zero for each event.
	std::string Event(const std::string& Name, const std::string& Attributes)
	{
		return R"({"EventName":")" + Name + R"(","DateOffset":"+00:00:00.000")" + Attributes + "}";
	}

	// Records what reaches the read-only-name RecordEvent and the three-argument item purchase,
	// then lets the provider carry on as usual.
	class FProbeProvider : public FAnalyticsProviderVQ
	{
	public:
		using FAnalyticsProviderVQ::FAnalyticsProviderVQ;
		using FAnalyticsProviderVQ::RecordEvent;
		using IAnalyticsProviderVQ::RecordItemPurchase;

		void RecordEvent(const FString& EventName, const TArray<FAnalyticsEventAttribute>& Attributes) override
		{
			Named.push_back(EventName.ToUTF8());
			// The qualified call skips virtual dispatch; a plain RecordEvent with these arguments
			// would come straight back here and recurse without end.
			FAnalyticsProviderVQ::RecordEvent(EventName, Attributes);
		}

		// Flattens each call to one string, such as "swordx2,Currency=gold,PerItemCost=25".
		// Attributes stay in the order they arrived, so comparing the strings checks their order
		// as well as their values.
		void RecordItemPurchase(const FString& ItemId, int32 ItemQuantity, const TArray<FAnalyticsEventAttribute>& EventAttrs) override
		{
			std::string Call = ItemId.ToUTF8() + "x" + std::to_string(ItemQuantity);
			for (const FAnalyticsEventAttribute& Attribute : EventAttrs)
			{
				Call += "," + Attribute.GetName().ToUTF8() + "=" + Attribute.GetValue().ToUTF8();
			}
			Purchases.push_back(Call);
			// With bPassOn false the purchase ends here and no event follows from it; the call
			// itself is already noted in Purchases.
			if (bPassOn)
			{
				IAnalyticsProviderVQ::RecordItemPurchase(ItemId, ItemQuantity, EventAttrs);
			}
		}

		std::vector<std::string> Named;
		std::vector<std::string> Purchases;
		bool bPassOn = true;
	};
}

using FConvenienceTest = FProviderTest;

// Runs all cases against one provider, flushes once and compares the whole request body. A
// missing, extra or reordered event therefore fails the test, as does a changed attribute order:
// attributes given by the caller come before the ones the operation adds.
TEST_F(FConvenienceTest, EachOperationRecordsItsEventText)
{
	// Declared before the provider because its URL goes into the provider's config; being
	// destroyed in reverse order, the provider reference goes first.
	FTestCollector Collector;
	TSharedRef<FProbeProvider> Provider = MakeShared<FProbeProvider>(MakeConfig(Collector.BaseUrlText()));
	IAnalyticsProviderVQ& P = *Provider;
	const FAnalyticsEventAttribute Shop(TEXT("Shop"), TEXT("town"));
	// 4.99f widened to double is about 4.98999977, so the expected text is made with the formatter
	// instead of being written out as 4.99.
	const std::string Cost = FString::SanitizeFloat(double(4.99f), 1).ToUTF8();
	// The less obvious expectations: an infinite cost becomes null, since JSON has no infinity; a
	// very large cost is written with ten significant digits and an exponent; an "Error" attribute
	// from the caller stays beside the operation's own, giving the key twice; and an empty
	// hierarchy part keeps its place, so World, "" and Boss join to "World..Boss".
	struct
	{
		TFunction<void()> Call;
		std::string Expected;
	} Cases[] = {
		{ [&] { P.RecordBuildInfo(TEXT("b1")); }, Event("BuildInfo", R"(,"BuildInfo":"b1")") },
		{ [&] { P.RecordGender(TEXT("f")); }, Event("Gender", R"(,"Gender":"f")") },
		{ [&] { P.RecordLocation(TEXT("")); }, Event("Location", R"(,"Location":"")") },
		{ [&] { P.RecordAge(-3); }, Event("Age", R"(,"Age":-3)") },
		{ [&] { P.RecordEvent(FString(TEXT("Custom")), TArray<FAnalyticsEventAttribute>{ FAnalyticsEventAttribute(TEXT("X"), 1) }); }, Event("Custom", R"(,"X":1)") },
		{ [&] { P.RecordItemPurchase(TEXT("sword"), TEXT("gold"), 25, 2); }, Event("Item Purchase", R"(,"Currency":"gold","PerItemCost":25,"ItemId":"sword","ItemQuantity":2)") },
		{ [&] { P.RecordItemPurchase(TEXT("shield"), 1, { Shop }); }, Event("Item Purchase", R"(,"Shop":"town","ItemId":"shield","ItemQuantity":1)") },
		{ [&] { P.RecordCurrencyPurchase(TEXT("gems"), 100, TEXT("USD"), 4.99f, TEXT("Store")); }, Event("Currency Purchase", R"(,"RealCurrencyType":"USD","RealMoneyCost":)" + Cost + R"(,"PaymentProvider":"Store","GameCurrencyType":"gems","GameCurrencyAmount":100)") },
		{ [&] { P.RecordCurrencyPurchase(TEXT("gems"), 1, TEXT("USD"), std::numeric_limits<float>::infinity(), TEXT("Store")); }, Event("Currency Purchase", R"(,"RealCurrencyType":"USD","RealMoneyCost":null,"PaymentProvider":"Store","GameCurrencyType":"gems","GameCurrencyAmount":1)") },
		{ [&] { P.RecordCurrencyPurchase(TEXT("gems"), 2, TEXT("USD"), 1999999973982208.0f, TEXT("Store")); }, Event("Currency Purchase", R"(,"RealCurrencyType":"USD","RealMoneyCost":1.999999974e+15,"PaymentProvider":"Store","GameCurrencyType":"gems","GameCurrencyAmount":2)") },
		{ [&] { P.RecordCurrencyPurchase(TEXT("gems"), 3, { Shop }); }, Event("Currency Purchase", R"(,"Shop":"town","GameCurrencyType":"gems","GameCurrencyAmount":3)") },
		{ [&] { P.RecordCurrencyPurchase(TEXT("gems"), 4); }, Event("Currency Purchase", R"(,"GameCurrencyType":"gems","GameCurrencyAmount":4)") },
		{ [&] { P.RecordCurrencyGiven(TEXT("gold"), 5); }, Event("Currency Given", R"(,"GameCurrencyType":"gold","GameCurrencyAmount":5)") },
		{ [&] { P.RecordCurrencyGiven(TEXT("gold"), -6, { Shop }); }, Event("Currency Given", R"(,"Shop":"town","GameCurrencyType":"gold","GameCurrencyAmount":-6)") },
		{ [&] { P.RecordGameError(TEXT("oops"), { FAnalyticsEventAttribute(TEXT("Error"), TEXT("first")) }); }, Event("Game Error", R"(,"Error":"first","Error":"oops")") },
		{ [&] { P.RecordGameError(TEXT("boom")); }, Event("Game Error", R"(,"Error":"boom")") },
		{ [&] { P.RecordProgression(TEXT("Complete"), TArray<FString>{ TEXT("World"), TEXT(""), TEXT("Boss") }, { Shop }); }, Event("Progression", R"(,"Shop":"town","ProgressType":"Complete","ProgressHierarchy":"World..Boss")") },
		{ [&] { P.RecordProgression(TEXT("Start"), TArray<FString>(), {}); }, Event("Progression", R"(,"ProgressType":"Start","ProgressHierarchy":"")") },
		{ [&] { P.RecordProgression(TEXT("Complete"), TEXT("Level1")); }, Event("Progression", R"(,"ProgressType":"Complete","ProgressHierarchy":"Level1")") },
		{ [&] { P.RecordProgression(TEXT("Fail"), TEXT("Level2"), { Shop }); }, Event("Progression", R"(,"Shop":"town","ProgressType":"Fail","ProgressHierarchy":"Level2")") },
	};
	std::string Expected = R"({"Events":[)";
	for (size_t Index = 0; Index < std::size(Cases); ++Index)
	{
		Cases[Index].Call();
		// Call and expected text advance together, so the events are expected in table order; only
		// the first goes without a comma before it.
		Expected += (Index ? "," : "") + Cases[Index].Expected;
	}
	Expected += "]}";
	Provider->FlushEvents();
	// Must be an ASSERT: the next check indexes the first request, which does not exist if the
	// wait fails.
	ASSERT_TRUE(Collector.WaitForRequests(1));
	EXPECT_EQ(Collector.Requests()[0].Body, Expected);

	// Every operation reached the read-only-name RecordEvent once (the first call of "Custom" is
	// the move overload, which bypasses it).
	EXPECT_EQ(Provider->Named.size(), std::size(Cases) - 1);
	// The sword came in through the four-argument form, whose currency and cost arrive as
	// attributes; the shield called the three-argument form directly.
	EXPECT_EQ(Provider->Purchases, std::vector<std::string>({ "swordx2,Currency=gold,PerItemCost=25", "shieldx1,Shop=town" }));
}

TEST_F(FConvenienceTest, AnOverrideOfTheThreeArgumentPurchaseReceivesTheFourArgumentCalls)
{
	TSharedRef<FProbeProvider> Provider = MakeShared<FProbeProvider>(MakeConfig(TEXT("")));
	// Swallowing the purchases isolates the forwarding: if the four-argument form recorded an
	// event by itself, its name would still show up in Named.
	Provider->bPassOn = false;
	IAnalyticsProviderVQ& Interface = *Provider;
	Interface.RecordItemPurchase(TEXT("sword"), TEXT("gold"), 25, 2);
	// Empty currency, negative cost and zero quantity are forwarded unchanged, neither rejected
	// nor clamped.
	Interface.RecordItemPurchase(TEXT("bow"), TEXT(""), -1, 0);
	EXPECT_EQ(Provider->Purchases, std::vector<std::string>({ "swordx2,Currency=gold,PerItemCost=25", "bowx0,Currency=,PerItemCost=-1" }));
	EXPECT_TRUE(Provider->Named.empty());
}
