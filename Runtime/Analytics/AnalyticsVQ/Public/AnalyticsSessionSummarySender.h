// How a finished session summary leaves the process. The summary manager hands each merged summary
// to an IAnalyticsSessionSummarySender; FAnalyticsSessionSummarySender records it as one
// "SessionSummary" event, on the running provider when the summary belongs to that provider's
// session, else on a second provider made from the same configuration that carries the summarised
// session's identities. Either provider is then given at most 2 seconds to upload, and the
// sender's log line says what its delivery counters showed: sent (a 2xx answer came), spooled
// (kept in the delivery spool for a later resend) or lost (dropped, with the reason).
//
// Threads: no locks. A sender runs on the thread that calls it (the manager's caller, normally the
// thread that drives the core ticker) and uses its provider from there; each send blocks that
// thread for up to 2 seconds.
#pragma once

#include "AnalyticsEventAttribute.h"
#include "AnalyticsProviderVQDelivery.h"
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

// What became of a summary within the sender's wait, as the provider's delivery counters tell.
enum class EAnalyticsSummaryDelivery : uint8
{
	// No summary was handed to a provider (none sent yet, or no provider could be made).
	None,
	// The collector answered 2xx.
	Sent,
	// No answer yet, or a failure worth another try: its payload waits in the delivery spool.
	Spooled,
	// Given up: dropped by the provider, or unsent with no spool to keep it.
	Lost,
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
	// process, sorted by name (ignoring case), and waits up to 2 s for its upload. True once the
	// event went to a provider; false (and a warning) when the second provider could not be made,
	// in which case nothing is recorded. A summary of the running provider's session goes out under
	// that provider's identities: a UserId, AppId or AppVersion that differs (ignoring case) from
	// them is not used, and a Warning names which one differed.
	bool SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Properties) override;

	// Off by default. When on, a summary of the running provider's own session also carries that
	// provider's delivery counters as they were before it ("DeliveryRecordedEvents" and so on).
	void SetIncludeDeliveryStats(bool bInclude) { bIncludeDeliveryStats = bInclude; }

	// What became of the last summary sent; for Lost, why (empty otherwise).
	EAnalyticsSummaryDelivery GetLastDelivery() const { return LastDelivery; }
	const FString& GetLastLossReason() const { return LastLossReason; }

private:
	TArray<FAnalyticsEventAttribute> MakeEventAttributes(const TArray<FAnalyticsEventAttribute>& Properties, bool bOwnSession) const;
	void SendOnOwnProvider(const TArray<FAnalyticsEventAttribute>& Attributes);
	bool SendOnSecondProvider(const FString& UserId, const FString& AppId, const FString& AppVersion,
		const FString& SessionId, const TArray<FAnalyticsEventAttribute>& Attributes);
	// Judges the summary's delivery from the counters of the provider it went on.
	void NoteDelivery(const IAnalyticsProviderVQ& Used, const FAnalyticsDeliveryStats& Before, bool bProviderStays);
	void LogOutcome(const FString& AppId, const FString& SessionId) const;

	IAnalyticsProviderVQ& Provider;
	FPropertyFilter PropertyFilter;
	bool bIncludeDeliveryStats = false;
	EAnalyticsSummaryDelivery LastDelivery = EAnalyticsSummaryDelivery::None;
	FString LastLossReason;
};
