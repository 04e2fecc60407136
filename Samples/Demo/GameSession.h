// The analytics side of one game process, set up and torn down as a game does it. Setting up:
// a provider from the module's factory (user, default attributes, session start), a flow tracker
// on it, and a session summary manager as the principal of a new process group, with a summary
// sender and the process's property store, which holds "ShutdownTypeCode" = AbnormalShutdown from
// the start, so that a session that never reaches its clean end says so. Finishing, in order:
// open flows end, the store gets "ShutdownTypeCode" = Shutdown and is released, the manager's
// Shutdown sends the summary while the session still runs, the session ends, and the provider
// waits for its uploads before it goes: a resend's backoff passes in game time, which the provider
// cannot sleep through, so the exit runs frames until all it recorded was delivered or dropped, for
// at most ExitWaitSeconds of game time. What is unacknowledged then stays in the spool.
//
// A game could stop there; the demo's run also watches what the session records and sends
// (OnEventRecorded, MakeSummarySender), which the game would leave empty.
//
// Threads: made, ticked and finished on the thread that drives the core ticker. Events and flows
// may be recorded through GetProvider() and GetFlows() on any thread, as the module allows.
#pragma once

#include "AnalyticsFlowTracker.h"
#include "AnalyticsSessionSummaryManager.h"
#include "AnalyticsSessionSummarySender.h"

#include <memory>
#include <string>

// The demo's application ID: the name of its delivery spool's subdirectory too.
inline constexpr const TCHAR* DemoAppId = TEXT("VQDemo");

struct FGameSessionSettings
{
	// The collector's base URL.
	std::string ServerUrl;
	// The directory of the property store files.
	FString StoreDir;
	// The process name in the store files; a later game of the same name recovers crashed sessions.
	FString ProcessName = TEXT("vq-demo");
	FString UserId = TEXT("player-0042");
	// Called for each event the provider records, from the thread that records it; may be empty.
	IAnalyticsProviderVQ::FOnEventRecorded OnEventRecorded;
	// Makes the summary sender over the provider; empty: the module's FAnalyticsSessionSummarySender.
	TFunction<TSharedPtr<IAnalyticsSessionSummarySender>(IAnalyticsProviderVQ&)> MakeSummarySender;
};

class FGameLoop;

class FGameSession
{
public:
	static constexpr double ExitWaitSeconds = 30.0;

	// Sets everything up and starts the session; Loop (which runs the frames of the exit) must
	// outlive the session. Check IsValid().
	FGameSession(const FGameSessionSettings& Settings, FGameLoop& Loop);
	// Finishes when Finish was not called.
	~FGameSession();
	FGameSession(const FGameSession&) = delete;
	FGameSession& operator=(const FGameSession&) = delete;

	// False when the module gave no provider or no store could be made.
	bool IsValid() const { return Provider.IsValid() && Store.IsValid(); }

	IAnalyticsProviderVQ& GetProvider() const { return *Provider; }
	FAnalyticsFlowTracker& GetFlows() { return Flows; }
	FAnalyticsPropertyStore& GetStore() const { return *Store; }
	const FAnalyticsSessionSummaryManager& GetSummaryManager() const { return *SummaryManager; }
	const FString& GetGroupId() const { return GroupId; }
	FString GetSessionId() const { return Provider->GetSessionID(); }

	// Once per frame: lets the summary manager look for crashed sessions (at most every 300 s).
	void Tick();
	// Sends everything recorded so far and waits up to TimeoutSeconds for the uploads.
	void FlushAndWait(float TimeoutSeconds);
	// Ends the session in the order above. Later calls do nothing.
	void Finish();

	// The provider's delivery counters: now, or as they were when it went.
	FAnalyticsDeliveryStats GetDeliveryStats() const;

private:
	void MakeProvider(const FGameSessionSettings& Settings);
	void MakeSummaryManager(const FGameSessionSettings& Settings);
	// Runs frames while a payload of the provider waits, within the exit's bounds.
	void WaitForDeliveries();

	FGameLoop& Loop;
	TSharedPtr<IAnalyticsProviderVQ> Provider;
	FAnalyticsFlowTracker Flows;
	FString GroupId;
	std::unique_ptr<FAnalyticsSessionSummaryManager> SummaryManager;
	TSharedPtr<FAnalyticsPropertyStore> Store;
	TSharedPtr<IAnalyticsSessionSummarySender> Sender;
	FAnalyticsDeliveryStats FinalStats;
	bool bFinished = false;
};
