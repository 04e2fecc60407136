/*
 * Formats printf-style text from arguments that carry their own kind, and turns doubles into
 * trimmed decimal text. Format copies plain characters and, at a '%', lets ParseSpec read the
 * specifier into an FSpec, which AppendArg then checks against the next argument. Text and single
 * characters are padded here in UTF-16 units, while numbers and pointers go to snprintf with a
 * specifier rebuilt by NarrowSpec. Arguments are taken strictly in order.
 */
#include "HostString.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

// Keeps a pointer to Text's characters, not a copy, so Text must outlive the argument.
FFormatArg::FFormatArg(const FString& Text) : Kind(WideText), W(*Text) {}

namespace
{
	struct FSpec
	{
		std::string Flags;
		// Here and for Precision, -1 means not given, which differs from a precision of 0.
		int32 Width = -1;
		int32 Precision = -1;
		char Conversion = 0;
	};

	bool IsFlag(TCHAR C) { return C == u'-' || C == u'+' || C == u' ' || C == u'0' || C == u'#'; }
	bool IsDigit(TCHAR C) { return C >= u'0' && C <= u'9'; }
	// Length modifiers are read and dropped, because the argument knows its own size.
	bool IsLength(TCHAR C) { return C == u'h' || C == u'l' || C == u'z' || C == u'j' || C == u't' || C == u'L' || C == u'q'; }

	// Reads one specifier after '%'; returns false (Pos unchanged) when it is malformed.
	bool ParseSpec(const std::u16string_view Format, size_t& Pos, FSpec& Spec)
	{
		size_t Cursor = Pos;
		while (Cursor < Format.size() && IsFlag(Format[Cursor]))
		{
			Spec.Flags.push_back(char(Format[Cursor++]));
		}
		auto ReadNumber = [&](int32& Out) {
			if (Cursor < Format.size() && IsDigit(Format[Cursor]))
			{
				Out = 0;
				while (Cursor < Format.size() && IsDigit(Format[Cursor]))
				{
					// Capped at every digit, so a long number cannot overflow and padding stays
					// bounded: 99999 goes 9, 99, 999, 4096, 4096.
					Out = std::min(Out * 10 + int32(Format[Cursor++] - u'0'), 4096);
				}
			}
		};
		ReadNumber(Spec.Width);
		if (Cursor < Format.size() && Format[Cursor] == u'.')
		{
			++Cursor;
			// A '.' without digits means precision 0, as in printf.
			Spec.Precision = 0;
			ReadNumber(Spec.Precision);
		}
		while (Cursor < Format.size() && IsLength(Format[Cursor]))
		{
			++Cursor;
		}
		// Checked before narrowing to char, where U+0164 would otherwise turn into 'd'.
		if (Cursor >= Format.size() || Format[Cursor] > 0x7F)
		{
			return false;
		}
		Spec.Conversion = char(Format[Cursor]);
		Pos = Cursor + 1;
		return std::string_view("diuxXocsfFeEgGpaA").find(Spec.Conversion) != std::string_view::npos;
	}

	// Flags "-", width 8, precision 2, length "ll" and conversion 'd' give "%-8.2lld".
	std::string NarrowSpec(const FSpec& Spec, const char* Length, char Conversion)
	{
		std::string Result = "%" + Spec.Flags;
		if (Spec.Width >= 0) { Result += std::to_string(Spec.Width); }
		if (Spec.Precision >= 0) { Result += "." + std::to_string(Spec.Precision); }
		return Result + Length + Conversion;
	}

	void AppendSpaces(size_t Count, FString& Out)
	{
		for (size_t Index = 0; Index < Count; ++Index)
		{
			Out.AppendChar(u' ');
		}
	}

