# What a studio deploys, as `cmake --install` lays it out:
#   plugins/   orvend_disp.so or orvend_disp.dll: the folder ARNOLD_PLUGIN_PATH names
#   python/    the callbacks package (orvend_mtoa_callbacks/), the set-up helper, the minimal example
#              module, the example stages
#   env/       the environment for Linux (orvend_disp.sh; orvend_disp.csh for csh and tcsh) and for
#              Windows (orvend_disp.bat)
#   docs/      the guides the README links to (deploying, callbacks module, Windows, ...)
#   README.md  the kit's own front page (kit/README.md.in, with the version), CHANGELOG.md, LICENSE
# and CPack's archive of it: orvend_disp-<version>-linux-x86_64.tar.gz, or
# orvend_disp-<version>-windows-x64.zip from the Windows build. Only the component "kit" is
# installed; the stand-in renderer, the tests and standin-render are not part of a release.

install(TARGETS orvend_disp
        LIBRARY DESTINATION plugins COMPONENT kit
        RUNTIME DESTINATION plugins COMPONENT kit)
install(FILES python/orvend_setup.py DESTINATION python COMPONENT kit)
install(DIRECTORY python/orvend_mtoa_callbacks DESTINATION python COMPONENT kit
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES python/examples/minimal/orvend_mtoa_callbacks.py
        DESTINATION python/examples/minimal COMPONENT kit)
install(FILES python/examples/stages/orvend_example_stages.py
        DESTINATION python/examples/stages COMPONENT kit)
install(PROGRAMS env/orvend_disp.sh DESTINATION env COMPONENT kit)
install(FILES env/orvend_disp.csh env/orvend_disp.bat DESTINATION env COMPONENT kit)
install(FILES CHANGELOG.md LICENSE DESTINATION . COMPONENT kit)
install(DIRECTORY docs/ DESTINATION docs COMPONENT kit FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

if(WIN32)
  set(ORVEND_PACKAGE_SYSTEM windows-x64)
  set(ORVEND_PACKAGE_GENERATOR ZIP)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _orvend_processor)
  if(_orvend_processor MATCHES "^(amd64|x64)$")
    set(_orvend_processor x86_64)
  endif()
  set(ORVEND_PACKAGE_SYSTEM linux-${_orvend_processor})
  set(ORVEND_PACKAGE_GENERATOR TGZ)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" ORVEND_PACKAGE_SYSTEM)
  set(ORVEND_PACKAGE_GENERATOR TGZ)
endif()

# The kit's front page: what is in the kit, installing, the check, the version.
set(ORVEND_KIT_VERSION "${PROJECT_VERSION}")
set(ORVEND_KIT_SYSTEM "${ORVEND_PACKAGE_SYSTEM}")
set(ORVEND_KIT_PLUGIN "orvend_disp${CMAKE_SHARED_MODULE_SUFFIX}")
configure_file(kit/README.md.in "${CMAKE_BINARY_DIR}/generated/kit/README.md" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/generated/kit/README.md" DESTINATION . COMPONENT kit)

set(CPACK_PACKAGE_NAME orvend_disp)
set(CPACK_PACKAGE_VENDOR orvend_disp)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "styleTransfer output driver: hands rendered buckets to a Python module of the host")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "${ORVEND_PACKAGE_GENERATOR}")
set(CPACK_PACKAGE_FILE_NAME "orvend_disp-${PROJECT_VERSION}-${ORVEND_PACKAGE_SYSTEM}")
# The archive's plug-in without debug information (the build tree keeps it).
set(CPACK_STRIP_FILES ON)
# One folder at the top of the archive, named like the archive.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL kit)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};kit;/")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
include(CPack)
