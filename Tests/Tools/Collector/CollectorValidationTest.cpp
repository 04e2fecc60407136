/*
 * Sends malformed requests over real HTTP to a running collector and checks that each is refused
 * with a reason and leaves nothing behind. Three of the tests are tables: a row pairs a request
 * with text expected in the answer, and ExpectRefused runs the rows through a lambda that decides
 * whether the string is a body, a query or a legacy query. One collector serves a whole table, so
 * the counts checked at the end cover all its rows together. The other two tests mark the borders
 * of refusal: empty parameter values are accepted, and unknown paths get 404 without counting as
 * collector requests.
 */
#include "CollectorTestClient.h"
#include "LogCapture.h"

namespace
{
	// A valid event, put before a bad one to show that a refused request stores nothing at all.
	const std::string Good = R"({"EventName":"Good","DateOffset":"+00:00:00.000"})";

	// Request is a JSON body or a URL query, depending on the Send function used with the table.
	// Reason needs to be only a part of the answer, so a row can leave out the text around it.
	struct FRefusalCase
	{
		std::string Request;
		std::string Reason;
	};

	// Sends each case with Send, expecting 400 with the reason in the body and in a warning, and
	// nothing stored.
	template <typename FSend>
	void ExpectRefused(const std::vector<FRefusalCase>& Cases, FSend Send)
	{
		// Declared before the collector so that it is in place while the server starts and is
		// destroyed only after the server is gone.
		FLogCapture Log;
		FTestCollector Collector;
		for (const FRefusalCase& Case : Cases)
		{
			const httplib::Result Result = Send(Collector, Case.Request);
			// A transport failure leaves no response to dereference below, so the helper returns
			// here. ASSERT leaves only this function, not the calling test, so the call should
			// stay the last statement of a test.
			ASSERT_TRUE(Result) << Case.Request;
			EXPECT_EQ(Result->status, 400) << Case.Request;
			EXPECT_NE(Result->body.find(Case.Reason), std::string::npos) << Case.Request << "\n  answered: " << Result->body;
			// The log must hold the whole answer except its last character, not just Case.Reason;
			// the cut is needed because the answer ends in one character more than the log line.
			EXPECT_TRUE(Log.Contains(FString::FromUTF8(Result->body.substr(0, Result->body.size() - 1).c_str()))) << Log.Dump();
		}
		// Several payloads start with the valid event Good, so a zero here shows that events are
		// not stored one by one before the whole payload has been checked.
		EXPECT_EQ(Collector.Server.GetStore().CountEvents(), 0);
		EXPECT_EQ(Collector.Server.GetStore().CountRequests(), 0);
		// Equality means that each request was counted as refused exactly once; a row that was
		// accepted or counted twice would break it.
		EXPECT_EQ(Collector.Server.GetStats().Refused, Cases.size());
	}
}

