# Helpers that turn the tree's directory layout into targets (see the root CMakeLists.txt).

# avq_add_library(<Name>): the library of the current directory. Its sources (Private/*.cpp) are
# compiled once, into the object library <Name>Objects; the shared library <Name> is linked from
# those objects, with the version script cmake/AVQExports.map (it exports what carries the
# library's macro and nothing else) and a SONAME of the project's major version. A test that
# reaches the library's private classes links <Name>Objects, which carries the same usage
# requirements as <Name>, instead of the shared library.
function(avq_add_library Name)
	string(TOUPPER "${Name}" Upper)
	set(Dir "${CMAKE_CURRENT_SOURCE_DIR}")
	file(GLOB Sources CONFIGURE_DEPENDS "${Dir}/Private/*.cpp")
	file(GLOB Headers CONFIGURE_DEPENDS "${Dir}/Public/*.h")

	add_library(${Name}Objects OBJECT ${Sources})
	target_compile_definitions(${Name}Objects PRIVATE ${Upper}_BUILD)
	target_include_directories(${Name}Objects PRIVATE "${Dir}/Private")

	add_library(${Name} SHARED)
	add_library(AnalyticsVQ::${Name} ALIAS ${Name})
	target_link_libraries(${Name} PRIVATE ${Name}Objects)
	set(ExportMap "${PROJECT_SOURCE_DIR}/cmake/AVQExports.map")
	target_link_options(${Name} PRIVATE "LINKER:--version-script=${ExportMap}")
	set_target_properties(${Name} PROPERTIES
		VERSION "${PROJECT_VERSION}"
		SOVERSION "${PROJECT_VERSION_MAJOR}"
		LINK_DEPENDS "${ExportMap}"
		AVQ_PRIVATE_INCLUDE_DIR "${Dir}/Private"
		AVQ_PUBLIC_HEADERS "${Headers}")

	foreach(Target IN ITEMS ${Name}Objects ${Name})
		target_compile_features(${Target} PUBLIC cxx_std_20)
		target_include_directories(${Target}
			PUBLIC
				"$<BUILD_INTERFACE:${Dir}/Public>"
				"$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/AnalyticsVQ>")
	endforeach()
	set_property(GLOBAL APPEND PROPERTY AVQ_LIBRARIES ${Name})
endfunction()

# avq_link_library(<Name> [PUBLIC <item>...] [PRIVATE <item>...]): what library <Name> links, given
# to both its forms. The object library passes its private items on for linking only, since a
# program that links it links the library's code itself.
function(avq_link_library Name)
	cmake_parse_arguments(PARSE_ARGV 1 Arg "" "" "PUBLIC;PRIVATE")
	target_link_libraries(${Name} PUBLIC ${Arg_PUBLIC} PRIVATE ${Arg_PRIVATE})
	target_link_libraries(${Name}Objects PUBLIC ${Arg_PUBLIC} PRIVATE ${Arg_PRIVATE})
	foreach(Item IN LISTS Arg_PRIVATE)
		target_link_libraries(${Name}Objects INTERFACE "$<LINK_ONLY:${Item}>")
	endforeach()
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
