/*
 * Fills spool files through a real event cache and journal, and reads or rewrites the results as
 * raw bytes, text or JSON. FSpoolWriter gives the journal its params before attaching it to the
 * cache; events then enter through the cache, and Finish takes the payload from the cache and the
 * matching file from the journal. MakeFile runs one such writer from start to end. FForkedChild
 * runs a body in a forked process, which reports with Tell and is heard with ReadLine.
 */
#include "SpoolTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SpoolTest
{
	FDeliveryParams OddParams()
	{
		FDeliveryParams Params;
		Params.SessionID = TEXT("{5E1F-\"quoted\"-session}");
		Params.AppID = TEXT("SpoolTest.App");
		Params.AppVersion = FString(std::u16string(1000, u'9'));
		Params.UserID = FString(u"Zo\u00eb \u4e2d\u6587 \U0001F600\n\\");
		Params.AppEnvironment = FString();
		Params.UploadType = TEXT("vqeventstream");
		return Params;
	}

	TSharedPtr<FDeliverySpool> OpenSpool(const FTempDir& Root, const FString& AppID)
	{
		FDeliverySettings Settings;
		Settings.SpoolDirectory = Root.Path();
		return FDeliverySpool::Open(Settings, AppID);
	}

	FBytes ReadBytes(const FString& Path)
	{
		std::ifstream File(Path.ToUTF8(), std::ios::binary);
		return FBytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
	}

	void WriteBytes(const FString& Path, const FBytes& Bytes, mode_t Mode)
	{
		const std::string Native = Path.ToUTF8();
		// A new file each time: truncating one in place makes ext4 flush it on close.
		unlink(Native.c_str());
		const int Fd = open(Native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		ASSERT_GE(Fd, 0) << Native << ": " << std::strerror(errno);
		ASSERT_EQ(write(Fd, Bytes.data(), Bytes.size()), ssize_t(Bytes.size())) << Native;
		ASSERT_EQ(fchmod(Fd, Mode), 0);
		close(Fd);
	}

	std::string Text(const TArray<uint8>& Bytes)
	{
		return std::string(reinterpret_cast<const char*>(Bytes.GetData()), size_t(Bytes.Num()));
	}

	nlohmann::json Events(const TArray<uint8>& Payload)
	{
		const nlohmann::json Parsed = nlohmann::json::parse(Text(Payload), nullptr, false);
		// One extra top-level key is enough to make the result null, so a caller comparing events
		// also notices a payload with stray fields.
		if (!Parsed.is_object() || Parsed.size() != 1 || !Parsed.contains("Events") || !Parsed["Events"].is_array())
		{
			return nlohmann::json();
		}
		return Parsed["Events"];
	}

	std::string WithAges(std::string Payload, const std::vector<const char*>& Ages)
	{
		const std::string Head = "\"DateOffset\":\"";
		size_t At = 0;
		for (const char* Age : Ages)
		{
			At = Payload.find(Head, At);
			if (At == std::string::npos)
			{
				ADD_FAILURE() << "fewer ages than " << Ages.size() << " in " << Payload;
				break;
			}
			At += Head.size();
			// At stays on the start of the value just written, so the next search finds the
			// following event's age. An Age need not have 13 characters, because the rest of the
			// text shifts with it.
			Payload.replace(At, 13, Age);
		}
		return Payload;
	}

	FForkedChild::FForkedChild(const std::function<void(int Output)>& Body)
	{
		int Pipe[2];
		if (pipe(Pipe) != 0)
		{
			ADD_FAILURE() << "pipe: " << std::strerror(errno);
			return;
		}
		Pid = fork();
		if (Pid == 0)
		{
			close(Pipe[0]);
			Body(Pipe[1]);
			// _exit runs no static destructors or exit handlers, so the forked copy of the test
			// program doesn't repeat the parent's cleanup.
			_exit(0);
		}
		// The parent must give up its copy of the write end, or ReadLine would never see the pipe
		// close after the child has ended.
		close(Pipe[1]);
		Output = Pipe[0];
		if (Pid < 0)
		{
			ADD_FAILURE() << "fork: " << std::strerror(errno);
		}
	}

	FForkedChild::~FForkedChild()
	{
		if (Pid > 0 && !bReaped)
		{
			Kill();
			Wait();
		}
		close(Output);
	}

	std::string FForkedChild::ReadLine()
	{
		std::string Line;
		char Byte = 0;
		// One byte per read leaves whatever follows the newline in the pipe for the next call.
		for (ssize_t Read; (Read = read(Output, &Byte, 1)) != 0;)
		{
			if (Read < 0 && errno == EINTR)
			{
				continue;
			}
			if (Read < 0 || Byte == '\n')
			{
				break;
			}
			Line.push_back(Byte);
		}
		return Line;
	}

	int FForkedChild::Wait()
	{
		while (Pid > 0 && !bReaped)
		{
			// An interrupted wait is repeated; any other failure also counts as reaped, so the
			// loop ends and Status keeps its value.
			bReaped = waitpid(Pid, &Status, 0) == Pid || errno != EINTR;
		}
		return Status;
	}

	void Tell(int Output, const std::string& Text)
	{
		const std::string Line = Text + "\n";
		const ssize_t Ignored = write(Output, Line.data(), Line.size());
		(void)Ignored;
	}

	FSpoolWriter::FSpoolWriter(TSharedPtr<FDeliverySpool> Spool, const FDeliveryParams& Params, int64 Capacity)
		: Journal(std::move(Spool), Capacity, Counters)
		, Cache(102400, -1)
	{
		Journal.SetParams(Params);
		Cache.SetJournal(&Journal);
	}

	FSpoolWriter::~FSpoolWriter()
	{
		Cache.SetJournal(nullptr);
	}

	void FSpoolWriter::Add(const TCHAR* Name, const TArray<FAnalyticsEventAttribute>& Attributes)
	{
		Cache.AddToCache(FString(Name), Attributes);
	}

	FPayloadJournal::FFinished FSpoolWriter::Finish(TArray<uint8>& OutPayload)
	{
		int32 NumEvents = 0;
		uint64 Ticket = 0;
		// The ticket ties the payload taken from the cache to the file the journal finished for
		// it.
		OutPayload = Cache.TakePayload(NumEvents, Ticket);
		return Journal.TakeFinished(Ticket);
	}

	FBytes MakeFile(const TSharedPtr<FDeliverySpool>& Spool, int32 NumEvents, bool bFinished, FString* OutPath)
	{
		const TArray<FString> Before = Spool->ListFiles();
		FDeliveryParams Params = OddParams();
		Params.AppVersion = TEXT("1.0");
		FString Path;
		{
			// The inner scope destroys the writer before the spool is listed again and the file is
			// read. An unfinished file is then found as the one path that Before lacks.
			FSpoolWriter Writer(Spool, Params, 512);
			for (int32 Index = 0; Index < NumEvents; ++Index)
			{
				Writer.Add(*FString::Printf(TEXT("Event%d"), Index), { FAnalyticsEventAttribute(TEXT("Index"), Index), FAnalyticsEventAttribute(TEXT("Text"), TEXT("a \"b\" \u00e9")) });
			}
			if (bFinished)
			{
				TArray<uint8> Payload;
				Path = Writer.Finish(Payload).File->GetPath();
			}
		}
		for (const FString& Listed : Spool->ListFiles())
		{
			if (!Before.Contains(Listed))
			{
				Path = Listed;
			}
		}
		if (OutPath)
		{
			*OutPath = Path;
		}
		return ReadBytes(Path);
	}
}