TEST(CollectorValidationTest, RefusesPayloadsThatBreakTheFormat)
{
	// Indexes in the reasons start at 0: Good is Events[0], so the bad event after it is reported
	// as Events[1]. The offsets +24, :60 and :60 are each one past the largest hour, minute and
	// second. The name "eventname" differs from a reserved one only in case and is refused too.
	// 1e400 lies beyond the range of a double. The row with \xFF is not a raw string, because it
	// has to send that single byte, which is never valid UTF-8.
	const std::vector<FRefusalCase> Cases = {
		{"", "not valid JSON"},
		{"[]", "the payload is an array, not an object"},
		{"\"Events\"", "the payload is not a JSON object"},
		{"{}", "the payload has no \"Events\" array"},
		{R"({"Events":{}})", "\"Events\" is not an array"},
		{R"({"Events":[]} {})", "not valid JSON"},
		{R"({"Events":[],"Extra":1})", "unexpected member \"Extra\""},
		{R"({"Events":[],"Events":[]})", "two \"Events\" members"},
		{"{\"Events\":[" + Good + ",1]}", "Events[1] is not an object"},
		{"{\"Events\":[" + Good + ",[]]}", "Events[1] is an array"},
		{"{\"Events\":[" + Good + R"(,{"DateOffset":"+00:00:00.000"}]})", "Events[1]: the event has no \"EventName\""},
		{"{\"Events\":[" + Good + R"(,{"EventName":"A"}]})", "Events[1]: the event has no \"DateOffset\""},
		{R"({"Events":[{"EventName":7,"DateOffset":"+00:00:00.000"}]})", "\"EventName\" is not a string"},
		{R"({"Events":[{"EventName":"A","EventName":"B","DateOffset":"+00:00:00.000"}]})", "two \"EventName\" members"},
		{R"({"Events":[{"EventName":"A","DateOffset":0}]})", "\"DateOffset\" is not a string"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.00"}]})", "is not of the form +HH:MM:SS.mmm"},
		{R"({"Events":[{"EventName":"A","DateOffset":"00:00:00.000Z"}]})", "is not of the form +HH:MM:SS.mmm"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+24:00:00.000"}]})", "is not of the form +HH:MM:SS.mmm"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:60:00.000"}]})", "is not of the form +HH:MM:SS.mmm"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:60.000"}]})", "is not of the form +HH:MM:SS.mmm"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","Pos":{"x":1}}]})", "attribute \"Pos\" has an object value"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","Pos":[1,2]}]})", "attribute \"Pos\" has an array value"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","eventname":"x"}]})", "\"eventname\" is not a valid attribute name"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","":"x"}]})", "\"\" is not a valid attribute name"},
		// A JSON fragment that the module writes verbatim can be anything.
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","Hard":tru}]})", "not valid JSON"},
		{R"({"Events":[{"EventName":"A","DateOffset":"+00:00:00.000","Size":1e400}]})", "not valid JSON"},
		{"{\"Events\":[{\"EventName\":\"\xFF\",\"DateOffset\":\"+00:00:00.000\"}]}", "not valid JSON"},
	};
	// Post adds the default identity, which is complete, so only the body can cause the refusal.
	ExpectRefused(Cases, [](const FTestCollector& Collector, const std::string& Body) { return Collector.Post(Body); });
}

TEST(CollectorValidationTest, RefusesCollectorRequestsWithoutExactlyTheSixParameters)
{
	// The first six rows each leave out a different parameter. The next two add to a complete
	// query, once a repeated name and once an unknown one. %FF decodes to a byte that cannot occur
	// in UTF-8, so the check has to look at the decoded value.
	const std::vector<FRefusalCase> Cases = {
		{"AppID=demo&AppVersion=1.0&UserID=u&AppEnvironment=dev&UploadType=test", "missing URL parameter SessionID"},
		{"SessionID=s&AppVersion=1.0&UserID=u&AppEnvironment=dev&UploadType=test", "missing URL parameter AppID"},
		{"SessionID=s&AppID=demo&UserID=u&AppEnvironment=dev&UploadType=test", "missing URL parameter AppVersion"},
		{"SessionID=s&AppID=demo&AppVersion=1.0&AppEnvironment=dev&UploadType=test", "missing URL parameter UserID"},
		{"SessionID=s&AppID=demo&AppVersion=1.0&UserID=u&UploadType=test", "missing URL parameter AppEnvironment"},
		{"SessionID=s&AppID=demo&AppVersion=1.0&UserID=u&AppEnvironment=dev", "missing URL parameter UploadType"},
		{CollectorQuery + "&UserID=other", "URL parameter UserID given 2 times"},
		{CollectorQuery + "&Debug=1", "unexpected URL parameter \"Debug\""},
		{"SessionID=%FF&AppID=demo&AppVersion=1.0&UserID=u&AppEnvironment=dev&UploadType=test", "URL parameter SessionID is not valid UTF-8"},
	};
	// The body is valid here, which leaves the query as the only reason to refuse.
	ExpectRefused(Cases, [](const FTestCollector& Collector, const std::string& Query) { return Collector.Post(PayloadOf({"A"}), Query); });
}

