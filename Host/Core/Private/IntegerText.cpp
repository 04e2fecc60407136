/*
 * Reads the UTF-8 form with std::from_chars and accepts it only if every byte was consumed, so
 * "12x" fails.
 */
#include "IntegerText.h"

#include <charconv>

bool ParseInt32(const FString& Text, int32& Value)
{
	const std::string Utf8 = Text.ToUTF8();
	int32 Parsed = 0;
	const char* End = Utf8.data() + Utf8.size();
	const auto Result = std::from_chars(Utf8.data(), End, Parsed);
	if (Result.ec != std::errc() || Result.ptr != End)
	{
		return false;
	}
	Value = Parsed;
	return true;
}
