# Third-party packages, all from the system (see the package list in dev.sh).
#   Libraries: Threads, libcurl (HostHttp only).
#   Tools and tests: cpp-httplib (httplib::httplib), nlohmann_json, SQLite3.
#   Tests and benchmarks: GoogleTest, Google Benchmark, RapidJSON (RapidJSON::RapidJSON).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)

file(GLOB AVQ_COLLECTOR_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/Tools/Collector/*.cpp")
if(BUILD_TESTING OR AVQ_COLLECTOR_SOURCES)
	find_package(nlohmann_json 3 REQUIRED)
	find_package(SQLite3 REQUIRED)

	# Debian builds cpp-httplib as a compiled library whose classes change layout with the
	# CPPHTTPLIB_*_SUPPORT macros; its pkg-config file carries them, so every user of httplib.h
	# must link this target rather than just include the header.
	find_package(PkgConfig REQUIRED)
	pkg_check_modules(AVQ_CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
	add_library(httplib::httplib ALIAS PkgConfig::AVQ_CPPHTTPLIB)
endif()

if(BUILD_TESTING)
	find_package(GTest CONFIG REQUIRED)
	include(GoogleTest)
	if(AVQ_BUILD_BENCHMARKS)
		find_package(benchmark CONFIG REQUIRED)
		find_package(RapidJSON CONFIG REQUIRED)
		if(NOT TARGET RapidJSON::RapidJSON)
			add_library(RapidJSON::RapidJSON INTERFACE IMPORTED GLOBAL)
			target_include_directories(RapidJSON::RapidJSON INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
		endif()
	endif()
endif()
