# cmake --install: the four shared libraries, their Public headers in include/AnalyticsVQ and the
# CMake package AnalyticsVQ with the imported targets AnalyticsVQ::<Library>. Programs install
# themselves where they are defined (vq-collector, vq-demo); tests and benchmarks never install.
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
