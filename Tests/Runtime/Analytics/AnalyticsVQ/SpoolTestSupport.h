// What the delivery spool's tests share: a spool in a temp directory, a writer that fills spool
// files the way the provider does (a real event cache with a payload journal attached), file
// bytes read and written whole, a child made with fork() that reports back through a pipe, and
// the events of a payload as JSON values.
//
// Threads: everything here belongs to the test's thread.
#pragma once

#include "AnalyticsProviderVQEventCache.h"
#include "DeliverySpool.h"
#include "PayloadJournal.h"
#include "TempDir.h"

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace SpoolTest
{
	using FBytes = std::vector<uint8>;

	// Identities with quotes, non-ASCII text, an empty field and a long one.
	FDeliveryParams OddParams();
	// The spool of AppID under Root.
	TSharedPtr<FDeliverySpool> OpenSpool(const FTempDir& Root, const FString& AppID = TEXT("SpoolTest"));

	FBytes ReadBytes(const FString& Path);
	// Replaces the file at Path with Bytes and gives it Mode.
	void WriteBytes(const FString& Path, const FBytes& Bytes, mode_t Mode = 0600);
	std::string Text(const TArray<uint8>& Bytes);

	// The "Events" array of a payload; a JSON null when the text is not such a payload.
	nlohmann::json Events(const TArray<uint8>& Payload);
	// Each 13-character "DateOffset" value of Payload replaced by the next of Ages, in order.
	std::string WithAges(std::string Payload, const std::vector<const char*>& Ages);

	// A child process made by fork() that runs Body and exits 0 after it; Body writes what it has
	// to tell into the pipe it is given. Killed with SIGKILL if still running when destroyed.
	class FForkedChild
	{
	public:
		explicit FForkedChild(const std::function<void(int Output)>& Body);
		~FForkedChild();
		FForkedChild(const FForkedChild&) = delete;
		FForkedChild& operator=(const FForkedChild&) = delete;

		// The next line the child wrote (without its newline); empty once the pipe has closed.
		std::string ReadLine();
		// Waits for the child to end; its wait status.
		int Wait();
		void Kill() { kill(Pid, SIGKILL); }

	private:
		pid_t Pid = -1;
		int Output = -1;
		bool bReaped = false;
		int Status = -1;
	};
	// Writes Text and a newline to the pipe of a forked child.
	void Tell(int Output, const std::string& Text);

	// Events cached as the provider caches them, mirrored into spool files by a journal.
	class FSpoolWriter
	{
	public:
		FSpoolWriter(TSharedPtr<FDeliverySpool> Spool, const FDeliveryParams& Params, int64 Capacity = 4096);
		// Detaches the journal; a payload not finished stays in its file, which nobody holds any
		// more, as a builder that died leaves it.
		~FSpoolWriter();

		void Add(const TCHAR* Name, const TArray<FAnalyticsEventAttribute>& Attributes = {});
		// Finishes the payload: OutPayload gets the bytes the cache gives the upload.
		FPayloadJournal::FFinished Finish(TArray<uint8>& OutPayload);

		FDeliveryCounters Counters;
		FPayloadJournal Journal;
		FAnalyticsProviderVQEventCache Cache;
	};

	// Makes a spool file of NumEvents events (finished or left as a dead builder leaves it) in
	// Spool and returns its bytes and path; nobody holds it afterwards.
	FBytes MakeFile(const TSharedPtr<FDeliverySpool>& Spool, int32 NumEvents, bool bFinished, FString* OutPath = nullptr);
}
