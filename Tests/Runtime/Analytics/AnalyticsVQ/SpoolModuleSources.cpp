// The spool's classes are private to the module and carry no export macro, so the tests compile
// their own copy of them here (the library's copy stays hidden inside it). Once SpoolFormat,
// FSpoolFile, ReserveFileBytes, FDeliverySpool and FPayloadJournal are exported, this file goes.
#include "../../../../Runtime/Analytics/AnalyticsVQ/Private/SpoolFormat.cpp"
#include "../../../../Runtime/Analytics/AnalyticsVQ/Private/SpoolFile.cpp"
#include "../../../../Runtime/Analytics/AnalyticsVQ/Private/DeliverySpool.cpp"
#include "../../../../Runtime/Analytics/AnalyticsVQ/Private/PayloadJournal.cpp"