TEST(CollectorValidationTest, AcceptsEmptyParameterValues)
{
	// A parameter has to be present but may be empty: "SessionID=" passes, while a query without
	// SessionID is refused in the test above.
	FTestCollector Collector;
	const httplib::Result Result = Collector.Post(PayloadOf({"A"}), "SessionID=&AppID=&AppVersion=&UserID=&AppEnvironment=&UploadType=");
	ASSERT_TRUE(Result);
	EXPECT_EQ(Result->status, 200) << Result->body;
}

TEST(CollectorValidationTest, RefusesLegacyRequestsWithBrokenParameters)
{
	// The legacy path takes four identity parameters. AppEnvironment, required on the other path,
	// is an unexpected parameter here, as the last row shows.
	const std::string Identity = "SessionID=s&AppID=demo&AppVersion=1.0&UserID=u";
	// Attributes are name and value pairs numbered from 0 without gaps: indexes 0 and 2 skip 1,
	// and a lone index 1 skips 0. "01" is not read as index 1, so the name counts as unknown.
	// %C0%AF is an overlong encoding, which UTF-8 forbids.
	const std::vector<FRefusalCase> Cases = {
		{Identity, "missing URL parameter EventName"},
		{"AppID=demo&AppVersion=1.0&UserID=u&EventName=Kill", "missing URL parameter SessionID"},
		{Identity + "&EventName=Kill&AttributeName0=Mode", "missing URL parameter AttributeValue0"},
		{Identity + "&EventName=Kill&AttributeValue0=test", "missing URL parameter AttributeName0"},
		{Identity + "&EventName=Kill&AttributeName0=A&AttributeValue0=1&AttributeName2=C&AttributeValue2=3", "attribute parameters skip index 1"},
		{Identity + "&EventName=Kill&AttributeName1=B&AttributeValue1=2", "attribute parameters skip index 0"},
		{Identity + "&EventName=Kill&AttributeName0=A&AttributeValue0=1&AttributeValue0=2", "URL parameter AttributeValue0 given 2 times"},
		{Identity + "&EventName=Kill&AttributeName01=A&AttributeValue01=1", "unexpected URL parameter \"AttributeName01\""},
		{Identity + "&EventName=Kill&AttributeName0=DateOffset&AttributeValue0=1", "AttributeName0 \"DateOffset\" is not a valid attribute name"},
		{Identity + "&EventName=Kill&AttributeName0=A&AttributeValue0=%C0%AF", "URL parameter AttributeValue0 is not valid UTF-8"},
		{Identity + "&EventName=Kill&AppEnvironment=dev", "unexpected URL parameter \"AppEnvironment\""},
	};
	ExpectRefused(Cases, [](const FTestCollector& Collector, const std::string& Query) { return Collector.Legacy(Query); });
}

TEST(CollectorValidationTest, AnswersOtherPathsWith404AndAReason)
{
	FTestCollector Collector;
	// The first two rows use a known path with the wrong method. "/SendEventX1" shows that the dot
	// in the legacy path matches only a dot, and the last row that a prefix before it is not
	// ignored.
	struct
	{
		const char* Method;
		const char* Path;
	} Cases[] = {
		{"GET", "/datavane/api/v1/public/data"},
		{"POST", "/SendEvent.1"},
		{"GET", "/SendEventX1"},
		{"GET", "/collector/SendEvent.1"},
	};
	for (const auto& Case : Cases)
	{
		httplib::Client Client = Collector.MakeClient();
		// Converted to std::string because comparing two char pointers would compare addresses,
		// not text.
		const httplib::Result Result = std::string(Case.Method) == "GET" ? Client.Get(Case.Path) : Client.Post(Case.Path, "{}", "application/json");
		ASSERT_TRUE(Result) << Case.Path;
		EXPECT_EQ(Result->status, 404) << Case.Method << " " << Case.Path;
		EXPECT_NE(Result->body.find("no collector endpoint here"), std::string::npos) << Result->body;
	}
	// Requests that reach no collector endpoint stay out of the request count.
	EXPECT_EQ(Collector.Server.GetStats().Requests, 0u);
}
