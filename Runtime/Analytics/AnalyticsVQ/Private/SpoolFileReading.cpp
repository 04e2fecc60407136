// Reading a spool file back (in full, or quickly for a payload this process put there) and the
// count of sends started that a sender keeps in the file. An existing file is read with pread,
// never mapped: a file someone else cut short cannot raise SIGBUS here.
#include "SpoolFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{
	bool WriteAll(int Fd, const void* Data, size_t Count, off_t Offset)
	{
		const uint8* Bytes = static_cast<const uint8*>(Data);
		while (Count > 0)
		{
			const ssize_t Written = pwrite(Fd, Bytes, Count, Offset);
			if (Written <= 0)
			{
				if (Written < 0 && errno == EINTR)
				{
					continue;
				}
				return false;
			}
			Bytes += Written;
			Count -= size_t(Written);
			Offset += Written;
		}
		return true;
	}
}

bool FSpoolFile::Load(FDateTime Now, SpoolFormat::FParsedFile& Out, FString& OutProblem)
{
	if (Bytes < SpoolFormat::HeaderBytes || Bytes > SpoolFormat::HeaderBytes + SpoolFormat::MaxPayloadBytes)
	{
		OutProblem = TEXT("its size is out of bounds");
		return false;
	}
	TArray<uint8> Data;
	Data.SetNum(int32(Bytes));
	const ssize_t Read = pread(Fd, Data.GetData(), size_t(Bytes), 0);
	if (Read != ssize_t(Bytes))
	{
		OutProblem = TEXT("it could not be read whole");
		return false;
	}
	if (!SpoolFormat::Parse(Data.GetData(), Bytes, Now, Out, OutProblem))
	{
		return false;
	}
	return Out.State == SpoolFormat::EState::Finished || FinishRecovered(Out, Data);
}

bool FSpoolFile::LoadKnown(const FGuid& Key, SpoolFormat::FParsedFile& Out)
{
	// The header's own checks bound the file's size.
	uint8 Header[SpoolFormat::HeaderBytes];
	SpoolFormat::FParsedFile Read;
	FString Problem;
	if (pread(Fd, Header, sizeof(Header), 0) != ssize_t(sizeof(Header)) || !SpoolFormat::ParseHeader(Header, Bytes, Read, Problem)
		|| Read.State != SpoolFormat::EState::Finished || Read.Key != Key)
	{
		return false;
	}
	const uint32 Length = SpoolFormat::FinishedLength(Header);
	if (int64(Length) > Bytes - SpoolFormat::HeaderBytes)
	{
		return false;
	}
	Read.Payload = std::move(Out.Payload);
	Read.Payload.SetNum(int32(Length));
	const bool bWhole = pread(Fd, Read.Payload.GetData(), Length, SpoolFormat::HeaderBytes) == ssize_t(Length)
		&& SpoolFormat::MatchesFinishedChecksum(Header, Read.Payload.GetData(), Length);
	if (!bWhole)
	{
		Out.Payload = std::move(Read.Payload);
		return false;
	}
	Out = std::move(Read);
	return true;
}

bool FSpoolFile::FinishRecovered(SpoolFormat::FParsedFile& Parsed, TArray<uint8>& Data)
{
	uint8* Header = Data.GetData();
	uint8* Payload = Header + SpoolFormat::HeaderBytes;
	const uint32 Length = Parsed.GoodLength + 2;
	std::memcpy(Payload + Parsed.GoodLength, "]}", 2);
	Parsed.Key = FGuid::NewGuid();
	SpoolFormat::WriteFinish(Header, Parsed.Key, Payload, Length, uint32(Parsed.NumEvents));
	Parsed.State = SpoolFormat::EState::Finished;
	// Past the process's file-size limit a write would raise SIGXFSZ: the payload is sent as
	// read, and the file stays unfinished (a later reader recovers it again, under a new key).
	if (!FitsFileSizeLimit(SpoolFormat::HeaderBytes + int64(Length)))
	{
		return true;
	}
	// The closing bytes first, then the finish block that vouches for them.
	return WriteAll(Fd, Payload + Parsed.GoodLength, 2, SpoolFormat::HeaderBytes + Parsed.GoodLength)
		&& WriteAll(Fd, Header, SpoolFormat::AttemptsOffset, 0);
}

void FSpoolFile::NoteAttempt()
{
	AddToAttempts(1);
}

void FSpoolFile::ForgetAttempt()
{
	AddToAttempts(-1);
}

void FSpoolFile::AddToAttempts(int32 Change)
{
	uint32 Attempts = 0;
	if (Map)
	{
		std::memcpy(&Attempts, Map + SpoolFormat::AttemptsOffset, 4);
		Attempts = Change < 0 && Attempts == 0 ? 0 : Attempts + uint32(Change);
		std::memcpy(Map + SpoolFormat::AttemptsOffset, &Attempts, 4);
		return;
	}
	if (FitsFileSizeLimit(SpoolFormat::AttemptsOffset + 4) && pread(Fd, &Attempts, 4, SpoolFormat::AttemptsOffset) == 4)
	{
		Attempts = Change < 0 && Attempts == 0 ? 0 : Attempts + uint32(Change);
		WriteAll(Fd, &Attempts, 4, SpoolFormat::AttemptsOffset);
	}
}
