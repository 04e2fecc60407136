// The typical event that the recording benchmarks measure: a name, one default attribute and five
// attributes (three strings, one of them with quotes to escape, and two numbers).
//
// Threads: the values are made once, on first use, and only read afterwards.
#pragma once

#include "AnalyticsEventAttribute.h"

namespace TypicalEvent
{
	inline const FString& Name()
	{
		static const FString EventName(TEXT("LevelComplete"));
		return EventName;
	}

	inline const TArray<FAnalyticsEventAttribute>& DefaultAttributes()
	{
		static const TArray<FAnalyticsEventAttribute> Attributes = { FAnalyticsEventAttribute(TEXT("Platform"), TEXT("Linux")) };
		return Attributes;
	}

	inline const TArray<FAnalyticsEventAttribute>& Attributes()
	{
		static const TArray<FAnalyticsEventAttribute> Attributes = {
			FAnalyticsEventAttribute(TEXT("Level"), TEXT("The \"Sunken\" Forest")),
			FAnalyticsEventAttribute(TEXT("Character"), TEXT("Ranger")),
			FAnalyticsEventAttribute(TEXT("Difficulty"), TEXT("Hard")),
			FAnalyticsEventAttribute(TEXT("Score"), int32(12345)),
			FAnalyticsEventAttribute(TEXT("Duration"), 73.25),
		};
		return Attributes;
	}
}
