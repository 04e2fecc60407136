/*
 * Sets up the session-summary tests' principals and stores in a test directory and gathers what
 * comes out, either as entries in a recording sender or as events parsed from a loopback server's
 * requests. The path builder and the file counter depend on the same naming rule: the parts of a
 * session file's name are joined by underscores.
 */
#include "SummaryTestSupport.h"

#include <gtest/gtest.h>

uint32 Self()
{
	return FUnixPlatformProcess::GetCurrentProcessId();
}

FString FSentSummary::Value(const TCHAR* Name) const
{
	const FAnalyticsEventAttribute* Found = Properties.FindByPredicate([Name](const auto& Attribute) { return Attribute.GetName() == Name; });
	return Found ? Found->GetValue() : FString(TEXT("<none>"));
}

bool FRecordingSender::SendSessionSummary(const FString& UserId, const FString& AppId, const FString& AppVersion, const FString& SessionId,
	const TArray<FAnalyticsEventAttribute>& Properties)
{
	Sent.Add({ UserId, AppId, AppVersion, SessionId, Properties });
	return true;
}

std::unique_ptr<FAnalyticsSessionSummaryManager> MakePrincipal(const FTempDir& Dir, const TCHAR* Name, const TCHAR* Group)
{
	return std::make_unique<FAnalyticsSessionSummaryManager>(Name, Group, TEXT("User"), TEXT("App"), TEXT("1.0"), TEXT("{S}"), Dir.Path());
}

void WriteStore(const FString& Path, const TFunction<void(FAnalyticsPropertyStore&)>& Fill)
{
	FAnalyticsPropertyStore Store;
	// On failure the assertion returns from this function only, so Fill never sees a store that
	// was not created, but the calling test goes on.
	ASSERT_TRUE(Store.Create(Path, 1024)) << Path.ToUTF8();
	if (Fill)
	{
		Fill(Store);
	}
	Store.Flush(false, FTimespan::MaxValue());
}

FString SessionFile(const FTempDir& Dir, const TCHAR* Group, uint32 Principal, uint32 Pid, const TCHAR* Name)
{
	// Group "G", principal 12, process 34 and name "N" give "G_12_34_0_N".
	return Dir.File(FString::Printf(TEXT("%s_%u_%u_0_%s"), Group, Principal, Pid, Name));
}

int32 SessionFileCount(const FTempDir& Dir)
{
	int32 Count = 0;
	IFileManager::Get().IterateDirectory(Dir.Path(), [&Count](const TCHAR* Path, bool) {
		// Only the last path component is tested, so an underscore in the directory's own path
		// does not count.
		Count += FPaths::GetCleanFilename(Path).Contains(TEXT("_")) ? 1 : 0;
		return true;
	});
	return Count;
}

std::vector<std::pair<FCapturedRequest, nlohmann::ordered_json>> Summaries(const FLoopbackServer& Server)
{
	std::vector<std::pair<FCapturedRequest, nlohmann::ordered_json>> Found;
	for (const FCapturedRequest& Request : Server.Requests())
	{
		const nlohmann::ordered_json Payload = nlohmann::ordered_json::parse(Request.Body);
		for (const nlohmann::ordered_json& Event : Payload["Events"])
		{
			if (Event["EventName"] == "SessionSummary")
			{
				// The request is copied for each matching event, so one payload with two summaries
				// gives two pairs.
				Found.emplace_back(Request, Event);
			}
		}
	}
	return Found;
}
