// What one upload request carries once it has been checked: the identity from its URL parameters
// and its events in order. Both protocols of the module are read here: the collector protocol
// (six URL parameters and a JSON payload) and the legacy protocol (one event per GET, its
// attributes in numbered parameters). A request is either read whole or refused with a reason;
// nothing of a refused request is kept.
//
// Threads: pure functions over their arguments; safe on any thread.
#pragma once

#include "CoreTypes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

enum class ECollectorProtocol : uint8
{
	Collector,
	Legacy,
};

// "collector" or "legacy".
const char* LexToString(ECollectorProtocol Protocol);

// One attribute as it arrived. Names may repeat within an event (a default attribute and an event
// attribute of the same name, or two sub-flows of the same name), so attributes are a list, not a map.
struct FCollectorAttribute
{
	std::string Name;
	// A string, number, boolean or null.
	nlohmann::json Value;
};

struct FCollectorEvent
{
	std::string Name;
	// "+HH:MM:SS.mmm"; the legacy protocol sends none.
	std::optional<std::string> DateOffset;
	std::vector<FCollectorAttribute> Attributes;
};

struct FCollectorRequest
{
	ECollectorProtocol Protocol = ECollectorProtocol::Collector;
	std::string SessionId;
	std::string AppId;
	std::string AppVersion;
	std::string UserId;
	// Only the collector protocol sends these two.
	std::optional<std::string> AppEnvironment;
	std::optional<std::string> UploadType;
	// The sender's name for this payload (collector protocol only): every upload of one key after
	// the first is a resend and is not stored again.
	std::optional<std::string> IdempotencyKey;
	std::vector<FCollectorEvent> Events;
	uint64 BodyBytes = 0;
	// The request as it arrived, kept for a reader to see: the body, or for the legacy protocol
	// (which has none) the request target with its parameters.
	std::string Raw;
};

// URL parameters after percent-decoding, as the HTTP server hands them over.
using FCollectorParams = std::multimap<std::string, std::string>;

// Reads a collector-protocol request: exactly the six parameters SessionID, AppID, AppVersion,
// UserID, AppEnvironment and UploadType (values may be empty) and a payload of the form
// {"Events":[{"EventName":...,"DateOffset":"+HH:MM:SS.mmm",attributes...},...]}. False with the
// reason when anything differs; Out then holds nothing of use.
bool ParseCollectorRequest(const FCollectorParams& Params, const std::string& Body, FCollectorRequest& Out, std::string& OutReason);

// Reads a legacy-protocol request: exactly SessionID, AppID, AppVersion, UserID and EventName, and
// the pairs AttributeName<i>/AttributeValue<i> for i = 0..n-1 with no gap. False with the reason
// when anything differs.
bool ParseLegacyRequest(const FCollectorParams& Params, FCollectorRequest& Out, std::string& OutReason);

// Reads only the payload; the same rules as ParseCollectorRequest.
bool ParseCollectorPayload(const std::string& Body, std::vector<FCollectorEvent>& OutEvents, std::string& OutReason);

// The header that names a payload, and the longest value it may have.
inline constexpr const char* IdempotencyKeyHeader = "Idempotency-Key";
inline constexpr size_t MaxIdempotencyKeyBytes = 128;

// True for a key of 1 to MaxIdempotencyKeyBytes bytes, each a visible ASCII character (0x21-0x7E).
// False with the reason otherwise; the reason never quotes the key.
bool IsValidIdempotencyKey(const std::string& Key, std::string& OutReason);

// True for "+HH:MM:SS.mmm" with hours 00-23, minutes and seconds 00-59.
bool IsValidDateOffset(const std::string& Text);

// Text from a request, quoted and escaped as a JSON string and cut to about 80 bytes, so that a
// reason or a log line stays one readable line whatever the sender put in it.
std::string QuoteForReason(const std::string& Text);