	// T must be the type that Spec names, because snprintf cannot check it.
	template <typename T>
	void AppendNarrow(const std::string& Spec, T Value, FString& Out)
	{
		char Buffer[512];
		int Written = std::snprintf(Buffer, sizeof(Buffer), Spec.c_str(), Value);
		if (Written < 0)
		{
			return;
		}
		// snprintf returns the length it needed without the terminator, so 512 already means the
		// text was cut.
		if (size_t(Written) >= sizeof(Buffer))
		{
			std::string Large(size_t(Written) + 1, '\0');
			std::snprintf(Large.data(), Large.size(), Spec.c_str(), Value);
			Out.AppendLatin1(Large.data(), Written);
			return;
		}
		Out.AppendLatin1(Buffer, Written);
	}

	void AppendPadded(std::u16string_view Text, const FSpec& Spec, FString& Out)
	{
		// Precision cuts the text before the width pads it: "%5.3s" with "abcdef" gives two spaces
		// and "abc".
		if (Spec.Precision >= 0 && size_t(Spec.Precision) < Text.size())
		{
			Text = Text.substr(0, size_t(Spec.Precision));
		}
		const size_t Pad = Spec.Width > 0 && size_t(Spec.Width) > Text.size() ? size_t(Spec.Width) - Text.size() : 0;
		const bool bLeft = Spec.Flags.find('-') != std::string::npos;
		if (!bLeft) { AppendSpaces(Pad, Out); }
		Out.Append(Text.data(), int32(Text.size()));
		if (bLeft) { AppendSpaces(Pad, Out); }
	}

	// Writes one argument for one specifier; false when the two cannot be matched.
	bool AppendArg(const FSpec& Spec, const FFormatArg& Arg, FString& Out)
	{
		const char C = Spec.Conversion;
		const bool bNumber = Arg.Kind == FFormatArg::Signed || Arg.Kind == FFormatArg::Unsigned || Arg.Kind == FFormatArg::Floating;
		if (C == 's')
		{
			if (Arg.Kind == FFormatArg::WideText)
			{
				AppendPadded(Arg.W ? std::u16string_view(Arg.W) : std::u16string_view(u"(null)"), Spec, Out);
				return true;
			}
			if (Arg.Kind == FFormatArg::NarrowText)
			{
				const FString Wide = FString::FromUTF8(Arg.N ? Arg.N : "(null)");
				AppendPadded(Wide.View(), Spec, Out);
				return true;
			}
			return false;
		}
		if (C == 'p')
		{
			if (Arg.Kind != FFormatArg::Pointer)
			{
				return false;
			}
			AppendNarrow(NarrowSpec(Spec, "", 'p'), Arg.P, Out);
			return true;
		}
		if (!bNumber)
		{
			return false;
		}
		// Lets integers serve the floating conversions: "%f" with 3 gives "3.000000".
		const double AsDouble = Arg.Kind == FFormatArg::Floating ? Arg.D : Arg.Kind == FFormatArg::Signed ? double(Arg.I) : double(Arg.U);
		if (C == 'c')
		{
			const char32_t Unit = Arg.Kind == FFormatArg::Floating ? char32_t(0xFFFD) : char32_t(Arg.U & 0xFFFF);
			const TCHAR One = TCHAR(Unit);
			AppendPadded(std::u16string_view(&One, 1), Spec, Out);
			return true;
		}
		if (C == 'd' || C == 'i')
		{
			// A floating value loses its fraction, so 2.9 gives 2; NaN and infinity give 0.
			const long long Value = Arg.Kind == FFormatArg::Floating ? (std::isfinite(AsDouble) ? (long long)AsDouble : 0) : (long long)Arg.I;
			AppendNarrow(NarrowSpec(Spec, "ll", 'd'), Value, Out);
			return true;
		}
		if (C == 'u' || C == 'x' || C == 'X' || C == 'o')
		{
			unsigned long long Value = Arg.Kind == FFormatArg::Floating ? (std::isfinite(AsDouble) ? (unsigned long long)(long long)AsDouble : 0) : (unsigned long long)Arg.U;
			// An int8 of -1 under %x gives ffffffff, not sixteen f's. Eight-byte values are left
			// out, as they need no mask and a shift by 64 is undefined.
			if (Arg.Kind == FFormatArg::Signed && Arg.Bytes < 8)
			{
				// As printf would see it: promoted to at least int, then read as unsigned of that width.
				const uint32 Bits = Arg.Bytes < 4 ? 32 : uint32(Arg.Bytes) * 8;
				Value &= (1ull << Bits) - 1;
			}
			AppendNarrow(NarrowSpec(Spec, "ll", C), Value, Out);
			return true;
		}
		AppendNarrow(NarrowSpec(Spec, "", C), AsDouble, Out);
		return true;
	}
}

