# cmake --install: the four shared libraries, their Public headers in include/AnalyticsVQ, the
# CMake package AnalyticsVQ with the imported targets AnalyticsVQ::<Library>, and the pkg-config
# files: AnalyticsVQ.pc for the module, requiring AnalyticsVQ-HostCore.pc, AnalyticsVQ-HostHttp.pc
# and AnalyticsVQ-HostAnalytics.pc. Programs install themselves where they are defined
# (vq-collector, vq-demo); tests and benchmarks never install. Included only with AVQ_INSTALL.
include(CMakePackageConfigHelpers)

set(AVQ_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/AnalyticsVQ")
get_property(AVQ_INSTALLED_LIBRARIES GLOBAL PROPERTY AVQ_LIBRARIES)

install(TARGETS ${AVQ_INSTALLED_LIBRARIES}
	EXPORT AnalyticsVQTargets
	LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
	ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
	RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

foreach(Library IN LISTS AVQ_INSTALLED_LIBRARIES)
	get_target_property(Headers ${Library} AVQ_PUBLIC_HEADERS)
	if(Headers)
		install(FILES ${Headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/AnalyticsVQ")
	endif()
endforeach()

install(EXPORT AnalyticsVQTargets
	NAMESPACE AnalyticsVQ::
	FILE AnalyticsVQTargets.cmake
	DESTINATION "${AVQ_PACKAGE_DIR}")

configure_package_config_file(
	"${CMAKE_CURRENT_LIST_DIR}/AnalyticsVQConfig.cmake.in"
	"${PROJECT_BINARY_DIR}/AnalyticsVQConfig.cmake"
	INSTALL_DESTINATION "${AVQ_PACKAGE_DIR}")
write_basic_package_version_file(
	"${PROJECT_BINARY_DIR}/AnalyticsVQConfigVersion.cmake"
	VERSION "${PROJECT_VERSION}"
	COMPATIBILITY SameMajorVersion)
install(FILES
	"${PROJECT_BINARY_DIR}/AnalyticsVQConfig.cmake"
	"${PROJECT_BINARY_DIR}/AnalyticsVQConfigVersion.cmake"
	DESTINATION "${AVQ_PACKAGE_DIR}")

# avq_install_pkgconfig(<Library> <Name> <Description> [REQUIRES ...] [REQUIRES_PRIVATE ...]
#                       [LIBS ...] [LIBS_PRIVATE ...]): the file <Name>.pc, relative to its own
# directory so that the installed tree may be moved.
set(AVQ_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH AVQ_PC_PREFIX "/prefix/${AVQ_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" AVQ_PC_PREFIX "${AVQ_PC_PREFIX}")
function(avq_install_pkgconfig AVQ_PC_LIBRARY AVQ_PC_NAME AVQ_PC_DESCRIPTION)
	cmake_parse_arguments(PARSE_ARGV 3 Arg "" "" "REQUIRES;REQUIRES_PRIVATE;LIBS;LIBS_PRIVATE")
	list(JOIN Arg_REQUIRES " " AVQ_PC_REQUIRES)
	list(JOIN Arg_REQUIRES_PRIVATE " " AVQ_PC_REQUIRES_PRIVATE)
	list(JOIN Arg_LIBS " " AVQ_PC_LIBS)
	list(JOIN Arg_LIBS_PRIVATE " " AVQ_PC_LIBS_PRIVATE)
	set(File "${PROJECT_BINARY_DIR}/pkgconfig/${AVQ_PC_NAME}.pc")
	configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AVQLibrary.pc.in" "${File}" @ONLY)
	install(FILES "${File}" DESTINATION "${AVQ_PKGCONFIG_DIR}")
endfunction()

set(AVQ_PC_HOST "AnalyticsVQ-HostCore = ${PROJECT_VERSION}")
list(TRANSFORM CMAKE_DL_LIBS PREPEND "-l" OUTPUT_VARIABLE AVQ_PC_DL)
avq_install_pkgconfig(HostCore AnalyticsVQ-HostCore "The host core library that AnalyticsVQ runs on"
	LIBS -pthread ${AVQ_PC_DL} LIBS_PRIVATE -linih)
avq_install_pkgconfig(HostHttp AnalyticsVQ-HostHttp "The host HTTP library that AnalyticsVQ sends with"
	REQUIRES "${AVQ_PC_HOST}" REQUIRES_PRIVATE libcurl)
avq_install_pkgconfig(HostAnalytics AnalyticsVQ-HostAnalytics "The host analytics library: event attributes and property stores"
	REQUIRES "${AVQ_PC_HOST}")
avq_install_pkgconfig(AnalyticsVQ AnalyticsVQ "The AnalyticsVQ telemetry module and the host libraries it runs on"
	REQUIRES "${AVQ_PC_HOST}" "AnalyticsVQ-HostHttp = ${PROJECT_VERSION}" "AnalyticsVQ-HostAnalytics = ${PROJECT_VERSION}")
