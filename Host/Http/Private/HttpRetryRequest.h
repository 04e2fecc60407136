// A request of the retry manager: each attempt is a fresh transfer of the same fields, sent to the
// active retry domain; the outcome of an attempt either ends the request (its completion runs on
// the HTTP thread) or makes it wait until the manager's Update starts the next attempt.
//
// Stages: Idle -> InFlight -> (Waiting -> InFlight)* -> Done. Threads: ProcessRequest and
// CancelRequest on any thread, Update on the manager's updating thread, attempt outcomes on the
// HTTP thread; the stage and attempt fields are guarded by the request's Lock.
#pragma once

#include "HttpRequestCommon.h"
#include "HttpRetrySystem.h"

#include <optional>

namespace FHttpRetrySystem
{
	class FManagerState;

	struct FRetryOptions
	{
		uint32 RetryLimit = 0;
		std::optional<double> TimeoutSeconds;
		FRetryResponseCodes Codes;
		FRetryVerbs Verbs;
		FRetryDomainsPtr Domains;
	};

	class FRetryRequest final : public FHttpRequestCommon
	{
	public:
		FRetryRequest(TWeakPtr<FManagerState> InManager, FRetryOptions&& InOptions);

		FString GetURL() const override;
		bool ProcessRequest() override;
		void CancelRequest() override;

		// Starts the next attempt when it is due at Now (ends the request when its timeout has
		// passed). Returns when the next attempt is due while the request still waits, else none.
		std::optional<double> Update(double Now);
		// The manager is going away: a request waiting for a retry ends with its last outcome.
		void Abandon();

	private:
		enum class EStage : uint8 { Idle, InFlight, Waiting, Done };

		// Moves to NewStage under Lock, keeping the manager's count of waiting requests.
		void EnterStage(EStage NewStage) REQUIRES(Lock);
		bool StartAttempt();
		void OnAttemptDone(FHttpAttemptResult&& Result);
		bool ScheduleRetry(FHttpAttemptResult& Result, const TSharedPtr<FManagerState>& State) REQUIRES(Lock);
		void Finish(FHttpAttemptResult&& Result);
		void CompleteAndLeave(FHttpResponsePtr InResponse, bool bSucceeded);
		TSharedPtr<FRetryRequest> SharedSelf();

		const FRetryOptions Options;
		const TWeakPtr<FManagerState> Manager;
		FHttpSettings Settings GUARDED_BY(Lock);
		FString Verb GUARDED_BY(Lock);

		EStage Stage GUARDED_BY(Lock) = EStage::Idle;
		uint32 Attempts GUARDED_BY(Lock) = 0;
		double Deadline GUARDED_BY(Lock) = 0.0;
		double NextAttemptAt GUARDED_BY(Lock) = 0.0;
		FString AttemptURL GUARDED_BY(Lock);
		int32 AttemptDomain GUARDED_BY(Lock) = INDEX_NONE;
		bool bCancelled GUARDED_BY(Lock) = false;
		TSharedPtr<FHttpTransfer> Transfer GUARDED_BY(Lock);
		TSharedPtr<FHttpThread> Thread GUARDED_BY(Lock);
		FHttpAttemptResult LastResult GUARDED_BY(Lock);
	};
}
