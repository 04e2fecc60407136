# Helpers that turn the tree's directory layout into targets (see the root CMakeLists.txt).

# avq_add_library(<Name>): the shared library of the current directory, from Private/*.cpp, with
# Public/ as its interface and Private/ for itself. Until the directory has a source, a generated
# empty one stands in so that the tree configures and builds at every stage.
function(avq_add_library Name)
	string(TOUPPER "${Name}" Upper)
	set(Dir "${CMAKE_CURRENT_SOURCE_DIR}")
	file(GLOB Sources CONFIGURE_DEPENDS "${Dir}/Private/*.cpp")
	file(GLOB Headers CONFIGURE_DEPENDS "${Dir}/Public/*.h")
	if(NOT Sources)
		set(Placeholder "${CMAKE_CURRENT_BINARY_DIR}/${Name}Placeholder.cpp")
		file(CONFIGURE OUTPUT "${Placeholder}" CONTENT "// ${Name} has no sources yet.\n")
		set(Sources "${Placeholder}")
		set_property(GLOBAL APPEND PROPERTY AVQ_PLACEHOLDER_LIBRARIES ${Name})
	endif()

	add_library(${Name} SHARED ${Sources})
	add_library(AnalyticsVQ::${Name} ALIAS ${Name})
	target_compile_features(${Name} PUBLIC cxx_std_20)
	target_compile_definitions(${Name} PRIVATE ${Upper}_BUILD)
	target_include_directories(${Name}
		PUBLIC
			"$<BUILD_INTERFACE:${Dir}/Public>"
			"$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/AnalyticsVQ>"
		PRIVATE
			"${Dir}/Private")
	set_target_properties(${Name} PROPERTIES
		AVQ_PRIVATE_INCLUDE_DIR "${Dir}/Private"
		AVQ_PUBLIC_HEADERS "${Headers}")
	set_property(GLOBAL APPEND PROPERTY AVQ_LIBRARIES ${Name})
endfunction()

# avq_private_include_dirs(<OutVar> <Library>...): the Private/ directories of the libraries.
function(avq_private_include_dirs OutVar)
	set(Dirs)
	foreach(Library IN LISTS ARGN)
		get_target_property(Dir ${Library} AVQ_PRIVATE_INCLUDE_DIR)
		list(APPEND Dirs "${Dir}")
	endforeach()
	set(${OutVar} "${Dirs}" PARENT_SCOPE)
endfunction()

# avq_add_test_directory(<Target> <SourceDir> LIBRARIES <lib>... [PRIVATE_OF <lib>...]):
# <SourceDir>/*.cpp becomes the gtest binary <Target>; each *Child.cpp there becomes its own
# program linking the same libraries, built before any test binary (target AVQTestChildren).
# Nothing is made for an empty directory.
function(avq_add_test_directory Target SourceDir)
	cmake_parse_arguments(PARSE_ARGV 2 Arg "" "" "LIBRARIES;PRIVATE_OF")
	file(GLOB Files CONFIGURE_DEPENDS "${SourceDir}/*.cpp")
	set(TestSources)
	set(ChildSources)
	foreach(File IN LISTS Files)
		if(File MATCHES "Child\\.cpp$")
			list(APPEND ChildSources "${File}")
		else()
			list(APPEND TestSources "${File}")
		endif()
	endforeach()
	avq_private_include_dirs(PrivateDirs ${Arg_PRIVATE_OF})

	foreach(Child IN LISTS ChildSources)
		get_filename_component(ChildName "${Child}" NAME_WE)
		add_executable(${ChildName} "${Child}")
		target_include_directories(${ChildName} PRIVATE "${SourceDir}" ${PrivateDirs})
		target_link_libraries(${ChildName} PRIVATE ${Arg_LIBRARIES} GTest::gtest GTest::gmock)
		add_dependencies(AVQTestChildren ${ChildName})
	endforeach()

	if(NOT TestSources)
		return()
	endif()
	# Every test process gets a state directory (and so a delivery spool) of its own.
	add_executable(${Target} ${TestSources} "${PROJECT_SOURCE_DIR}/Tests/Support/Isolation/IsolatedStateDir.cpp")
	target_include_directories(${Target} PRIVATE "${SourceDir}" ${PrivateDirs})
	target_link_libraries(${Target} PRIVATE ${Arg_LIBRARIES} GTest::gtest_main GTest::gmock)
	add_dependencies(${Target} AVQTestChildren)
	gtest_discover_tests(${Target}
		TEST_PREFIX "${Target}."
		DISCOVERY_TIMEOUT 60
		PROPERTIES TIMEOUT 120 LABELS unit)
endfunction()
