// A request sent once, as it was set: one attempt on the HTTP thread, no retries.
//
// Threads: as IHttpRequest.
#pragma once

#include "HttpRequestCommon.h"

class FHttpPlainRequest final : public FHttpRequestCommon
{
public:
	bool ProcessRequest() override;
	void CancelRequest() override;

private:
	void OnAttemptDone(FHttpAttemptResult&& Result);

	TSharedPtr<FHttpTransfer> Transfer GUARDED_BY(Lock);
	TSharedPtr<FHttpThread> Thread GUARDED_BY(Lock);
};
