# Third-party packages, all from the system (see the package list in dev.sh). The libraries' own
# are found here; every other part of the tree asks for what it uses when it is added, so a game
# that builds only the libraries needs only theirs. Imported targets are global, since one part's
# targets carry them into another's (VQCollector into the demo and the tests).
#   Libraries: Threads, libcurl (HostHttp only), inih (HostCore only, linked by name).
#   avq_find_tool_packages(): cpp-httplib (httplib::httplib), nlohmann_json, SQLite3.
#   avq_find_test_packages(): GoogleTest, and the tools' packages (the tests' support uses them).
#   avq_find_benchmark_packages(): Google Benchmark, RapidJSON (RapidJSON::RapidJSON).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)

macro(avq_find_tool_packages)
	if(NOT TARGET httplib::httplib)
		find_package(nlohmann_json 3 REQUIRED GLOBAL)
		find_package(SQLite3 REQUIRED GLOBAL)

		# Debian builds cpp-httplib as a compiled library whose classes change layout with the
		# CPPHTTPLIB_*_SUPPORT macros; its pkg-config file carries them, so every user of httplib.h
		# must link this target rather than just include the header.
		find_package(PkgConfig REQUIRED)
		pkg_check_modules(AVQ_CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
		add_library(httplib::httplib ALIAS PkgConfig::AVQ_CPPHTTPLIB)
	endif()
endmacro()

macro(avq_find_test_packages)
	avq_find_tool_packages()
	find_package(GTest CONFIG REQUIRED GLOBAL)
	include(GoogleTest)
endmacro()

macro(avq_find_benchmark_packages)
	find_package(benchmark CONFIG REQUIRED GLOBAL)
	find_package(RapidJSON CONFIG REQUIRED GLOBAL)
	if(NOT TARGET RapidJSON::RapidJSON)
		add_library(RapidJSON::RapidJSON INTERFACE IMPORTED GLOBAL)
		target_include_directories(RapidJSON::RapidJSON INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
	endif()
endmacro()