FString HostFormat::Format(const TCHAR* FormatText, const FFormatArg* Args, int32 Count)
{
	FString Out;
	if (!FormatText)
	{
		return Out;
	}
	const std::u16string_view Format(FormatText);
	Out.Reserve(int32(Format.size()) + Count * 8);
	int32 NextArg = 0;
	size_t Pos = 0;
	while (Pos < Format.size())
	{
		const TCHAR C = Format[Pos];
		if (C != u'%')
		{
			Out.AppendChar(C);
			++Pos;
			continue;
		}
		if (Pos + 1 < Format.size() && Format[Pos + 1] == u'%')
		{
			Out.AppendChar(u'%');
			Pos += 2;
			continue;
		}
		const size_t SpecStart = Pos;
		size_t Cursor = Pos + 1;
		FSpec Spec;
		const bool bParsed = ParseSpec(Format, Cursor, Spec);
		// The count is tested before Args is indexed, and a failing AppendArg has written nothing
		// to Out.
		if (!bParsed || NextArg >= Count || !AppendArg(Spec, Args[NextArg], Out))
		{
			// Unknown specifier, missing argument or mismatched kind: write the specifier as it
			// stands so the fault is visible, and never touch memory the argument did not give.
			const size_t End = bParsed ? Cursor : SpecStart + 1;
			Out.Append(Format.data() + SpecStart, int32(End - SpecStart));
			Pos = End;
			// A mismatched argument is still used up, so later specifiers keep their own. A
			// malformed specifier uses none: only its '%' is written here and the rest follows as
			// plain text.
			if (bParsed && NextArg < Count)
			{
				++NextArg;
			}
			continue;
		}
		++NextArg;
		Pos = Cursor;
	}
	return Out;
}

FString FString::SanitizeFloat(double Value, int32 MinFractionalDigits)
{
	if (!std::isfinite(Value))
	{
		return FString(std::isnan(Value) ? u"nan" : (Value > 0 ? u"inf" : u"-inf"));
	}
	// The longest finite double needs 317 characters in "%f": a sign, 309 digits, the point and
	// six decimals.
	char Buffer[512];
	std::snprintf(Buffer, sizeof(Buffer), "%f", Value);
	std::string Text(Buffer);
	const size_t Dot = Text.find('.');
	if (Dot != std::string::npos)
	{
		// The shortest length that trimming may leave. For 3.0 with one digit, "3.000000" has Dot
		// 1 and Keep 3, giving "3.0"; with none, "3." remains and loses its point. Asking for more
		// than six digits adds no zeros.
		const size_t Keep = Dot + 1 + size_t(MinFractionalDigits < 0 ? 0 : MinFractionalDigits);
		size_t End = Text.size();
		while (End > Keep && Text[End - 1] == '0')
		{
			--End;
		}
		Text.resize(End);
		if (!Text.empty() && Text.back() == '.')
		{
			Text.pop_back();
		}
	}
	if (Text == "-0" || Text.rfind("-0.", 0) == 0)
	{
		// Keep a negative zero from reading as "-0.0".
		bool bAllZero = Text.find_first_not_of("-0.") == std::string::npos;
		// -0.0000001 prints as "-0.000000" and loses its sign, while "-0.5" has a nonzero digit
		// and keeps it.
		if (bAllZero)
		{
			Text.erase(0, 1);
		}
	}
	FString Result;
	Result.AppendLatin1(Text.data(), int32(Text.size()));
	return Result;
}
