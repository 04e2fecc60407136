// How a finished session summary leaves the process. The summary manager hands each merged summary
// to an IAnalyticsSessionSummarySender; FAnalyticsSessionSummarySender records it as one
// "SessionSummary" event, on the running provider when the summary belongs to that provider's
// session, else on a second provider made from the same configuration that carries the summarised
// session's identities and is given at most 2 seconds to upload.
//
// Threads: no locks. A sender runs on the thread that calls it (the manager's caller, normally the
// thread that drives the core ticker) and uses its provider from there. The second-provider path
// blocks that thread for up to 2 seconds.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsVQApi.h"
#include "HostCore.h"
#include "IAnalyticsProviderVQ.h"

HOST_DECLARE_LOG_CATEGORY(ANALYTICSVQ_API, LogAnalyticsSessionSummarySender, Verbose, VeryVerbose)

class ANALYTICSVQ_API IAnalyticsSessionSummarySender
{
public:
	virtual ~IAnalyticsSessionSummarySender();

	// Sends one summary: the summarised session's identities and its merged properties. Returns
	// whether the summary was handed to a provider; the manager does not look at the result.
	virtual bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties) = 0;
};

class ANALYTICSVQ_API FAnalyticsSessionSummarySender : public IAnalyticsSessionSummarySender
{
public:
	// Decides which summary properties go into the event; an unbound filter lets every one through.
	using FPropertyFilter = TFunction<bool(const FAnalyticsEventAttribute&)>;

	// Keeps a plain reference to InProvider, which must outlive the sender, and takes the filter over.
	FAnalyticsSessionSummarySender(IAnalyticsProviderVQ& InProvider, FPropertyFilter InPropertyFilter = nullptr);
	~FAnalyticsSessionSummarySender() override;

	// Records "SessionSummary" with the filtered properties and five attributes naming the sending
	// process, sorted by name (ignoring case). True once the event went to a provider; false (and a
	// warning) when the second provider could not be made, in which case nothing is recorded.
	bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties) override;

private:
	TArray<FAnalyticsEventAttribute> MakeEventAttributes(const TArray<FAnalyticsEventAttribute>& Properties) const;
	bool SendOnSecondProvider(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Attributes) const;

	IAnalyticsProviderVQ& Provider;
	FPropertyFilter PropertyFilter;
};
