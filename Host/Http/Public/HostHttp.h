// The whole host HTTP library: requests and responses, the "HTTP" module with its worker thread,
// the retry manager with retry domains, and the URL and User-Agent helpers. Include this one header.
#pragma once

#include "HostHttpApi.h"
#include "HttpRequest.h"
#include "HttpModule.h"
#include "HttpRetrySystem.h"
#include "PlatformHttp.h"
